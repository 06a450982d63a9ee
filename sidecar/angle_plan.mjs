// The multi-camera reading both the prescan and the edit make: face readings per angle from the
// camwatch tool (on the first angle's clock, each angle shifted by its offset), each angle's own
// sound, and from them whether the angle choice can follow the talker. The verdict's reasons and
// measurements are the ones the refusal sentences are worded from (tests/fixtures/angle-refusals).
import fs from "node:fs";

import { ENV_HZ, identicalFraction, runBounded } from "./angle_sound.mjs";
import { besideScripts, programPath, runChild } from "./sidecar_cli.mjs";

export const WEAK_FACE_THRESHOLD = 0.5;  // a face in at least half the samples
export const IDENTICAL_BAR = 0.5;        // envelopes equal on this share of windows: one recording
export const TIE_BAR = 0.55;             // mouth signals this alike are a coin flip
export const TIE_WINDOW_MS = 4000;
export const DEAD_LEVEL = 0.98;
export const MAX_SAMPLES = 3600;         // face samples per angle at most

// The camwatch tool: TRIMHALL_CAMWATCH_BIN, else the one beside this script; null when absent.
export function camwatchBin() {
  const p = programPath("camwatch");
  try {
    return fs.statSync(p).isFile() ? p : null;
  } catch {
    return null;
  }
}

// The face samples of one angle over spanMs from `startMs` of its own file, timed from that
// start; [] when nothing could be read (no tool, a failed run, no decodable frame).
export async function faceSamples(file, startMs, spanMs, hz) {
  const bin = camwatchBin();
  if (!bin || spanMs <= 0) return { samples: [], error: bin ? "no common span" : "the face reader is not installed" };
  const start = Math.max(0, Math.round(startMs));
  const args = ["--in", file, "--start-ms", String(start), "--end-ms", String(start + Math.round(spanMs)), "--hz", String(hz), "--offset-ms", String(start)];
  let r;
  try {
    r = await runBounded(bin, args, { maxOut: 64 << 20 });
  } catch (e) {
    return { samples: [], error: e.message };
  }
  const line = r.out.toString("utf8").split("\n").find((l) => l.includes("__TRIMHALL_ACTIVITY__"));
  if (!line) return { samples: [], error: r.err.trim().split("\n").pop() || "no answer" };
  try {
    const doc = JSON.parse(line.slice(line.indexOf("__TRIMHALL_ACTIVITY__") + "__TRIMHALL_ACTIVITY__".length).trim());
    const samples = Array.isArray(doc.samples) ? doc.samples.filter((s) => s && s.decoded !== false && Number.isFinite(s.t_ms)) : [];
    return { samples, error: null };
  } catch {
    return { samples: [], error: "the face reader's answer was not JSON" };
  }
}

// The sample rate that keeps an angle under MAX_SAMPLES over the span.
export const faceHz = (spanMs, wanted) => Math.max(0.05, Math.min(wanted, (MAX_SAMPLES * 1000) / Math.max(1, spanMs)));

const median = (xs) => {
  if (!xs.length) return 0;
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// How much a mouth moves in each window: the mean change of openness between samples.
export function mouthActivity(samples, windowMs, windows) {
  const sum = new Float64Array(windows), cnt = new Float64Array(windows);
  for (let i = 1; i < samples.length; i++) {
    const w = Math.floor(samples[i].t_ms / windowMs);
    if (w < 0 || w >= windows) continue;
    const moved = samples[i].faces > 0 && samples[i - 1].faces > 0 ? Math.abs(samples[i].openness - samples[i - 1].openness) : 0;
    sum[w] += moved;
    cnt[w] += 1;
  }
  return Array.from(sum, (s, w) => (cnt[w] ? s / cnt[w] : 0));
}

// The verdict over the angles' readings: `speaker_aware`, `speaker_reason` and the measurements.
//   angles: [{ samples, pictures }], spanMs: the common span on the first angle's clock; two
//   angles whose pictures match on IDENTICAL_BAR of their samples are one recording twice (two
//   cameras often carry one sound feed, so the sound cannot tell).
export function verdictOf(angles, spanMs) {
  const face_rates = angles.map((a) => (a.samples.length ? a.samples.filter((s) => s.faces > 0).length / a.samples.length : 0));
  let identical_fraction = 0;
  for (let i = 0; i < angles.length; i++)
    for (let j = i + 1; j < angles.length; j++) {
      if (!angles[i].pictures || !angles[j].pictures) continue;
      identical_fraction = Math.max(identical_fraction, identicalFraction(angles[i].pictures, angles[j].pictures));
    }
  const empty_angles = angles.flatMap((a, i) => (a.samples.length ? [] : [i]));
  const weak_face_angles = face_rates.flatMap((r, i) => (r < WEAK_FACE_THRESHOLD ? [i] : []));
  const windows = Math.max(0, Math.floor(spanMs / TIE_WINDOW_MS));
  const acts = angles.map((a) => mouthActivity(a.samples, TIE_WINDOW_MS, windows));
  const alike = [];
  for (let w = 0; w < windows; w++) {
    const vals = acts.map((a) => a[w]).sort((x, y) => y - x);
    if (!(vals[0] > 0)) continue;
    alike.push(vals[1] / vals[0]);
  }
  const m = {
    face_rates: face_rates.map((r) => Math.round(r * 1000) / 1000),
    weak_face_angles,
    weak_face_threshold: WEAK_FACE_THRESHOLD,
    empty_angles,
    identical_fraction: Math.round(identical_fraction * 1000) / 1000,
    tie_median: Math.round(median(alike) * 1000) / 1000,
    tie_bar: TIE_BAR,
    tie_fraction: alike.length ? Math.round((alike.filter((x) => x >= DEAD_LEVEL).length / alike.length) * 1000) / 1000 : 0,
    tie_windows: alike.length,
  };
  let speaker_reason = "talkers_told_apart";
  if (identical_fraction >= IDENTICAL_BAR) speaker_reason = "angles_identical";
  else if (empty_angles.length) speaker_reason = "no_activity";
  else if (weak_face_angles.length) speaker_reason = "weak_face_signal";
  else if (!alike.length || median(alike) >= TIE_BAR) speaker_reason = "angles_tied";
  return { speaker_aware: speaker_reason === "talkers_told_apart", speaker_reason, ...m };
}

// The windows (ENV_HZ a second) where the first angle's sound is quiet: a pause to cut on.
export function pauses(env, minMs = 400) {
  const db = Array.from(env, (v) => 20 * Math.log10(v + 1e-5));
  const loud = [...db].sort((a, b) => b - a)[Math.floor(db.length * 0.1)] ?? -100;
  const quiet = loud - 20;
  const out = [];
  let from = -1;
  for (let i = 0; i <= db.length; i++) {
    const q = i < db.length && db[i] < quiet;
    if (q && from < 0) from = i;
    if (!q && from >= 0) {
      const ms = ((i - from) * 1000) / ENV_HZ;
      if (ms >= minMs) out.push(Math.round(((from + i) / 2) * (1000 / ENV_HZ)));
      from = -1;
    }
  }
  return out;
}

// The shots of the edit on the first angle's clock: following the most active mouth when the
// talkers can be told apart (held at least minShotMs), else holding an angle and moving to the
// next one at a pause once it has been held holdMs.
export function cutPlan({ speakerAware, acts, windowMs, pauseMs, spanMs, angles, minShotMs = 2000, holdMs = 4000 }) {
  const shots = [];
  const push = (start, end, angle) => {
    if (end <= start) return;
    const last = shots[shots.length - 1];
    if (last && last.angle === angle) last.end_ms = end;
    else shots.push({ start_ms: start, end_ms: end, angle });
  };
  if (speakerAware) {
    let cur = 0, since = 0;
    const windows = Math.ceil(spanMs / windowMs);
    for (let w = 0; w < windows; w++) {
      const t = w * windowMs;
      let best = cur;
      for (let a = 0; a < angles; a++) if ((acts[a][w] ?? 0) > (acts[best][w] ?? 0) * 1.2) best = a;
      if (best !== cur && t - since >= minShotMs) {
        push(since, t, cur);
        cur = best;
        since = t;
      }
    }
    push(since, spanMs, cur);
  } else {
    let cur = 0, since = 0;
    for (const p of pauseMs) {
      if (p <= since || p >= spanMs) continue;
      if (p - since >= holdMs) {
        push(since, p, cur);
        cur = (cur + 1) % angles;
        since = p;
      }
    }
    push(since, spanMs, cur);
  }
  return shots;
}

// One plain line of what the measurements showed, for a verdict that refuses; null otherwise.
export function refusalHow(v) {
  const pct = (x) => `${Math.round(x * 1000) / 10}%`;
  switch (v.speaker_reason) {
    case "angles_identical":
      return `the angles' sound matches on ${pct(v.identical_fraction)} of windows`;
    case "no_activity":
      return `no readable frames for angle ${v.empty_angles.map((i) => i + 1).join(", ")}`;
    case "weak_face_signal":
      return `faces in ${v.weak_face_angles.map((i) => `${pct(v.face_rates[i] ?? 0)} on angle ${i + 1}`).join(", ")}, under ${pct(v.weak_face_threshold)}`;
    case "angles_tied":
      return `mouth signals ${v.tie_median.toFixed(2)} alike against a bar of ${v.tie_bar} on ${v.tie_windows} windows`;
    default:
      return null;
  }
}

// A file's words from transcribe.mjs (whisper-cli), or none with the reason.
export async function transcriptOf(file) {
  const model = process.env.TRIMHALL_WHISPER_MODEL || "";
  if (!model || !fs.existsSync(model)) return { words: [], note: `no speech model at ${model || "(unset)"}: the transcript is left empty and the cut follows faces and pauses` };
  const r = await runChild(process.execPath, [besideScripts("transcribe.mjs"), "--in", file], { maxOut: 512 << 20, errTail: 4096 });
  const out = { text: r.out.toString("utf8"), err: r.startError ?? r.errTail };
  const line = out.text.split("\n").find((l) => l.startsWith("__TRIMHALL_TRANSCRIBE__"));
  if (!line) return { words: [], note: `the transcript failed: ${out.err.trim().split("\n").pop() || "no answer"}` };
  try {
    const doc = JSON.parse(line.slice("__TRIMHALL_TRANSCRIBE__".length));
    if (doc.ok === false) return { words: [], note: `the transcript failed: ${doc.error}` };
    return { words: Array.isArray(doc.words) ? doc.words : [], note: null };
  } catch {
    return { words: [], note: "the transcript answer was not JSON" };
  }
}
