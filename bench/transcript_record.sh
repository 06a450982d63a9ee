#!/usr/bin/env bash
# The transcript record of a 3-hour clip (30,000 words): building and writing it from the spine's
# document (parse, keys sorted at every depth, compact, written whole) beside `jq -cS .` doing
# the same sorting and compacting of the same transcript, through the bench runner (alternating
# runs, BENCH_RUNS of each, 7 by default). jq reads the transcript once; ours reads it once as
# the document's payload text and once more as JSON, as the program does.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/transcript_record.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/transcript-record-run"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "transcript_record.sh: build the bench preset first (transcript-record-run, bench-pair)" >&2; exit 1; }
command -v jq >/dev/null || { echo "transcript_record.sh: jq is missing (scripts/install-deps)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
node - "$work/transcript.json" "$work/doc.json" <<'JS'
const fs = require("node:fs");
const [transcriptPath, docPath] = process.argv.slice(2);
const vocabulary = ["so", "the", "cut", "lands", "right", "here", "and", "then", "we", "hold", "on", "her", "face"];
const words = [];
const total = 30000, span = 3 * 3600 * 1000;
for (let i = 0; i < total; i++) {
  const start = Math.floor((i * span) / total);
  words.push({ text: vocabulary[i % vocabulary.length], start_ms: start, end_ms: start + 280, p: 0.9 });
}
const transcript = { ok: true, words, word_count: total, model: "ggml-base.en.bin", language: "en", duration_ms: span };
const text = JSON.stringify(transcript);
fs.writeFileSync(transcriptPath, text);
fs.writeFileSync(docPath, JSON.stringify({
  analyzers: { transcribe: { ok: true, cached: false, compute_ms: 1, version: "3", params: { lang: "en" }, payload: text } },
  source: { path: "/media/three-hours.mov" },
}));
JS
echo "transcript: 30,000 words over 3 hours ($(stat -c %s "$work/transcript.json") bytes)"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "transcript record build+write vs jq -cS ." -- "$prog" "$work/doc.json" "$work/record.json" -- \
  sh -c 'jq -cS . "$1" > "$2"' sh "$work/transcript.json" "$work/jq.json"
