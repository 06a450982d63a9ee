// Shot boundaries of one video: ffmpeg's scene-change score of every frame (on a 320-pixel-wide
// copy of the picture), and a boundary wherever the score rises above the threshold, or comes
// within half of it on a frame that stands alone (a clear cut between two shots of like
// brightness, or two framings of one scene); but not at a flash that returns to the picture it
// left, nor on a frame whose middle does not change with it (bars coming or going at the edges).
// A fade through black to another picture is a boundary too, in the middle of its black.
//
//   node shot_boundaries.mjs --in VIDEO --threshold 0.3
//
// ffmpeg is TRIMHALL_FFMPEG_BIN (else "ffmpeg" on the PATH) and reads only the named file. The
// answer is one line after __TRIMHALL_SHOTS__: {"ok":true,"threshold","frames","boundaries":
// [{"id","t_ms","score"}]} with times in whole milliseconds from the start of the video, or
// {"ok":false,"error"}.
import { statSync } from "node:fs";
import { resolve } from "node:path";
import { shotsPass } from "./picture_passes.mjs";
import { answerLine, ffmpegBin, flag, runChild, whyEnded } from "./sidecar_cli.mjs";

const MARKER = "__TRIMHALL_SHOTS__";
const { answer, fail } = answerLine(MARKER, " ");

const input = flag("in");
if (input === null || input === "") fail("shots: no --in file");
const thresholdText = flag("threshold") ?? "0.3";
const threshold = Number(thresholdText);
if (!/^\s*[0-9.eE+-]+\s*$/.test(thresholdText) || !Number.isFinite(threshold) || threshold < 0 || threshold > 1)
  fail(`shots: the threshold must be a number from 0 to 1, not ${JSON.stringify(thresholdText.slice(0, 40))}`);

const path = resolve(input);
let info;
try {
  info = statSync(path);
} catch (e) {
  fail(`shots: cannot read ${path}: ${e.code ?? e.message}`);
}
if (!info.isFile()) fail(`shots: ${path} is not a regular file`);

const pass = shotsPass(threshold);
const args = [
  "-hide_banner", "-nostdin", "-v", "error",
  "-protocol_whitelist", "file,pipe",
  "-i", `file:${path}`,
  "-an", "-sn", "-dn",
  "-vf", pass.chain("-"),
  "-fps_mode", "passthrough", "-c:v", "rawvideo", "-f", "rawvideo", "pipe:3",
];

// The scores as lines on standard output, each frame's tiny copy on descriptor 3.
const ran = await runChild(ffmpegBin(), args, { onLine: pass.onLine, pipes: [{ onChunk: pass.onThumbs }] });
if (ran.startError !== null) fail(`shots: ffmpeg could not start: ${ran.startError}`);
if (ran.code !== 0) fail(`shots: ffmpeg could not read the video: ${whyEnded(ran)}`);
let shots;
try {
  shots = pass.answer();
} catch (e) {
  fail(e.message);
}
answer({ ok: true, ...shots });
