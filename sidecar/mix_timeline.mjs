// The Studio timeline's native mix: every clip from its source at its place with its track's
// fader and its envelope, the dialogue dipped under the sound picks, room tone from the bed
// source under the seams, then the master (loudness to the target, true peak under the ceiling),
// into a 48 kHz stereo WAV at the plan's out_path. Streamed by ffmpeg from the sources to the
// file; the raw mix is kept beside it as out_path.raw while the master runs.
//   node mix_timeline.mjs --plan <plan.json>
// Answers after __TRIMHALL_MIX__; a failure is {"ok":false,"error":...} with status 1.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { answerLine, flag } from "./sidecar_cli.mjs";
import {
  MAX_SECONDS, MAX_SEAMS, PlanError, dipOf, master, num, quietestSecond, readDuck, readPlan, readTracks,
  renderMix, round1, round2, seamLevels, sourceFile,
} from "./studio_sound.mjs";

const { answer, fail } = answerLine("__TRIMHALL_MIX__");

// What the mix and the finish share: the plan read, the mix rendered raw, the master, the answer.
export async function mixPlan(plan, { out, stage, chain = null }) {
  const programS = num(plan.duration_s, "duration_s", { min: 0, max: MAX_SECONDS });
  if (programS <= 0) throw new PlanError("duration_s must be above 0");
  const tracks = readTracks(plan);
  const duck = readDuck(plan);
  const seams = (Array.isArray(plan.seams_s) ? plan.seams_s.slice(0, MAX_SEAMS) : [])
    .map((s, i) => num(s, `seam ${i + 1}`, { min: 0, max: MAX_SECONDS }))
    .filter((s) => s < programS);
  const targetLufs = num(plan.target_lufs, "target_lufs", { min: -70, max: 0, fallback: -14 });
  const ceilingDbtp = num(plan.ceiling_dbtp, "ceiling_dbtp", { min: -20, max: 0, fallback: -1 });
  const toleranceLu = num(plan.tolerance_lu, "tolerance_lu", { min: 0.05, max: 10, fallback: 0.3 });
  const maxPasses = Math.trunc(num(plan.max_passes, "max_passes", { min: 1, max: 8, fallback: 4 }));
  let tone = null;
  let roomTone = { placed: false, reason: "the plan names no room tone source" };
  if (plan.room_tone && typeof plan.room_tone === "object" && plan.room_tone.source_path) {
    const src = sourceFile(plan.room_tone.source_path, "room_tone source_path");
    const q = await quietestSecond(src);
    if (q) {
      tone = { path: src, start: q.start };
      roomTone = { placed: true, source_path: src, from_s: q.start, level_dbfs: round1(q.db) };
    } else {
      roomTone = { placed: false, reason: "the room tone source holds no second of sound without digital silence in it" };
    }
  }
  const outDir = path.dirname(out);
  if (!fs.statSync(outDir).isDirectory()) throw new PlanError("the output folder is not a folder");
  const raw = `${out}.raw`;
  const started = Date.now();
  try {
    await renderMix({ tracks, duck, programS, tone, chain }, raw, { stage, programS });
    const m = await master(raw, out, { targetLufs, ceilingDbtp, toleranceLu, maxPasses, stage, programS });
    const seamTone = await seamLevels(out, seams);
    const written = m.output;  // the reading of the very file kept as out
    return {
      ok: true,
      wav_path: out,
      gain_db: round2(m.gainDb),
      in_lufs: round2(m.input.lufs),
      out_lufs: round2(written.lufs),
      in_tp_dbtp: round2(m.input.tp),
      out_tp_dbtp: round2(written.tp),
      target_lufs: targetLufs,
      ceiling_dbtp: ceilingDbtp,
      passes: m.passes,
      sampled: false,
      analyzed_s: round2(written.seconds),
      program_s: programS,
      short_term: written.maxShort === null ? null : { max_lufs: round1(written.maxShort) },
      duck: duck
        ? { applied: dipOf(duck) !== null, depth_db: duck.depthDb, ramp_ms: duck.envelope ? null : 250, picks: duck.picks.length,
            from: duck.from }
        : { applied: false },
      seam_tone: seamTone,
      room_tone: roomTone,
      tracks: tracks.length,
      clips: tracks.reduce((n, t) => n + t.clips.length, 0),
      mix_ms: Date.now() - started,
    };
  } finally {
    fs.rmSync(raw, { force: true });
  }
}

async function main() {
  const planFile = flag("plan");
  if (!planFile) fail("usage: mix_timeline.mjs --plan <plan.json>");
  const plan = readPlan(planFile);
  if (typeof plan.out_path !== "string" || !path.isAbsolute(plan.out_path)) throw new PlanError("the plan has no absolute out_path");
  answer(await mixPlan(plan, { out: plan.out_path, stage: "mix" }));
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((e) => fail(e instanceof PlanError ? `mix plan refused: ${e.message}` : e.message));
}
