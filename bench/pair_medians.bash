# Sourced by the bench scripts (not a bench itself: run-bench runs bench/*.sh).
# pair_medians LINE: the two medians (ms) of a bench runner line, ours first, on one line.
pair_medians() {
  grep -o 'median [0-9.]* ms' <<<"$1" | awk '{ printf "%s ", $2 } END { print "" }'
}
