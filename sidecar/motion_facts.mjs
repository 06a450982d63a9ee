// Motion facts of one video, whole and per shot, from one ffmpeg pass over every frame of a copy
// at most 320 pixels wide of the picture as shown (turned as the file says) and inside its bars
// (the box of the picture found first on the key frames alone): frozen stretches and repeated
// frames (a frame that repeats the one before it byte for byte, or all but, as a stalled stream
// does; the grain of a still scene is not a repeat), and, through motion_measure.mjs, each frame's
// change from the one before, its brightness, and the camera, shake, focus, exposure, flicker and
// colours.
//
//   node motion_facts.mjs --in FILE [--cuts-file CUTS]
//
// CUTS holds the shot cuts in whole milliseconds, separated by commas; without it the video is one
// shot. The answer is one line after __TRIMHALL_MOTION_FACTS__, or {"ok":false,"error"}:
//   frames; fps (frames over the time they cover)
//   shots: [{i, t0_ms, t1_ms, motion, luma, frozen_ms, camera, move, shake, sharp, blown, crushed,
//     colours, tone}]: motion is the mean change between frames (the mean difference of
//     brightness, from 0 to 1), luma the mean brightness (0 to 1), camera "moving" or "static" (most
//     of the shot), move its main move, shake its worst jitter, sharp its best sharpness (variance
//     of the Laplacian at half the measuring size), blown and crushed the mean shares of clipped pixels
//   frozen: {spans: [{t0_ms, t1_ms, frames}]} stretches of at least 500 ms of repeated frames
//   duplicates: {count, share} frames that repeat the frame before them
//   camera: {spans: [{t0_ms, t1_ms, state, move, speed}], settles_ms}: every stretch "moving" or
//     "static"; a move is "pan left", "pan right", "tilt up", "tilt down", "zoom in" or "zoom out",
//     its speed in widths a second of the picture inside its bars (a zoom: the change of scale a second, as a logarithm);
//     settles_ms: where each move ends in a hold
//   shake: {spans: [{t0_ms, t1_ms, score}]}: jitter left once the path is smoothed over half a
//     second, as a share of the frame width (rms, the worst half second)
//   soft: {spans: [{t0_ms, t1_ms, sharp, moving}]}: below 35% of the shot's own best sharpness
//     (of its frames at about the same scale, where it zooms), with edges shallower than its best
//     frames' (less detail with edges as steep is plainer or darker content, not soft); sharp: the
//     span's sharpness against that best
//   exposure: {blown: {spans}, crushed: {spans}}, each span {t0_ms, t1_ms, share}: a tenth of the
//     picture or more at the top (bottom) of the range, counted on single pixels of the frame (a
//     mean over neighbours is not clipped where one of them is); a frame all but wholly dark is a
//     black frame, not crushed shadows
//   flicker: {spans: [{t0_ms, t1_ms, strength}]}: mean brightness swinging frame to frame
//   colours: {top: [{name, hex, share}], tone}: the dominant colour words and "warm", "cool" or
//     "neutral"
import { readFileSync, statSync } from "node:fs";
import { answerLine, flag } from "./sidecar_cli.mjs";
import {
  answerWith, durationMs, ffmpeg, mediaInput, numberOf, pictureBox, probe, rateOf, round, scaledPicture,
} from "./facts_media.mjs";
import { frameChange, frameMotion, frameStats, frozenOf, halve, samplePixels, spansOf } from "./motion_measure.mjs";

const LABEL = "motion_facts";
const out = answerLine("__TRIMHALL_MOTION_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

// The copy every measure is taken on (the picture inside its bars, as shown), and the size the
// picture box is found on.
const WIDTH = 320;
const BOX_WIDTH = 640;
// Colour samples: about two a second, at most this many in all, every eighth pixel each way.
const MAX_SAMPLES = 1200;
const SAMPLE_STEP = 8;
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
  const { picture, sw, sh } = scaledPicture(LABEL, streams, BOX_WIDTH);
  // Bars are not picture: every measure is taken inside the box.
  const box = await pictureBox(LABEL, path, picture, sw, sh);
  const mw = Math.min(WIDTH, box.w);
  const mh = Math.max(2, 2 * Math.round((box.h * mw) / box.w / 2));
  // Each frame comes as two copies stacked in one picture: the measuring copy (each pixel the mean
  // of those it covers) over a copy of single pixels picked from the frame, which keeps the
  // clipped ones: a mean of a clipped pixel and its neighbours is not clipped, so the shares of
  // clipped pixels are counted on the second.
  const frameBytes = 2 * (mw * mh + 2 * (mw >> 1) * (mh >> 1));
  const cw = mw >> 1, ch = mh >> 1;
  const rate = rateOf(picture.stream.avg_frame_rate) ?? rateOf(picture.stream.r_frame_rate) ?? 30;
  const expected = ((durationMs(format) ?? 0) / 1000) * rate;
  const sampleEvery = Math.max(1, Math.round(rate / 2), Math.ceil(expected / MAX_SAMPLES));
  // Per measured frame (in decoding order, the same frames as the lines below).
  const measured = [];  // frameStats and frameChange
  const moves = [];     // frameMotion into the frame from the one before, or null
  const samples = [];   // {frame, rgb}
  let prev = null, prevHalf = null;
  let pending = Buffer.alloc(0);
  const picked = new Uint8Array(mw * mh);  // reused: read only while its frame is measured
  // One stacked frame, a view into what the pipe brought (reused once the handler returns): the
  // measuring copy's Y plane is copied out (the next frame is compared with it), as a plain byte
  // array so every measure sees one kind of array; the picked pixels go into one array kept for all.
  const measure = (frame) => {
    if (measured.length >= MAX_FRAMES) return;
    const y = new Uint8Array(mw * mh);
    y.set(frame.subarray(0, mw * mh));
    picked.set(frame.subarray(mw * mh, 2 * mw * mh));
    const half = halve(y, mw, mh);
    const st = frameStats(y, mw, mh, half, picked);
    Object.assign(st, prev ? frameChange(prev, y) : { change: 0, repeat: false, near: false });
    measured.push(st);
    moves.push(prev ? frameMotion(prev, y, prevHalf, half, mw, mh) : null);
    const i = measured.length - 1;
    if (i % sampleEvery === 0 && samples.length < MAX_SAMPLES) {
      // The measuring copy alone: its Y plane, then the top halves of the stacked U and V planes.
      const own = new Uint8Array(mw * mh + 2 * cw * ch);
      own.set(y);
      own.set(frame.subarray(2 * mw * mh, 2 * mw * mh + cw * ch), mw * mh);
      own.set(frame.subarray(2 * mw * mh + 2 * cw * ch, 2 * mw * mh + 3 * cw * ch), mw * mh + cw * ch);
      const rgb = [];
      samplePixels(own, mw, mh, SAMPLE_STEP, rgb);
      samples.push({ frame: i, rgb });
    }
    prev = y;
    prevHalf = half;
  };
  const onPipe3 = (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let at = 0;
    while (pending.length - at >= frameBytes) {
      measure(pending.subarray(at, at + frameBytes));
      at += frameBytes;
    }
    pending = pending.subarray(at);
  };
  const frames = [];  // [t_s]
  await ffmpeg(LABEL, path, [
    "-v", "info", "-an", "-sn", "-dn",
    "-filter_complex",
    `[0:v:${picture.order}]scale=${sw}:${sh},crop=${box.w}:${box.h}:${box.x}:${box.y},split[m][p];` +
      `[m]scale=${mw}:${mh}:flags=area:out_range=full,format=yuv420p[a];` +
      `[p]scale=${mw}:${mh}:flags=neighbor:out_range=full,format=yuv420p[b];[a][b]vstack,showinfo[o]`,
    "-map", "[o]", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:3",
  ], {
    onPipe3,
    onErrLine: (line) => {
      const f = line.match(/showinfo.*\bn:\s*\d+\s+pts:\s*\S+\s+pts_time:\s*(\S+)/);
      if (f && frames.length < MAX_FRAMES) frames.push([numberOf(f[1]) ?? (frames.length ? frames[frames.length - 1][0] : 0)]);
    },
  });
  if (frames.length === 0) throw new Error(`${LABEL}: no frame of the picture could be read`);
  const first = frames[0][0];
  const last = frames[frames.length - 1][0];
  const gap = frames.length > 1 ? (last - first) / (frames.length - 1) : 0;
  const endMs = Math.max(Math.round((last + gap) * 1000), durationMs(format) ?? 0);
  const count = Math.min(measured.length, frames.length);
  const frozenSpans = frozenOf(measured.slice(0, count), frames.slice(0, count).map((f) => f[0]),
    endMs / 1000, gap, MIN_FROZEN_S).slice(0, MAX_SPANS);

  const bounds = [0, ...cuts.filter((c) => c < endMs), endMs];
  const shots = [];
  const ranges = [];
  let at = 0;
  for (let i = 0; i + 1 < bounds.length; i++) {
    const t0 = bounds[i];
    const t1 = bounds[i + 1];
    const first = at;
    let n = 0, motion = 0, luma = 0;
    while (at < frames.length && frames[at][0] * 1000 < t1) {
      const change = measured[at]?.change ?? 0;
      const y = measured[at]?.mean ?? 0;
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
    ranges.push([first, at]);
  }

  // The measured frames line up with the frame lines; a count that differs leaves the tail
  // unmeasured rather than misplaced.
  const measuredRanges = ranges.map(([a, b]) => [Math.min(a, count), Math.min(b, count)]);
  // The motion into a shot's first frame is the cut, not the camera.
  for (const [a] of measuredRanges) if (a < count) moves[a] = null;
  const facts = spansOf({
    t: frames.slice(0, count).map((f) => f[0]),
    stats: measured.slice(0, count),
    motion: moves.slice(0, count),
    shots: measuredRanges,
    gap,
    w: mw,
    endS: endMs / 1000,
    samples: samples.filter((s) => s.frame < count),
  });
  shots.forEach((shot, k) => Object.assign(shot, facts.summaries[k]));

  const total = frames.length;
  let repeats = 0;
  for (let i = 0; i < count; i++) if (measured[i].repeat) repeats++;
  return {
    frames: total,
    fps: gap > 0 ? round(1 / gap, 3) : null,
    shots,
    frozen: { spans: frozenSpans },
    duplicates: { count: repeats, share: round(repeats / total, 4) },
    camera: facts.camera,
    shake: facts.shake,
    soft: facts.soft,
    exposure: facts.exposure,
    flicker: facts.flicker,
    colours: facts.colours,
  };
});
