// Renders a Program EDL document to a finished film: the document's picture plan (one piece per
// stretch where one clip is on top, holes black) and its sound plan (every microphone read at its
// place with its gain envelope and channel), through one ffmpeg run to H.264 and AAC in MP4 at the
// canvas, letterboxed, with the index at the front (+faststart). The film is written under a
// partial name and renamed when whole; then ffprobe reads back its length and the loudness of its
// mix is measured.
//   node render_program.mjs --doc <program.json> --out <cut.mp4> --w <width> --h <height>
//        [--captions <captions.json> --caption-preset off]
// With the caption preset "off" the captions are written as cut.srt beside the film, not burned.
// Answers after __PROGRAM_RENDER__; a failure is {"ok":false,"error":...} with status 1.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { MAX_DOC_BYTES, answerLine, ffprobeBin, flag } from "./sidecar_cli.mjs";
import { srtCue, srtText } from "./subrip.mjs";
import { runBounded } from "./angle_sound.mjs";
import { RATE_TABLE, frameProbeArgs, framesOf, onOutputFrames, workedRate } from "./source_frames.mjs";
import { MAX_CLIPS, MAX_SECONDS, RATE, measureFile, mixGraph, progress, round1, round2, runFfmpeg } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__PROGRAM_RENDER__");
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
// Staged beside the scripts as shared/; in the source tree one folder up.
export const edlModule = [path.join(here, "shared", "program-edl.js"), path.join(here, "..", "shared", "program-edl.js")].find((p) =>
  fs.existsSync(p),
);

export const MAX_SIDE = 7680;
export const MAX_CUES = 20000;
export const DECODER_THREADS = 2;
// How far before its first piece a read starts: the frame on screen at the piece's first instant
// may have begun up to this long before (a phone's slowest frames are a few tenths of a second).
export const LOOKBACK_S = 1;

export class RenderError extends Error {}

const fmt = (x) => (Number.isInteger(x) ? String(x) : x.toFixed(6).replace(/0+$/, "").replace(/\.$/, ""));

// A canvas side: an even whole number of pixels from 2 to MAX_SIDE.
export function side(text, what) {
  if (typeof text !== "string" || !/^[0-9]{1,5}$/.test(text)) throw new RenderError(`--${what} is not a whole number`);
  const n = Number(text);
  if (n < 2 || n > MAX_SIDE || n % 2 !== 0) throw new RenderError(`--${what} is ${n}, not an even number from 2 to ${MAX_SIDE}`);
  return n;
}

// A JSON file no larger than the bound, as an object.
export function readJson(file, what) {
  let st;
  try {
    st = fs.statSync(file);
  } catch (e) {
    throw new RenderError(`${what} cannot be read: ${e.code || e.message}`);
  }
  if (!st.isFile()) throw new RenderError(`${what} is not a regular file`);
  if (st.size > MAX_DOC_BYTES) throw new RenderError(`${what} is larger than ${MAX_DOC_BYTES} bytes`);
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    throw new RenderError(`${what} is not JSON`);
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) throw new RenderError(`${what} is not a JSON object`);
  return doc;
}

// A file the plan reads: an absolute path to a regular file (a FIFO, folder or device would hang
// or feed the render something that is no recording).
function mediaFile(p) {
  if (typeof p !== "string" || !path.isAbsolute(p) || p.includes("\0")) return false;
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// A picture file's frames: half its shortest frame and whether its rate varies.
async function pictureFrames(file, cache) {
  if (cache.has(file)) return cache.get(file);
  const r = await runBounded(ffprobeBin(), frameProbeArgs(file), { maxOut: 1 << 20 });
  const facts = framesOf(r.code === 0 ? r.out.toString("utf8") : "");
  cache.set(file, facts);
  return facts;
}

// The rate a programme cut from `file` runs at: the rate its picture is worked at (its own when
// steady: 29.97 stays 29.97, never 30; a phone's 30 whose frames scatter about 1/30 s is 30, not
// their average's 29.999; the standard rate a variable-rate picture is worked at), 30 when it has none.
export async function programmeRateOf(file) {
  const rate = workedRate(await pictureFrames(file, new Map()));
  return rate >= 1 && rate <= 240 ? rate : RATE_TABLE.unknown_rate;
}

// The channel counts of a file's sound streams, in order; none when it has no sound.
async function soundStreams(file, cache) {
  if (cache.has(file)) return cache.get(file);
  const r = await runBounded(ffprobeBin(), ["-v", "error", "-select_streams", "a", "-show_entries", "stream=channels", "-of", "json", `file:${file}`], {
    maxOut: 1 << 20,
  });
  let counts = [];
  try {
    counts = (JSON.parse(r.out.toString("utf8")).streams || []).map((s) => (Number.isInteger(s.channels) && s.channels > 0 ? s.channels : 1));
  } catch {
    counts = [];
  }
  cache.set(file, counts);
  return counts;
}

// The document with each clip's source laid on the programme's frame grid: its offset (t0 −
// srcIn, in ms) rounded to whole frames, the clip's place and length kept. Every programme frame
// then shows a whole frame of the source, and the clip's sound comes from that same instant (the
// source moves by less than half a frame), as the native exports lay their clips. A clip whose
// picture has no steady frames to round to (`exact(clip)`: a variable-rate recording) keeps its
// offset: each programme frame shows the frame on screen at its very instant, and its sound
// plays from the instants the edit gives.
export function onFrameGrid(doc, fps, exact = () => false) {
  if (!Array.isArray(doc.clips)) return doc;
  const frameMs = 1000 / fps;
  const num = (x) => typeof x === "number" && Number.isFinite(x);
  const clips = doc.clips.map((c) => {
    if (!c || typeof c !== "object" || !num(c.t0) || !num(c.srcIn) || !num(c.srcOut) || exact(c)) return c;
    const shift = c.t0 - c.srcIn - Math.round((c.t0 - c.srcIn) / frameMs) * frameMs;
    return shift === 0 ? c : { ...c, srcIn: c.srcIn + shift, srcOut: c.srcOut + shift };
  });
  return { ...doc, clips };
}

// The document's two plans, checked and bounded: picture pieces and the holes between them, the
// microphone reads with the stream and channel they take, the program's length. A piece or read
// that starts before its file does is black and silent up to the file's first instant, so its
// picture and sound keep coming from one instant.
export async function plansOf(doc, { fps }) {
  if (!edlModule) throw new RenderError("the program document module is missing");
  const E = require(edlModule);
  // Which clips show a variable-rate file (each clip's picture files, read one clip at a time).
  const pictureFacts = new Map();
  const exact = new Set();
  if (Array.isArray(doc.clips) && doc.clips.length <= MAX_CLIPS) {
    for (const c of doc.clips) {
      if (!c || typeof c !== "object") continue;
      let files = [];
      try {
        files = E.flattenPicture({ ...doc, clips: [c] }).segs.map((s) => s.path).filter(mediaFile);
      } catch {
        files = [];
      }
      for (const file of new Set(files)) if ((await pictureFrames(file, pictureFacts)).variable) exact.add(c);
    }
  }
  const laid = onFrameGrid(doc, fps, (c) => exact.has(c));
  const picture = E.flattenPicture(laid);
  const sound = E.audioPlan(laid);
  const problems = [...picture.problems, ...sound.problems];
  const pieces = [];
  let end = 0;
  for (const s of picture.segs) {
    const len = s.src_out_s - s.src_in_s;
    if (!(len > 0)) continue;
    const lead = Math.max(0, -s.src_in_s);
    if (!(s.t0_s >= 0) || !(s.t0_s + len <= MAX_SECONDS)) {
      problems.push(`a picture piece at ${fmt(s.t0_s)} s lies outside the longest program; it is left out`);
      continue;
    }
    if (!(s.src_in_s <= MAX_SECONDS)) {
      problems.push(`a picture piece at ${fmt(s.t0_s)} s starts past the longest recording; it is black`);
      continue;
    }
    if (!mediaFile(s.path)) {
      problems.push(`a picture piece at ${fmt(s.t0_s)} s has no readable file; it is black`);
      continue;
    }
    end = Math.max(end, s.t0_s + len);
    if (lead >= len) continue;
    const facts = await pictureFrames(s.path, pictureFacts);
    // Where the piece's source sits between two programme frames (none once it is laid on the
    // grid): its reads' clock is moved by as much, so programme frames fall on whole ticks.
    const offset = s.t0_s - s.src_in_s;
    const phase = facts.variable ? Math.round((offset - Math.round(offset * fps) / fps) * 1e6) / 1e6 : 0;
    pieces.push({ path: s.path, in_s: s.src_in_s + lead, dur_s: len - lead, t0_s: s.t0_s + lead, half_s: facts.half_s, phase_s: phase });
  }
  const cache = new Map();
  const clips = [];
  for (const t of sound.tracks) {
    for (const r of t.clips) {
      if (!(r.dur_s > 0) || !(r.t0_s >= 0) || r.t0_s + r.dur_s > MAX_SECONDS) continue;
      if (!mediaFile(r.path)) {
        problems.push(`${r.id}: its sound has no readable file`);
        continue;
      }
      const counts = await soundStreams(r.path, cache);
      if (counts.length === 0) {
        problems.push(`${r.id}: its file has no sound`);
        continue;
      }
      let stream = 0, channel = null;
      if (Number.isInteger(r.channel)) {
        let left = r.channel;
        while (stream < counts.length && left >= counts[stream]) left -= counts[stream++];
        if (stream >= counts.length) {
          problems.push(`${r.id}: its file has no channel ${r.channel}`);
          continue;
        }
        channel = left;
      }
      end = Math.max(end, r.t0_s + r.dur_s);
      // The read's edges fall on the programme's frames, as the picture's do, so a sound heard
      // at a cut is one whose picture is shown there.
      const lead = Math.max(0, -r.src_in_s);
      const from = Math.round((r.t0_s + lead) * fps) / fps, to = Math.round((r.t0_s + r.dur_s) * fps) / fps;
      if (!(to > from)) continue;
      const moved = from - r.t0_s;
      // The envelope's times are the read's own: they move with its start.
      const env = Array.isArray(r.env) ? r.env.map((p) => ({ t: p.t_s - moved, g: p.gain })).filter((p) => Number.isFinite(p.t) && Number.isFinite(p.g)) : [];
      // One channel (a mono stream, or one picked from several) plays whole on both sides.
      const mono = channel !== null || counts[stream] === 1;
      clips.push({ path: r.path, src_in_s: r.src_in_s + moved, t0_s: from, dur_s: to - from, env, stream, channel, mono });
    }
  }
  if (pieces.length > MAX_CLIPS) throw new RenderError(`the program has more than ${MAX_CLIPS} picture pieces`);
  if (clips.length > MAX_CLIPS) throw new RenderError(`the program has more than ${MAX_CLIPS} sound reads`);
  if (pieces.length === 0) throw new RenderError("the program has no picture that can be read");
  // The program runs on a whole number of frames.
  const frames = Math.max(1, Math.round(end * fps));
  return { pieces, clips, frames, problems };
}

// The picture's reads: each file is decoded once, forward, for as long as the pieces taken from
// it run forward in it (a multi-camera edit's pieces always do); only a piece that goes back in a
// file, or that sits otherwise between the programme's frames (a variable-rate file's piece
// off the grid), opens another reading of it. A read starts LOOKBACK_S before its first piece
// (the input is seeked there) and stops one frame past its last piece's end.
export function pictureReads(pieces, fps) {
  const reads = [];
  const open = new Map(); // path -> its reads, in the order they were opened
  const of = pieces.map((p) => {
    const list = open.get(p.path) || [];
    const phase = p.phase_s || 0;
    // The read that has come furthest without passing this piece's start (the frame of margin
    // past the previous piece may overlap it).
    let best = null;
    for (const r of list) {
      if (r.phase_s === phase && r.end_s <= p.in_s + 1 / fps + 1e-9 && (!best || r.end_s > best.end_s)) best = r;
    }
    if (!best) {
      const half = p.half_s > 0 ? p.half_s : 0;
      const from_s = Math.max(0, p.in_s - LOOKBACK_S);
      // Its clock counts programme frames from `tick`, the whole frame at or before its start.
      const tick = Math.max(0, Math.floor(from_s * fps + 1e-9));
      best = { path: p.path, from_s, end_s: p.in_s, index: reads.length, pieces: 0, phase_s: phase, half_s: half, tick };
      reads.push(best);
      list.push(best);
      open.set(p.path, list);
    }
    best.end_s = Math.max(best.end_s, p.in_s + p.dur_s + 1 / fps);
    best.pieces++;
    return best;
  });
  return { reads, of };
}

// The filter graph of the whole film. Each read is put on the programme's frames by its file's
// timestamps (each frame the one on screen half the file's shortest frame after its instant),
// held on its last frame where the file ends before the read does (black where it has no
// frame at all), fitted inside the canvas with black bars, and split among its pieces; each piece
// starts at the first frame at or after its in point and is cut to exactly its frames; black
// between pieces; all joined in order. A piece's own branch keeps no frame or frame pool once it
// is done (a frame-rate step, padding or hold per piece would keep theirs to the end of the run),
// so the film's memory follows the number of reads, not of pieces. The sound is the mix graph of
// the studio's sound passes over the same command's later inputs.
export function filmGraph({ pieces, clips, frames }, { w, h, fps }) {
  // The run of the film: black or a piece, each a whole number of frames.
  const runs = [];
  let at = 0; // frames laid so far
  pieces.forEach((p, i) => {
    const first = Math.round(p.t0_s * fps);
    const last = Math.min(frames, Math.round((p.t0_s + p.dur_s) * fps));
    if (first > at) runs.push({ black: first - at, i });
    at = Math.max(at, first);
    if (last - at <= 0) return;
    runs.push({ piece: p, n: last - at, i, from: at });
    at = last;
  });
  if (frames > at) runs.push({ black: frames - at, i: "end" });
  const laid = runs.filter((r) => r.piece);
  const { reads, of } = pictureReads(laid.map((r) => r.piece), fps);
  const lines = reads.map(
    (r) =>
      `[${r.index}:v:0]${onOutputFrames(r.from_s + r.phase_s - r.half_s - r.tick / fps, fps)},` +
      `tpad=stop_mode=clone:stop_duration=${fmt(r.end_s - r.from_s)},tpad=stop_mode=add:stop_duration=${fmt(r.end_s - r.from_s)}:color=black,` +
      `scale=${w}:${h}:force_original_aspect_ratio=decrease,` +
      `pad=${w}:${h}:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p,` +
      `split=${r.pieces}${Array.from({ length: r.pieces }, (_, j) => `[r${r.index}_${j}]`).join("")}`,
  );
  const taken = reads.map(() => 0);
  let k = 0;
  for (const r of runs) {
    if (r.black) {
      lines.push(`color=c=black:s=${w}x${h}:r=${fps},format=yuv420p,trim=end_frame=${r.black},setsar=1[k${r.i}]`);
      continue;
    }
    const read = of[k++];
    const j = taken[read.index]++;
    // Each frame shows the source frame on screen where the edit puts it: the piece's first frame
    // (programme frame `from`) shows the instant in + from/fps - t0, a whole tick of the read's
    // clock (the file's moved by the piece's phase).
    const start = Math.max(0, Math.round((r.piece.in_s + (r.piece.phase_s || 0)) * fps + r.from - r.piece.t0_s * fps - 1e-6) - read.tick);
    lines.push(
      `[r${read.index}_${j}]trim=start_pts=${start},setpts=PTS-STARTPTS,trim=end_frame=${r.n},setpts=PTS-STARTPTS[p${r.i}]`,
    );
  }
  lines.push(`${runs.map((r) => (r.black ? `[k${r.i}]` : `[p${r.i}]`)).join("")}concat=n=${runs.length}:v=1:a=0[film]`);
  // Each decoder on a few threads keeps its frame pools small.
  const inputs = reads.flatMap((r) => ["-threads", String(DECODER_THREADS), "-ss", fmt(r.from_s), "-t", fmt(r.end_s - r.from_s), "-i", `file:${r.path}`]);
  const mix = mixGraph({ tracks: [{ gainDb: 0, kind: "", clips }], duck: null, programS: frames / fps, tone: null, chain: null, base: reads.length });
  return { inputs: [...inputs, ...mix.inputs], reads: reads.length, graph: `${lines.join(";\n")};\n${mix.graph}` };
}

// The caption document's cues ({"cues": [{t0_ms, t1_ms, text}]} in program time) as SubRip text;
// cues past the program's end, empty or backwards are left out.
export function srtOf(captions, programMs) {
  const cues = Array.isArray(captions.cues) ? captions.cues.slice(0, MAX_CUES) : [];
  const out = [];
  for (const c of cues) {
    if (!c || typeof c !== "object") continue;
    const a = Number(c.t0_ms), b = Math.min(Number(c.t1_ms), programMs);
    const text = typeof c.text === "string" ? srtText(c.text) : "";
    if (!Number.isFinite(a) || !Number.isFinite(b) || !(b > a) || a < 0 || !text) continue;
    out.push(srtCue(out.length + 1, a, b, text));
  }
  return out.join("\n");
}

// Writes whole under a partial name beside the target, then renames.
function writeWhole(file, text) {
  const partial = path.join(path.dirname(file), `.${path.basename(file)}.partial`);
  fs.writeFileSync(partial, text, { mode: 0o600 });
  fs.renameSync(partial, file);
}

// The film's facts as ffprobe reads them back.
async function verify(file) {
  const r = await runBounded(ffprobeBin(), ["-v", "error", "-show_streams", "-show_format", "-of", "json", `file:${file}`], { maxOut: 1 << 22 });
  if (r.code !== 0) throw new RenderError("ffprobe could not read the rendered film");
  const doc = JSON.parse(r.out.toString("utf8"));
  const v = (doc.streams || []).find((s) => s.codec_type === "video");
  const a = (doc.streams || []).find((s) => s.codec_type === "audio");
  const d = Number(doc.format?.duration);
  const out = {};
  if (Number.isFinite(d)) out.duration_s = round2(d);
  if (v) Object.assign(out, { video_codec: v.codec_name, width: v.width, height: v.height });
  if (a) out.audio_codec = a.codec_name;
  return out;
}

export async function renderProgram({ docFile, out, w, h, captionsFile, preset }) {
  if (typeof out !== "string" || !path.isAbsolute(out) || !out.endsWith(".mp4")) throw new RenderError("--out is not an absolute .mp4 path");
  if (!fs.statSync(path.dirname(out), { throwIfNoEntry: false })?.isDirectory()) throw new RenderError("the output folder is not a folder");
  if (captionsFile !== null && preset !== "off") throw new RenderError("only the caption preset off is made here: captions go beside the film");
  const doc = readJson(docFile, "the program document");
  const rawFps = doc.timebase && typeof doc.timebase === "object" ? doc.timebase.fps : undefined;
  const fps = typeof rawFps === "number" && Number.isFinite(rawFps) && rawFps >= 1 && rawFps <= 240 ? rawFps : 30;
  const started = Date.now();
  const plans = await plansOf(doc, { fps });
  const { inputs, graph } = filmGraph(plans, { w, h, fps });
  const programS = plans.frames / fps;
  const partial = path.join(path.dirname(out), `.${path.basename(out, ".mp4")}.partial.mp4`);
  const script = `${partial}.graph`;
  fs.writeFileSync(script, graph, { mode: 0o600 });
  try {
    await runFfmpeg(
      ["-progress", "pipe:1", "-nostats", ...inputs, "-filter_complex_script", script, "-map", "[film]", "-map", "[mix]",
       "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-r", String(fps),
       "-c:a", "aac", "-b:a", "192k", "-ar", String(RATE), "-ac", "2", "-movflags", "+faststart", "-f", "mp4", `file:${partial}`],
      { stage: "render", expectS: programS },
    );
    fs.renameSync(partial, out);
  } finally {
    fs.rmSync(script, { force: true });
    fs.rmSync(partial, { force: true });
  }
  const answer = { ok: true, out, problems: plans.problems, render: { captions_burned: false, fps, frames: plans.frames } };
  if (captionsFile !== null) {
    const srt = path.join(path.dirname(out), "cut.srt");
    writeWhole(srt, srtOf(readJson(captionsFile, "the caption document"), programS * 1000));
    answer.interchange = { srt };
  }
  answer.verify = await verify(out);
  if (answer.verify.duration_s !== undefined) answer.duration_s = answer.verify.duration_s;
  const m = await measureFile(out);
  answer.mix = m.lufs === null ? {} : { out_lufs: round1(m.lufs) };
  answer.timings_s = round1((Date.now() - started) / 1000);
  progress({ stage: "render", pct: 100 });
  return answer;
}

async function main() {
  const docFile = flag("doc"), out = flag("out");
  if (!docFile || !out) throw new RenderError("usage: render_program.mjs --doc <program.json> --out <cut.mp4> --w <width> --h <height>");
  const w = side(flag("w"), "w"), h = side(flag("h"), "h");
  answer(await renderProgram({ docFile, out, w, h, captionsFile: flag("captions"), preset: flag("caption-preset") }));
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => fail(e instanceof RenderError ? `render refused: ${e.message}` : e.message));
}
