// The measures of the three picture tracks, each fed by its own branch of an ffmpeg filter graph:
// the shot boundaries' scene scores, the picture facts' black stretches and bars, and the motion
// facts' per-frame measures. A track's own script runs its branch alone; picture_tracks.mjs runs
// several branches off one decode of the file. Each pass names the filters of its branch, reads
// what that branch prints, and once ffmpeg is done gives its answer or throws its failure
// sentence. What ffmpeg prints is bounded here: spans, frames and samples past their caps are not
// kept.
import { CROPDETECT_EACH, cropLine, durationMs, numberOf, rateOf, round } from "./facts_media.mjs";
import { frameChange, frameMotion, frameStats, frozenOf, halve, pictureInside, samplePixels, spansOf } from "./motion_measure.mjs";

// Records past this many frames are not kept (ten hours at 120 frames a second).
const MAX_FRAMES = 4_320_000;
const MAX_SPANS = 10_000;

// A handler of raw video as it comes in chunks that calls `each` with every whole frame of
// `bytes` bytes, keeping a frame split between chunks until its end comes.
function wholeFrames(bytes, each) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let at = 0;
    while (pending.length - at >= bytes) {
      each(pending.subarray(at, at + bytes));
      at += bytes;
    }
    pending = pending.subarray(at);
  };
}

// ---- shots ------------------------------------------------------------------------------------

// A boundary closer than this to the previous one is the same cut seen twice (a flash, a fade).
const MIN_GAP_MS = 200;
// A cut under the threshold still stands alone: a frame that scores at least STANDS_OUT of the
// threshold and STANDS_OUT_BY times every other frame within AROUND_S (but the one after it,
// which may carry the rest of a cut that fell between frames) is a cut too; a cut between two
// framings of one scene (a wide shot and a closer one of the same speaker) scores little more
// than half the threshold. A shaky or busy stretch scores high frame after frame and never stands
// alone.
const STANDS_OUT = 0.5;
const STANDS_OUT_BY = 4;
const AROUND_S = 0.3;
// The middle of the frame (INNER of each side) is scored too: a cut changes it as much as the
// rest, where bars that come or go change only the edges. A frame whose middle scores no more
// than INNER_BY times the frames around it changed at its edges alone, and is no cut.
const INNER = 0.7;
const INNER_BY = 2;

// Beside its score, each frame comes as a tiny grey copy of its middle (full range), kept near a
// jump of brightness or a dark frame: what tells a flash that returns to the picture it left from
// a cut, and the pictures on either side of a fade through black.
const THUMB_W = 32;
const THUMB_H = 18;
const THUMB_BYTES = THUMB_W * THUMB_H;
const HELD = 400;          // frames of copies held back, for the start of a fade before its black
const MAX_KEPT = 40_000;   // copies kept in all (23 MB)
const FLASH_RISE = 12;     // a change of the mean brightness (bytes) from the frame before: a flash or a fade
const FLASH_S = 0.5;       // a flash lasts at most this long
const FADE_S = 3;          // a fade into black or out of it lasts at most this long
const DARK = 20;           // mean brightness (bytes) of a black frame
const LIT = 40;            // a picture on either side of a fade: at least this bright
// Two copies show the same picture when, each taken from its own mean, they differ by at most
// this (mean bytes): sensor noise and a little movement stay under it, another picture does not.
const SAME_PICTURE = 6;

// ffmpeg's scene-change score of every frame of a 320-pixel-wide copy, written as metadata lines
// to `file` ("-" for standard output, "pipe\:4" for descriptor 4), and a tiny grey copy of the
// frame's middle out of the chain (to be written as raw video, every frame as it comes, to `onThumbs`); the
// answer: {threshold, frames, boundaries: [{id, t_ms, score}]}.
export function shotsPass(threshold) {
  const times = [];
  const scores = [];
  const inner = [];  // the middle's score of each frame scored, NaN where none came
  let frames = 0;
  let time = null;
  // Per copy: its mean brightness, in tenths of a byte; the copies held back and kept.
  const lum = [];
  const held = new Array(HELD);
  const kept = new Map();
  let keepUntil = -1;

  const keep = (k) => {
    if (!kept.has(k) && kept.size < MAX_KEPT && held[k % HELD]) kept.set(k, held[k % HELD]);
  };
  const thumb = (bytes) => {
    if (lum.length >= MAX_FRAMES) return;
    const copy = Uint8Array.from(bytes);
    let sum = 0;
    for (let i = 0; i < THUMB_BYTES; i++) sum += copy[i];
    const k = lum.length;
    lum.push(Math.round((sum * 10) / THUMB_BYTES));
    held[k % HELD] = copy;
    const jump = k > 0 && Math.abs(lum[k] - lum[k - 1]) >= FLASH_RISE * 10;
    if (jump || lum[k] <= DARK * 10) {
      for (let j = Math.max(0, k - HELD + 1); j <= k; j++) keep(j);
      keepUntil = k + HELD - 1;
    } else if (k <= keepUntil) keep(k);
  };

  // The second frame's score is its whole change from the first (there is no change before it to
  // weigh it against): a camera already moving scores high there. Neither opens a shot.
  const isCut = (i) => {
    const value = scores[i];
    if (i < 2) return false;
    if (!changesTheMiddle(i)) return false;
    if (value > threshold) return true;
    if (value < STANDS_OUT * threshold) return false;
    let around = 0;
    for (let j = i - 1; j >= 0 && times[i] - times[j] <= AROUND_S; j--) around = Math.max(around, scores[j]);
    for (let j = i + 2; j < scores.length && times[j] - times[i] <= AROUND_S; j++) around = Math.max(around, scores[j]);
    return value >= STANDS_OUT_BY * around;
  };

  // Whether frames p and q, both kept, show the same picture.
  const same = (p, q) => {
    const a = kept.get(p), b = kept.get(q);
    if (!a || !b) return false;
    const ma = lum[p] / 10, mb = lum[q] / 10;
    let d = 0;
    for (let i = 0; i < THUMB_BYTES; i++) d += Math.abs(a[i] - ma - (b[i] - mb));
    return d / THUMB_BYTES <= SAME_PICTURE;
  };

  // Whether the change at frame i is part of a flash (or a dip) that returns to the picture it
  // left: frames after some frame p all brighter (or all darker) than it by FLASH_RISE, no longer
  // than FLASH_S, up to a frame q at or after i back at p's brightness that shows p's picture.
  const inFlash = (i, span) => {
    const n = lum.length;
    const away = (k, p, sign) => Math.sign(lum[k] - lum[p]) === sign && Math.abs(lum[k] - lum[p]) >= FLASH_RISE * 10;
    for (let p = i - 1; p >= 0 && i - p <= span; p--) {
      const sign = Math.sign(lum[p + 1] - lum[p]);
      let q = p + 1;
      while (q < n && q - p <= span && away(q, p, sign)) q++;
      if (q === p + 1 || q >= n || q - p > span || q < i) continue;
      if (same(p, q)) return true;
    }
    return false;
  };

  // Fades through black to another picture: the middle of each dark stretch whose pictures
  // before the fade out and after the fade in (at most `span` frames from the dark stretch, where
  // the brightness stops falling into it or rising out of it) differ: {at, p, q}, p and q the
  // frames of those pictures.
  const fades = (span) => {
    const n = lum.length;
    const out = [];
    for (let d0 = 0; d0 < n; d0++) {
      if (lum[d0] > DARK * 10) continue;
      let d1 = d0;
      while (d1 < n && lum[d1] <= DARK * 10) d1++;
      if (d0 > 0 && d1 < n) {
        let p = d0 - 1;
        while (p > 0 && d0 - (p - 1) <= span && lum[p - 1] >= lum[p] - 10) p--;
        let q = d1;
        while (q + 1 < n && q + 1 - d1 < span && lum[q + 1] >= lum[q] - 10) q++;
        if (lum[p] >= LIT * 10 && lum[q] >= LIT * 10 && kept.has(p) && kept.has(q) && !same(p, q))
          out.push({ at: (d0 + d1) >> 1, p, q });
      }
      d0 = d1;
    }
    return out;
  };

  // A frame around i whose middle jumped in brightness (a flash on or off) changed its middle
  // for the light alone, and is not weighed against it.
  const lit = (j) => lum.length === scores.length && j > 0 && Math.abs(lum[j] - lum[j - 1]) >= FLASH_RISE * 10;
  const changesTheMiddle = (i) => {
    if (!Number.isFinite(inner[i])) return true;
    let around = 0;
    for (let j = i - 1; j >= 0 && times[i] - times[j] <= AROUND_S; j--) if (!lit(j)) around = Math.max(around, inner[j] || 0);
    for (let j = i + 2; j < inner.length && times[j] - times[i] <= AROUND_S; j++)
      if (!lit(j)) around = Math.max(around, inner[j] || 0);
    return inner[i] > INNER_BY * around;
  };

  const boundariesOf = () => {
    const n = scores.length;
    // The copies line up with the scores when there is one of each a frame; else they say nothing.
    const copies = lum.length === n && n > 1;
    const gap = n > 1 ? (times[n - 1] - times[0]) / (n - 1) : 0;
    const span = (s) => (gap > 0 ? Math.max(1, Math.min(HELD - 1, Math.round(s / gap))) : 1);
    const at = new Set();
    for (let i = 0; i < n; i++) {
      if (times[i] <= 0 || !isCut(i)) continue;
      if (copies && inFlash(i, span(FLASH_S))) continue;
      at.add(i);
    }
    // A fade whose way into the black or out of it is already cut (a cut to black and one out of
    // it) needs no cut of its own.
    if (copies) {
      const cuts = [...at];
      for (const f of fades(span(FADE_S)))
        if (times[f.at] > 0 && !cuts.some((i) => i > f.p && i <= f.q)) at.add(f.at);
    }
    const boundaries = [];
    for (const i of [...at].sort((p, q) => p - q)) {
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
  };

  return {
    chain: (file) =>
      `scale=320:-2,select='gte(scene,0)',crop=iw*${INNER}:ih*${INNER},scdet=t=100,metadata=print:file=${file},` +
      `scale=${THUMB_W}:${THUMB_H}:flags=area:out_range=full,format=gray`,
    onLine(line) {
      const at = line.match(/pts_time:\s*(-?[0-9.]+(?:e[-+]?[0-9]+)?)/i);
      if (at) {
        frames += 1;
        time = Number(at[1]);
        return;
      }
      const middle = line.match(/lavfi\.scd\.score=([0-9.eE+-]+)/);
      if (middle) {
        if (time === times[times.length - 1] && Number.isNaN(inner[inner.length - 1])) inner[inner.length - 1] = Number(middle[1]);
        return;
      }
      const score = line.match(/lavfi\.scene_score=([0-9.eE+-]+)/);
      if (!score || time === null || !Number.isFinite(time) || times.length >= MAX_FRAMES) return;
      const value = Number(score[1]);
      if (!Number.isFinite(value)) return;
      times.push(time);
      scores.push(value);
      inner.push(NaN);
    },
    onThumbs: wholeFrames(THUMB_BYTES, thumb),
    // Each cut opens a shot; the one before the first cut is "sh0".
    answer() {
      if (frames === 0) throw new Error("shots: the file has no picture");
      return { threshold, frames, boundaries: boundariesOf().map((b, i) => ({ id: `sh${i + 1}`, ...b })) };
    },
  };
}

// The cut times motion facts take from a shots answer: whole positive milliseconds, sorted, each once.
export function cutsOfShots(shots) {
  const cuts = new Set();
  for (const b of shots.boundaries) if (Number.isInteger(b.t_ms) && b.t_ms > 0) cuts.add(b.t_ms);
  return [...cuts].sort((a, b) => a - b);
}

// ---- picture facts ----------------------------------------------------------------------------

const PICTURE = "picture_facts";
const MIN_BLACK_S = 0.25;
const BAR_SHARE = 0.02;
// Bars that come and go: a frame's box within BAR_SLACK of the frame's side (or 4 pixels) of
// another is the same box; a stretch of boxes shorter than MIN_BARS_S is the content's dark edge
// passing, and goes to the stretch before it.
const BAR_SLACK = 0.02;
const MIN_BARS_S = 0.5;

// The bars a box leaves in a w x h frame: {bars, share, kind}.
function barsOf(box, w, h) {
  const sides = w - box.w >= w * BAR_SHARE;
  const topBottom = h - box.h >= h * BAR_SHARE;
  const bars = sides || topBottom;
  const out = { bars, share: bars ? round(1 - (box.w * box.h) / (w * h), 4) : 0 };
  if (bars) out.kind = sides && topBottom ? "windowbox" : sides ? "pillarbox" : "letterbox";
  return out;
}

// Stretches of frames whose picture sits in one box, taken frame by frame (`add` each frame's box
// {t, x, y, w, h} in time order, frames with no picture, as black ones, left out) on a sw x sh
// copy; `stretches(endS)`: [{t0, t1, box}], t1 the next stretch's start or `endS`, box the
// smallest holding the picture of every frame in it. Runs of like boxes past MAX_RUNS go to the
// last one (a file whose box changes every frame has no stretches to tell).
const MAX_RUNS = 100_000;

export function boxStretches(sw, sh) {
  const slackX = Math.max(4, sw * BAR_SLACK), slackY = Math.max(4, sh * BAR_SLACK);
  const like = (p, q) =>
    Math.abs(p.x - q.x) <= slackX && Math.abs(p.x + p.w - q.x - q.w) <= slackX &&
    Math.abs(p.y - q.y) <= slackY && Math.abs(p.y + p.h - q.y - q.h) <= slackY;
  const grow = (into, b) => {
    const x2 = Math.max(into.x + into.w, b.x + b.w), y2 = Math.max(into.y + into.h, b.y + b.h);
    into.x = Math.min(into.x, b.x);
    into.y = Math.min(into.y, b.y);
    into.w = x2 - into.x;
    into.h = y2 - into.y;
  };
  const runs = [];
  return {
    add(b) {
      const last = runs[runs.length - 1];
      if (last && (like(last.first, b) || runs.length >= MAX_RUNS)) {
        grow(last.box, b);
        return;
      }
      runs.push({ t0: b.t, first: { x: b.x, y: b.y, w: b.w, h: b.h }, box: { x: b.x, y: b.y, w: b.w, h: b.h } });
    },
    stretches(endS) {
      // Short stretches go to the one before (the first to the one after); like neighbours join.
      const kept = [];
      for (let i = 0; i < runs.length; i++) {
        const r = runs[i];
        const end = i + 1 < runs.length ? runs[i + 1].t0 : endS;
        const prev = kept[kept.length - 1];
        if (prev && (end - r.t0 < MIN_BARS_S || like(prev.first, r.first))) {
          if (like(prev.first, r.first)) grow(prev.box, r.box);
          continue;
        }
        if (!prev && end - r.t0 < MIN_BARS_S && i + 1 < runs.length) {
          runs[i + 1].t0 = r.t0;
          continue;
        }
        kept.push(r);
      }
      // The first stretch holds the frames before it (black ones) too.
      return kept.map((r, i) => ({ t0: i === 0 ? 0 : r.t0, t1: i + 1 < kept.length ? kept[i + 1].t0 : endS, box: r.box }));
    },
  };
}

// blackdetect and cropdetect over every frame of the sw x sh copy of a w x h picture (as shown);
// the answer: {frame, frames, black: {spans}, crop}, crop the box of every frame's picture and
// its spans: the stretches where bars stand around the picture.
export function picturePass({ w, h, sw, sh }) {
  const black = [];
  const stretches = boxStretches(sw, sh);
  let all = null;  // the box of every frame's picture
  let frames = 0, timed = 0;
  let firstT = null, lastT = null;
  let gap = null;
  return {
    // On the sw x sh copy.
    chain: `blackdetect=d=${MIN_BLACK_S}:pix_th=0.10,${CROPDETECT_EACH}`,
    onErrLine(line) {
      const b = line.match(/black_start:\s*(-?[0-9.]+)\s+black_end:\s*(-?[0-9.]+)/);
      if (b) {
        const t0 = numberOf(b[1]);
        const t1 = numberOf(b[2]);
        if (t0 !== null && t1 !== null && t1 > t0 && black.length < MAX_SPANS) black.push([t0, t1]);
        return;
      }
      const c = cropLine(line);
      if (!c) return;
      frames += 1;
      const t = c.t;
      if (t !== null) {
        if (firstT === null) firstT = t;
        if (lastT !== null && t > lastT) gap = t - lastT;
        lastT = t;
        timed += 1;
      }
      if (!(c.w > 0 && c.h > 0) || t === null) return;
      stretches.add({ t, x: c.x, y: c.y, w: c.w, h: c.h });
      if (!all) all = { x1: c.x, y1: c.y, x2: c.x + c.w, y2: c.y + c.h };
      all.x1 = Math.min(all.x1, c.x);
      all.y1 = Math.min(all.y1, c.y);
      all.x2 = Math.max(all.x2, c.x + c.w);
      all.y2 = Math.max(all.y2, c.y + c.h);
    },
    answer() {
      if (frames === 0) throw new Error(`${PICTURE}: no frame of the picture could be read`);
      // The last frame lasts the mean gap (times are printed to the microsecond).
      if (timed > 1) gap = (lastT - firstT) / (timed - 1);
      const endS = lastT !== null && gap !== null ? lastT + gap : lastT ?? 0;
      // blackdetect ends a stretch that runs to the end at the last frame's start; it lasts that frame too.
      const spans = black.map(([t0, t1]) => {
        const end = lastT !== null && gap !== null && t1 >= lastT - 1e-6 ? endS : t1;
        return { t0_ms: Math.round(t0 * 1000), t1_ms: Math.round(end * 1000) };
      });
      const answer = { frame: { w, h }, frames, black: { spans } };
      if (all) {
        const fx = w / sw;
        const fy = h / sh;
        const own = (b) => {
          const x = Math.round(b.x * fx), y = Math.round(b.y * fy);
          return { x, y, w: Math.min(w - x, Math.round(b.w * fx)), h: Math.min(h - y, Math.round(b.h * fy)) };
        };
        const box = own({ x: all.x1, y: all.y1, w: all.x2 - all.x1, h: all.y2 - all.y1 });
        const barred = stretches.stretches(endS).slice(0, MAX_SPANS).map((r) => {
          const b = own(r.box);
          return { t0_ms: Math.round(r.t0 * 1000), t1_ms: Math.round(r.t1 * 1000), ...b, ...barsOf(b, w, h) };
        }).filter((r) => r.bars);
        answer.crop = { ...box, ...barsOf(box, w, h), spans: barred.map(({ bars, ...r }) => r) };
      }
      return answer;
    },
  };
}

// ---- motion facts -----------------------------------------------------------------------------

const MOTION = "motion_facts";
// The copy every measure is taken on (the picture inside its bars, as shown).
const MOTION_WIDTH = 320;
// Colour samples: about two a second, at most this many in all, every eighth pixel each way.
const MAX_SAMPLES = 1200;
const SAMPLE_STEP = 8;
const MIN_FROZEN_S = 0.5;

// The motion measures of every frame of the picture inside its box (`box` found on the sw x sh
// copy, `full` the same box in the frame's own pixels); the branch takes that copy and the frame
// as decoded and writes each frame, measured and picked copies stacked, to descriptor 3. `label`
// keeps its inner links apart from other branches of one graph.
export function motionPass({ format, picture, box, full, label = "m" }) {
  const mw = Math.min(MOTION_WIDTH, box.w);
  const mh = Math.max(2, 2 * Math.round((box.h * mw) / box.w / 2));
  // Each frame comes as two copies stacked in one picture: the measuring copy (each pixel the mean
  // of those it covers) over a copy of single pixels picked from the frame at its own size, which
  // keeps what a mean loses: a mean of a clipped pixel and its neighbours is not clipped, and the
  // grain of a still scene averages out, so the shares of clipped pixels are counted and repeated
  // frames told on the second.
  const frameBytes = 2 * (mw * mh + 2 * (mw >> 1) * (mh >> 1));
  const cw = mw >> 1, ch = mh >> 1;
  const rate = rateOf(picture.stream.avg_frame_rate) ?? rateOf(picture.stream.r_frame_rate) ?? 30;
  const expected = ((durationMs(format) ?? 0) / 1000) * rate;
  const sampleEvery = Math.max(1, Math.round(rate / 2), Math.ceil(expected / MAX_SAMPLES));
  // Per measured frame (in decoding order, the same frames as the lines below).
  const measured = [];  // frameStats and frameChange
  const moves = [];     // frameMotion into the frame from the one before, or null
  const samples = [];   // {frame, rgb}
  const frames = [];    // [t_s], from the frame lines
  let prev = null, prevHalf = null;
  // The picked pixels of this frame and of the one before, swapped frame by frame.
  let picked = new Uint8Array(mw * mh), prevPicked = new Uint8Array(mw * mh);
  // One stacked frame, a view into what the pipe brought (reused once the handler returns): the
  // measuring copy's Y plane is copied out (the next frame is compared with it), as a plain byte
  // array so every measure sees one kind of array.
  const measure = (frame) => {
    if (measured.length >= MAX_FRAMES) return;
    const y = new Uint8Array(mw * mh);
    y.set(frame.subarray(0, mw * mh));
    picked.set(frame.subarray(mw * mh, 2 * mw * mh));
    const half = halve(y, mw, mh);
    // Bars that come and go inside the box are no more picture than the box's own.
    const inside = pictureInside(y, mw, mh);
    const st = frameStats(y, mw, mh, half, picked, inside);
    Object.assign(st, prev ? frameChange(prev, y, prevPicked, picked, st.blank)
      : { change: 0, repeat: false, near: false, afresh: false });
    [picked, prevPicked] = [prevPicked, picked];
    measured.push(st);
    moves.push(prev ? frameMotion(prev, y, prevHalf, half, mw, mh, moves[moves.length - 1] ?? null) : null);
    const i = measured.length - 1;
    if (i % sampleEvery === 0 && samples.length < MAX_SAMPLES) {
      // The measuring copy alone: its Y plane, then the top halves of the stacked U and V planes.
      const own = new Uint8Array(mw * mh + 2 * cw * ch);
      own.set(y);
      own.set(frame.subarray(2 * mw * mh, 2 * mw * mh + cw * ch), mw * mh);
      own.set(frame.subarray(2 * mw * mh + 2 * cw * ch, 2 * mw * mh + 3 * cw * ch), mw * mh + cw * ch);
      const rgb = [];
      samplePixels(own, mw, mh, SAMPLE_STEP, rgb, inside);
      samples.push({ frame: i, rgb });
    }
    prev = y;
    prevHalf = half;
  };
  const [a, b] = ["a", "b"].map((l) => `[${label}${l}]`);
  return {
    // From `from` (the sw x sh copy) and `frame` (the frame as decoded, turned as shown) to `to`,
    // each a link name in brackets (`from` may end in filters of its own).
    graph: (from, frame, to) =>
      `${from}crop=${box.w}:${box.h}:${box.x}:${box.y},scale=${mw}:${mh}:flags=area:out_range=full,format=yuv420p${a};` +
      `${frame}crop=${full.w}:${full.h}:${full.x}:${full.y}:exact=1,` +
      `scale=${mw}:${mh}:flags=neighbor:out_range=full,format=yuv420p${b};${a}${b}vstack,showinfo${to}`,
    onPipe3: wholeFrames(frameBytes, measure),
    onErrLine(line) {
      const f = line.match(/showinfo.*\bn:\s*\d+\s+pts:\s*\S+\s+pts_time:\s*(\S+)/);
      if (f && frames.length < MAX_FRAMES) frames.push([numberOf(f[1]) ?? (frames.length ? frames[frames.length - 1][0] : 0)]);
    },
    // `cuts`: the shot cuts in whole milliseconds, sorted; none makes the video one shot.
    answer(cuts) {
      return motionAnswer({ format, frames, measured, moves, samples, mw, cuts });
    },
  };
}

function motionAnswer({ format, frames, measured, moves, samples, mw, cuts }) {
  if (frames.length === 0) throw new Error(`${MOTION}: no frame of the picture could be read`);
  const first = frames[0][0];
  const last = frames[frames.length - 1][0];
  const gap = frames.length > 1 ? (last - first) / (frames.length - 1) : 0;
  const endMs = Math.max(Math.round((last + gap) * 1000), durationMs(format) ?? 0);
  const count = Math.min(measured.length, frames.length);
  const frozenSpans = frozenOf(measured.slice(0, count), frames.slice(0, count).map((f) => f[0]),
    endMs / 1000, gap, MIN_FROZEN_S).slice(0, MAX_SPANS);

  const bounds = [0, ...cuts.filter((c) => c < endMs), endMs];
  const shots = [];
  const ranges = [];
  let at = 0;
  for (let i = 0; i + 1 < bounds.length; i++) {
    const t0 = bounds[i];
    const t1 = bounds[i + 1];
    const first = at;
    let n = 0, motion = 0, luma = 0;
    while (at < frames.length && frames[at][0] * 1000 < t1) {
      const change = measured[at]?.change ?? 0;
      const y = measured[at]?.mean ?? 0;
      // The change into a shot's first frame is the cut itself.
      if (n > 0) motion += change;
      luma += y;
      n += 1;
      at += 1;
    }
    const shot = { i, t0_ms: t0, t1_ms: t1 };
    if (n > 0) {
      if (n > 1) shot.motion = round(motion / (n - 1), 4);
      shot.luma = round(luma / n, 4);
    }
    shot.frozen_ms = frozenSpans.reduce((sum, f) => sum + Math.max(0, Math.min(f.t1_ms, t1) - Math.max(f.t0_ms, t0)), 0);
    shots.push(shot);
    ranges.push([first, at]);
  }

  // The measured frames line up with the frame lines; a count that differs leaves the tail
  // unmeasured rather than misplaced.
  const measuredRanges = ranges.map(([a, b]) => [Math.min(a, count), Math.min(b, count)]);
  // The motion into a shot's first frame is the cut, not the camera.
  for (const [a] of measuredRanges) if (a < count) moves[a] = null;
  const facts = spansOf({
    t: frames.slice(0, count).map((f) => f[0]),
    stats: measured.slice(0, count),
    motion: moves.slice(0, count),
    shots: measuredRanges,
    gap,
    w: mw,
    endS: endMs / 1000,
    samples: samples.filter((s) => s.frame < count),
  });
  shots.forEach((shot, k) => Object.assign(shot, facts.summaries[k]));

  const total = frames.length;
  // Frames that repeat the one before: every frame of a frozen stretch (a held picture coded
  // afresh among them), and single repeats elsewhere.
  let repeats = 0;
  for (let i = 0, k = 0; i < count; i++) {
    const ms = Math.round(frames[i][0] * 1000);
    while (k < frozenSpans.length && frozenSpans[k].t1_ms <= ms) k++;
    if (measured[i].repeat || (k < frozenSpans.length && ms >= frozenSpans[k].t0_ms)) repeats++;
  }
  return {
    frames: total,
    fps: gap > 0 ? round(1 / gap, 3) : null,
    shots,
    frozen: { spans: frozenSpans },
    duplicates: { count: repeats, share: round(repeats / total, 4) },
    camera: facts.camera,
    shake: facts.shake,
    soft: facts.soft,
    exposure: facts.exposure,
    flicker: facts.flicker,
    colours: facts.colours,
  };
}
