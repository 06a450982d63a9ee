#!/usr/bin/env bash
# The Program EDL page module under node over the desktop bench's 50,000-clip document (50 drifting
# multi-camera groups with auto-mix turns, registry, plain and audio clips; the document of
# bench_program_edl.cpp, built the same way): sortClips, flattenPicture, audioPlan and toServer, each
# beside JSON.parse plus JSON.stringify of the same text in the same node (the cheapest honest pass over
# the same document). Alternating runs, BENCH_RUNS of each (7 by default); min, median and the ratio of
# the medians. A ratio near 1 means the document's rules cost about what reading and writing it does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
node="$(command -v node)" || { echo "program_edl_page.sh: run scripts/install-deps (node)" >&2; exit 1; }
runs="${BENCH_RUNS:-7}"
case "$runs" in '' | *[!0-9]* | 0) runs=7 ;; esac

"$node" - "$root/shared/program-edl.js" "$runs" "$root/bench/json_peer_pair.cjs" <<'JS'
const E = require(process.argv[2]);
const runs = Number(process.argv[3]);
const { pairWithJsonPeer } = require(process.argv[4]);
const pad = (n) => String(n).padStart(5, '0');

const sources = [];
const groups = [];
for (let g = 0; g < 50; g++) {
  const members = [];
  for (let m = 0; m < 4; m++) {
    const id = `g${g}m${m}`;
    sources.push({ id, kind: m === 3 ? 'audio' : 'video', localPath: `/media/${id}.mov`, mediaId: `med-${id}`, durationMs: 7200000, channels: 2 });
    members.push({ sourceId: id, offsetMs: m * 137, driftPpm: m === 0 ? 0 : 12.5 * m, audio: { track: m, gainDb: -3 }, speaker: `Speaker ${m}` });
  }
  members[0].offsetMs = 0;
  const turns = [];
  for (let t = 0; t < 40; t++) turns.push({ from: (40 - t) * 1000, to: (41 - t) * 1000, speakers: [`SPEAKER ${t % 4}`] });
  groups.push({ id: `grp${g}`, refSourceId: `g${g}m0`, members, automix: { duckDb: -18, rampMs: 120, turns } });
}
const clips = [];
for (let i = 0; i < 50000; i++) {
  const g = i % 50;
  const c = { id: `clip-${pad(49999 - i)}`, srcIn: i * 40.5, srcOut: i * 40.5 + 2000, t0: i * 2000, track: i % 3 === 0 ? 1 : 0, aHead: -40, aTail: 20 };
  if (i % 3 === 0) {
    c.group = `grp${g}`;
    c.angle = `g${g}m${i % 3}`;
  } else if (i % 3 === 1) {
    c.sourceId = `g${g}m1`;
    c.reframe = { scale: 1.25, cx: 0.4, cy: 0.6 };
  } else {
    c.source = { localPath: '/media/plain.mov', mediaId: null };
    c.linkedAudioEventId = i;
  }
  clips.push(c);
}
const audio = [];
for (let i = 0; i < 500; i++) audio.push({ id: `a${i}`, sourceId: `g${i % 50}m3`, t0: i * 1000, srcIn: 0, srcOut: 1000, gainDb: -6 });
const text = JSON.stringify({ v: 2, timebase: { fps: 29.97, unit: 'ms' }, sources, groups, clips, audio, markers: [{ id: 'm', t: 5, kind: 'chapter' }] });
const doc = JSON.parse(text);

// Each side once before timing, and a check that it did the work.
const none = () => {};
const sides = {
  sortClips: [none, () => E.sortClips(doc).clips.length === 50000],
  flattenPicture: [none, () => E.flattenPicture(doc).segs.length >= 50000],
  audioPlan: [none, () => E.audioPlan(doc).tracks.length > 0],
  toServer: [none, () => E.toServer(doc).dropped.length > 0],
};
const peer = () => JSON.stringify(JSON.parse(text)).length === text.length;
console.log(`Program EDL page module: ${clips.length} clips, ${groups.length} groups, ${audio.length} audio clips (${text.length} bytes), ${runs} runs`);
const ok = pairWithJsonPeer(sides, peer, runs);
if (!ok) {
  console.error('program_edl_page.sh: a side did not do its work');
  process.exit(1);
}
JS
