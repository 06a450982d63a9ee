// Renders an export EDL into one MP4 with ffmpeg: the picture segments placed end to end on the
// program timeline (black where nothing plays, a later segment that overlaps losing its head, or
// all of it when too little would remain), each source fitted inside the canvas with black bars as
// the monitor shows it (ffmpeg turns rotated sources upright first, so a phone's portrait clip is
// pillarboxed, never cropped) and punched in about (cx, cy) when its reframe says so, the captions
// burned in word by word, and the mixed WAV fitted to the program's length (cut, or padded with
// silence). H.264 CRF 18 and AAC, +faststart. The native side also hands the caption pass of a
// sequence export here: one segment of an already rendered picture, with captions.
//
//   node export_timeline.mjs --edl EDL.json --out OUT.mp4
//
// The output is written at OUT as given (the program passes a hidden part file and puts it in
// place itself). Every file reaches ffmpeg as "file:" + its absolute path, with the file
// protocol and single-file demuxers only.
//
// The answer is one line after __STUDIO_EXPORT__: ok, out, segments, duration_s,
// captions_burned, audio_tp_dbtp (the file's true peak as ffmpeg's meter reads it; null when
// unmeasured), overlaps_trimmed, segments_dropped. Failures say why on standard error too.
// While the picture is encoded, what has been written to OUT so far is reported as it grows, one
// progress line each time (note "<size> written", bytes), and once more when the encoder ends.
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { summary } from "./ebur128_log.mjs";
import { answerLine, ffmpegBin, ffprobeBin, flag, lastLines, programPath, runChild, runChildSync } from "./sidecar_cli.mjs";
import { stereoFilter, wavLayout } from "./sound_layout.mjs";
import { frameFacts, onOutputFrames, renderedInstant, shownInstant } from "./source_frames.mjs";
import { MAX_PROGRAM_S, place, programLength, rateOf, readDocument, segmentsOf } from "./timeline_place.mjs";

const MARKER = "__STUDIO_EXPORT__";
const { answer, fail } = answerLine(MARKER);
// Bounds of the burnt-in captions, each checked before anything is drawn: a caption is one line
// on the picture, each of its words one picture of the whole caption with that word lit.
const MAX_CAPTIONS = 10000;
const MAX_CAPTION_WORDS = 64;
const MAX_CAPTION_CHARS = 500;
const MAX_STATES = 2000;
const PROTOCOLS = "file";
const CONTAINERS =
  "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpeg,mpegts,mpegvideo,mxf,mp3,wav,w64,aac,aiff,flac,ogg," +
  "caf,asf,flv,dv,gxf,nut,ivf,m4v,h264,hevc,mjpeg,ac3,eac3,dts,truehd,amr,wv,ape,tta,rm," +
  "au,tak,voc,mpc,mpc8,shn,dsf,ircam,sox,gsm,xwma,mlp,loas,oma";
const PICTURES = "png_pipe";

// How far before a clip's first instant its read starts: the frame on screen then may have begun
// up to this long before (a phone's slowest frames are a few tenths of a second).
const LOOKBACK_S = 1;

const finite = (x) => typeof x === "number" && Number.isFinite(x);
const hex = (x, fallback) => (typeof x === "string" && /^[0-9a-fA-F]{6}$/.test(x) ? x : fallback);
const input = (path, containers = CONTAINERS) => [
  "-protocol_whitelist", PROTOCOLS, "-format_whitelist", containers, "-i", `file:${resolve(path)}`,
];

// The caption states (one per spoken word: the caption's words with that one lit), or a
// refusal before any work when the captions pass a bound.
function captionStates(edl) {
  const states = [];
  const preset = edl.caption_preset;
  if (typeof preset !== "string" || preset === "off") return states;
  const entries = Array.isArray(edl.captions) ? edl.captions : [];
  if (entries.length > MAX_CAPTIONS) {
    fail(`the export has ${entries.length} captions; at most ${MAX_CAPTIONS} are burnt in, so nothing was exported`);
  }
  entries.forEach((entry, at) => {
    if (!entry || typeof entry !== "object" || !finite(entry.t0_s) || !Array.isArray(entry.words)) {
      fail("a caption entry has no start time or no words");
    }
    if (entry.words.length > MAX_CAPTION_WORDS) {
      fail(`caption ${at + 1} has ${entry.words.length} words; a burnt-in caption holds at most ${MAX_CAPTION_WORDS}, so nothing was exported`);
    }
    const words = entry.words.filter((w) => w && typeof w.text === "string" && finite(w.rel_s) && finite(w.end_s));
    if (words.length !== entry.words.length) fail("a caption word has no text or no times");
    const texts = words.map((w) => w.text.replace(/[|\n\r]/g, " "));
    const chars = texts.reduce((n, t) => n + [...t].length, 0);
    if (chars > MAX_CAPTION_CHARS) {
      fail(`caption ${at + 1} is ${chars} characters long; a burnt-in caption holds at most ${MAX_CAPTION_CHARS}, so nothing was exported`);
    }
    words.forEach((w, hot) => {
      const from = entry.t0_s + w.rel_s;
      const to = entry.t0_s + w.end_s;
      if (!(to > from)) return;
      if (states.length >= MAX_STATES) fail(`more than ${MAX_STATES} caption words; nothing was exported`);
      states.push({ words: texts, hot, from, to });
    });
  });
  return states;
}

// The captions as one picture stream: an ffconcat list of the drawn states, each shown from its
// start until it ends or the next state begins (a later start wins), a transparent picture
// between them and after the last. Boundaries in whole milliseconds, each rounded once. Each
// state is read once, one file at a time, and the picture takes it through one overlay.
function captionList(states, programS) {
  const order = states.map((s, i) => i).sort((a, b) => states[a].from - states[b].from || a - b);
  const end = Math.round(programS * 1000);
  const lines = ["ffconcat version 1.0"];
  const entry = (file, ms) => {
    lines.push(`file ${file}`, "option framerate 1000");
    if (ms !== null) lines.push(`duration ${(ms / 1000).toFixed(3)}`);
  };
  let cursor = 0, shown = 0;
  order.forEach((i, k) => {
    const s = states[i];
    const next = k + 1 < order.length ? states[order[k + 1]].from : Infinity;
    const from = Math.max(Math.round(s.from * 1000), cursor);
    const to = Math.min(Math.round(Math.min(s.to, next) * 1000), end);
    if (to <= from) return;
    if (from > cursor) entry(BLANK, from - cursor);
    entry(`state-${i}.png`, to - from);
    cursor = to;
    shown += 1;
  });
  entry(BLANK, null);
  return { text: `${lines.join("\n")}\n`, shown };
}
const BLANK = "blank.png";

function run(program, args) {
  const r = runChildSync(program, args);
  if (r.startError !== null) fail(`${program} could not start: ${r.startError}`);
  if (r.code !== 0) fail(`${program} failed (${r.code ?? r.signal}): ${lastLines(r.errTail, 3)}`);
  return r;
}

// The size of a file as a person reads it: kB under a megabyte, MB with one decimal above.
function sizeText(bytes) {
  if (!(bytes >= 0)) return "0 kB";
  if (bytes < 1000 * 1000) return `${Math.max(0, Math.round(bytes / 1000))} kB`;
  return `${(bytes / (1000 * 1000)).toFixed(1)} MB`;
}
const progress = (value) => process.stdout.write(`__MARLOW_PROGRESS__${JSON.stringify(value)}\n`);
const WATCH_MS = 1000;
const STDERR_KEEP = 65536;
// The encoder's run, with what it has written to `out` reported each time it has grown (a long
// encode is silent otherwise, and a silent run reads as a stalled one) and once at its end.
async function runWatched(program, args, out) {
  let seen = -1;
  const look = () => {
    let size;
    try { size = statSync(out).size; } catch { return; }
    if (size === seen) return;
    seen = size;
    progress({ note: `${sizeText(size)} written`, bytes: size, alive: true });
  };
  const watch = setInterval(look, WATCH_MS);
  const r = await runChild(program, args, { stdout: "ignore", errTail: STDERR_KEEP });
  clearInterval(watch);
  if (r.startError !== null) fail(`${program} could not start: ${r.startError}`);
  if (r.code !== 0) fail(`${program} failed (${r.code ?? r.signal}): ${lastLines(r.errTail, 3)}`);
  look();
}

// The file's true peak by ffmpeg's EBU R128 meter, or null.
function truePeak(ffmpeg, out) {
  const r = runChildSync(ffmpeg, ["-nostdin", "-hide_banner", ...input(out), "-map", "0:a:0",
                                  "-af", "ebur128=peak=true", "-f", "null", "-"]);
  if (r.startError !== null || r.over || r.code !== 0) return null;
  return summary(r.err).tp;
}

// Each source's frames (framesOf), read once per file.
function sourceFrames(ffprobe, paths) {
  try {
    return frameFacts(ffprobe, paths, ["-protocol_whitelist", PROTOCOLS, "-format_whitelist", CONTAINERS]);
  } catch (e) {
    fail(e.message);
  }
}

// One picture item's filter chain: the source read from its input options, put on the program's
// frames (`shift_s` makes the read's clock the clip's: output frame k shows the source frame on
// screen half a source frame after the instant the edit puts there), upright, framed as the monitor
// frames it (a punch-in shows 1/scale of the source about its centre, kept inside the source; the
// picture is then fitted inside the canvas, centred, black around it), exactly `frames` frames long
// (the last frame held when the source ends early).
function clipChain(index, it, w, h, rate, frames, shift_s) {
  const r = it.seg.reframe;
  const s = r && Number.isFinite(r.scale) && r.scale > 1.0001 ? r.scale : 1;
  const cx = r && Number.isFinite(r.cx) ? r.cx : 0.5;
  const cy = r && Number.isFinite(r.cy) ? r.cy : 0.5;
  const punch = s === 1 ? "" : `crop=w='iw/${s}':h='ih/${s}':` +
    `x='min(max(${cx}*in_w-out_w/2\\,0)\\,in_w-out_w)':y='min(max(${cy}*in_h-out_h/2\\,0)\\,in_h-out_h)',`;
  return `[${index}:v:0]${onOutputFrames(shift_s, `${rate.num}/${rate.den}`)},setsar=1,${punch}` +
    `scale=w=${w}:h=${h}:force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1,` +
    `pad=${w}:${h}:x='floor((ow-iw)/4)*2':y='floor((oh-ih)/4)*2':color=black,` +
    `format=yuv420p,tpad=stop=-1:stop_mode=clone,trim=end_frame=${frames},setpts=PTS-STARTPTS`;
}

async function main() {
  const edlPath = flag("edl");
  const out = flag("out");
  if (!edlPath || !out) fail("usage: export_timeline.mjs --edl EDL.json --out OUT.mp4");
  const edl = readDocument(edlPath, fail);
  const undrawn = [];
  for (const key of ["overlays", "effects", "insets"]) if (Array.isArray(edl[key]) && edl[key].length) undrawn.push(key);
  if (edl.look !== null && edl.look !== undefined) undrawn.push("look");
  if (undrawn.length) fail(`this export does not draw ${undrawn.join(", ")}; nothing was exported`);
  if (!finite(edl.w) || !finite(edl.h)) fail("the export list has no picture size");
  // libx264's 4:2:0 wants even sides.
  const w = Math.round(edl.w / 2) * 2, h = Math.round(edl.h / 2) * 2;
  if (!(w >= 2 && h >= 2 && w <= 8192 && h <= 8192)) fail("the export list's picture size is not 2 to 8192 pixels a side");
  const rate = rateOf(edl);
  const fps = rate.num / rate.den;
  const segs = segmentsOf(edl, fail, { earlyStart: true });
  const total = programLength(edl, segs);
  if (!(total > 0) || total > MAX_PROGRAM_S) fail(`the program is ${total} seconds long; an export is 0 to ${MAX_PROGRAM_S}`);
  const plan = place(segs, total, fps);
  const clips = plan.items.filter((it) => it.seg);
  if (!clips.length) fail("no picture segment is left to render");
  for (const c of clips) {
    let st;
    try {
      st = statSync(c.seg.path);
    } catch (e) {
      fail(`a source is missing: ${c.seg.path}`);
    }
    if (!st.isFile()) fail(`a source is not a regular file: ${c.seg.path}`);
  }
  let wav = null;
  if (typeof edl.audio_wav === "string" && edl.audio_wav) {
    let st;
    try {
      st = statSync(edl.audio_wav);
    } catch (e) {
      fail(`the mixed sound is missing: ${edl.audio_wav}`);
    }
    if (!st.isFile()) fail(`the mixed sound is not a regular file: ${edl.audio_wav}`);
    wav = edl.audio_wav;
  }
  const ffmpeg = ffmpegBin();
  const ffprobe = ffprobeBin();

  // Every bound is checked before the first file is made.
  const states = captionStates(edl);
  const folder = mkdtempSync(join(tmpdir(), "marlow-export-"));
  // fail() ends the process at once, past any finally: the folder, caption pictures included,
  // goes at the exit whatever the ending, and a stop by signal exits through it too.
  const removeFolder = () => rmSync(folder, { recursive: true, force: true });
  process.on("exit", removeFolder);
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => process.exit(1));
  try {
    states.forEach((s, i) => { s.out = join(folder, `state-${i}.png`); });
    if (states.length) {
      const size = finite(edl.caption_size_frac) ? edl.caption_size_frac : 0.03;
      const manifest = {
        w, h, size, ybottom: finite(edl.caption_ybottom) ? edl.caption_ybottom : 0.1,
        states: states.map((s) => ({ words: s.words, hot: s.hot, out: s.out })),
      };
      const manifestPath = join(folder, "manifest.json");
      writeFileSync(manifestPath, JSON.stringify(manifest));
      const args = ["--manifest", manifestPath, "--hotcolor", hex(edl.caption_hotcolor, "96f4d1"),
                    "--textcolor", hex(edl.caption_textcolor, "ffffff"),
                    "--case", edl.caption_case === "as_said" ? "as_said" : "upper"];
      run(programPath("titlepaint"), args);
    }

    // Frame boundaries on the program grid, so rounding never adds up along the timeline. Each
    // frame shows the source frame nearest the instant the edit puts there; a clip that starts
    // before its source does is black up to the source's first instant.
    const args = ["-nostdin", "-v", "error", "-y"];
    const sources = sourceFrames(ffprobe, clips.map((c) => c.seg.path));
    let graph = "";
    const pieces = [];
    const black = (frames) => {
      const label = `p${pieces.length}`;
      graph += `color=c=black:s=${w}x${h}:r=${rate.num}/${rate.den},format=yuv420p,trim=end_frame=${frames},setsar=1[${label}];`;
      pieces.push(label);
    };
    let at = 0, index = 0;
    for (const it of plan.items) {
      const len = it.gap !== undefined ? it.gap : it.out - it.in;
      const lead = it.gap !== undefined ? len : Math.min(Math.max(0, -it.in), len);
      const from = Math.round(at * fps), mid = Math.round((at + lead) * fps), to = Math.round((at + len) * fps);
      const begins = at;
      at += len;
      if (mid > from) black(Math.min(mid, to) - from);
      const frames = to - mid;
      if (it.gap !== undefined || frames <= 0) continue;
      // The source instant whose frame the clip's first frame shows. Output frame k shows the
      // source frame on screen at shown + k / fps, by the source's timestamps: the read's time t
      // is the source's seek + t.
      const shown = renderedInstant(shownInstant(it.in, begins, mid, fps, 0), sources.get(it.seg.path));
      const seek = Math.max(0, shown - LOOKBACK_S);
      const shift = seek - shown;
      args.push("-threads", "2", "-ss", seek.toFixed(6), "-t", (it.out - seek + 1).toFixed(3), ...input(it.seg.path));
      graph += `${clipChain(index, it, w, h, rate, frames, shift)}[p${pieces.length}];`;
      pieces.push(`p${pieces.length}`);
      index += 1;
    }
    const programFrames = pieces.length ? Math.round(at * fps) : 0;
    const programS = programFrames / fps;
    graph += `${pieces.map((p) => `[${p}]`).join("")}concat=n=${pieces.length}:v=1:a=0[pic];`;
    let last = "pic";
    const captionInput = index + (wav ? 1 : 0);
    if (wav) args.push(...input(wav));
    const list = captionList(states, programS);
    if (list.shown) {
      run(ffmpeg, ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", `color=c=black@0:s=${w}x${h},format=rgba`,
                   "-frames:v", "1", "-update", "1", "-f", "image2", "-c:v", "png", `file:${join(folder, BLANK)}`]);
      writeFileSync(join(folder, "captions.ffconcat"), list.text);
      // The list is ours and names only the pictures beside it; its per-file rate keeps every
      // boundary to the millisecond (the pictures' own rate would round them to 1/25 s).
      args.push("-protocol_whitelist", PROTOCOLS, "-format_whitelist", `concat,image2,${PICTURES}`, "-safe", "0",
                "-f", "concat", "-i", `file:${join(folder, "captions.ffconcat")}`);
      graph += `[${last}][${captionInput}:v]overlay=0:0:eof_action=pass:repeatlast=1[cap];`;
      last = "cap";
    }
    // The mix in the one layout every route writes: stereo, a mono mix whole on both sides.
    const stated = wav ? wavLayout(wav) : null;
    const layout = wav ? stereoFilter(stated.channels, stated.layout) : "";
    if (wav) graph += `[${index}:a:0]aresample=48000,${layout ? `${layout},` : ""}apad=whole_dur=${programS.toFixed(6)},atrim=end=${programS.toFixed(6)}[snd]`;
    else graph += `anullsrc=r=48000:cl=stereo,atrim=end=${programS.toFixed(6)}[snd]`;
    writeFileSync(join(folder, "graph.txt"), graph);
    args.push("-filter_complex_script", join(folder, "graph.txt"), "-map", `[${last}]`, "-map", "[snd]",
              "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p", "-r", `${rate.num}/${rate.den}`,
              "-c:a", "aac", "-b:a", "256k", "-ar", "48000",
              "-movflags", "+faststart", "-f", "mp4", `file:${resolve(out)}`);
    await runWatched(ffmpeg, args, out);
    answer({
      ok: true,
      out,
      segments: clips.length,
      duration_s: Math.round(programS * 1000) / 1000,
      captions_burned: states.length,
      audio_tp_dbtp: truePeak(ffmpeg, out),
      overlaps_trimmed: plan.overlaps,
      segments_dropped: plan.dropped,
    });
  } finally {
    removeFolder();
  }
}

await main();
