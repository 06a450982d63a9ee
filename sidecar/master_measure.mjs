// The episode's master measure: the programme's segments, each with its gain, read as one
// programme by ffmpeg's EBU R128 meter; whole up to max_analyze_s, else windows of window_s
// spread evenly over it ("sampled"). "gain_db" is the target minus the reading, clamped to the
// preview bus's window of -24 to +12 dB.
//   node master_measure.mjs --program <program.json>
// Answers after __TRIMHALL_MASTER_MEASURE__; a failure is {"ok":false,"error":...} with status 1.
import fs from "node:fs";

import { summary } from "./ebur128_log.mjs";
import { answerLine, flag } from "./sidecar_cli.mjs";
import { GAIN_WINDOW, MAX_CLIPS, MAX_SECONDS, PlanError, RATE, foldOf, num, readPlan, round2, runFfmpeg, sourceFile } from "./studio_sound.mjs";
import { onSoundClock } from "./sound_layout.mjs";

const { answer, fail } = answerLine("__TRIMHALL_MASTER_MEASURE__");

const f = (x) => (Number.isInteger(x) ? String(x) : x.toFixed(6));

// The slices of the segments that fall in [from, to) of programme time.
function slices(segments, from, to) {
  const out = [];
  let at = 0;
  for (const s of segments) {
    const len = s.out_s - s.in_s;
    const a = Math.max(from, at), b = Math.min(to, at + len);
    if (b > a) out.push({ path: s.path, in_s: s.in_s + (a - at), len: b - a, gain_db: s.gain_db });
    at += len;
  }
  return out;
}

async function main() {
  const file = flag("program");
  if (!file) fail("usage: master_measure.mjs --program <program.json>");
  const p = readPlan(file);
  const targetLufs = num(p.target_lufs, "target_lufs", { min: -70, max: 0, fallback: -14 });
  const maxAnalyze = num(p.max_analyze_s, "max_analyze_s", { min: 1, max: MAX_SECONDS, fallback: 600 });
  const windowS = num(p.window_s, "window_s", { min: 1, max: MAX_SECONDS, fallback: 20 });
  if (!Array.isArray(p.segments) || p.segments.length === 0) throw new PlanError("the programme has no segments");
  if (p.segments.length > MAX_CLIPS) throw new PlanError(`the programme has more than ${MAX_CLIPS} segments`);
  const segments = p.segments.map((s, i) => {
    const at = `segment ${i + 1}`;
    if (!s || typeof s !== "object" || Array.isArray(s)) throw new PlanError(`${at} is not an object`);
    const seg = {
      path: sourceFile(s.path, `${at} path`),
      in_s: num(s.in_s, `${at} in_s`, { min: 0, max: MAX_SECONDS }),
      out_s: num(s.out_s, `${at} out_s`, { min: 0, max: MAX_SECONDS }),
      gain_db: num(s.gain_db, `${at} gain_db`, { min: -120, max: 48, fallback: 0 }),
    };
    if (seg.out_s <= seg.in_s) throw new PlanError(`${at} ends before it starts`);
    return seg;
  });
  const programS = segments.reduce((n, s) => n + (s.out_s - s.in_s), 0);
  const sampled = programS > maxAnalyze;
  let parts;
  let windows = 1;
  if (!sampled) {
    parts = slices(segments, 0, programS);
  } else {
    windows = Math.max(1, Math.floor(maxAnalyze / windowS));
    const step = (programS - windowS) / Math.max(1, windows - 1);
    parts = [];
    for (let w = 0; w < windows; w++) {
      const from = windows === 1 ? (programS - windowS) / 2 : w * step;
      parts.push(...slices(segments, from, from + windowS));
    }
  }
  if (parts.length > MAX_CLIPS) throw new PlanError(`the reading would open more than ${MAX_CLIPS} slices`);
  const inputs = [];
  const chains = [];
  parts.forEach((s, k) => {
    inputs.push("-ss", f(s.in_s), "-t", f(s.len), "-i", `file:${s.path}`);
    chains.push(
      `[${k}:a]${foldOf(s.path)}${onSoundClock(RATE)},aformat=sample_fmts=fltp:channel_layouts=stereo,` +
        `apad=whole_len=${Math.round(s.len * RATE)},atrim=end_sample=${Math.round(s.len * RATE)},volume=${s.gain_db}dB[s${k}]`,
    );
  });
  const graph = `${chains.join(";")};${parts.map((_, k) => `[s${k}]`).join("")}concat=n=${parts.length}:v=0:a=1,ebur128=peak=true[out]`;
  const script = `${file}.graph`;
  let err;
  fs.writeFileSync(script, graph, { mode: 0o600 });
  try {
    err = await runFfmpeg([...inputs, "-filter_complex_script", script, "-map", "[out]", "-f", "null", "-"]);
  } finally {
    fs.rmSync(script, { force: true });
  }
  const { lufs } = summary(err);
  const analyzed = parts.reduce((n, s) => n + s.len, 0);
  if (lufs === null) {
    answer({ ok: true, in_lufs: null, target_lufs: targetLufs, gain_db: 0, sampled, analyzed_s: round2(analyzed), windows,
             program_s: round2(programS), note: "the programme is silent: nothing to lift" });
    return;
  }
  const wanted = targetLufs - lufs;
  const gain = Math.min(GAIN_WINDOW[1], Math.max(GAIN_WINDOW[0], wanted));
  answer({ ok: true, in_lufs: round2(lufs), target_lufs: targetLufs, gain_db: round2(gain), wanted_db: round2(wanted),
           sampled, analyzed_s: round2(analyzed), windows, program_s: round2(programS) });
}

main().catch((e) => fail(e instanceof PlanError ? `programme refused: ${e.message}` : e.message));
