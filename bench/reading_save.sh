#!/usr/bin/env bash
# Saving the reading of 3 hours of media (30,000 words, half-second energy, onsets, shots,
# reactions and the other tracks): the program's save (the document read, the stored file's
# "bound" carried over, keys sorted at every depth, compact, written whole and renamed) beside
# `jq -cS .` sorting and compacting the same document, through the bench runner (alternating
# runs, BENCH_RUNS of each, 7 by default).
set -euo pipefail
source "$(dirname "$0")/bench_setup.bash"
: "${BUILD:?run as BUILD=<bench build dir> bash bench/reading_save.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/reading-run"
pair="$build/bench/bench-pair"
bench_need "$prog" "$pair"
bench_have jq

bench_work
node - "$work/reading.json" <<'JS'
const fs = require("node:fs");
const [out] = process.argv.slice(2);
const span = 3 * 3600 * 1000, total = 30000;
const vocabulary = ["so", "the", "cut", "lands", "right", "here", "and", "then", "we", "hold", "on", "her", "face"];
const words = [];
for (let i = 0; i < total; i++) {
  const start = Math.floor((i * span) / total);
  words.push({ id: "w" + i, text: vocabulary[i % vocabulary.length], start_ms: start, end_ms: start + 280, p: 0.9 - (i % 7) / 100 });
}
const energy = Array.from({ length: span / 500 }, (_, i) => Math.abs(Math.sin(i / 37)) * 0.8);
const onsets = Array.from({ length: 40000 }, (_, i) => (i * span) / 40000 / 1000 + 0.013);
const spans = (n, extra) => Array.from({ length: n }, (_, i) => ({ t0_ms: i * 9000 + 0.5, t1_ms: i * 9000 + 2500.25, ...extra(i) }));
const ok = (analyzer, data) => ({ analyzer, status: "ok", version: "1", data });
const tracks = {
  transcribe: ok("transcribe", { words, language: "en", model: "ggml-base.en.bin" }),
  audio_energy: ok("audio_energy", { hop_seconds: 0.5, energy, onsets, highlights: spans(200, (i) => ({ score: 0.5 + i / 1000 })) }),
  shots: ok("shots", { boundaries: Array.from({ length: 2500 }, (_, i) => ({ t_ms: i * 4321.5 })) }),
  prosody: ok("prosody", { reactions: spans(300, (i) => ({ kind: "laughter", conf: 0.7, t_ms: i * 30000.0 })) }),
  semantics: ok("semantics", { sentences: Array.from({ length: 3000 }, (_, i) => ({ i, word_id: "w" + i * 10, summary: "a sentence about the cut " + i })) }),
  lexicon: ok("lexicon", { terms: Array.from({ length: 500 }, (_, i) => ({ term: "term" + i, count: i % 17 })) }),
  speakers: ok("speakers", { segments: spans(1200, (i) => ({ speaker: "S" + (i % 3) })) }),
  conform_facts: ok("conform_facts", { rate: { declared_fps: 25, real_fps: 25.0, variable: false, declared_holds: true } }),
  picture_facts: ok("picture_facts", { black: { spans: spans(20, () => ({})) } }),
  motion_facts: ok("motion_facts", { shots: Array.from({ length: 2500 }, (_, i) => ({ i, t0_ms: i * 4321.5, t1_ms: (i + 1) * 4321.5, motion: 0.12, sharp: 0.8 })) }),
  sonoprobe: ok("sonoprobe", { loudness: { integrated_lufs: -16.2, true_peak_dbtp: -1.1, lra_lu: 6.5 }, dead_air: { spans: spans(50, () => ({})) } }),
  pixelprobe: ok("pixelprobe", { spans: spans(1000, (i) => ({ faces_min: i % 3, text: [] })) }),
};
const doc = {
  schema: 1, kind: "local_reading", source_sha256: "ab".repeat(32), source_bytes: 9876543210,
  file: { duration_ms: span, has_audio: true, has_video: true, ok: true, refusal_code: null },
  shape: { width: 1920, height: 1080, fps: 25 }, state: "done", created_at_ms: 1700000000000, updated_at_ms: 1700000000000,
  tracks,
};
fs.writeFileSync(out, JSON.stringify(doc));
JS
echo "reading: 3 hours, 30,000 words ($(stat -c %s "$work/reading.json") bytes)"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" "reading save vs jq -cS ." -- "$prog" save "$work/reading.json" "$work/saved.json" -- \
  sh -c 'jq -cS . "$1" > "$2"' sh "$work/reading.json" "$work/jq.json"
