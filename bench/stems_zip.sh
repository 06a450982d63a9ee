#!/usr/bin/env bash
# The stems archive's writer beside python3's zipfile writing the same stored archive: 8 entries
# of 256 MiB each, in 64 KiB pieces, with stated lengths and without (ZIP64 sizes after each
# entry's data), each archive flushed to the disk (BENCH_RUNS of each, 7 by default). Both
# archives are read back by unzip -t once.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/stems_zip.sh}"
build="$(cd "$BUILD" && pwd)"
source "$(dirname "$0")/bench_setup.bash"
prog="$build/bench-tools/stems-zip-run"
pair="$build/bench/bench-pair"
bench_need "$prog" "$pair"
bench_have python3 unzip
bench_work
cd "$work"

cat >peer.py <<'PY'
import os, sys, zipfile
out, entries, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stated = not (len(sys.argv) > 4 and sys.argv[4] == "unknown")
piece = bytes(((i * 131 + 7) & 0xff) for i in range(64 * 1024))
size = mib << 20
with open(out, "wb") as f:
    with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as z:
        for e in range(entries):
            info = zipfile.ZipInfo(f"stem {e + 1}.wav")
            if stated:
                info.file_size = size
            with z.open(info, "w", force_zip64=not stated) as w:
                done = 0
                while done < size:
                    n = min(len(piece), size - done)
                    w.write(piece[:n])
                    done += n
    f.flush()
    os.fsync(f.fileno())
PY

entries=8
mib=256
status=0
for kind in stated unknown; do
  "$prog" ours.zip $entries $mib $kind
  python3 peer.py peer.zip $entries $mib $kind
  { unzip -tq ours.zip >/dev/null && unzip -tq peer.zip >/dev/null; } || { echo "stems_zip.sh: an archive does not read back" >&2; exit 1; }
  "$pair" "stems zip, $entries x $mib MiB, lengths $kind vs python3 zipfile" -- "$prog" ours.zip $entries $mib $kind \
    -- python3 peer.py peer.zip $entries $mib $kind || status=1
done
exit $status
