// The clip edit list as the renderer takes it: read and bounded (every count, time, size and
// scale checked, so a hostile list can neither stall nor swell the render), and turned into the
// ffmpeg graph that cuts the source into its segments, frames each for the canvas (centred, or
// following the track), grades it, punches in, joins them and lays the drawn overlay on top.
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
// before the first and after the last: an expression of ffmpeg's t, nested over the points.
function piecewise(points, key, fallback) {
  if (points.length === 0) return f3(fallback);
  let expr = f3(points[points.length - 1][key]);
  for (let i = points.length - 2; i >= 0; i--) {
    const a = points[i], b = points[i + 1];
    const ta = a.t / 1000, tb = b.t / 1000;
    const seg = tb > ta ? `${f3(a[key])}+(${f3(b[key] - a[key])})*(t-${f3(ta)})/${f3(tb - ta)}` : f3(b[key]);
    expr = `if(lt(t,${f3(tb)}),${seg},${expr})`;
  }
  return `if(lt(t,${f3(points[0].t / 1000)}),${f3(points[0][key])},${expr})`;
}

// The zoom of the punch-ins at t: a triangle per punch up to its scale over the first 40 % and
// back over the rest; the largest wins.
function zoomExpr(punches) {
  if (punches.length === 0) return null;
  const parts = punches.map((p) => {
    const a = p.at / 1000, up = (p.dur * 0.4) / 1000, down = (p.dur * 0.6) / 1000, k = p.scale - 1;
    return `if(between(t,${f3(a)},${f3(a + up)}),1+${f3(k)}*(t-${f3(a)})/${f3(up)},if(between(t,${f3(a + up)},${f3(a + up + down)}),1+${f3(k)}*(${f3(a + up + down)}-t)/${f3(down)},1))`;
  });
  return parts.reduce((acc, p) => (acc ? `max(${acc},${p})` : p), "");
}

// The graph: input 0 the source, input 1 the overlay frames; outputs [v] and [a].
export function filterGraph(edl, source) {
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
  const chains = [];
  edl.segments.forEach((s, i) => {
    const from = s.inMs / 1000, to = s.outMs / 1000;
    const pts = s.track.map((k) => ({ t: k.t, x: k.x, y: k.y }));
    const fx = s.mode === "track" && pts.length ? piecewise(pts, "x", s.fx) : f3(s.fx);
    const fy = s.mode === "track" && pts.length ? piecewise(pts, "y", s.fy) : f3(s.fy);
    const v = [`[0:v:0]trim=start=${f3(from)}:end=${f3(to)}`, "setpts=PTS-STARTPTS"];
    v.push(`crop=w=${cw}:h=${ch}:x='max(0,min(iw-ow,(${fx})*iw-ow/2))':y='max(0,min(ih-oh,(${fy})*ih-oh/2))'`);
    v.push(`scale=${W}:${H}:flags=bicubic`, "setsar=1");
    if (s.gradeI > 0) {
      const g = s.gradeI;
      v.push(`eq=contrast=${f3(1 + 0.18 * g)}:saturation=${f3(1 + 0.22 * g)}`);
      v.push(`colorchannelmixer=rr=${f3(1 - 0.05 * g)}:gg=${f3(1 - 0.05 * g)}:bb=${f3(1 - 0.05 * g)}`);
    }
    const z = zoomExpr(s.punches);
    if (z) v.push(`scale=w='trunc(${W}*(${z})/2)*2':h='trunc(${H}*(${z})/2)*2':eval=frame:flags=bicubic`, `crop=${W}:${H}`);
    if (s.speed !== 1) v.push(`setpts=PTS/${f3(s.speed)}`);
    v.push(`fps=${edl.fps}`, "format=yuv420p");
    chains.push(`${v.join(",")}[v${i}]`);
    const len = f3(s.outLen / 1000);
    if (source.has_audio) {
      const a = [`[0:a:0]atrim=start=${f3(from)}:end=${f3(to)}`, "asetpts=PTS-STARTPTS"];
      // The source's sound comes to stereo by the fold every export follows (`sound_fold`, from
      // the stereo fold's table; none: it is stereo already).
      if (source.sound_fold) a.push(source.sound_fold);
      if (s.speed !== 1) a.push(`atempo=${f3(s.speed)}`);
      a.push(`volume=${f3(s.gain)}`, "aresample=48000", "aformat=channel_layouts=stereo", `apad=whole_dur=${len}`, `atrim=end=${len}`);
      chains.push(`${a.join(",")}[a${i}]`);
    } else {
      chains.push(`anullsrc=r=48000:cl=stereo,atrim=end=${len}[a${i}]`);
    }
  });
  const pairs = edl.segments.map((_, i) => `[v${i}][a${i}]`).join("");
  chains.push(`${pairs}concat=n=${edl.segments.length}:v=1:a=1[base][a]`);
  chains.push(`[1:v]format=rgba[ov]`);
  chains.push(`[base][ov]overlay=0:0:format=auto:eof_action=pass,format=yuv420p[v]`);
  return chains.join(";");
}
