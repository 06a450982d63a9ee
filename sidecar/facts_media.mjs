// What the three facts scripts (conform, picture, motion) share: the one media file they are
// given, checked before anything reads it; ffprobe's view of its streams; and ffmpeg or ffprobe
// runs whose output is read line by line or in chunks, with a bounded tail of standard error for
// the failure sentence. ffmpeg and ffprobe are TRIMHALL_FFMPEG_BIN and TRIMHALL_FFPROBE_BIN (else
// the names on the PATH); they get the file as "file:" plus its absolute path and may open
// nothing but files and pipes.
import { spawn } from "node:child_process";
import { statSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";

const FFMPEG = () => process.env.TRIMHALL_FFMPEG_BIN || "ffmpeg";
const FFPROBE = () => process.env.TRIMHALL_FFPROBE_BIN || "ffprobe";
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

function lastLines(text) {
  return text.trim().split("\n").slice(-2).join(" | ");
}

// Runs a program; `onLine` sees each line of standard output (or `onChunk` each chunk), `onErrLine`
// each line of standard error, `onPipe3` each chunk the program writes to its descriptor 3 (a
// pipe it is given only then). Resolves {code, signal, errTail}; rejects when it cannot start.
export function run(program, args, { onLine, onChunk, onErrLine, onPipe3 } = {}) {
  return new Promise((done, failed) => {
    const stdio = onPipe3 ? ["ignore", "pipe", "pipe", "pipe"] : ["ignore", "pipe", "pipe"];
    const child = spawn(program, args, { stdio });
    if (onPipe3) child.stdio[3].on("data", onPipe3);
    let errTail = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (b) => {
      errTail = (errTail + b).slice(-TAIL);
    });
    if (onErrLine) createInterface({ input: child.stderr }).on("line", onErrLine);
    if (onLine) createInterface({ input: child.stdout }).on("line", onLine);
    else if (onChunk) child.stdout.on("data", onChunk);
    else child.stdout.resume();
    child.on("error", failed);
    child.on("close", (code, signal) => done({ code, signal, errTail }));
  });
}

function why(result) {
  return lastLines(result.errTail) || (result.signal ? `ended by ${result.signal}` : `exit ${result.code}`);
}

// ffmpeg over the file with the given arguments after the input; a failure sentence on a bad end.
export async function ffmpeg(label, path, args, handlers) {
  let result;
  try {
    result = await run(FFMPEG(), ["-hide_banner", "-nostdin", "-nostats", ...INPUT(path), ...args], handlers);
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
      FFPROBE(),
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

// The picture stream ffmpeg would pick, its coded size (w, h) and the size (sw, sh) of a copy at
// most `maxWidth` pixels wide, both sides even and the shape kept; throws when the file has no
// picture or the picture no size.
export function scaledPicture(label, streams, maxWidth) {
  const picture = pictureStream(streams);
  if (!picture) throw new Error(`${label}: the file has no picture`);
  const w = picture.stream.width;
  const h = picture.stream.height;
  if (!Number.isInteger(w) || !Number.isInteger(h) || w < 2 || h < 2)
    throw new Error(`${label}: the picture has no size`);
  const sw = Math.min(maxWidth, w - (w % 2));
  const sh = Math.max(2, 2 * Math.round((h * sw) / w / 2));
  return { picture, w, h, sw, sh };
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
