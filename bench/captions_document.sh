#!/usr/bin/env bash
# Checking and writing a 200,000-word captions document (the largest a put takes in words)
# beside python3's json.dumps with sorted keys and compact separators on the same document,
# through the bench runner (alternating runs, BENCH_RUNS of each, 7 by default). The two outputs
# must be the same bytes.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/captions_document.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/captions-check-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "captions_document.sh: build the bench preset first (captions-check-run, bench-pair)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$work/doc.json" <<'PY'
import json, sys
words = [{"text": ["so", "Käse", "naïve", "🎬", "word"][i % 5], "id": f"w{i}", "end_ms": i * 10 + 7.5, "start_ms": i * 10}
         for i in range(200_000)]
doc = {"words": words, "style": {"size": "m", "preset": "pop"}, "kind": "captions", "schema": 1,
       "project_id": "proj-1", "media_id": "media_A", "source_sha256": None, "updated_at_ms": 1700000000000}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=1)
PY
peer='import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False))'

echo "document: $(stat -c %s "$work/doc.json") bytes as written with indentation, 200,000 words"
"$pair" "captions check + sorted compact form vs python3 json.dumps(sort_keys)" -- \
  "$prog" "$work/doc.json" "$work/ours.json" -- python3 -c "$peer" "$work/doc.json" "$work/peer.json"
if cmp -s "$work/ours.json" "$work/peer.json"; then
  echo "bytes: equal ($(stat -c %s "$work/ours.json") bytes)"
else
  echo "bytes: DIFFER" >&2
  exit 1
fi
