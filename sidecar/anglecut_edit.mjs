// The multi-camera engine of the cut job: lines the cameras and mics up by their sound (cross-
// correlated envelopes, against the first camera with sound), then for a cut follows the talker
// by the levels of the mics tied to cameras, else by mouth activity when faces are read, else
// holds an angle and changes on pauses; levels each mic by its EBU R128 loudness toward the
// others; takes pauses out when asked to tighten; checks for empty chairs when asked; and writes
// the edit as a Program EDL document (one sync group, angle clips, mic routes, the sources the
// files it was given) and, with --captions, the caption cues from whisper-cli's words.
//   node anglecut_edit.mjs --files S1,S2[,...] [--mics M1,...] [--mic-cameras M1L=S2,...] [--no-faces]
//        [--presence] [--wide-camera S<n>] (--out program.json [--captions] [--tighten level] | --sync-only)
// Answers after __ANGLECUT_EDIT__; what it cannot measure it leaves out of the answer.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { answerLine, flag, hasFlag } from "./sidecar_cli.mjs";
import { AngleError, angleList, envelope, ENV_HZ, lagMs, MAX_ANGLES, MIN_SYNC_CONFIDENCE, probeAngle, progress, round } from "./angle_sound.mjs";
import { camwatchBin, cutPlan, faceHz, faceSamples, mouthActivity, pauses, transcriptOf, verdictOf } from "./angle_plan.mjs";
import { programmeRateOf } from "./render_program.mjs";
import { measureFile } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__ANGLECUT_EDIT__");

export const MIN_CONFIDENCE = MIN_SYNC_CONFIDENCE; // below this an angle's sound did not line up
export const WINDOW_MS = 500;        // the talker is judged per window
export const MAX_STEP_DB = 6;        // the largest loudness step a mic is given
export const DRIFT_MIN_MS = 120000;  // shorter recordings cannot show a clock's drift
export const TIGHTEN = { gentle: 1500, natural: 1000, tight: 600 };  // pauses at least this long are shortened
export const KEEP_OF_PAUSE_MS = 300;  // what is left of a shortened pause
const MAX_WORDS_PER_CUE = 7;
const MAX_CUE_MS = 3000;

const now = () => Date.now();
const secs = (ms) => round(ms / 1000, 1);

// The files of a list flag: each an existing regular file (a FIFO, folder or device is refused).
function fileList(text, what, { min = 0 } = {}) {
  if (!text) {
    if (min > 0) throw new AngleError(`--${what} is missing`);
    return [];
  }
  if (min >= 2) return angleList(text);
  const files = text.split(",");
  if (files.length > MAX_ANGLES) throw new AngleError(`at most ${MAX_ANGLES} ${what}`);
  for (const f of files) if (!fs.statSync(f, { throwIfNoEntry: false })?.isFile()) throw new AngleError(`not a file: ${f}`);
  return files;
}

// "M1L=S2,M2=S1" as [{mic: 0, channel: "L", camera: 1}]; positions checked against the lists.
export function parseTies(text, mics, cameras) {
  if (!text) return [];
  return text.split(",").slice(0, 256).map((t) => {
    const m = /^M([0-9]{1,3})(L|R|C[0-9]{1,2})?=S([0-9]{1,3})$/.exec(t);
    if (!m) throw new AngleError(`--mic-cameras has a tie that is not M<n>[channel]=S<n>: ${t}`);
    const mic = Number(m[1]) - 1, camera = Number(m[3]) - 1;
    if (mic < 0 || mic >= mics || camera < 0 || camera >= cameras) throw new AngleError(`--mic-cameras names a mic or camera that was not given: ${t}`);
    return { mic, channel: m[2] ?? null, camera };
  });
}
// The channel part as a channel of the file counted from 0: L 0, R 1, C<n> n - 1.
const channelIndex = (part) => (part === null ? null : part === "L" ? 0 : part === "R" ? 1 : Math.max(0, Number(part.slice(1)) - 1));

// Mean level of an envelope per window of the group clock, for a source `offsetMs` later.
function windowLevels(env, offsetMs, spanMs) {
  const n = Math.ceil(spanMs / WINDOW_MS);
  const out = new Float64Array(n);
  const per = (WINDOW_MS * ENV_HZ) / 1000;
  for (let w = 0; w < n; w++) {
    const from = Math.round(((w * WINDOW_MS + offsetMs) * ENV_HZ) / 1000);
    let acc = 0, cnt = 0;
    for (let i = Math.max(0, from); i < Math.min(env.length, from + per); i++, cnt++) acc += env[i];
    out[w] = cnt ? acc / cnt : 0;
  }
  return out;
}

// The group-clock ranges kept once pauses of at least `minMs` are shortened to KEEP_OF_PAUSE_MS.
export function keptRanges(pauseSpans, spanMs, minMs) {
  const kept = [];
  let at = 0, cuts = 0, removed = 0;
  for (const p of pauseSpans) {
    if (p.to - p.from < minMs || p.from < at) continue;
    const cutFrom = p.from + KEEP_OF_PAUSE_MS / 2, cutTo = p.to - KEEP_OF_PAUSE_MS / 2;
    if (cutTo <= cutFrom || cutTo > spanMs) continue;
    kept.push({ from: at, to: cutFrom });
    removed += cutTo - cutFrom;
    cuts++;
    at = cutTo;
  }
  kept.push({ from: at, to: spanMs });
  return { kept: kept.filter((r) => r.to > r.from), cuts, removedMs: removed };
}

// Quiet stretches of an envelope (20 dB under its loud tenth) as group-clock ranges.
function quietSpans(env, offsetMs, spanMs) {
  const db = Array.from(env, (v) => 20 * Math.log10(v + 1e-5));
  const loud = [...db].sort((a, b) => b - a)[Math.floor(db.length * 0.1)] ?? -100;
  const out = [];
  let from = -1;
  for (let i = 0; i <= db.length; i++) {
    const q = i < db.length && db[i] < loud - 20;
    if (q && from < 0) from = i;
    if (!q && from >= 0) {
      const a = (from * 1000) / ENV_HZ - offsetMs, b = (i * 1000) / ENV_HZ - offsetMs;
      if (b > 0 && a < spanMs) out.push({ from: Math.max(0, Math.round(a)), to: Math.min(spanMs, Math.round(b)) });
      from = -1;
    }
  }
  return out;
}

// Loudness steps toward the speakers' median, each at most MAX_STEP_DB.
async function loudnessOf(mics) {
  const steps = [];
  for (const m of mics) {
    let lufs = null;
    try {
      lufs = (await measureFile(m.file)).lufs;
    } catch {
      steps.push({ source: m.id, skipped: "unreadable" });
      continue;
    }
    if (lufs === null) steps.push({ source: m.id, skipped: "silent" });
    else steps.push({ source: m.id, lufs: round(lufs, 1) });
  }
  const measured = steps.filter((s) => !s.skipped);
  if (measured.length === 0) return { steps, gains: new Map() };
  const sorted = measured.map((s) => s.lufs).sort((a, b) => a - b);
  const target = sorted[Math.floor((sorted.length - 1) / 2)];
  const gains = new Map();
  for (const s of measured) {
    s.want_db = round(target - s.lufs, 1);
    s.gain_db = Math.max(-MAX_STEP_DB, Math.min(MAX_STEP_DB, s.want_db));
    s.clamped = s.gain_db !== s.want_db;
    gains.set(s.source, s.gain_db);
  }
  const after = measured.map((s) => s.lufs + s.gain_db);
  return {
    steps,
    gains,
    target_lufs: target,
    spread_before_lu: round(sorted[sorted.length - 1] - sorted[0], 1),
    spread_after_lu: round(Math.max(...after) - Math.min(...after), 1),
  };
}

// Caption cues in program time from words on the first sound's clock.
function cuesOf(words, offsetMs, toProgram) {
  const cues = [];
  let cur = null;
  for (const w of words) {
    if (!Number.isFinite(w.start_ms) || !Number.isFinite(w.end_ms) || typeof w.text !== "string") continue;
    const a = toProgram(w.start_ms - offsetMs), b = toProgram(w.end_ms - offsetMs);
    if (a === null || b === null || b <= a) continue;
    if (!cur || cur.words >= MAX_WORDS_PER_CUE || b - cur.t0_ms > MAX_CUE_MS || a < cur.t1_ms) {
      cur = { t0_ms: a, t1_ms: b, text: w.text.trim(), words: 1 };
      cues.push(cur);
    } else {
      cur.t1_ms = b;
      cur.text = `${cur.text} ${w.text.trim()}`;
      cur.words++;
    }
  }
  return cues.map(({ words, ...c }) => c);
}

// The flags that take a value; the rest are switches.
const VALUED = ["files", "mics", "mic-cameras", "out", "tighten", "wide-camera"];

async function main() {
  const started = now();
  const cameraFiles = fileList(flag("files", VALUED), "files", { min: 2 });
  const micFiles = fileList(flag("mics", VALUED), "mics");
  const ties = parseTies(flag("mic-cameras", VALUED), micFiles.length, cameraFiles.length);
  const readFaces = !hasFlag("no-faces", VALUED);
  const presence = hasFlag("presence", VALUED);
  const syncOnly = hasFlag("sync-only", VALUED);
  const out = flag("out", VALUED);
  if (!syncOnly && (!out || !path.isAbsolute(out))) throw new AngleError("--out is missing");
  const tighten = flag("tighten", VALUED);
  if (tighten !== null && !(tighten in TIGHTEN)) throw new AngleError("--tighten is not gentle, natural or tight");
  const wideFlag = flag("wide-camera", VALUED);
  const wideGiven = wideFlag && /^S[0-9]{1,3}$/.test(wideFlag) ? Number(wideFlag.slice(1)) - 1 : null;

  // Every source: the cameras S1.. then the mics M1.., each probed and its sound read.
  progress({ stage: "sync", pct: 0 });
  const sources = [
    ...cameraFiles.map((file, i) => ({ id: `S${i + 1}`, role: "camera", file })),
    ...micFiles.map((file, i) => ({ id: `M${i + 1}`, role: "mic", file })),
  ];
  for (const s of sources) {
    s.facts = await probeAngle(s.file).catch(() => null);
    s.env = s.facts?.has_audio ? await envelope(s.file).catch(() => null) : null;
  }
  const leftOut = [];
  const sync = [];
  const ref = sources.find((s) => s.role === "camera" && s.env);
  for (const s of sources) {
    if (!s.facts) {
      leftOut.push({ id: s.id, role: s.role, verdict: "unreadable", why: "it could not be read" });
      continue;
    }
    if (s.role === "camera" && !s.facts.has_video) {
      leftOut.push({ id: s.id, role: s.role, verdict: "no-picture", why: "it has no picture" });
      continue;
    }
    if (!s.env || !ref) {
      leftOut.push({ id: s.id, role: s.role, verdict: "no-sound", why: "it has no sound to line up by" });
      continue;
    }
    if (s === ref) {
      s.offsetMs = 0;
      sync.push({ id: s.id, offset_ms: 0, confidence: 1, verdict: "reference" });
      continue;
    }
    const lag = lagMs(ref.env, s.env);
    const row = { id: s.id, offset_ms: Math.round(lag.ms), confidence: round(lag.confidence, 3) };
    // A clock's drift shows as the lag moving between the first and the last stretch.
    const spanMs = Math.min(ref.facts.duration_ms, s.facts.duration_ms);
    if (spanMs >= DRIFT_MIN_MS) {
      const w = Math.round((60 * ENV_HZ));
      const tail = (e) => e.subarray(Math.max(0, e.length - w * 2));
      const late = lagMs(tail(ref.env), tail(s.env));
      if (late.confidence >= MIN_CONFIDENCE) row.drift_ppm = round(((late.ms - lag.ms) / spanMs) * 1e6, 1);
    }
    if (lag.confidence < MIN_CONFIDENCE) {
      row.verdict = "no-match";
      sync.push(row);
      leftOut.push({ id: s.id, role: s.role, verdict: "no-match", why: `its sound did not match ${ref.id === "S1" ? "camera 1" : "the first camera"}'s` });
      continue;
    }
    row.verdict = "synced";
    s.offsetMs = row.offset_ms;
    s.driftPpm = row.drift_ppm ?? 0;
    sync.push(row);
  }
  const tSync = now();
  const cams = sources.filter((s) => s.role === "camera" && s.offsetMs !== undefined);
  const mics = sources.filter((s) => s.role === "mic" && s.offsetMs !== undefined);
  if (cams.length < 2) {
    answer({ ok: false, refused: "not-synced", sync, left_out: leftOut, timings_s: { sync: secs(tSync - started) } });
    process.exit(1);
  }
  if (syncOnly) {
    answer({ ok: true, sync, left_out: leftOut, timings_s: { sync: secs(tSync - started) } });
    return;
  }
  progress({ stage: "plan", pct: 30 });

  // The group clock is the reference camera's; the cut runs where every lined-up camera has picture.
  const g0 = Math.max(0, ...cams.map((c) => -c.offsetMs));
  const spanMs = Math.min(...cams.map((c) => c.facts.duration_ms - c.offsetMs)) - g0;
  if (!(spanMs > 0)) throw new AngleError("the cameras share no stretch of time once lined up");
  const windows = Math.ceil(spanMs / WINDOW_MS);
  const camIndex = new Map(cams.map((c, i) => [c.id, i]));
  const usable = ties.filter((t) => mics.some((m) => m.id === `M${t.mic + 1}`) && camIndex.has(`S${t.camera + 1}`));
  let speakerAware = false, speakerReason = null, micCameras = null, facesRead = false, acts = null;
  if (usable.length) {
    acts = cams.map(() => new Float64Array(windows));
    for (const t of usable) {
      const m = sources.find((s) => s.id === `M${t.mic + 1}`);
      const env = t.channel === null ? m.env : await envelope(m.file, undefined, { channel: channelIndex(t.channel) }).catch(() => null);
      if (!env) continue;
      const lv = windowLevels(env, g0 + m.offsetMs, spanMs);
      const a = acts[camIndex.get(`S${t.camera + 1}`)];
      for (let w = 0; w < windows; w++) a[w] = Math.max(a[w], lv[w]);
    }
    speakerAware = true;
    micCameras = mics.every((m) => usable.some((t) => `M${t.mic + 1}` === m.id)) ? "given" : "partial";
  }
  let faceReadings = null;
  if (readFaces && camwatchBin()) {
    faceReadings = [];
    for (const c of cams) faceReadings.push({ samples: (await faceSamples(c.file, g0 + c.offsetMs, spanMs, faceHz(spanMs, 2))).samples, pictures: null });
    facesRead = faceReadings.some((r) => r.samples.length > 0);
    if (!speakerAware && facesRead) {
      const v = verdictOf(faceReadings, spanMs);
      speakerAware = v.speaker_aware;
      speakerReason = v.speaker_reason;
      if (speakerAware) {
        acts = faceReadings.map((r) => mouthActivity(r.samples, WINDOW_MS, windows));
        micCameras = mics.length ? "lips" : null;
      }
    }
  }
  if (!speakerAware && speakerReason === null) speakerReason = readFaces ? "no_activity" : "faces_off";
  const voice = mics[0] ?? ref;
  const voiceWindows = quietSpans(voice.env, g0 + voice.offsetMs, spanMs);
  const pauseMs = pauses(voice.env.subarray(Math.max(0, Math.floor(((g0 + voice.offsetMs) * ENV_HZ) / 1000))));
  let shots = cutPlan({ speakerAware, acts: acts ?? [], windowMs: WINDOW_MS, pauseMs, spanMs, angles: cams.length });

  // Empty chairs: with faces read per camera, a shot of a camera that shows nobody goes to the wide.
  let emptyChair = null, presenceRead = false;
  if (presence) {
    if (!camwatchBin() || !faceReadings) {
      emptyChair = { checked: false, presence_failed: cams.map((c) => c.id) };
    } else {
      presenceRead = true;
      const present = faceReadings.map((r) => r.samples.filter((s) => s.faces > 0).length / Math.max(1, r.samples.length));
      const wide = wideGiven !== null && camIndex.has(`S${wideGiven + 1}`) ? camIndex.get(`S${wideGiven + 1}`) : present.indexOf(Math.max(...present));
      let toWide = 0;
      shots = shots.map((s) => {
        const r = faceReadings[s.angle].samples.filter((x) => x.t_ms >= s.start_ms && x.t_ms < s.end_ms);
        if (s.angle !== wide && r.length && r.every((x) => !(x.faces > 0))) {
          toWide += s.end_ms - s.start_ms;
          return { ...s, angle: wide };
        }
        return s;
      });
      emptyChair = { checked: true, wide: cams[wide].id, wide_source: wideGiven !== null ? "given" : "presence", to_wide_ms: Math.round(toWide), presence_failed: [] };
    }
  }

  // Tightening: long pauses shortened; the shots laid on the kept ranges one after another.
  let tightened = null;
  let kept = [{ from: 0, to: spanMs }];
  if (tighten) {
    const k = keptRanges(voiceWindows, spanMs, TIGHTEN[tighten]);
    kept = k.kept;
    tightened = { level: tighten, cuts: k.cuts, removed_s: round(k.removedMs / 1000, 2) };
  }
  const toProgram = (t) => {
    let acc = 0;
    for (const r of kept) {
      if (t >= r.from && t < r.to) return Math.round(acc + (t - r.from));
      acc += r.to - r.from;
    }
    return null;
  };
  const loud = await loudnessOf(mics.length ? mics : [ref]);
  const tPlan = now();
  progress({ stage: "edit", pct: 60 });

  // The document: sources are the files given; clips on the group clock (g0 + span time).
  const sourceRows = sources
    .filter((s) => s.offsetMs !== undefined)
    .map((s) => ({
      id: s.id,
      localPath: s.file,
      kind: s.role === "camera" ? "video" : "audio",
      channels: s.facts.channels ?? 1,
      durationMs: s.facts.duration_ms,
      label: s.role === "camera" ? `camera ${s.id.slice(1)}` : `mic ${s.id.slice(1)}`,
    }));
  const members = [...cams, ...mics].map((s) => {
    const m = { sourceId: s.id, offsetMs: s.offsetMs };
    if (s.driftPpm) m.driftPpm = s.driftPpm;
    const heard = mics.length ? s.role === "mic" : s === ref;
    if (heard) m.audio = { track: 0, gainDb: loud.gains.get(s.id) ?? 0, mute: false, channel: null };
    return m;
  });
  const clips = [];
  let t0 = 0;
  for (const r of kept) {
    for (const s of shots) {
      const a = Math.max(s.start_ms, r.from), b = Math.min(s.end_ms, r.to);
      if (b <= a) continue;
      const id = cams[s.angle].id;
      clips.push({ id: `c${clips.length + 1}`, sourceId: id, group: "g1", angle: id, srcIn: Math.round(g0 + a), srcOut: Math.round(g0 + b), t0: Math.round(t0 + (a - r.from)), track: 0 });
    }
    t0 += r.to - r.from;
  }
  // The programme runs at the reference camera's rate, so its frames (and the timeline's frame
  // numbers) are that camera's own: a 29.97 recording is never counted at 30.
  const fps = await programmeRateOf(ref.file);
  const doc = { v: 2, timebase: { fps, unit: "ms" }, sources: sourceRows, groups: [{ id: "g1", members }], clips, audio: [], markers: [], sounds: [] };
  fs.writeFileSync(out, JSON.stringify(doc));
  let captionNote = null;
  if (hasFlag("captions", VALUED)) {
    const spoken = await transcriptOf(voice.file);
    const cues = cuesOf(spoken.words, g0 + voice.offsetMs, toProgram);
    if (cues.length) fs.writeFileSync(path.join(path.dirname(out), "program.captions.json"), JSON.stringify({ v: 1, cues }));
    else captionNote = spoken.note ?? "no words were heard";
  }
  const loudness = { steps: loud.steps };
  for (const k of ["target_lufs", "spread_before_lu", "spread_after_lu"]) if (loud[k] !== undefined) loudness[k] = loud[k];
  const result = {
    ok: true,
    sync,
    left_out: leftOut,
    mic_reads: mics.map((m) => ({ id: m.id })),
    speaker_aware: speakerAware,
    faces_read: facesRead,
    presence_read: presenceRead,
    mic_backup: { loudness },
    shots: clips.length,
    duration_ms: Math.round(t0),
    timings_s: { sync: secs(tSync - started), plan: secs(tPlan - tSync), edit: secs(now() - tPlan) },
  };
  if (micCameras) result.mic_cameras = micCameras;
  if (!speakerAware) result.speaker_reason = speakerReason;
  if (tightened) result.tightened = tightened;
  if (emptyChair) result.empty_chair = emptyChair;
  if (captionNote) result.captions_note = captionNote;
  progress({ stage: "edit", pct: 100 });
  answer(result);
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => fail(e instanceof AngleError ? e.message : `the edit failed: ${e.message}`));
}
