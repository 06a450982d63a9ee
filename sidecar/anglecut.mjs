// The automatic multi-camera edit: the angles lined up by their sound, read for faces per slice
// (the camwatch tool) and for their own sound, the first angle's speech transcribed
// (transcribe.mjs with whisper-cli), and a cut that follows the talker where the readings tell
// talkers apart, else holds an angle and changes on pauses. With --plan-only the plan is the
// answer; otherwise ffmpeg renders the program (H.264 and AAC, the first angle's sound) into
// --out through a hidden part file renamed over it when whole.
//   node anglecut.mjs --files a.mp4,b.mp4[,...] --out program.mp4 [--plan-only] [--brief TEXT]
// Answers after __TRIMHALL_ANGLECUT__ {ok, out, angles, shots, duration_s, offsets, transcript,
// plan, notes, and the plan's verdict fields at the top level too}.
import fs from "node:fs";
import path from "node:path";

import { answerLine, ffmpegBin, flag, hasFlag, lastLines, runChild } from "./sidecar_cli.mjs";
import { AngleError, angleList, commonSpan, envelope, ENV_HZ, lagMs, MIN_SYNC_CONFIDENCE, pictureSamples, probeAngle, progress,
  round } from "./angle_sound.mjs";
import { cutPlan, faceHz, faceSamples, mouthActivity, pauses, refusalHow, transcriptOf, verdictOf } from "./angle_plan.mjs";
import { onSoundClock } from "./sound_layout.mjs";
import { RATE, foldOf } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__TRIMHALL_ANGLECUT__");
const CUT_HZ = 2;
const WINDOW_MS = 500;
const MAX_SHOTS = 5000;
const MAX_BRIEF = 4000;

// Renders the shots: each a trim of its angle at its own clock, scaled to the first angle's size,
// joined, under the first angle's sound on the same clock (silent until a sound that starts
// after its picture starts), in stereo by the fold every export follows.
async function render(files, angles, starts, shots, span, out) {
  const W = (angles[0].width || 1280) & ~1, H = (angles[0].height || 720) & ~1;
  const inputs = files.flatMap((f) => ["-i", `file:${f}`]);
  const parts = shots.map((s, k) => {
    const from = (s.start_ms + starts[s.angle]) / 1000, to = (s.end_ms + starts[s.angle]) / 1000;
    return `[${s.angle}:v:0]trim=start=${from.toFixed(3)}:end=${to.toFixed(3)},setpts=PTS-STARTPTS,scale=${W}:${H}:force_original_aspect_ratio=decrease,pad=${W}:${H}:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,format=yuv420p[v${k}]`;
  });
  const a0 = starts[0] / 1000;
  const graph = `${parts.join(";")};${shots.map((_, k) => `[v${k}]`).join("")}concat=n=${shots.length}:v=1:a=0[v];[0:a:0]${foldOf(files[0])}${onSoundClock(RATE)},aformat=channel_layouts=stereo,atrim=start=${a0.toFixed(3)}:end=${(a0 + span / 1000).toFixed(3)},asetpts=PTS-STARTPTS[a]`;
  const part = path.join(path.dirname(out), `.${path.basename(out)}.part-${process.pid}.mp4`);
  fs.rmSync(part, { force: true });
  const r = await runChild(ffmpegBin(), ["-hide_banner", "-nostdin", "-y", "-v", "error", "-progress", "pipe:1", ...inputs, "-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4", part], {
    errTail: 8192,
    onLine: (line) => {
      const m = /^out_time_us=(\d+)/.exec(line);
      if (m && span > 0) progress({ stage: "anglecut", pct: Math.min(99, 40 + Math.round((Number(m[1]) / 1000 / span) * 59)) });
    },
  });
  if (r.startError !== null) throw new Error(`ffmpeg could not start: ${r.startError}`);
  if (r.code !== 0) {
    fs.rmSync(part, { force: true });
    throw new Error(`ffmpeg exited ${r.code}: ${lastLines(r.errTail, 3)}`);
  }
  try {
    fs.renameSync(part, out);
  } catch (e) {
    fs.rmSync(part, { force: true });
    throw e;
  }
}

async function main() {
  const valued = ["files", "out", "brief"];
  const files = angleList(flag("files", valued));
  const out = flag("out", valued);
  if (!out) throw new AngleError("--out is missing");
  const planOnly = hasFlag("plan-only", valued);
  const brief = (flag("brief", valued) ?? "").slice(0, MAX_BRIEF);
  const notes = [];

  progress({ stage: "anglecut", pct: 0 });
  const angles = [];
  for (const f of files) angles.push(await probeAngle(f));
  angles.forEach((a, i) => {
    if (!a.has_video) throw new AngleError(`angle ${i + 1} has no picture: ${a.path}`);
  });
  if (!angles[0].has_audio) throw new AngleError(`the first angle has no sound to cut to: ${angles[0].path}`);
  const envs = [];
  for (const [i, f] of files.entries()) envs.push(angles[i].has_audio ? await envelope(f) : null);
  // Offsets against the first angle; an angle without sound cannot be lined up and starts with it.
  // An angle whose sound matches nothing of the first's is another recording, not an angle of
  // this one: nothing is cut between them.
  const unmatched = [];
  const offsets = envs.map((e, i) => {
    if (i === 0) return 0;
    if (!e) {
      notes.push(`angle ${i + 1} has no sound and is taken as starting with the first`);
      return 0;
    }
    const lag = lagMs(envs[0], e);
    if (!(lag.confidence >= MIN_SYNC_CONFIDENCE)) unmatched.push(i + 1);
    return Math.round(lag.ms);
  });
  if (unmatched.length) {
    const names = unmatched.length === 1 ? `Angle ${unmatched[0]} shares`
      : `Angles ${unmatched.slice(0, -1).join(", ")} and ${unmatched[unmatched.length - 1]} share`;
    throw new AngleError(`${names} no sound with angle 1: these are separate recordings, not angles of one take, ` +
      "so they were not cut as angles");
  }
  progress({ stage: "anglecut", pct: 15 });
  const { starts, span } = commonSpan(angles.map((a) => a.duration_ms), offsets);
  if (span <= 0) throw new AngleError("the angles share no stretch of time once lined up");

  const readings = [];
  for (const [i, f] of files.entries()) {
    const hz = faceHz(span, CUT_HZ);
    const faces = await faceSamples(f, starts[i], span, hz);
    if (faces.error) notes.push(`angle ${i + 1}: ${faces.error}`);
    readings.push({ samples: faces.samples, pictures: await pictureSamples(f, starts[i], span, hz).catch(() => null) });
  }
  progress({ stage: "anglecut", pct: 25 });
  const verdict = verdictOf(readings, span);
  const windows = Math.ceil(span / WINDOW_MS);
  const acts = readings.map((r) => mouthActivity(r.samples, WINDOW_MS, windows));
  let shots = cutPlan({ speakerAware: verdict.speaker_aware, acts, windowMs: WINDOW_MS, pauseMs: pauses(envs[0].subarray(Math.floor((starts[0] * ENV_HZ) / 1000))), spanMs: span, angles: files.length });
  if (shots.length > MAX_SHOTS) shots = shots.slice(0, MAX_SHOTS);

  const spoken = await transcriptOf(files[0]);
  if (spoken.note) notes.push(spoken.note);
  // Each word carries the angle on screen when it starts: the talker where talkers were told apart.
  const transcript = spoken.words
    .filter((w) => Number.isFinite(w.start_ms))
    .map((w) => {
      const t = w.start_ms - starts[0];
      const shot = shots.find((s) => t >= s.start_ms && t < s.end_ms);
      return { text: String(w.text ?? ""), start_ms: w.start_ms, end_ms: w.end_ms, spk: verdict.speaker_aware && shot ? shot.angle : 0 };
    });
  progress({ stage: "anglecut", pct: 40 });

  const plan = { ...verdict, verdict: verdict.speaker_aware ? "ok" : "refuse", refusal_how: refusalHow(verdict), brief: brief.trim() || null, window_ms: WINDOW_MS };
  if (!planOnly) await render(files, angles, starts, shots, span, out);
  progress({ stage: "anglecut", pct: 100 });
  answer({
    ok: true,
    out: planOnly ? null : out,
    plan_only: planOnly,
    angles,
    shots,
    duration_s: round(span / 1000, 3),
    offsets,
    transcript,
    plan,
    ...plan,
    notes,
  });
}

main().catch((e) => fail(e instanceof AngleError ? e.message : `anglecut failed: ${e.message}`));
