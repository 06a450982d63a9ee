// What the facts scripts (conform, picture, motion, the picture tracks off one decode) share: the
// one media file they are given, checked before anything reads it; ffprobe's view of its streams;
// and ffmpeg or ffprobe runs whose output is read line by line or in chunks, with a bounded tail
// of standard error for the failure sentence. ffmpeg and ffprobe are found as every sidecar finds
// them (sidecar_cli.mjs); they get the file as "file:" plus its absolute path and may open
// nothing but files and pipes.
import { statSync } from "node:fs";
import { resolve } from "node:path";
import { ffmpegBin, ffprobeBin, runChild, whyEnded } from "./sidecar_cli.mjs";

const TAIL = 2000;
// ffprobe's JSON of a file is small; a file claiming more streams than this is not read further.
const MAX_PROBE_BYTES = 8 * 1024 * 1024;

// The absolute path of --in, or a failure sentence through `fail` (prefixed with the label).
export function mediaInput(label, flagValue, fail) {
  if (flagValue === null || flagValue === "") fail(`${label}: no --in file`);
  const path = resolve(flagValue);
  let info;
  try {
    info = statSync(path);
  } catch (e) {
    fail(`${label}: cannot read ${path}: ${e.code ?? e.message}`);
  }
  if (!info.isFile()) fail(`${label}: ${path} is not a regular file`);
  return path;
}

const INPUT = (path) => ["-protocol_whitelist", "file,pipe", "-i", `file:${path}`];

// Runs a program (the one child runner, sidecar_cli.mjs); `onLine` sees each line of standard
// output (or `onChunk` each chunk), `onErrLine` each line of standard error, `onPipe3` each chunk
// the program writes to its descriptor 3, `onPipe4Line` each line it writes to its descriptor 4
// and `onPipe5` each chunk it writes to its descriptor 5 (pipes it is given only then). Resolves
// {code, signal, errTail}; rejects when it cannot start.
export async function run(program, args, { onLine, onChunk, onErrLine, onPipe3, onPipe4Line, onPipe5 } = {}) {
  const pipes = [];
  if (onPipe3 || onPipe4Line || onPipe5) pipes.push(onPipe3 ? { onChunk: onPipe3 } : null);
  if (onPipe4Line || onPipe5) pipes.push(onPipe4Line ? { onLine: onPipe4Line } : null);
  if (onPipe5) pipes.push({ onChunk: onPipe5 });
  const result = await runChild(program, args, { onLine, onChunk, onErrLine, pipes, keepOut: false, errTail: TAIL });
  if (result.startError !== null) throw new Error(result.startError);
  return result;
}

// Why a run ended badly: the last lines it wrote on standard error, else its signal or status.
export const why = (result) => whyEnded(result);

// ffmpeg over the file with the given arguments after the input: {code, signal, errTail}; rejects
// when ffmpeg cannot start. `handlers.inputArgs` go before the input (decoding options such as
// -skip_frame).
export function ffmpegRun(path, args, handlers = {}) {
  const before = handlers.inputArgs ?? [];
  return run(ffmpegBin(), ["-hide_banner", "-nostdin", "-nostats", ...before, ...INPUT(path), ...args], handlers);
}

// ffmpegRun, with a failure sentence on a bad end.
export async function ffmpeg(label, path, args, handlers = {}) {
  let result;
  try {
    result = await ffmpegRun(path, args, handlers);
  } catch (e) {
    throw new Error(`${label}: ffmpeg could not start: ${e.message}`);
  }
  if (result.code !== 0) throw new Error(`${label}: ffmpeg could not read the file: ${why(result)}`);
}

// ffprobe's format and streams of the file, as JSON.
export async function probe(label, path) {
  let text = "";
  let over = false;
  let result;
  try {
    result = await run(
      ffprobeBin(),
      ["-hide_banner", "-v", "error", "-of", "json", "-show_format", "-show_streams", ...INPUT(path)],
      {
        onChunk: (b) => {
          if (text.length + b.length > MAX_PROBE_BYTES) over = true;
          else text += b.toString("utf8");
        },
      },
    );
  } catch (e) {
    throw new Error(`${label}: ffprobe could not start: ${e.message}`);
  }
  if (result.code !== 0) throw new Error(`${label}: ffprobe could not read the file: ${why(result)}`);
  if (over) throw new Error(`${label}: ffprobe's description of the file is too large`);
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    throw new Error(`${label}: ffprobe's answer is not JSON`);
  }
  const streams = Array.isArray(doc.streams) ? doc.streams.filter((s) => s && typeof s === "object") : [];
  return { format: doc.format && typeof doc.format === "object" ? doc.format : {}, streams };
}

// The picture stream ffmpeg would pick (a cover image is not a picture stream), its place among
// the picture streams, or null.
export function pictureStream(streams) {
  const pictures = streams.filter((s) => s.codec_type === "video");
  const at = pictures.findIndex((s) => !(s.disposition && s.disposition.attached_pic === 1));
  return at < 0 ? null : { stream: pictures[at], order: at };
}

// The turn a player gives the picture, in degrees (0, 90, 180 or 270), from the stream's display
// matrix or its older "rotate" tag; ffmpeg turns decoded frames the same way before any filter.
export function rotationOf(stream) {
  let degrees = null;
  const side = Array.isArray(stream.side_data_list) ? stream.side_data_list : [];
  for (const d of side) if (d && typeof d.rotation === "number" && Number.isFinite(d.rotation)) degrees = d.rotation;
  if (degrees === null && stream.tags && typeof stream.tags.rotate === "string") degrees = numberOf(stream.tags.rotate);
  if (degrees === null) return 0;
  return (((Math.round(degrees / 90) * 90) % 360) + 360) % 360;
}

// A side longer than this is not a picture we read: the size comes from the file, and every copy,
// pipe frame and buffer of a pass is sized from it.
const MAX_SIDE = 16384;

// The picture stream ffmpeg would pick, its size as shown (w, h: the coded size turned by the
// display matrix, which is how ffmpeg hands the frames to the filters) and the size (sw, sh) of a
// copy at most `maxWidth` pixels wide, both sides even and the shape kept; throws when the file
// has no picture, the picture no size, or a side past MAX_SIDE.
export function scaledPicture(label, streams, maxWidth) {
  const picture = pictureStream(streams);
  if (!picture) throw new Error(`${label}: the file has no picture`);
  const turned = rotationOf(picture.stream) % 180 === 90;
  const w = turned ? picture.stream.height : picture.stream.width;
  const h = turned ? picture.stream.width : picture.stream.height;
  if (!Number.isInteger(w) || !Number.isInteger(h) || w < 2 || h < 2)
    throw new Error(`${label}: the picture has no size`);
  if (w > MAX_SIDE || h > MAX_SIDE)
    throw new Error(`${label}: the picture is ${w}x${h}, past the ${MAX_SIDE} pixels a side that are read`);
  const sw = Math.min(maxWidth, w - (w % 2));
  const sh = Math.max(2, 2 * Math.round((h * sw) / w / 2));
  return { picture, w, h, sw, sh };
}

// The bars finder, and the box one of its lines reports ({w, h, x, y, t}), or null. With reset=0
// each line's box holds the picture of every frame before it.
export const CROPDETECT = "cropdetect=limit=24:round=2:reset=0:skip=0";
// The same finder with each frame's own box on its line.
export const CROPDETECT_EACH = "cropdetect=limit=24:round=2:reset=1:skip=0";
export function cropLine(line) {
  const c = line.match(/cropdetect.*\bw:(-?\d+) h:(-?\d+) x:(-?\d+) y:(-?\d+).*\bt:\s*(-?[0-9.]+)/);
  if (!c) return null;
  const [w, h, x, y] = c.slice(1, 5).map(Number);
  return { w, h, x, y, t: numberOf(c[5]) };
}

// Key frames read for the picture box: enough to see the bars of any file, few enough that a
// file of key frames only is not read whole.
const BOX_FRAMES = 1500;

// The box of the picture inside the frame as shown, without the black bars around it, on the
// sw x sh copy: the smallest box holding the picture of every key frame (only key frames are
// decoded, so this costs little beside a full read). The whole copy when no key frame has any
// picture or no bars are found.
export async function pictureBox(label, path, picture, sw, sh) {
  let box = null;
  await ffmpeg(label, path, [
    "-v", "info", "-map", `0:v:${picture.order}`, "-an", "-sn", "-dn",
    "-vf", `scale=${sw}:${sh},${CROPDETECT}`, "-frames:v", String(BOX_FRAMES), "-f", "null", "-",
  ], {
    inputArgs: ["-skip_frame", "nokey"],
    onErrLine: (line) => {
      const c = cropLine(line);
      if (c) box = c.w > 0 && c.h > 0 ? c : box;
    },
  });
  if (!box) return { x: 0, y: 0, w: sw, h: sh };
  // Even sides and corners, inside the copy.
  const x = Math.max(0, Math.min(sw - 2, box.x - (box.x % 2)));
  const y = Math.max(0, Math.min(sh - 2, box.y - (box.y % 2)));
  const w = Math.max(2, Math.min(sw - x, box.w - (box.w % 2)));
  const h = Math.max(2, Math.min(sh - y, box.h - (box.h % 2)));
  return { x, y, w, h };
}

// A box found on the sw x sh copy as a box of the w x h picture itself: even sides and corners,
// inside the picture.
export function boxAtSize(box, { w, h, sw, sh }) {
  const fx = w / sw, fy = h / sh;
  const even = (v) => v - (v % 2);
  const x = Math.max(0, Math.min(even(w) - 2, even(Math.round(box.x * fx))));
  const y = Math.max(0, Math.min(even(h) - 2, even(Math.round(box.y * fy))));
  const bw = Math.max(2, Math.min(even(w) - x, even(Math.round(box.w * fx))));
  const bh = Math.max(2, Math.min(even(h) - y, even(Math.round(box.h * fy))));
  return { x, y, w: bw, h: bh };
}

export function soundStream(streams) {
  const sounds = streams.filter((s) => s.codec_type === "audio");
  return sounds.length ? { stream: sounds[0], order: 0 } : null;
}

// A number ffprobe wrote as text ("0.500000", "N/A"), or null.
export function numberOf(text) {
  if (typeof text === "number") return Number.isFinite(text) ? text : null;
  if (typeof text !== "string" || !/^\s*-?[0-9.]+(e[-+]?[0-9]+)?\s*$/i.test(text)) return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// A rate written "num/den" as a number, or null when it is not one (0/0).
export function rateOf(text) {
  if (typeof text !== "string") return null;
  const m = text.match(/^(\d+)\/(\d+)$/);
  if (!m || Number(m[2]) === 0 || Number(m[1]) === 0) return null;
  return Number(m[1]) / Number(m[2]);
}

export function round(value, places) {
  const f = 10 ** places;
  return Math.round(value * f) / f;
}

// The file's length in milliseconds from the container, else null.
export function durationMs(format) {
  const d = numberOf(format.duration);
  return d === null || d <= 0 ? null : Math.round(d * 1000);
}

// Runs `body` and prints its answer; any thrown error becomes the failure answer.
export function answerWith(label, { answer, fail }, body) {
  body().then(
    (value) => answer({ ok: true, ...value }),
    (e) => fail(e instanceof Error && e.message.startsWith(`${label}:`) ? e.message : `${label}: ${e.message ?? e}`),
  );
}
