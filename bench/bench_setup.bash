# Sourced by the bench scripts (not a bench itself: run-bench runs bench/*.sh), after
# `set -euo pipefail`.

# bench_need PATH...: stops the script unless every PATH is an executable (a tool of the bench
# build).
bench_need() {
  local p
  for p in "$@"; do
    [ -x "$p" ] || { echo "$(basename "$0"): no $(basename "$p") at $p (build the bench preset first)" >&2; exit 1; }
  done
}

# bench_have COMMAND...: stops the script unless every COMMAND is on PATH (or is an executable path).
bench_have() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "$(basename "$0"): $c is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

# bench_work: a temporary folder for the run's files in $work, removed when the script ends.
bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
}
