// The clip edit list as the renderer takes it: read and bounded (every count, time, size and
// scale checked, so a hostile list can neither stall nor swell the render), and turned into the
// ffmpeg reads and graph that cut the source into its segments by its timestamps, frame each for
// the canvas (centred, or following the track), grade it, punch in, join them and lay the drawn
// overlay on top.
import { onOutputFrames } from "../sidecar/source_frames.mjs";
import { onSoundClock } from "../sidecar/sound_layout.mjs";

export class EditListError extends Error {}

export const MAX_SEGMENTS = 500;
export const MAX_TOKENS = 20000;
export const MAX_PUNCHES = 100;         // per segment
export const MAX_TRACK_POINTS = 240;    // per segment, thinned evenly beyond
export const MAX_DURATION_MS = 3 * 3600 * 1000;
export const MAX_SIDE = 4096;

const isNum = (v) => typeof v === "number" && Number.isFinite(v);

function num(v, what, { min = -Infinity, max = Infinity, fallback } = {}) {
  if (v === undefined || v === null) {
    if (fallback !== undefined) return fallback;
    throw new EditListError(`${what} is missing`);
  }
  if (!isNum(v)) throw new EditListError(`${what} is not a finite number`);
  if (v < min || v > max) throw new EditListError(`${what} is ${v}, outside ${min} to ${max}`);
  return v;
}

const even = (x) => Math.max(2, Math.round(x / 2) * 2);
const f3 = (x) => (Math.round(x * 1000) / 1000).toString();

// The list, checked; sizes made even, the frame count from the segments' output length.
export function readEditList(doc) {
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) throw new EditListError("the edit list is not an object");
  const canvas = doc.canvas && typeof doc.canvas === "object" ? doc.canvas : {};
  const width = even(num(canvas.width, "canvas.width", { min: 16, max: MAX_SIDE, fallback: 1080 }));
  const height = even(num(canvas.height, "canvas.height", { min: 16, max: MAX_SIDE, fallback: 1920 }));
  const fps = Math.round(num(doc.fps, "fps", { min: 1, max: 60, fallback: 30 }));
  if (!Array.isArray(doc.segments) || doc.segments.length === 0) throw new EditListError("the edit list has no segments");
  if (doc.segments.length > MAX_SEGMENTS) throw new EditListError(`the edit list has more than ${MAX_SEGMENTS} segments`);
  let total = 0;
  const segments = doc.segments.map((s, i) => {
    const what = `segment ${i + 1}`;
    if (!s || typeof s !== "object") throw new EditListError(`${what} is not an object`);
    const inMs = num(s.source_in_ms, `${what} source_in_ms`, { min: 0, max: 1e10 });
    const outMs = num(s.source_out_ms, `${what} source_out_ms`, { min: 0, max: 1e10 });
    if (outMs <= inMs) throw new EditListError(`${what} ends before it starts`);
    const speed = num(s.speed, `${what} speed`, { min: 0.5, max: 2, fallback: 1 });
    const r = s.reframe && typeof s.reframe === "object" ? s.reframe : {};
    const mode = r.mode === "track" ? "track" : "center";
    const fx = num(r.focus_x, `${what} focus_x`, { min: 0, max: 1, fallback: 0.5 });
    const fy = num(r.focus_y, `${what} focus_y`, { min: 0, max: 1, fallback: 0.5 });
    let track = [];
    if (mode === "track" && Array.isArray(r.track)) {
      if (r.track.length > 100000) throw new EditListError(`${what} track has more than 100000 points`);
      track = r.track.map((k, j) => ({
        t: num(k?.t_ms, `${what} track ${j + 1} t_ms`, { min: 0, max: 1e10 }),
        x: num(k?.focus_x, `${what} track ${j + 1} focus_x`, { min: 0, max: 1 }),
        y: num(k?.focus_y, `${what} track ${j + 1} focus_y`, { min: 0, max: 1 }),
      }));
      track.sort((a, b) => a.t - b.t);
      if (track.length > MAX_TRACK_POINTS) {
        const step = (track.length - 1) / (MAX_TRACK_POINTS - 1);
        track = Array.from({ length: MAX_TRACK_POINTS }, (_, k) => track[Math.round(k * step)]);
      }
    }
    const c = s.color && typeof s.color === "object" ? s.color : {};
    const grade = typeof c.grade === "string" && c.grade !== "none" ? c.grade : "none";
    const gradeI = grade === "none" ? 0 : num(c.intensity, `${what} grade intensity`, { min: 0, max: 0.7, fallback: 0 });
    const motion = Array.isArray(s.motion) ? s.motion : [];
    if (motion.length > MAX_PUNCHES) throw new EditListError(`${what} has more than ${MAX_PUNCHES} punch-ins`);
    const punches = motion
      .filter((m) => m && m.type === "zoom_punch")
      .map((m, j) => ({
        at: num(m.at_ms, `${what} punch ${j + 1} at_ms`, { min: 0, max: 1e10 }),
        dur: Math.max(1, num(m.duration_ms, `${what} punch ${j + 1} duration_ms`, { min: 0, max: 60000 })),
        scale: num(m.scale, `${what} punch ${j + 1} scale`, { min: 1, max: 2 }),
      }));
    const gain = num(s.audio_gain, `${what} audio_gain`, { min: 0, max: 4, fallback: 1 });
    const outLen = (outMs - inMs) / speed;
    total += outLen;
    return { inMs, outMs, speed, mode, fx, fy, track, grade, gradeI, punches, gain, outLen };
  });
  if (total > MAX_DURATION_MS) throw new EditListError("the edit list runs longer than three hours");
  const c = doc.captions && typeof doc.captions === "object" ? doc.captions : {};
  const tokens = Array.isArray(c.tokens) ? c.tokens : [];
  if (tokens.length > MAX_TOKENS) throw new EditListError(`the captions have more than ${MAX_TOKENS} tokens`);
  const captions = {
    ...c,
    tokens: tokens
      .filter((k) => k && typeof k.text === "string" && isNum(k.start_ms) && isNum(k.end_ms))
      .map((k) => ({ text: k.text.slice(0, 200), start_ms: k.start_ms, end_ms: k.end_ms, emphasis: k.emphasis === true })),
  };
  const frames = Math.round((total * fps) / 1000);
  if (frames < 1) throw new EditListError("the edit list is shorter than one frame");
  return { width, height, fps, segments, captions, title_card: doc.title_card ?? { on: false }, durationMs: total, frames };
}

// The overlay the composition page draws: only what it reads.
export function overlayOf(edl) {
  const t = edl.title_card && typeof edl.title_card === "object" ? edl.title_card : { on: false };
  const title = t.on === true ? { on: true, text: typeof t.text === "string" ? t.text.slice(0, 300) : "", start_ms: t.start_ms, duration_ms: t.duration_ms, position_y: t.position_y, accent: t.accent } : { on: false };
  const { tokens, size, weight, color, highlight_color, position_x, position_y, background_on, background_color, animation } = edl.captions;
  return { width: edl.width, height: edl.height, fps: edl.fps, captions: { tokens, size, weight, color, highlight_color, position_x, position_y, background_on, background_color, animation }, title_card: title };
}

// A value that moves linearly between the points of (t ms from the segment start, v), held
// before the first and after the last: an expression of the time `tv` (ffmpeg's t, or the source
// time it stands for), nested over the points.
function piecewise(points, key, fallback, tv) {
  if (points.length === 0) return f3(fallback);
  let expr = f3(points[points.length - 1][key]);
  for (let i = points.length - 2; i >= 0; i--) {
    const a = points[i], b = points[i + 1];
    const ta = a.t / 1000, tb = b.t / 1000;
    const seg = tb > ta ? `${f3(a[key])}+(${f3(b[key] - a[key])})*(${tv}-${f3(ta)})/${f3(tb - ta)}` : f3(b[key]);
    expr = `if(lt(${tv},${f3(tb)}),${seg},${expr})`;
  }
  return `if(lt(${tv},${f3(points[0].t / 1000)}),${f3(points[0][key])},${expr})`;
}

// The zoom of the punch-ins at `tv`: a triangle per punch up to its scale over the first 40 % and
// back over the rest; the largest wins.
function zoomExpr(punches, tv) {
  if (punches.length === 0) return null;
  const parts = punches.map((p) => {
    const a = p.at / 1000, up = (p.dur * 0.4) / 1000, down = (p.dur * 0.6) / 1000, k = p.scale - 1;
    return `if(between(${tv},${f3(a)},${f3(a + up)}),1+${f3(k)}*(${tv}-${f3(a)})/${f3(up)},if(between(${tv},${f3(a + up)},${f3(a + up + down)}),1+${f3(k)}*(${f3(a + up + down)}-${tv})/${f3(down)},1))`;
  });
  return parts.reduce((acc, p) => (acc ? `max(${acc},${p})` : p), "");
}

export const SOUND_RATE = 48000;
// How far before its segment a read of the source starts: the frame on screen at the segment's
// first instant may have begun that long before.
export const LOOKBACK_S = 1;
// Reads of the source one render opens: a segment that goes back in the source (or lies apart
// from every read so far) opens one more.
export const MAX_READS = 64;
// Each read's decoder on a few threads keeps its frame pools small.
const DECODER_THREADS = 2;

const us = (s) => Math.round(s * 1e6);
const fmt6 = (x) => (Number.isInteger(x) ? String(x) : x.toFixed(6).replace(/0+$/, "").replace(/\.$/, ""));

// Where each segment lies on the output: its first output frame, its frame count and its first
// sample (counted from the whole output's start, so the lengths never drift), and the source
// instant its first frame shows (the in point moved by as much as the frame lies off the cut,
// at the segment's speed). A segment shorter than half a frame gets no frame.
export function segmentPlaces(edl) {
  let atMs = 0;
  const sampleOf = (frame) => Math.round((frame * SOUND_RATE) / edl.fps);
  return edl.segments.map((s) => {
    const first = Math.round((atMs * edl.fps) / 1000);
    const cutS = atMs / 1000;
    atMs += s.outLen;
    const next = Math.round((atMs * edl.fps) / 1000);
    const frames = Math.max(0, Math.min(next, edl.frames) - first);
    return {
      first,
      frames,
      sample: sampleOf(first),
      samples: sampleOf(first + frames) - sampleOf(first),
      startS: s.inMs / 1000 + (first / edl.fps - cutS) * s.speed,
    };
  });
}

// The reads of the source: each decoded once, forward, from LOOKBACK_S before its first segment,
// for as long as the segments taken from it run forward in it; a segment that goes back in the
// source (or overlaps a segment before it by more than a frame) opens another read, up to
// MAX_READS. Answers each segment's read, or throws a sentence when the list needs more.
export function sourceReads(edl, places) {
  const reads = [];
  const of = edl.segments.map((s, i) => {
    const p = places[i];
    if (p.frames === 0) return null;
    const frame = 1 / edl.fps;
    const endS = p.startS + (p.frames / edl.fps) * s.speed;
    let best = null;
    for (const r of reads) if (r.endS <= p.startS + frame + 1e-9 && (!best || r.endS > best.endS)) best = r;
    if (!best) {
      if (reads.length >= MAX_READS) {
        throw new EditListError(`the edit list goes back in its source more than ${MAX_READS - 1} times; it cannot be rendered in one pass`);
      }
      best = { index: reads.length, fromS: Math.max(0, p.startS - LOOKBACK_S), endS: p.startS, segments: [] };
      reads.push(best);
    }
    best.endS = Math.max(best.endS, endS + frame * s.speed);
    best.segments.push(i);
    return best;
  });
  return { reads, of };
}

// The ffmpeg inputs and the graph of a render of `file` (probed as `source`: width, height,
// has_audio, sound_fold, half_s). Inputs: the reads of the source, then the overlay's frames at
// index `overlay`; outputs [v] and [a]. Every output frame shows the source frame on screen
// half the source's shortest frame after the instant the edit puts there (by the frames' own
// timestamps, as every render picks them), and the sound of that instant on its own clock, in
// whatever order the segments take the source; each segment is cut, framed for the canvas
// (centred, or following the track), graded and punched in.
export function renderPlan(edl, source, file) {
  const W = edl.width, H = edl.height;
  const sw = source.width, sh = source.height;
  // The largest window of the canvas's shape inside the source.
  let cw = sw, ch = Math.round((sw * H) / W);
  if (ch > sh) {
    ch = sh;
    cw = Math.round((sh * W) / H);
  }
  cw = Math.max(2, Math.floor(cw / 2) * 2);
  ch = Math.max(2, Math.floor(ch / 2) * 2);
  const half = source.half_s > 0 ? source.half_s : 0;
  const places = segmentPlaces(edl);
  const { reads, of } = sourceReads(edl, places);
  const chains = [];
  for (const r of reads) {
    const n = r.segments.length;
    const outs = (kind) => r.segments.map((i) => `[${kind}${r.index}_${i}]`).join("");
    chains.push(`[${r.index}:v:0]${n > 1 ? `split=${n}` : "null"}${outs("rv")}`);
    if (source.has_audio) {
      // The read's sound on its own clock from the read's start (silent until a sound that starts
      // after its picture starts), in stereo by the fold every export follows.
      const fold = source.sound_fold ? `${source.sound_fold},` : "";
      chains.push(`[${r.index}:a:0]${fold}${onSoundClock(SOUND_RATE)},aformat=sample_fmts=fltp:channel_layouts=stereo,` +
        `${n > 1 ? `asplit=${n}` : "anull"}${outs("ra")}`);
    }
  }
  const labels = [];
  edl.segments.forEach((s, i) => {
    const p = places[i];
    const r = of[i];
    if (!r) return;
    // The segment's own time in the source, for its track and punch-ins (t counts output time).
    const tv = s.speed === 1 ? "t" : `(t*${f3(s.speed)})`;
    const pts = s.track.map((k) => ({ t: k.t, x: k.x, y: k.y }));
    const fx = s.mode === "track" && pts.length ? piecewise(pts, "x", s.fx, tv) : f3(s.fx);
    const fy = s.mode === "track" && pts.length ? piecewise(pts, "y", s.fy, tv) : f3(s.fy);
    // Frame k of the segment shows the frame on screen at startS + k * speed / fps (+ half a
    // frame): the read's frame at pts u (the instant fromS + u) is put at (u + fromS - startS -
    // half) / speed, and each output frame takes the last frame at or before it.
    const shift = r.fromS - p.startS - half;
    const onFrames = s.speed === 1
      ? onOutputFrames(shift, edl.fps)
      : `settb=AVTB,setpts=(PTS${us(shift) < 0 ? "" : "+"}${us(shift)})/${f3(s.speed)},${onOutputFrames(0, edl.fps)}`;
    // A source that ends before the segment does holds its last frame.
    const v = [`[rv${r.index}_${i}]${onFrames}`, `tpad=stop_mode=clone:stop=${p.frames}`, `trim=end_frame=${p.frames}`, "setpts=PTS-STARTPTS"];
    v.push(`crop=w=${cw}:h=${ch}:x='max(0,min(iw-ow,(${fx})*iw-ow/2))':y='max(0,min(ih-oh,(${fy})*ih-oh/2))'`);
    v.push(`scale=${W}:${H}:flags=bicubic`, "setsar=1");
    if (s.gradeI > 0) {
      const g = s.gradeI;
      v.push(`eq=contrast=${f3(1 + 0.18 * g)}:saturation=${f3(1 + 0.22 * g)}`);
      v.push(`colorchannelmixer=rr=${f3(1 - 0.05 * g)}:gg=${f3(1 - 0.05 * g)}:bb=${f3(1 - 0.05 * g)}`);
    }
    const z = zoomExpr(s.punches, tv);
    if (z) v.push(`scale=w='trunc(${W}*(${z})/2)*2':h='trunc(${H}*(${z})/2)*2':eval=frame:flags=bicubic`, `crop=${W}:${H}`);
    v.push("format=yuv420p");
    chains.push(`${v.join(",")}[v${i}]`);
    if (source.has_audio) {
      // The sound from the instant the segment's first frame shows, on the read's clock.
      const startSample = Math.round((p.startS - r.fromS) * SOUND_RATE);
      const a = [`[ra${r.index}_${i}]atrim=start_sample=${Math.max(0, startSample)}`, "asetpts=PTS-STARTPTS"];
      if (startSample < 0) a.push(`adelay=delays=${-startSample}S:all=1`);
      if (s.speed !== 1) a.push(`atempo=${f3(s.speed)}`);
      a.push(`volume=${f3(s.gain)}`, `aresample=${SOUND_RATE}`, "aformat=sample_fmts=fltp:channel_layouts=stereo",
        `apad=whole_len=${p.samples}`, `atrim=end_sample=${p.samples}`);
      chains.push(`${a.join(",")}[a${i}]`);
    } else {
      chains.push(`anullsrc=r=${SOUND_RATE}:cl=stereo,atrim=end_sample=${p.samples}[a${i}]`);
    }
    labels.push(`[v${i}][a${i}]`);
  });
  chains.push(`${labels.join("")}concat=n=${labels.length}:v=1:a=1[base][a]`);
  chains.push(`[${reads.length}:v]format=rgba[ov]`);
  chains.push(`[base][ov]overlay=0:0:format=auto:eof_action=pass,format=yuv420p[v]`);
  const inputs = reads.flatMap((r) => ["-threads", String(DECODER_THREADS), "-ss", fmt6(r.fromS), "-t", fmt6(r.endS - r.fromS + LOOKBACK_S),
    "-i", `file:${file}`]);
  return { inputs, overlay: reads.length, graph: chains.join(";") };
}
