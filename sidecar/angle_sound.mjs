// What the multi-camera scripts share: the angle list from "--files", each angle's facts from
// ffprobe, its sound as an envelope (RMS per 5 ms window of ffmpeg-decoded mono PCM), the lag
// between two envelopes by normalised cross-correlation, and how alike two angles are.
import fs from "node:fs";

import { ffmpegBin, ffprobeBin, runChild } from "./sidecar_cli.mjs";
import { onSoundClock } from "./sound_layout.mjs";

export const ENV_HZ = 200;              // envelope windows per second
export const PCM_RATE = 8000;           // decoded rate: enough for a sound's loudness over time
export const MAX_READ_S = 3 * 3600;     // the longest stretch of an angle's sound read
export const SYNC_READ_S = 240;         // the stretch compared for the offsets
export const MAX_LAG_S = 20;            // angles started further apart than this are not lined up
export const MAX_ANGLES = 64;
// Below this an angle's sound did not line up with the reference's: two different recordings
// (two speeches, two rooms) peak near 0.1, angles of one take well above 0.5.
export const MIN_SYNC_CONFIDENCE = 0.2;

export const progress = (value) => process.stdout.write(`__MARLOW_PROGRESS__${JSON.stringify(value)}\n`);

export class AngleError extends Error {}

// The angles of "--files a,b,c": each an existing regular file.
export function angleList(text) {
  if (typeof text !== "string" || !text) throw new AngleError("--files is missing");
  const files = text.split(",");
  if (files.length < 2) throw new AngleError("at least 2 angle files are needed");
  if (files.length > MAX_ANGLES) throw new AngleError(`at most ${MAX_ANGLES} angle files`);
  for (const f of files) {
    let st;
    try {
      st = fs.statSync(f);
    } catch {
      throw new AngleError(`angle not found: ${f}`);
    }
    if (!st.isFile()) throw new AngleError(`angle not found: ${f}`);
  }
  return files;
}

// Runs a child to its end, keeping standard output as bytes and the newest standard error
// (`err`); throws when it cannot start, or when it writes more than `maxOut` bytes (it is killed
// then).
export async function runBounded(bin, args, { maxOut = 1 << 30 } = {}) {
  const r = await runChild(bin, args, { maxOut, tooMuch: "kill", errTail: 1 << 16 });
  if (r.startError !== null) throw new Error(`${bin} could not start: ${r.startError}`);
  if (r.over) throw new Error(`${bin} wrote more than ${maxOut} bytes`);
  return { code: r.code, signal: r.signal, out: r.out, err: r.errTail };
}

// Duration, picture size and whether there is sound, from ffprobe.
export async function probeAngle(file) {
  const r = await runBounded(ffprobeBin(), ["-v", "error", "-show_streams", "-show_format", "-of", "json", `file:${file}`], { maxOut: 1 << 22 });
  if (r.code !== 0) throw new AngleError(`ffprobe could not read ${file}: ${r.err.trim().split("\n").pop() || `exit ${r.code}`}`);
  let doc;
  try {
    doc = JSON.parse(r.out.toString("utf8"));
  } catch {
    throw new AngleError(`ffprobe answered no facts for ${file}`);
  }
  const streams = Array.isArray(doc.streams) ? doc.streams : [];
  const video = streams.find((s) => s.codec_type === "video");
  const audio = streams.find((s) => s.codec_type === "audio");
  const dur = Number(doc.format?.duration);
  return {
    path: file,
    duration_ms: Number.isFinite(dur) && dur > 0 ? Math.round(dur * 1000) : 0,
    width: video ? Number(video.width) || 0 : 0,
    height: video ? Number(video.height) || 0 : 0,
    has_audio: Boolean(audio),
    has_video: Boolean(video),
  };
}

// The sound of an angle as RMS per window (ENV_HZ a second), over `seconds` from the start of its
// file's clock (a sound that starts after the picture is silent until it starts, so windows of
// every angle count from its own picture's clock); all channels mixed, or only `channel`
// (counted from 0) of the first sound stream.
export async function envelope(file, seconds = MAX_READ_S, { channel = null } = {}) {
  const pick = Number.isInteger(channel) ? `pan=mono|c0=c${channel},` : "";
  const r = await runBounded(
    ffmpegBin(),
    ["-hide_banner", "-nostdin", "-v", "error", "-t", String(seconds), "-i", `file:${file}`, "-map", "0:a:0", "-vn", "-af", `${pick}${onSoundClock(PCM_RATE)}`,
     ...(pick ? [] : ["-ac", "1"]), "-ar", String(PCM_RATE), "-f", "s16le", "-"],
    { maxOut: seconds * PCM_RATE * 2 + 4096 },
  );
  if (r.code !== 0 && r.out.length === 0) throw new AngleError(`no sound could be read from ${file}`);
  const per = PCM_RATE / ENV_HZ;
  const samples = Math.floor(r.out.length / 2);
  const n = Math.floor(samples / per);
  const env = new Float64Array(n);
  for (let w = 0; w < n; w++) {
    let acc = 0;
    for (let i = w * per; i < (w + 1) * per; i++) {
      const v = r.out.readInt16LE(i * 2) / 32768;
      acc += v * v;
    }
    env[w] = Math.sqrt(acc / per);
  }
  return env;
}

// The envelope as changes of level in dB (onsets stand out; a steady hum does not), mean removed.
// Silence before the first sound is no sound at all (a sound that starts after its picture is
// silent until then, and a decoder's first few samples rise from nothing): the rise into the
// first window above START_FLOOR is no onset.
const START_FLOOR = 10 ** (-60 / 20);
function shaped(env) {
  const out = new Float64Array(env.length);
  let first = 0;
  while (first < env.length && !(env[first] > START_FLOOR)) first++;
  let prev = 0;
  for (let i = 0; i < env.length; i++) {
    const db = 20 * Math.log10(env[i] + 1e-5);
    out[i] = i <= first ? 0 : Math.max(0, db - prev);
    prev = db;
  }
  let mean = 0;
  for (const v of out) mean += v;
  mean /= out.length || 1;
  for (let i = 0; i < out.length; i++) out[i] -= mean;
  return out;
}

// How many milliseconds later the sound of `b` runs than that of `a` (negative: earlier), with
// the peak's normalised correlation as its confidence.
export function lagMs(a, b, maxLagS = MAX_LAG_S) {
  const x = shaped(a), y = shaped(b);
  const maxLag = Math.min(Math.round(maxLagS * ENV_HZ), Math.max(x.length, y.length));
  let ex = 0, ey = 0;
  for (const v of x) ex += v * v;
  for (const v of y) ey += v * v;
  const norm = Math.sqrt(ex * ey);
  if (!(norm > 0)) return { ms: 0, confidence: 0 };
  const corr = (lag) => {
    let s = 0;
    const from = Math.max(0, -lag), to = Math.min(x.length, y.length - lag);
    for (let i = from; i < to; i++) s += x[i] * y[i + lag];
    return s / norm;
  };
  let best = -Infinity, at = 0;
  const values = new Map();
  for (let lag = -maxLag; lag <= maxLag; lag++) {
    const c = corr(lag);
    values.set(lag, c);
    if (c > best) {
      best = c;
      at = lag;
    }
  }
  // The peak placed between windows by the parabola through it and its neighbours.
  let frac = 0;
  const l = values.get(at - 1), r = values.get(at + 1);
  if (l !== undefined && r !== undefined) {
    const den = l - 2 * best + r;
    if (den < 0) frac = Math.max(-0.5, Math.min(0.5, (0.5 * (l - r)) / den));
  }
  return { ms: ((at + frac) * 1000) / ENV_HZ, confidence: Math.max(0, Math.min(1, best)) };
}

// The stretch every angle covers once lined up: `starts[i]` is where it begins in angle i's own
// file (the offset of an angle is how much later a moment shows in it than in the first).
export function commonSpan(durations, offsets) {
  const s0 = Math.max(0, ...offsets.map((o) => -o));
  const starts = offsets.map((o) => s0 + o);
  const span = Math.max(0, Math.min(...durations.map((d, i) => d - starts[i])));
  return { starts, span };
}

export const THUMB = 16;  // picture samples are THUMB x THUMB grey thumbnails

// The picture of an angle over spanMs from `startMs` of its own file as grey thumbnails, `hz` a
// second: one Buffer of THUMB * THUMB bytes per sample.
export async function pictureSamples(file, startMs, spanMs, hz) {
  const start = Math.max(0, startMs) / 1000;
  const r = await runBounded(
    ffmpegBin(),
    ["-hide_banner", "-nostdin", "-v", "error", "-ss", start.toFixed(3), "-t", (spanMs / 1000).toFixed(3), "-i", `file:${file}`, "-map", "0:v:0", "-vf", `fps=${hz},scale=${THUMB}:${THUMB}:flags=area,format=gray`, "-f", "rawvideo", "-"],
    { maxOut: Math.ceil((spanMs / 1000) * hz + 16) * THUMB * THUMB },
  );
  const size = THUMB * THUMB, out = [];
  for (let at = 0; at + size <= r.out.length; at += size) out.push(r.out.subarray(at, at + size));
  return out;
}

// The share of samples, over those both angles have, where the two pictures are the same within
// the coding's noise: 1 for one recording handed in twice, near 0 for two cameras.
export function identicalFraction(a, b) {
  const n = Math.min(a.length, b.length);
  if (n === 0) return 0;
  let same = 0;
  for (let i = 0; i < n; i++) {
    let diff = 0;
    for (let k = 0; k < a[i].length; k++) diff += Math.abs(a[i][k] - b[i][k]);
    if (diff / a[i].length < 1) same++;
  }
  return same / n;
}

export const round = (x, places = 3) => {
  const k = 10 ** places;
  return Math.round(x * k) / k;
};
