// Motion facts of one video, whole and per shot, from one ffmpeg pass over every frame of a copy
// at most 320 pixels wide of the picture as shown (turned as the file says) and inside its bars
// (the box of the picture found first on the key frames alone; bars that come and go inside it
// are left out frame by frame), beside single pixels picked from the frame at its own size:
// frozen stretches and repeated frames (a frame that repeats the one before it byte for byte, or
// all but, as a stalled stream does, told on the single pixels; the grain of a still scene is not
// a repeat, at any size, and a black frame or one even field repeats nothing: held, as at the start
// of a fade in, it is black or a plain card, not a frozen picture), and, through
// motion_measure.mjs, each frame's change from the one before, its brightness, and the camera,
// shake, focus, exposure, flicker and colours.
//
//   node motion_facts.mjs --in FILE [--cuts-file CUTS]
//
// CUTS holds the shot cuts in whole milliseconds, separated by commas; without it the video is one
// shot. The answer is one line after __TRIMHALL_MOTION_FACTS__, or {"ok":false,"error"}:
//   frames; fps (frames over the time they cover)
//   shots: [{i, t0_ms, t1_ms, motion, luma, frozen_ms, camera, move, shake, sharp, blown, crushed,
//     colours, tone}]: motion is the mean change between frames (the mean difference of
//     brightness, from 0 to 1), luma the mean brightness (0 to 1), camera "moving" or "static" (most
//     of the shot), move its main move, shake the score of its shakiest half second, sharp its best sharpness (variance
//     of the Laplacian at half the measuring size), blown and crushed the mean shares of clipped
//     pixels (single pixels of the frame, inside its bars)
//   frozen: {spans: [{t0_ms, t1_ms, frames}]} stretches of at least 500 ms of repeated frames
//   duplicates: {count, share} frames that repeat the frame before them
//   camera: {spans: [{t0_ms, t1_ms, state, move, speed}], settles_ms}: every stretch "moving" or
//     "static"; a move is "pan left", "pan right", "tilt up", "tilt down", "zoom in" or "zoom out",
//     its speed in widths a second of the picture inside its bars (a zoom: the change of scale a second, as a logarithm);
//     settles_ms: where each move ends in a hold; a move that turns (a pan right and back, a pan
//     that turns down) is a move each way
//   shake: {spans: [{t0_ms, t1_ms, score}]}: how far the picture strays from the camera's course
//     (a straight line through each second of each camera span), as a share of the frame width
//     (rms, the worst half second)
//   soft: {spans: [{t0_ms, t1_ms, sharp, moving}]}: below 35% of the shot's own best sharpness
//     (of its frames at about the same scale, where it zooms), with edges shallower than its best
//     frames' (less detail with edges as steep is plainer or darker content, not soft); sharp: the
//     span's sharpness against that best
//   exposure: {blown: {spans}, crushed: {spans}}, each span {t0_ms, t1_ms, share}: a tenth of the
//     picture or more at the top (bottom) of the range, counted on single pixels of the frame at
//     its own size (a mean over neighbours is not clipped where one of them is) inside its bars; a
//     frame all but wholly dark is a black frame, not crushed shadows
//   flicker: {spans: [{t0_ms, t1_ms, strength}]}: mean brightness swinging frame to frame
//   colours: {top: [{name, hex, share}], tone}: the dominant colour words and "warm", "cool" or
//     "neutral"
import { readFileSync, statSync } from "node:fs";
import { answerLine, flag } from "./sidecar_cli.mjs";
import { answerWith, boxAtSize, ffmpeg, mediaInput, pictureBox, probe, scaledPicture } from "./facts_media.mjs";
import { motionPass } from "./picture_passes.mjs";

const LABEL = "motion_facts";
const out = answerLine("__TRIMHALL_MOTION_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

// The size the picture box is found on, and the copy the measuring copies are cut from.
const BOX_WIDTH = 640;
const MAX_CUTS = 100_000;
const MAX_CUTS_BYTES = 4 * 1024 * 1024;

// The cut times of the cuts file: whole positive milliseconds, sorted, each once.
function cutsOf(cutsPath) {
  if (cutsPath === null) return [];
  let info;
  try {
    info = statSync(cutsPath);
  } catch (e) {
    throw new Error(`${LABEL}: cannot read the cuts file: ${e.code ?? e.message}`);
  }
  if (!info.isFile()) throw new Error(`${LABEL}: the cuts file is not a regular file`);
  if (info.size > MAX_CUTS_BYTES) throw new Error(`${LABEL}: the cuts file is too large`);
  const text = readFileSync(cutsPath, "utf8");
  const cuts = new Set();
  for (const part of text.split(/[,\s]+/)) {
    if (!/^\d{1,15}$/.test(part)) continue;
    const ms = Number(part);
    if (ms > 0) cuts.add(ms);
    if (cuts.size >= MAX_CUTS) break;
  }
  return [...cuts].sort((a, b) => a - b);
}

answerWith(LABEL, out, async () => {
  const cuts = cutsOf(flag("cuts-file"));
  const { format, streams } = await probe(LABEL, path);
  const seen = scaledPicture(LABEL, streams, BOX_WIDTH);
  const { picture, sw, sh } = seen;
  // Bars are not picture: every measure is taken inside the box.
  const box = await pictureBox(LABEL, path, picture, sw, sh);
  const pass = motionPass({ format, picture, box, full: boxAtSize(box, seen) });
  await ffmpeg(LABEL, path, [
    "-v", "info", "-an", "-sn", "-dn",
    "-filter_complex", `[0:v:${picture.order}]split[mc][mf];` + pass.graph(`[mc]scale=${sw}:${sh},`, "[mf]", "[o]"),
    "-map", "[o]", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:3",
  ], { onPipe3: pass.onPipe3, onErrLine: pass.onErrLine });
  return pass.answer(cuts);
});
