// Shot boundaries of one video: ffmpeg's scene-change score of every frame (on a 320-pixel-wide
// copy of the picture), and a boundary wherever the score rises above the threshold, or comes
// close to it on a frame that stands alone (a clear cut between two shots of like brightness).
//
//   node shot_boundaries.mjs --in VIDEO --threshold 0.3
//
// ffmpeg is TRIMHALL_FFMPEG_BIN (else "ffmpeg" on the PATH) and reads only the named file. The
// answer is one line after __TRIMHALL_SHOTS__: {"ok":true,"threshold","frames","boundaries":
// [{"id","t_ms","score"}]} with times in whole milliseconds from the start of the video, or
// {"ok":false,"error"}.
import { spawn } from "node:child_process";
import { statSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { answerLine, flag } from "./sidecar_cli.mjs";

const MARKER = "__TRIMHALL_SHOTS__";
const { answer, fail } = answerLine(MARKER, " ");
// A boundary closer than this to the previous one is the same cut seen twice (a flash, a fade).
const MIN_GAP_MS = 200;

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

const ffmpeg = process.env.TRIMHALL_FFMPEG_BIN || "ffmpeg";
const args = [
  "-hide_banner", "-nostdin", "-v", "error",
  "-protocol_whitelist", "file,pipe",
  "-i", `file:${path}`,
  "-an", "-sn", "-dn",
  "-vf", "scale=320:-2,select='gte(scene,0)',metadata=print:key=lavfi.scene_score:file=-",
  "-f", "null", "-",
];

const child = spawn(ffmpeg, args, { stdio: ["ignore", "pipe", "pipe"] });
let errTail = "";
child.stderr.on("data", (b) => {
  errTail = (errTail + b.toString("utf8")).slice(-2000);
});
child.on("error", (e) => fail(`shots: ffmpeg could not start: ${e.message}`));

// Every frame's time and score, in order (the scores past this many frames are not kept).
const MAX_FRAMES = 4_320_000;
const times = [];
const scores = [];
let frames = 0;
let time = null;
const lines = createInterface({ input: child.stdout });
lines.on("line", (line) => {
  const at = line.match(/pts_time:\s*(-?[0-9.]+(?:e[-+]?[0-9]+)?)/i);
  if (at) {
    frames += 1;
    time = Number(at[1]);
    return;
  }
  const score = line.match(/lavfi\.scene_score=([0-9.eE+-]+)/);
  if (!score || time === null || !Number.isFinite(time) || times.length >= MAX_FRAMES) return;
  const value = Number(score[1]);
  if (!Number.isFinite(value)) return;
  times.push(time);
  scores.push(value);
});

// A cut just under the threshold still stands alone: a frame that scores at least STANDS_OUT of
// the threshold and STANDS_OUT_BY times every other frame within AROUND_S (but the one after it,
// which may carry the rest of a cut that fell between frames) is a cut too. A shaky or busy
// stretch scores high frame after frame and never stands alone.
const STANDS_OUT = 0.8;
const STANDS_OUT_BY = 4;
const AROUND_S = 0.3;

// The second frame's score is its whole change from the first (there is no change before it to
// weigh it against): a camera already moving scores high there. Neither opens a shot.
function isCut(i) {
  const value = scores[i];
  if (i < 2) return false;
  if (value > threshold) return true;
  if (value < STANDS_OUT * threshold) return false;
  let around = 0;
  for (let j = i - 1; j >= 0 && times[i] - times[j] <= AROUND_S; j--) around = Math.max(around, scores[j]);
  for (let j = i + 2; j < scores.length && times[j] - times[i] <= AROUND_S; j++) around = Math.max(around, scores[j]);
  return value >= STANDS_OUT_BY * around;
}

function boundariesOf() {
  const boundaries = [];
  for (let i = 0; i < scores.length; i++) {
    if (times[i] <= 0 || !isCut(i)) continue;
    const value = scores[i];
    const t_ms = Math.round(times[i] * 1000);
    const last = boundaries[boundaries.length - 1];
    if (last && t_ms - last.t_ms < MIN_GAP_MS) {
      if (value > last.score) Object.assign(last, { t_ms, score: Math.round(value * 1e4) / 1e4 });
      continue;
    }
    boundaries.push({ t_ms, score: Math.round(value * 1e4) / 1e4 });
  }
  return boundaries;
}

child.on("close", (code, signal) => {
  if (code !== 0) {
    const why = errTail.trim().split("\n").slice(-2).join(" | ") || (signal ? `ended by ${signal}` : `exit ${code}`);
    fail(`shots: ffmpeg could not read the video: ${why}`);
  }
  if (frames === 0) fail("shots: the file has no picture");
  // Each cut opens a shot; the one before the first cut is "sh0".
  answer({ ok: true, threshold, frames, boundaries: boundariesOf().map((b, i) => ({ id: `sh${i + 1}`, ...b })) });
});
