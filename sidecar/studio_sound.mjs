// The Studio's sound work over ffmpeg, shared by the mix, finish and measure scripts: the plan's
// checks, the mix laid as one streamed filter graph (each clip from its source at its place, its
// track gain and envelope, the dip under the sound picks, room tone under everything), the
// loudness reading of ffmpeg's EBU R128 meter (its log read by ebur128_log.mjs), and the master:
// gain to the target, true-peak limiting under the ceiling, read back and corrected for up to
// max_passes passes. Nothing here holds the programme in memory: ffmpeg streams it from the
// sources to the file.
import fs from "node:fs";
import path from "node:path";

import { frameLine, summary } from "./ebur128_log.mjs";
import { ffmpegBin, lastLines, runChild } from "./sidecar_cli.mjs";
import { onSoundClock, streamStereoFilter } from "./sound_layout.mjs";

export const RATE = 48000;
export const MAX_CLIPS = 900;          // each clip is one open input of the mixing ffmpeg
export const MAX_ENV_POINTS = 1000;    // per clip
export const MAX_SECONDS = 86400;      // the longest programme a plan may describe
export const MAX_SEAMS = 4000;
export const MAX_PICKS = 2000;
export const DIP_DB = 6;               // the dialogue's dip under a sound pick, unless the plan says
export const DIP_RAMP_S = 0.25;
export const GAIN_WINDOW = [-24, 12];  // the preview bus's make-up gain window

export class PlanError extends Error {}

// The filter (with its trailing comma; empty when none is needed) that brings a file's first
// sound stream to stereo by the fold every export follows.
export function foldOf(file, stream = 0) {
  const fold = streamStereoFilter(file, stream);
  return fold ? `${fold},` : "";
}

const progress = (value) => process.stdout.write(`__MARLOW_PROGRESS__${JSON.stringify(value)}\n`);
export { progress };

export function num(v, what, { min = -Infinity, max = Infinity, fallback } = {}) {
  if (v === undefined || v === null) {
    if (fallback !== undefined) return fallback;
    throw new PlanError(`${what} is missing`);
  }
  if (typeof v !== "number" || !Number.isFinite(v)) throw new PlanError(`${what} is not a finite number`);
  if (v < min || v > max) throw new PlanError(`${what} is ${v}, outside ${min} to ${max}`);
  return v;
}

// A source the plan names: an absolute path to a regular file (no folder, FIFO or device).
export function sourceFile(p, what) {
  if (typeof p !== "string" || !path.isAbsolute(p) || p.includes("\0")) throw new PlanError(`${what} is not an absolute path`);
  let st;
  try {
    st = fs.statSync(p);
  } catch (e) {
    throw new PlanError(`${what} cannot be read: ${e.code || e.message}`);
  }
  if (!st.isFile()) throw new PlanError(`${what} is not a regular file`);
  return p;
}

// The plan's tracks and clips, checked and bounded.
export function readTracks(plan) {
  if (!Array.isArray(plan.tracks)) throw new PlanError("the plan has no tracks list");
  const tracks = [];
  let clips = 0;
  plan.tracks.forEach((t, ti) => {
    if (!t || typeof t !== "object" || Array.isArray(t)) throw new PlanError(`track ${ti + 1} is not an object`);
    const gainDb = num(t.gain_db, `track ${ti + 1} gain_db`, { min: -120, max: 48, fallback: 0 });
    const list = Array.isArray(t.clips) ? t.clips : [];
    const out = [];
    list.forEach((c, ci) => {
      const at = `track ${ti + 1} clip ${ci + 1}`;
      if (!c || typeof c !== "object" || Array.isArray(c)) throw new PlanError(`${at} is not an object`);
      if (++clips > MAX_CLIPS) throw new PlanError(`the plan has more than ${MAX_CLIPS} clips`);
      const env = Array.isArray(c.env) ? c.env : [];
      if (env.length > MAX_ENV_POINTS) throw new PlanError(`${at} has more than ${MAX_ENV_POINTS} envelope points`);
      out.push({
        path: sourceFile(c.path, `${at} path`),
        src_in_s: num(c.src_in_s, `${at} src_in_s`, { min: 0, max: MAX_SECONDS, fallback: 0 }),
        t0_s: num(c.t0_s, `${at} t0_s`, { min: 0, max: MAX_SECONDS }),
        dur_s: num(c.dur_s, `${at} dur_s`, { min: 0, max: MAX_SECONDS }),
        env: env
          .map((p, pi) => ({
            t: num(p && p.t_s, `${at} env ${pi + 1} t_s`, { min: -MAX_SECONDS, max: MAX_SECONDS }),
            g: num(p && p.gain, `${at} env ${pi + 1} gain`, { min: 0, max: 1000 }),
          }))
          .sort((a, b) => a.t - b.t),
        speaker: typeof c.speaker === "string" ? c.speaker : null,
      });
    });
    tracks.push({
      gainDb,
      kind: typeof t.kind === "string" ? t.kind : "",
      dialogue: t.dialogue === true,
      duckExempt: t.duck_exempt === true,
      clips: out.filter((c) => c.dur_s > 0),
    });
  });
  return tracks;
}

const f = (x) => (Number.isInteger(x) ? String(x) : x.toFixed(9).replace(/0+$/, "").replace(/\.$/, ""));

// The envelope as a flat sum of clipped ramps in the clip's own time t: linear between points,
// held before the first and after the last.
export function envelopeExpr(points) {
  if (points.length === 0) return "1";
  let e = f(points[0].g);
  for (let i = 0; i + 1 < points.length; i++) {
    const a = points[i], b = points[i + 1];
    const d = b.g - a.g;
    if (d === 0) continue;
    const ramp = b.t > a.t ? `clip((t-${f(a.t)})/${f(b.t - a.t)},0,1)` : `gte(t,${f(a.t)})`;
    e += `+${f(d)}*${ramp}`;
  }
  return e;
}

// The dip as a gain in programme time: 1 outside the picks, `depth` (linear) inside, with ramps.
export function dipExpr(picks, depthLin, ramp = DIP_RAMP_S) {
  if (picks.length === 0) return "1";
  const w = picks.map((p) => `clip((t-${f(p.start - ramp)})/${f(ramp)},0,1)*clip((${f(p.end + ramp)}-t)/${f(ramp)},0,1)`);
  return `(1-${f(1 - depthLin)}*min(1,${w.join("+")}))`;
}

// The dip record of the plan: the sound picks the dialogue dips under (at depth_db, DIP_DB
// unless given), or the server's own envelope, "envelope": [{t_s, gain_db}] in programme time,
// linear in gain between its points and held outside them. Null without a record.
export function readDuck(plan) {
  const d = plan.duck;
  if (!d || typeof d !== "object" || Array.isArray(d)) return null;
  const depthDb = num(d.depth_db, "duck depth_db", { min: 0, max: 60, fallback: DIP_DB });
  if (!Array.isArray(d.picks) && Array.isArray(d.envelope)) {
    if (d.envelope.length > MAX_ENV_POINTS) throw new PlanError(`the dip's envelope has more than ${MAX_ENV_POINTS} points`);
    const envelope = d.envelope
      .map((p, i) => ({
        t: num(p && p.t_s, `duck envelope ${i + 1} t_s`, { min: 0, max: MAX_SECONDS }),
        g: 10 ** (num(p && p.gain_db, `duck envelope ${i + 1} gain_db`, { min: -60, max: 0 }) / 20),
      }))
      .sort((a, b) => a.t - b.t);
    const deepest = envelope.reduce((m, p) => Math.min(m, p.g), 1);
    return { depthDb: Math.round(-20 * Math.log10(deepest) * 10) / 10, picks: [], envelope, from: "server envelope" };
  }
  const list = Array.isArray(d.picks) ? d.picks : [];
  if (list.length > MAX_PICKS) throw new PlanError(`the dip has more than ${MAX_PICKS} picks`);
  const picks = list
    .map((p, i) => ({
      start: num(p && p.start, `duck pick ${i + 1} start`, { min: 0, max: MAX_SECONDS }),
      end: num(p && p.end, `duck pick ${i + 1} end`, { min: 0, max: MAX_SECONDS }),
    }))
    .filter((p) => p.end > p.start);
  return { depthDb, picks, envelope: null, from: "picks" };
}

// The dip's gain in programme time, or null when nothing dips.
export function dipOf(duck) {
  if (!duck) return null;
  if (duck.envelope && duck.envelope.length > 0) return `(${envelopeExpr(duck.envelope)})`;
  if (duck.picks.length > 0) return dipExpr(duck.picks, 10 ** (-duck.depthDb / 20));
  return null;
}

// Runs ffmpeg; progress from its "-progress" lines against the expected length; the stderr kept
// (its last MiB, where the meter's summary is).
export async function runFfmpeg(args, { stage, expectS, onLine } = {}) {
  const r = await runChild(ffmpegBin(), ["-hide_banner", "-nostdin", "-y", ...args], {
    errTail: 1 << 20,
    onErrLine: onLine,
    onLine: (line) => {
      const m = /^out_time_us=(\d+)/.exec(line);
      if (m && stage && expectS > 0) progress({ stage, pct: Math.min(100, Math.round((Number(m[1]) / 1e6 / expectS) * 100)) });
      else if (onLine) onLine(line);
    },
  });
  if (r.startError !== null) throw new Error(`ffmpeg could not start: ${r.startError}`);
  if (r.code !== 0) throw new Error(`ffmpeg ${r.signal ? `was stopped by ${r.signal}` : `exited ${r.code}`}: ${lastLines(r.errTail, 3)}`);
  return r.errTail;
}

// The EBU R128 reading of a file (or of a graph's output): integrated loudness, true peak, the
// loudest short-term value, the length read.
export async function measureFile(file) {
  const st = { maxShort: -Infinity };
  const err = await runFfmpeg(
    ["-i", `file:${file}`, "-af", "ebur128=peak=true:framelog=info", "-f", "null", "-"],
    {
      onLine: (line) => {
        const frame = frameLine(line);
        if (frame) {
          st.t = frame.t;
          if (Number.isFinite(frame.s) && frame.s > st.maxShort) st.maxShort = frame.s;
        }
      },
    },
  );
  return { ...summary(err), seconds: st.t ?? 0, maxShort: Number.isFinite(st.maxShort) ? st.maxShort : null };
}

// The quietest second of the first five minutes of a source, found on 100 ms steps, that holds
// sound all through (no window of it digital silence): where its room tone is taken from. Only
// whole windows count, so a codec's last few samples at the file's end are never taken for a
// second of room. A source with less than a second of sound gives what it has, from its start.
// `start` is in seconds on the source's clock, as `-ss` takes it (a sound that starts late starts
// its windows late too).
export const QUIET_STEP_S = 0.1;
const STEPS_PER_SECOND = 10;

export async function quietestSecond(file) {
  const step = RATE * QUIET_STEP_S;
  const windows = [];  // {t, power (mean square), n} in order
  let pts = null;
  let rms = null;
  await runFfmpeg(
    [
      "-t", "300", "-i", `file:${file}`, "-map", "0:a:0", "-af",
      `${foldOf(file)}${onSoundClock(RATE)},aformat=channel_layouts=stereo,asetnsamples=n=${step}:p=0,` +
        "astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level+Number_of_samples," +
        "ametadata=mode=print:file=-",
      "-f", "null", "-",
    ],
    {
      onLine: (line) => {
        const t = /pts_time:(-?[\d.]+)/.exec(line);
        if (t) {
          pts = Number(t[1]);
          rms = null;
          return;
        }
        const r = /RMS_level=(-?[\d.]+|-inf)/.exec(line);
        if (r) rms = r[1] === "-inf" ? -Infinity : Number(r[1]);
        const n = /Number_of_samples=([\d.]+)/.exec(line);
        if (n && pts !== null && rms !== null && windows.length < 300 * STEPS_PER_SECOND + 1) {
          windows.push({ t: pts, db: rms, n: Number(n[1]) });
        }
      },
    },
  );
  if (windows.length === 0) return null;
  const sounding = (w) => Number.isFinite(w.db) && w.db > -90;
  const power = (w) => 10 ** (w.db / 10);
  let best = null;
  for (let i = 0; i + STEPS_PER_SECOND <= windows.length; i++) {
    const span = windows.slice(i, i + STEPS_PER_SECOND);
    if (!span.every((w) => w.n === step && sounding(w))) continue;
    const db = 10 * Math.log10(span.reduce((sum, w) => sum + power(w), 0) / STEPS_PER_SECOND);
    if (!best || db < best.db) best = { start: round3(windows[i].t), db };
  }
  if (best) return best;
  // Under a second of sound: all of it, when none of it is digital silence.
  const whole = windows.filter((w) => w.n > 0);
  if (whole.length === 0 || whole.length >= STEPS_PER_SECOND || !whole.every(sounding)) return null;
  const samples = whole.reduce((sum, w) => sum + w.n, 0);
  return { start: 0, db: 10 * Math.log10(whole.reduce((sum, w) => sum + power(w) * w.n, 0) / samples) };
}

const round3 = (x) => Math.round(x * 1000) / 1000;

// The filter graph of the mix: one input per clip (and one for the room tone), each laid at its
// place, summed without normalisation, cut to the programme's exact length in samples. `base` is
// the number of inputs that come before the mix's own on the same ffmpeg command.
export function mixGraph({ tracks, duck, programS, tone, chain, base = 0 }) {
  const inputs = [];
  const lines = [];
  const labels = [];
  const total = Math.round(programS * RATE);
  const dip = dipOf(duck);
  tracks.forEach((t, ti) => {
    const trackGain = 10 ** (t.gainDb / 20);
    const voiced = chain && !t.duckExempt && t.kind !== "sound";
    t.clips.forEach((c) => {
      const k = inputs.length;
      inputs.push(["-ss", f(c.src_in_s), "-t", f(c.dur_s), "-i", `file:${c.path}`]);
      const g = `${f(trackGain)}*(${envelopeExpr(c.env)})`;
      const delay = Math.round(c.t0_s * RATE);
      // A clip may take one channel of one of its file's sound streams (`stream`, `channel`).
      // One channel (`mono`) plays whole on both sides, at the level it was recorded: the
      // resampler's own spread of one channel to two puts it 3 dB down in each.
      const from = Number.isInteger(c.channel) ? `c${c.channel}` : "c0";
      const pick = c.mono ? `pan=stereo|c0=${from}|c1=${from},` : Number.isInteger(c.channel) ? `pan=mono|c0=c${c.channel},` : "";
      // A whole stream comes to stereo by the one fold every export follows.
      const stream = Number.isInteger(c.stream) ? c.stream : 0;
      const fold = pick ? "" : streamStereoFilter(c.path, stream);
      // The read starts at the clip's in point on the file's clock (`-ss`): its sound from there
      // by its own timestamps, silent up to a sound that starts later than the picture.
      let s = `[${base + k}:a:${stream}]${pick}${fold ? `${fold},` : ""}${onSoundClock(RATE)},aformat=sample_fmts=fltp:channel_layouts=stereo,`;
      s += `atrim=end_sample=${Math.round(c.dur_s * RATE)},`;
      s += `aeval=exprs='val(0)*${g}|val(1)*${g}':channel_layout=stereo`;
      if (voiced) s += `,${chain}`;
      s += `,adelay=delays=${delay}S:all=1`;
      if (dip && !t.duckExempt) s += `,aeval=exprs='val(0)*${dip}|val(1)*${dip}':channel_layout=stereo`;
      lines.push(`${s}[c${k}]`);
      labels.push(`[c${k}]`);
    });
  });
  if (tone) {
    const k = inputs.length;
    inputs.push(["-ss", f(tone.start), "-t", "1", "-i", `file:${tone.path}`]);
    lines.push(
      `[${base + k}:a]${foldOf(tone.path)}aresample=${RATE},aformat=sample_fmts=fltp:channel_layouts=stereo,asetpts=PTS-STARTPTS,` +
        `atrim=end_sample=${RATE},aloop=loop=-1:size=${RATE},atrim=end_sample=${total}[tone]`,
    );
    labels.push("[tone]");
  }
  if (labels.length === 0) {
    lines.push(`anullsrc=r=${RATE}:cl=stereo,atrim=end_sample=${total}[mix]`);
  } else {
    lines.push(
      `${labels.join("")}amix=inputs=${labels.length}:normalize=0:duration=longest,` +
        `apad=whole_len=${total},atrim=end_sample=${total}[mix]`,
    );
  }
  return { inputs: inputs.flat(), graph: lines.join(";\n") };
}

// Writes the graph to a file beside `out` (filter scripts have no length limit) and renders the
// mix as 32-bit float WAV into `out`.
export async function renderMix(spec, out, { stage, programS }) {
  const { inputs, graph } = mixGraph(spec);
  const script = `${out}.graph`;
  fs.writeFileSync(script, graph, { mode: 0o600 });
  try {
    await runFfmpeg(
      ["-progress", "pipe:1", "-nostats", ...inputs, "-filter_complex_script", script, "-map", "[mix]",
       "-c:a", "pcm_f32le", "-f", "wav", `file:${out}`],
      { stage, expectS: programS },
    );
  } finally {
    fs.rmSync(script, { force: true });
  }
}

// The master: gain to the target, true-peak limited under the ceiling (the limiter runs at four
// times the rate so it sees the peaks between samples), read back; another pass corrects the
// gain by what the reading missed, until within the tolerance or out of passes. The best pass
// is kept as `out` (16-bit PCM at 48 kHz).
export async function master(raw, out, { targetLufs, ceilingDbtp, toleranceLu, maxPasses, stage, programS }) {
  const input = await measureFile(raw);
  if (input.lufs === null) {
    // Silence cannot be lifted to a target: it is written as it is.
    await runFfmpeg(["-i", `file:${raw}`, "-c:a", "pcm_s16le", "-ar", String(RATE), "-f", "wav", `file:${out}`]);
    const o = await measureFile(out);
    return { input, output: o, gainDb: 0, passes: 0 };
  }
  const lim = `${raw}.lim`;
  let gain = targetLufs - input.lufs;
  let margin = 0.3;
  let best = null;
  for (let pass = 1; pass <= maxPasses; pass++) {
    const limit = 10 ** ((ceilingDbtp - margin) / 20);
    await runFfmpeg(
      ["-progress", "pipe:1", "-nostats", "-i", `file:${raw}`, "-af",
       `volume=${f(gain)}dB,aresample=${RATE * 4},alimiter=limit=${f(limit)}:attack=1:release=80:level=false:asc=1,aresample=${RATE}`,
       "-c:a", "pcm_s16le", "-f", "wav", `file:${lim}`],
      { stage, expectS: programS },
    );
    const o = await measureFile(lim);
    const error = o.lufs === null ? Infinity : Math.abs(o.lufs - targetLufs);
    const over = o.tp !== null && o.tp > ceilingDbtp;
    if (!over && (!best || error < best.error)) {
      fs.renameSync(lim, out);
      best = { output: o, gainDb: gain, error, passes: pass };
    }
    progress({ stage, what: `master pass ${pass}: ${o.lufs} LUFS, ${o.tp} dBTP` });
    if (!over && error <= toleranceLu) break;
    if (over) margin += (o.tp - ceilingDbtp) + 0.2;
    else gain += targetLufs - o.lufs;
  }
  fs.rmSync(lim, { force: true });
  if (!best) throw new Error(`the master could not keep the true peak under ${ceilingDbtp} dBTP in ${maxPasses} passes`);
  return { input, output: best.output, gainDb: best.gainDb, passes: best.passes };
}

// The level around each seam in the written file, 100 ms windows read back: whether room tone
// holds it or it falls to digital silence.
export async function seamLevels(file, seams) {
  if (seams.length === 0) return [];
  const win = RATE / 10;
  const levels = new Map();
  let pts = null;
  await runFfmpeg(
    ["-i", `file:${file}`, "-af",
     `asetnsamples=n=${win}:p=0,astats=metadata=1:reset=1,ametadata=mode=print:key=lavfi.astats.Overall.RMS_level:file=-`,
     "-f", "null", "-"],
    {
      onLine: (line) => {
        const t = /pts_time:([\d.]+)/.exec(line);
        if (t) pts = Number(t[1]);
        const r = /RMS_level=(-?[\d.]+|-inf)/.exec(line);
        if (r && pts !== null) levels.set(Math.round(pts * 10), Number(r[1]));
      },
    },
  );
  return seams.map((s) => {
    const db = levels.get(Math.floor(s * 10));
    return { t_s: s, dbfs: Number.isFinite(db) ? Math.round(db * 10) / 10 : null };
  });
}

export function readPlan(file) {
  let text;
  try {
    const st = fs.statSync(file);
    if (!st.isFile()) throw new PlanError("the plan is not a regular file");
    if (st.size > 32 << 20) throw new PlanError("the plan is larger than 32 MiB");
    text = fs.readFileSync(file, "utf8");
  } catch (e) {
    if (e instanceof PlanError) throw e;
    throw new PlanError(`the plan cannot be read: ${e.code || e.message}`);
  }
  let plan;
  try {
    plan = JSON.parse(text);
  } catch (e) {
    throw new PlanError(`the plan is not JSON: ${e.message}`);
  }
  if (!plan || typeof plan !== "object" || Array.isArray(plan)) throw new PlanError("the plan is not a JSON object");
  return plan;
}

export const round1 = (x) => (x === null || !Number.isFinite(x) ? null : Math.round(x * 10) / 10);
export const round2 = (x) => (x === null || !Number.isFinite(x) ? null : Math.round(x * 100) / 100);
