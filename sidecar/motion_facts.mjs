// Motion facts of one video, whole and per shot: frozen stretches (freezedetect), repeated frames
// (mpdecimate), and per frame the picture's change from the frame before and its brightness
// (signalstats), from one ffmpeg pass over every frame of a copy at most 320 pixels wide.
//
//   node motion_facts.mjs --in FILE [--cuts-file CUTS]
//
// CUTS holds the shot cuts in whole milliseconds, separated by commas; without it the video is one
// shot. The answer is one line after __TRIMHALL_MOTION_FACTS__, or {"ok":false,"error"}:
//   frames; fps (frames over the time they cover)
//   shots: [{i, t0_ms, t1_ms, motion, luma, frozen_ms}]: motion is the mean change between frames
//     (the mean difference of brightness, from 0 to 1) and luma the mean brightness (0 to 1)
//   frozen: {spans: [{t0_ms, t1_ms, frames}]} stretches of at least 500 ms without change
//   duplicates: {count, share} frames that all but repeat the frame kept before them
// Camera moves, shake, focus, exposure, flicker and colours are not measured here and are left out:
// what signalstats gives (percentiles of brightness) cannot tell a blown sky from a white wall.
import { readFileSync, statSync } from "node:fs";
import { answerLine, flag } from "./sidecar_cli.mjs";
import { answerWith, durationMs, ffmpeg, mediaInput, numberOf, probe, round, scaledPicture } from "./facts_media.mjs";

const LABEL = "motion_facts";
const out = answerLine("__TRIMHALL_MOTION_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

const WIDTH = 320;
const MIN_FROZEN_S = 0.5;
const MAX_SPANS = 10_000;
const MAX_CUTS = 100_000;
const MAX_CUTS_BYTES = 4 * 1024 * 1024;
// Frame records past this many are not kept (ten hours at 120 frames a second).
const MAX_FRAMES = 4_320_000;

// The cut times of the cuts file: whole positive milliseconds, sorted, each once.
function cutsOf(cutsPath) {
  if (cutsPath === null) return [];
  let info;
  try {
    info = statSync(cutsPath);
  } catch (e) {
    throw new Error(`${LABEL}: cannot read the cuts file: ${e.code ?? e.message}`);
  }
  if (!info.isFile()) throw new Error(`${LABEL}: the cuts file is not a regular file`);
  if (info.size > MAX_CUTS_BYTES) throw new Error(`${LABEL}: the cuts file is too large`);
  const text = readFileSync(cutsPath, "utf8");
  const cuts = new Set();
  for (const part of text.split(/[,\s]+/)) {
    if (!/^\d{1,15}$/.test(part)) continue;
    const ms = Number(part);
    if (ms > 0) cuts.add(ms);
    if (cuts.size >= MAX_CUTS) break;
  }
  return [...cuts].sort((a, b) => a - b);
}

answerWith(LABEL, out, async () => {
  const cuts = cutsOf(flag("cuts-file"));
  const { format, streams } = await probe(LABEL, path);
  const { picture, sw, sh } = scaledPicture(LABEL, streams, WIDTH);
  const frames = [];  // [t_s, change, luma]
  let current = null;
  const frozen = [];
  let freezeStart = null;
  let kept = 0;
  const stats = {};
  const flush = () => {
    if (current === null || frames.length >= MAX_FRAMES) return;
    const ydif = stats.YDIF ?? 0;
    const yavg = stats.YAVG ?? 0;
    frames.push([current, ydif / 255, yavg / 255]);
  };
  await ffmpeg(LABEL, path, [
    "-v", "info", "-an", "-sn", "-dn",
    "-filter_complex",
    `[0:v:${picture.order}]scale=${sw}:${sh},format=yuv420p,split=2[a][b];` +
      `[a]freezedetect=n=-60dB:d=${MIN_FROZEN_S},signalstats,metadata=print:file=-[o1];[b]mpdecimate=hi=64*4:lo=64*2:frac=0.1,showinfo[o2]`,
    "-map", "[o1]", "-f", "null", "-", "-map", "[o2]", "-f", "null", "-",
  ], {
    onLine: (line) => {
      const f = line.match(/^frame:\s*\d+\s+pts:\s*\S+\s+pts_time:\s*(\S+)/);
      if (f) {
        flush();
        current = numberOf(f[1]);
        for (const k of Object.keys(stats)) delete stats[k];
        return;
      }
      const s = line.match(/^lavfi\.signalstats\.(YDIF|YAVG)=(\S+)/);
      if (s) stats[s[1]] = numberOf(s[2]) ?? 0;
    },
    onErrLine: (line) => {
      if (/showinfo.*\bn:\s*\d+\s+pts:/.test(line)) {
        kept += 1;
        return;
      }
      const fs = line.match(/freezedetect\.freeze_start:\s*(-?[0-9.]+)/);
      if (fs) freezeStart = numberOf(fs[1]);
      const fe = line.match(/freezedetect\.freeze_end:\s*(-?[0-9.]+)/);
      if (fe && freezeStart !== null) {
        const end = numberOf(fe[1]);
        if (end !== null && end > freezeStart && frozen.length < MAX_SPANS) frozen.push([freezeStart, end]);
        freezeStart = null;
      }
    },
  });
  flush();
  if (frames.length === 0) throw new Error(`${LABEL}: no frame of the picture could be read`);
  const first = frames[0][0];
  const last = frames[frames.length - 1][0];
  const gap = frames.length > 1 ? (last - first) / (frames.length - 1) : 0;
  const endMs = Math.max(Math.round((last + gap) * 1000), durationMs(format) ?? 0);
  // A freeze still running at the end is closed there.
  if (freezeStart !== null && endMs / 1000 > freezeStart) frozen.push([freezeStart, endMs / 1000]);
  const frozenSpans = frozen.map(([a, b]) => ({
    t0_ms: Math.round(a * 1000), t1_ms: Math.round(b * 1000), frames: gap > 0 ? Math.round((b - a) / gap) : null,
  }));

  const bounds = [0, ...cuts.filter((c) => c < endMs), endMs];
  const shots = [];
  let at = 0;
  for (let i = 0; i + 1 < bounds.length; i++) {
    const t0 = bounds[i];
    const t1 = bounds[i + 1];
    let n = 0, motion = 0, luma = 0;
    while (at < frames.length && frames[at][0] * 1000 < t1) {
      const [, change, y] = frames[at];
      // The change into a shot's first frame is the cut itself.
      if (n > 0) motion += change;
      luma += y;
      n += 1;
      at += 1;
    }
    const shot = { i, t0_ms: t0, t1_ms: t1 };
    if (n > 0) {
      if (n > 1) shot.motion = round(motion / (n - 1), 4);
      shot.luma = round(luma / n, 4);
    }
    shot.frozen_ms = frozenSpans.reduce((sum, f) => sum + Math.max(0, Math.min(f.t1_ms, t1) - Math.max(f.t0_ms, t0)), 0);
    shots.push(shot);
  }

  const total = frames.length;
  return {
    frames: total,
    fps: gap > 0 ? round(1 / gap, 3) : null,
    shots,
    frozen: { spans: frozenSpans },
    duplicates: { count: Math.max(0, total - kept), share: round(Math.max(0, total - kept) / total, 4) },
  };
});
