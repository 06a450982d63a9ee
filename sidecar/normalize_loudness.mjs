// A rendered clip mastered to the clip target in place: ffmpeg's loudnorm measures the sound in a
// first pass and applies the measured, linear correction in a second, the picture copied as it
// is, into a hidden part file beside the clip that is renamed over it only when whole.
//   node normalize_loudness.mjs --in clip.mp4
// Answers after __TRIMHALL_LOUDNESS__ {ok, target_lufs, input_lufs, output_lufs, input_tp,
// output_tp}; a clip without sound, silent or unreadable is left as it was ({"ok":false,...}).
import fs from "node:fs";
import path from "node:path";

import { answerLine, flag } from "./sidecar_cli.mjs";
import { runFfmpeg } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__TRIMHALL_LOUDNESS__");
export const TARGET_LUFS = -14;
export const TARGET_TP = -1.5;
export const TARGET_LRA = 11;

// The last JSON object loudnorm printed in ffmpeg's standard error.
export function loudnormReading(stderr) {
  const at = stderr.lastIndexOf("[Parsed_loudnorm");
  if (at < 0) return null;
  const open = stderr.indexOf("{", at), close = stderr.indexOf("}", open);
  if (open < 0 || close < 0) return null;
  try {
    return JSON.parse(stderr.slice(open, close + 1));
  } catch {
    return null;
  }
}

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
  const filter = `loudnorm=I=${TARGET_LUFS}:TP=${TARGET_TP}:LRA=${TARGET_LRA}`;
  let first;
  try {
    first = loudnormReading(await runFfmpeg(["-i", `file:${file}`, "-map", "0:a:0", "-af", `${filter}:print_format=json`, "-f", "null", "-"]));
  } catch (e) {
    return fail(`the clip's sound could not be measured: ${e.message}`);
  }
  const input = finite(first?.input_i);
  if (input === null || input <= -70) return fail("the clip is silent: nothing to master", { input_lufs: input });
  const second = `${filter}:measured_I=${first.input_i}:measured_TP=${first.input_tp}:measured_LRA=${first.input_lra}:measured_thresh=${first.input_thresh}:offset=${first.target_offset}:linear=true:print_format=json`;
  const part = path.join(path.dirname(file), `.${path.basename(file)}.loudness-${process.pid}${path.extname(file) || ".mp4"}`);
  let done;
  try {
    // Whatever stands under the part file's name (an earlier run's leftover, a link) goes first;
    // the unlink never follows a link.
    fs.rmSync(part, { force: true });
    done = loudnormReading(
      await runFfmpeg(["-i", `file:${file}`, "-map", "0:v?", "-map", "0:a:0", "-c:v", "copy", "-af", second, "-ar", "48000", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", `file:${part}`]),
    );
    fs.renameSync(part, file);
  } catch (e) {
    fs.rmSync(part, { force: true });
    return fail(`the clip could not be rewritten: ${e.message}`);
  }
  answer({
    ok: true,
    target_lufs: TARGET_LUFS,
    input_lufs: input,
    output_lufs: finite(done?.output_i),
    input_tp: finite(first.input_tp),
    output_tp: finite(done?.output_tp),
    normalization: done?.normalization_type ?? null,
  });
}

main().catch((e) => fail(`loudness failed: ${e.message}`));
