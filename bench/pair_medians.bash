# Sourced by the bench scripts (not a bench itself: run-bench runs bench/*.sh).
# pair_medians LINE: the two medians (ms) of a bench runner line, ours first, on one line.
pair_medians() {
  grep -o 'median [0-9.]* ms' <<<"$1" | awk '{ printf "%s ", $2 } END { print "" }'
}
# pair_ratio LINE: our median over the peer's of a bench runner line, to two places (0 without
# a peer's time).
pair_ratio() {
  local own_ms peer_ms
  read -r own_ms peer_ms <<<"$(pair_medians "$1")"
  awk -v o="$own_ms" -v p="$peer_ms" 'BEGIN { printf "%.2f\n", (p > 0 ? o / p : 0) }'
}
# cpu_seconds COMMAND...: the CPU time (user + system, children included) of one run, in seconds
# to one place; the command's output is dropped.
cpu_seconds() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.1f\n", a[1] + a[2] }'
}
# median: the median of the numbers on standard input, one a line (0 for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
