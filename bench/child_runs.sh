#!/usr/bin/env bash
# A job's child run draining 40 MiB of output with 100,000 progress lines (each parsed, filtered
# and published) beside `cat > /dev/null` of the same bytes, through the bench runner; then the
# peak memory of each once.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/child_runs.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/child-run-tool"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "child_runs.sh: build the bench preset first (child-run-tool, bench-pair)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# 100,000 progress lines spread through 40 MiB of plain lines.
python3 - "$work/out.txt" <<'PY'
import sys
filler = b"x" * 379 + b"\n"
with open(sys.argv[1], "wb") as f:
    written = 0
    for i in range(100000):
        line = b'__MARLOW_PROGRESS__ {"i":%d,"n":100000,"what":"reading"}\n' % i
        f.write(line)
        written += len(line)
        while written < (i + 1) * 419430:
            f.write(filler)
            written += len(filler)
PY
echo "output: $(stat -c %s "$work/out.txt") bytes, $(grep -c __MARLOW_PROGRESS__ "$work/out.txt") progress lines"
"$pair" "job child run vs cat > /dev/null" -- "$prog" --ours "$work/out.txt" -- "$prog" --peer "$work/out.txt"
echo "ours: $("$prog" --ours "$work/out.txt" 2>&1)"
echo "peer: $("$prog" --peer "$work/out.txt" 2>&1)"
