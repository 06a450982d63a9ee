// A rendered clip mastered to the clip target in place: its sound, read out whole, is brought
// by one linear gain to -14 LUFS and held under the true-peak ceiling by a limiter that runs at
// four times the rate (the Studio's own master, read back and corrected in up to three passes),
// then laid back under the picture, copied as it is, in a hidden part file beside the clip that
// is renamed over it only when whole. A plain loudness normaliser would give up the target for
// the ceiling on sharp peaks and leave the clip several LU quiet; the limiter keeps both. The
// AAC encoder's own overshoot (up to a few dB on bursts of noise) is read back from the written
// part: the master is run again under a ceiling lowered by as much until the file itself keeps
// the ceiling, and a clip that cannot keep it is left as it was.
//   node normalize_loudness.mjs --in clip.mp4
// Answers after __TRIMHALL_LOUDNESS__ {ok, target_lufs, input_lufs, output_lufs, input_tp,
// output_tp, normalization}; a clip without sound, silent or unreadable is left as it was
// ({"ok":false,...}).
import fs from "node:fs";
import path from "node:path";

import { answerLine, flag } from "./sidecar_cli.mjs";
import os from "node:os";

import { master, measureFile, runFfmpeg } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__TRIMHALL_LOUDNESS__");
export const TARGET_LUFS = -14;
export const TARGET_TP = -1.5;
export const TOLERANCE_LU = 0.5;
export const PASSES = 5;
// How many times the clip is mastered and encoded again against the encoder's overshoot.
export const ENCODE_ROUNDS = 4;
// Taken off the ceiling beyond the overshoot read, for the next encoding's own variation.
const OVERSHOOT_MARGIN_DB = 0.2;

const finite = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

async function main() {
  const file = flag("in");
  if (!file) return fail("--in is missing");
  let st;
  try {
    st = fs.statSync(file);
  } catch {
    return fail(`clip not found: ${file}`);
  }
  if (!st.isFile()) return fail(`clip not found: ${file}`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "clip-loudness-"));
  const part = path.join(path.dirname(file), `.${path.basename(file)}.loudness-${process.pid}${path.extname(file) || ".mp4"}`);
  // A failure ends the script at once: the scratch and the part file go first.
  const stop = (sentence, extra) => {
    fs.rmSync(part, { force: true });
    fs.rmSync(work, { recursive: true, force: true });
    return fail(sentence, extra);
  };
  try {
    const raw = path.join(work, "raw.wav"), mastered = path.join(work, "mastered.wav");
    try {
      await runFfmpeg(["-i", `file:${file}`, "-map", "0:a:0", "-c:a", "pcm_f32le", "-ar", "48000", "-f", "wav", `file:${raw}`]);
    } catch (e) {
      return stop(`the clip's sound could not be measured: ${e.message}`);
    }
    const before = await measureFile(raw);
    if (before.lufs === null || before.lufs <= -70) return stop("the clip is silent: nothing to master", { input_lufs: before.lufs });
    let ceiling = TARGET_TP;
    let written = null;
    for (let round = 1; round <= ENCODE_ROUNDS; round++) {
      await master(raw, mastered, { targetLufs: TARGET_LUFS, ceilingDbtp: ceiling, toleranceLu: TOLERANCE_LU, maxPasses: PASSES });
      try {
        // Whatever stands under the part file's name (an earlier run's leftover, a link) goes
        // first; the unlink never follows a link.
        fs.rmSync(part, { force: true });
        await runFfmpeg(["-i", `file:${file}`, "-i", `file:${mastered}`, "-map", "0:v?", "-map", "1:a:0", "-c:v", "copy",
                         "-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags", "+faststart", `file:${part}`]);
        written = await measureFile(part);
      } catch (e) {
        fs.rmSync(part, { force: true });
        return stop(`the clip could not be rewritten: ${e.message}`);
      }
      if (written.tp === null || written.tp <= TARGET_TP) break;
      ceiling -= written.tp - TARGET_TP + OVERSHOOT_MARGIN_DB;
    }
    if (written.tp !== null && written.tp > TARGET_TP) {
      fs.rmSync(part, { force: true });
      return stop(`the clip's true peak stays at ${written.tp} dBTP once encoded, over the ${TARGET_TP} dBTP ceiling; it is left as it was`);
    }
    try {
      fs.renameSync(part, file);
    } catch (e) {
      fs.rmSync(part, { force: true });
      return stop(`the clip could not be rewritten: ${e.message}`);
    }
    answer({
      ok: true,
      target_lufs: TARGET_LUFS,
      input_lufs: finite(before.lufs),
      output_lufs: finite(written.lufs),
      input_tp: finite(before.tp),
      output_tp: finite(written.tp),
      normalization: "linear gain with a true-peak limiter",
    });
  } catch (e) {
    return stop(`loudness failed: ${e.message}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => fail(`loudness failed: ${e.message}`));
