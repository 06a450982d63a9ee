// What the motion facts read from the pictures themselves, on small full-range YUV 4:2:0 copies of
// every frame (at most 320 pixels wide): per frame whether it repeats the one before, the camera's
// motion from the frame before (patches on an 8 by 6 grid matched on a two-level pyramid and
// refined below the pixel by gradient steps; the move most patches agree on, so a subject
// crossing the frame is left out), the sharpness (variance of the Laplacian, at half size) and how
// steep its edges are whatever their contrast, the
// shares of pixels at the top and the bottom of the range and the mean brightness; and, from a
// few sampled frames, the dominant colours. `spansOf` then turns the per-frame numbers into the spans the facts record
// carries.
//
// All of it is plain arithmetic on a few tens of thousands of pixels a frame, so the pass costs
// little beside decoding the file. The thresholds are set on clips made by construction (a
// textured still with sensor noise panned, tilted, zoomed and shaken, a subject crossing it, a
// held frame, a blur, a picture driven into white and black, a 10 Hz brightness swing); they have
// not been measured against footage with a slate.

// Bytes at or beyond these count as clipped (full range: 0 black, 255 white).
const BLOWN_AT = 250;
const CRUSHED_AT = 5;
// At or below this a pixel is dark as a black frame's are (a tenth up the range); a frame nearly
// all dark is a black frame, not crushed shadows.
const DARK_AT = 25;
const BLACK_SHARE = 0.98;
// Pixels of one even field of colour lie within this many bytes of each other.
const EVEN_SPREAD = 4;

const GRID_COLS = 8;
const GRID_ROWS = 6;
const PATCH = 8;       // half the side of a matched patch at full analysis size
const SEARCH = 6;      // the coarse search radius, in half-size pixels (12 full-size pixels)
const FLAT_SD = 2.5;   // patches flatter than this (standard deviation of bytes) are not matched
// A patch is followed only where its texture runs both ways: the smaller eigenvalue of its
// gradient matrix, per pixel, at least CORNER_MIN and at least CORNER_RATIO of the larger one. A
// patch holding one straight edge matches anywhere along it.
const CORNER_MIN = 4;
const CORNER_RATIO = 0.08;
const JUMP = 20;       // a change of the mean brightness (bytes) past which frames are not compared
const GAIN_MIN = 0.01; // a change of the spread of brightness past which it is evened out first
const INLIER = 0.6;    // distance (pixels) from a fit within which a patch moves with it
const MIN_AGREE = 0.25;  // the share of the followed patches the camera's fit must carry

// ---- repeated frames ----

// Repeats are told on single pixels of the frame at its own size, where the grain of a still
// scene, however light, moves most pixels every frame; on a copy of means it averages out and a
// still scene reads as held. Bytes that may differ between two decodings of one held picture: a
// coder refines a held picture by a byte or two here and there.
const REPEAT_MEAN = 0.5;     // mean difference, bytes
const REPEAT_SHARE = 0.02;   // share of pixels off by more than one
const REPEAT_MAX = 6;        // no pixel off by more than this
// A held picture coded afresh: `near` (the frames a coder spends settling on it, led into a run
// of repeats) and `afresh` (a key frame inside a hold, or the coder settling again, joining two
// runs). Light grain, or a small picture's slight motion, may pass for either: such frames only
// lead into and join runs of repeats.
const NEAR_MEAN = 1;
const NEAR_SHARE = 0.1;
const AFRESH_SHARE = 0.2;
const NEAR_MAX = 8;
const NEAR_BEFORE = 4;       // frames at most before a run of repeats
const NEAR_BETWEEN_S = 0.25; // time at most between two runs of repeats

// The change from one frame's Y plane to the next: `change` the mean difference (0 to 1) of the
// measuring copies `prev` and `y`; on single pixels of the frames at their own size (`prevPicked`
// and `picked`; the measuring copies when not given), `repeat` whether the second repeats the
// first (a stalled or held picture), `near` and `afresh` whether it all but does (a held picture
// coded afresh). A `blank` second frame (frameStats: black, or one even field) repeats nothing: a
// black frame held, as before a fade in, is black, not a frozen picture, and a plain card held
// shows nothing that could stall.
export function frameChange(prev, y, prevPicked = prev, picked = y, blank = false) {
  let sum = 0;
  const n = y.length;
  for (let k = 0; k < n; k++) sum += Math.abs(y[k] - prev[k]);
  let psum = 0, over = 0, max = 0;
  const m = picked.length;
  for (let k = 0; k < m; k++) {
    const d = Math.abs(picked[k] - prevPicked[k]);
    psum += d;
    if (d > 1) over++;
    if (d > max) max = d;
  }
  const mean = m ? psum / m : 0;
  const share = m ? over / m : 0;
  const held = !blank;
  return {
    change: n ? sum / n / 255 : 0,
    repeat: held && mean <= REPEAT_MEAN && share <= REPEAT_SHARE && max <= REPEAT_MAX,
    near: held && mean <= NEAR_MEAN && share <= NEAR_SHARE && max <= NEAR_MAX,
    afresh: held && mean <= NEAR_MEAN && share <= AFRESH_SHARE && max <= NEAR_MAX,
  };
}

// Frozen stretches: runs of repeated frames, joined across frames coded afresh inside them (up
// to NEAR_BETWEEN_S) and taking in the few frames a coder spends settling on the held picture, at
// least `minS` long. Each span runs from the first repeat to the first frame that moves.
//   stats: per frame {repeat, near, afresh}; t: frame times (s); endS: where the picture ends.
export function frozenOf(stats, t, endS, gap, minS) {
  const n = t.length;
  const between = gap > 0 ? Math.max(2, Math.round(NEAR_BETWEEN_S / gap)) : 2;
  const runsOf = [];
  let start = -1;
  for (let i = 0; i <= n; i++) {
    const yes = i < n && stats[i].repeat;
    if (yes && start < 0) start = i;
    if (!yes && start >= 0) {
      let from = start;
      while (from > 0 && start - from < NEAR_BEFORE && stats[from - 1].near && !stats[from - 1].repeat) from--;
      runsOf.push([from, i]);
      start = -1;
    }
  }
  const joined = [];
  for (const r of runsOf) {
    const last = joined[joined.length - 1];
    if (last && r[0] - last[1] <= between && stats.slice(last[1], r[0]).every((s) => s.afresh)) last[1] = r[1];
    else joined.push([...r]);
  }
  const tEnd = (i) => (i < n ? t[i] : endS);
  return joined
    .filter(([a, b]) => tEnd(b) - t[a] >= minS - 1e-6)
    .map(([a, b]) => ({
      t0_ms: Math.round(t[a] * 1000), t1_ms: Math.round(tEnd(b) * 1000), frames: gap > 0 ? b - a : null,
    }));
}

// The bars a frame has of its own, found as the box of the picture was (an edge line whose mean
// stays at black, on the full-range measuring copy): {x0, y0, x1, y1}, the part of the w x h
// plane `y` inside them; the whole plane when every line is black (a black frame has no bars).
const BAR_LEVEL = ((24 - 16) * 255) / 219;

export function pictureInside(y, w, h) {
  const row = (r) => {
    let s = 0;
    for (let c = 0, o = r * w; c < w; c++) s += y[o + c];
    return s / w <= BAR_LEVEL;
  };
  let y0 = 0, y1 = h;
  while (y0 < h && row(y0)) y0++;
  if (y0 === h) return { x0: 0, y0: 0, x1: w, y1: h };
  while (y1 > y0 && row(y1 - 1)) y1--;
  const col = (c) => {
    let s = 0;
    for (let r = y0; r < y1; r++) s += y[r * w + c];
    return s / (y1 - y0) <= BAR_LEVEL;
  };
  let x0 = 0, x1 = w;
  while (x0 < w && col(x0)) x0++;
  while (x1 > x0 && col(x1 - 1)) x1--;
  return { x0, y0, x1, y1 };
}

// The frame's Y plane as numbers: mean (0..1), the sharpness of its half-size copy `half` (the
// coder's speckle at full size would pass for detail there), and from `picked` (single pixels of
// the frame, laid out as `y`; `y` itself when not given) the shares of pixels blown, crushed and
// dark (at most a tenth up the range, as a black frame is), counted `inside` the frame's bars;
// `black` whether it is a black frame (BLACK_SHARE of it dark, as the picture facts' black
// stretches are told) and `blank` whether it is black or one even field (its pixels within
// EVEN_SPREAD of each other): a picture with nothing in it.
export function frameStats(y, w, h, half, picked = y, inside = { x0: 0, y0: 0, x1: w, y1: h }) {
  let sum = 0, blown = 0, crushed = 0, dark = 0, lo = 255, hi = 0;
  const n = w * h;
  for (let i = 0; i < n; i++) sum += y[i];
  const { x0, y0, x1, y1 } = inside;
  const m = (x1 - x0) * (y1 - y0);
  for (let r = y0; r < y1; r++) {
    for (let i = r * w + x0, end = r * w + x1; i < end; i++) {
      const v = picked[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
      if (v >= BLOWN_AT) blown++;
      else if (v <= DARK_AT) {
        dark++;
        if (v <= CRUSHED_AT) crushed++;
      }
    }
  }
  const hw = w >> 1, hh = h >> 1;
  const black = m > 0 && dark / m >= BLACK_SHARE;
  return {
    mean: sum / n / 255, sharp: sharpness(half, hw, hh), edge: steepness(half, hw, hh),
    blown: m ? blown / m : 0, crushed: m ? crushed / m : 0, dark: m ? dark / m : 0,
    black, blank: black || (m > 0 && hi - lo <= EVEN_SPREAD),
  };
}

// How steep the picture's edges are, whatever their contrast and however few: in each block of
// EDGE_BLOCK pixels a side whose bytes span at least EDGE_CONTRAST (well above the grain), the
// largest step between neighbours over that span (1: the whole change in one step, a clean edge;
// a blurred edge spreads it over many). The frame's figure is the 90th percentile over such
// blocks, so a plain wall with one sharp door frame, or a dark room, reads as steep as a busy
// scene; null when fewer than MIN_EDGE_BLOCKS blocks hold an edge (nothing to judge by).
const EDGE_BLOCK = 8;
const EDGE_CONTRAST = 20;
const MIN_EDGE_BLOCKS = 4;

function steepness(y, w, h) {
  const ratios = [];
  for (let by = 0; by + EDGE_BLOCK <= h; by += EDGE_BLOCK) {
    for (let bx = 0; bx + EDGE_BLOCK <= w; bx += EDGE_BLOCK) {
      let lo = 255, hi = 0, step = 0;
      for (let r = by; r < by + EDGE_BLOCK; r++) {
        const o = r * w;
        for (let c = bx; c < bx + EDGE_BLOCK; c++) {
          const v = y[o + c];
          if (v < lo) lo = v;
          if (v > hi) hi = v;
          if (c + 1 < bx + EDGE_BLOCK) step = Math.max(step, Math.abs(y[o + c + 1] - v));
          if (r + 1 < by + EDGE_BLOCK) step = Math.max(step, Math.abs(y[o + w + c] - v));
        }
      }
      if (hi - lo >= EDGE_CONTRAST) ratios.push(step / (hi - lo));
    }
  }
  if (ratios.length < MIN_EDGE_BLOCKS) return null;
  ratios.sort((p, q) => p - q);
  return ratios[Math.min(ratios.length - 1, Math.floor(ratios.length * 0.9))];
}

// Variance of the 4-neighbour Laplacian over the inside of a plane.
function sharpness(y, w, h) {
  let ls = 0, ls2 = 0, m = 0;
  for (let r = 1; r < h - 1; r++) {
    const o = r * w;
    for (let c = 1; c < w - 1; c++) {
      const i = o + c;
      const l = 4 * y[i] - y[i - 1] - y[i + 1] - y[i - w] - y[i + w];
      ls += l;
      ls2 += l * l;
      m++;
    }
  }
  const lapMean = m > 0 ? ls / m : 0;
  return m > 0 ? ls2 / m - lapMean * lapMean : 0;
}

// A half-size copy (2x2 means), for the coarse search.
export function halve(y, w, h) {
  const hw = w >> 1, hh = h >> 1;
  const out = new Uint8Array(hw * hh);
  for (let r = 0; r < hh; r++) {
    for (let c = 0; c < hw; c++) {
      const i = 2 * r * w + 2 * c;
      out[r * hw + c] = (y[i] + y[i + 1] + y[i + w] + y[i + w + 1] + 2) >> 2;
    }
  }
  return out;
}

// Sum of absolute differences of two patches, the second lifted by `off` (the change of the whole
// frame's brightness, so that a flash or a fade is not taken for motion).
function sad(a, b, w, ax, ay, bx, by, half, off) {
  let s = 0;
  for (let r = -half; r < half; r++) {
    const ia = (ay + r) * w + ax, ib = (by + r) * w + bx;
    for (let c = -half; c < half; c++) s += Math.abs(a[ia + c] - b[ib + c] - off);
  }
  return s;
}

function sdOf(y, mean) {
  let s = 0;
  for (let i = 0; i < y.length; i++) s += (y[i] - mean) * (y[i] - mean);
  return y.length ? Math.sqrt(s / y.length) : 0;
}

function meanOf(y) {
  let s = 0;
  for (let i = 0; i < y.length; i++) s += y[i];
  return y.length ? s / y.length : 0;
}

function patchSd(y, w, x, yy, half) {
  let s = 0, s2 = 0, n = 0;
  for (let r = -half; r < half; r++) {
    const o = (yy + r) * w + x;
    for (let c = -half; c < half; c++) {
      const v = y[o + c];
      s += v;
      s2 += v * v;
      n++;
    }
  }
  const m = s / n;
  return Math.sqrt(Math.max(0, s2 / n - m * m));
}

// Whether the patch at (x, y) has texture both ways (not flat, not one straight edge).
function textured(y, w, x, yy, half) {
  let a = 0, b = 0, c = 0, n = 0;
  for (let r = -half; r < half; r++) {
    const o = (yy + r) * w + x;
    for (let k = -half; k < half; k++) {
      const i = o + k;
      const gx = (y[i + 1] - y[i - 1]) / 2, gy = (y[i + w] - y[i - w]) / 2;
      a += gx * gx;
      b += gx * gy;
      c += gy * gy;
      n++;
    }
  }
  const mid = (a + c) / 2, rad = Math.sqrt(((a - c) / 2) ** 2 + b * b);
  const lo = (mid - rad) / n, hi = (mid + rad) / n;
  return lo >= CORNER_MIN && lo >= CORNER_RATIO * hi;
}

// The sub-pixel rest of a patch's move, by gradient steps (Lucas-Kanade) from the whole-pixel
// match (u, v): what the parabola through the costs cannot give without a pull to whole pixels.
// null when the steps run away (no single move fits the patch).
function refine(prev, cur, w, h, x, y, u, v, off) {
  let du = 0, dv = 0;
  const sample = (px, py) => {
    const x0 = Math.floor(px), y0 = Math.floor(py);
    const fx = px - x0, fy = py - y0;
    const i = y0 * w + x0;
    return (cur[i] * (1 - fx) + cur[i + 1] * fx) * (1 - fy) + (cur[i + w] * (1 - fx) + cur[i + w + 1] * fx) * fy;
  };
  for (let step = 0; step < 3; step++) {
    let a = 0, b = 0, c = 0, ex = 0, ey = 0;
    for (let r = -PATCH; r < PATCH; r++) {
      for (let k = -PATCH; k < PATCH; k++) {
        const px = x + k + u + du, py = y + r + v + dv;
        if (px < 1 || py < 1 || px >= w - 2 || py >= h - 2) return null;
        const gx = (sample(px + 1, py) - sample(px - 1, py)) / 2;
        const gy = (sample(px, py + 1) - sample(px, py - 1)) / 2;
        const e = prev[(y + r) * w + x + k] - off - sample(px, py);
        a += gx * gx;
        b += gx * gy;
        c += gy * gy;
        ex += gx * e;
        ey += gy * e;
      }
    }
    const det = a * c - b * b;
    if (!(det > 0)) return null;
    const sx = (c * ex - b * ey) / det, sy = (a * ey - b * ex) / det;
    du += sx;
    dv += sy;
    if (Math.abs(du) > 1.5 || Math.abs(dv) > 1.5) return null;
    if (Math.abs(sx) < 0.01 && Math.abs(sy) < 0.01) break;
  }
  return [u + du, v + dv];
}

// Where one patch of the previous frame went in the current one: [dx, dy] in full-size pixels,
// or null when the patch cannot be followed (flat, one edge, or its match leaves the frame).
function matchPatch(prev, cur, prevHalf, curHalf, w, h, x, y, off) {
  const hw = w >> 1, hh = h >> 1;
  if (patchSd(prev, w, x, y, PATCH) < FLAT_SD || !textured(prev, w, x, y, PATCH)) return null;
  const hx = x >> 1, hy = y >> 1, hp = PATCH >> 1;
  let best = Infinity, bu = 0, bv = 0;
  for (let v = -SEARCH; v <= SEARCH; v++) {
    if (hy + v - hp < 0 || hy + v + hp > hh) continue;
    for (let u = -SEARCH; u <= SEARCH; u++) {
      if (hx + u - hp < 0 || hx + u + hp > hw) continue;
      const s = sad(prevHalf, curHalf, hw, hx, hy, hx + u, hy + v, hp, off);
      if (s < best || (s === best && u * u + v * v < bu * bu + bv * bv)) {
        best = s;
        bu = u;
        bv = v;
      }
    }
  }
  if (best === Infinity) return null;
  let fu = 2 * bu, fv = 2 * bv, fb = Infinity;
  for (let v = 2 * bv - 2; v <= 2 * bv + 2; v++) {
    for (let u = 2 * bu - 2; u <= 2 * bu + 2; u++) {
      const ok = y + v - PATCH >= 0 && y + v + PATCH <= h && x + u - PATCH >= 0 && x + u + PATCH <= w;
      const s = ok ? sad(prev, cur, w, x, y, x + u, y + v, PATCH, off) : Infinity;
      if (s < fb) {
        fb = s;
        fu = u;
        fv = v;
      }
    }
  }
  // A patch that went flat (blown out, blacked out, blurred away) matches anywhere.
  if (fb === Infinity || patchSd(cur, w, x + fu, y + fv, PATCH) < FLAT_SD) return null;
  return refine(prev, cur, w, h, x, y, fu, fv, off);
}

// Least-squares similarity p' = [a -b; b a] p + t over matched points.
function fitSimilarity(points) {
  const n = points.length;
  let px = 0, py = 0, qx = 0, qy = 0;
  for (const p of points) {
    px += p[0];
    py += p[1];
    qx += p[2];
    qy += p[3];
  }
  px /= n;
  py /= n;
  qx /= n;
  qy /= n;
  let d = 0, sa = 0, sb = 0;
  for (const p of points) {
    const x = p[0] - px, y = p[1] - py, x2 = p[2] - qx, y2 = p[3] - qy;
    d += x * x + y * y;
    sa += x * x2 + y * y2;
    sb += x * y2 - y * x2;
  }
  const a = d > 0 ? sa / d : 1, b = d > 0 ? sb / d : 0;
  return { a, b, tx: qx - (a * px - b * py), ty: qy - (b * px + a * py) };
}

function residual(f, p) {
  const ex = f.a * p[0] - f.b * p[1] + f.tx - p[2];
  const ey = f.b * p[0] + f.a * p[1] + f.ty - p[3];
  return Math.hypot(ex, ey);
}

// The move most of the patches agree on. Every patch proposes its own shift, and pairs of
// patches the similarity that carries both; a proposal is worth the patches it carries within
// INLIER pixels (ties: the smaller summed distance). A turn or a change of scale must carry
// TURN_GAIN times the patches of the best shift, so that a subject moving over one side of a still
// background is not read as the whole picture growing from the other side. A subject crossing the
// frame moves its own patches; the background is the larger agreeing set.
const TURN_GAIN = 1.25;

function carried(f, points) {
  let count = 0, cost = 0;
  for (const p of points) {
    const ex = f.a * p[0] - f.b * p[1] + f.tx - p[2];
    const ey = f.b * p[0] + f.a * p[1] + f.ty - p[3];
    const r = Math.sqrt(ex * ex + ey * ey);
    if (r <= INLIER) {
      count++;
      cost += r;
    }
  }
  return { count, cost };
}

// The camera moves smoothly: the move of the frame before (at rest when none was read) keeps its
// place while at least PRIOR_SHARE of the followed patches still go with it and no other move
// carries PRIOR_OVER times as many. A subject wider than half the frame crossing a still shot
// carries more patches than the background it hides, but the background was there first.
const PRIOR_SHARE = 0.25;
const PRIOR_OVER = 3;

function consensus(points, prior) {
  const n = points.length;
  let shift = null, shiftCount = 0, shiftCost = Infinity;
  for (const p of points) {
    const f = { a: 1, b: 0, tx: p[2] - p[0], ty: p[3] - p[1] };
    const { count, cost } = carried(f, points);
    if (count > shiftCount || (count === shiftCount && cost < shiftCost)) {
      shift = f;
      shiftCount = count;
      shiftCost = cost;
    }
  }
  // Pairs of patches far apart in the grid (a half and a third of the list apart: other rows),
  // which pin a turn or a change of scale well; every patch is in some of them.
  let best = null, bestCount = 0, bestCost = Infinity;
  for (const apart of [n >> 1, Math.floor(n / 3)]) {
    if (apart < 1) continue;
    for (let i = 0; i < n; i++) {
      const f = fitSimilarity([points[i], points[(i + apart) % n]]);
      const scale = Math.hypot(f.a, f.b);
      if (!(scale > 0.8 && scale < 1.25)) continue;
      const { count, cost } = carried(f, points);
      if (count > bestCount || (count === bestCount && cost < bestCost)) {
        best = f;
        bestCount = count;
        bestCost = cost;
      }
    }
  }
  const [pick, count] = best && bestCount >= TURN_GAIN * shiftCount ? [best, bestCount] : [shift, shiftCount];
  if (prior) {
    const held = carried(prior, points).count;
    if (held >= PRIOR_SHARE * n && count < PRIOR_OVER * held) return prior;
  }
  return pick;
}

// The camera's motion between two frames, as the picture content moved: dx, dy (full-size pixels,
// of the frame's centre), scale (above 1: the content grew, the camera zoomed in) and turn
// (radians); null when too few patches could be followed, or agree, to say. `before`: the motion
// into the frame before, null when none was read (the camera taken at rest).
export function frameMotion(prev, cur, prevHalf, curHalf, w, h, before = null) {
  if (w < 4 * PATCH || h < 4 * PATCH) return null;
  const mp = meanOf(prev), mc = meanOf(cur);
  let off = mp - mc;
  // Across a jump of exposure the texture itself changes; no motion is read there.
  if (Math.abs(off) > JUMP) return null;
  // A fade changes the contrast with the brightness: the current frame is matched with its levels
  // brought to the previous frame's spread, or the stretched shading would pass for a move.
  const sp = sdOf(prev, mp), sc = sdOf(cur, mc);
  if (sc > 0 && Math.abs(sp / sc - 1) > GAIN_MIN) {
    const g = sp / sc;
    cur = Float32Array.from(cur, (v) => (v - mc) * g + mp);
    curHalf = Float32Array.from(curHalf, (v) => (v - mc) * g + mp);
    off = 0;
  }
  const points = [];
  for (let r = 0; r < GRID_ROWS; r++) {
    for (let c = 0; c < GRID_COLS; c++) {
      // Even centres keep the half-size patch on the same pixels.
      const x = 2 * Math.round((w * (c + 0.5)) / GRID_COLS / 2);
      const y = 2 * Math.round((h * (r + 0.5)) / GRID_ROWS / 2);
      if (x - PATCH - 1 < 0 || x + PATCH + 1 > w || y - PATCH - 1 < 0 || y + PATCH + 1 > h) continue;
      const m = matchPatch(prev, cur, prevHalf, curHalf, w, h, x, y, off);
      if (m) {
        const ox = x - w / 2, oy = y - h / 2;
        points.push([ox, oy, ox + m[0], oy + m[1]]);
      }
    }
  }
  if (points.length < 4) return null;
  const prior = before
    ? { a: before.scale * Math.cos(before.turn), b: before.scale * Math.sin(before.turn), tx: before.dx, ty: before.dy }
    : { a: 1, b: 0, tx: 0, ty: 0 };
  const guess = consensus(points, prior);
  if (!guess) return null;
  let kept = points.filter((p) => residual(guess, p) <= INLIER);
  if (kept.length < Math.max(3, MIN_AGREE * points.length)) return null;
  let fit = fitSimilarity(kept);
  const again = points.filter((p) => residual(fit, p) <= INLIER);
  if (again.length >= kept.length) {
    kept = again;
    fit = fitSimilarity(kept);
  }
  // Patches that hold two moves (the edge of a subject over the background) fall between them, and
  // within reach of both: the fit is made again on the patches that follow it closely.
  const close = kept.filter((p) => residual(fit, p) <= INLIER / 2);
  if (close.length >= Math.max(3, kept.length / 2)) fit = fitSimilarity(close);
  const scale = Math.hypot(fit.a, fit.b);
  if (!(scale > 0.8 && scale < 1.25)) return null;
  return { dx: fit.tx, dy: fit.ty, scale, turn: Math.atan2(fit.b, fit.a) };
}

// ---- colours ----

function srgbToLinear(v) {
  const c = v / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}
function labOf(r, g, b) {
  const R = srgbToLinear(r), G = srgbToLinear(g), B = srgbToLinear(b);
  const x = (0.4124 * R + 0.3576 * G + 0.1805 * B) / 0.95047;
  const y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  const z = (0.0193 * R + 0.1192 * G + 0.9505 * B) / 1.08883;
  const f = (t) => (t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116);
  return [116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))];
}

const clamp8 = (v) => Math.max(0, Math.min(255, Math.round(v)));

// RGB pixels of a full-range YUV 4:2:0 frame, every `step`th pixel each way (BT.601 matrix: colour
// words are coarse enough that the matrix of the source does not change them), inside the box
// `inside` ({x0, y0, x1, y1}, the whole frame when not given).
export function samplePixels(frame, w, h, step, out, inside = { x0: 0, y0: 0, x1: w, y1: h }) {
  const cw = w >> 1;
  const u0 = w * h, v0 = u0 + cw * (h >> 1);
  for (let r = inside.y0; r < inside.y1; r += step) {
    for (let c = inside.x0; c < inside.x1; c += step) {
      const y = frame[r * w + c];
      const ci = (r >> 1) * cw + (c >> 1);
      const u = frame[u0 + ci] - 128, v = frame[v0 + ci] - 128;
      out.push(clamp8(y + 1.402 * v), clamp8(y - 0.344136 * u - 0.714136 * v), clamp8(y + 1.772 * u));
    }
  }
}

// The colour word of an RGB colour.
export function colourName(r, g, b) {
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  const v = max / 255;
  const s = max > 0 ? (max - min) / max : 0;
  if (v < 0.16) return "black";
  if (s < 0.18) return v > 0.86 ? "white" : "grey";
  let hue;
  if (max === r) hue = (60 * ((g - b) / (max - min)) + 360) % 360;
  else if (max === g) hue = 60 * ((b - r) / (max - min)) + 120;
  else hue = 60 * ((r - g) / (max - min)) + 240;
  if (hue >= 10 && hue < 45 && v < 0.55) return "brown";
  if (hue < 12 || hue >= 345) return "red";
  if (hue < 42) return "orange";
  if (hue < 70) return "yellow";
  if (hue < 155) return "green";
  if (hue < 195) return "teal";
  if (hue < 255) return "blue";
  if (hue < 290) return "purple";
  return "pink";
}

// Warm or cool by the hues of the saturated part of the picture.
function toneOf(clusters) {
  let score = 0;
  for (const { rgb: [r, g, b], share } of clusters) {
    const max = Math.max(r, g, b), min = Math.min(r, g, b);
    if (max === 0) continue;
    const s = (max - min) / max;
    const name = colourName(r, g, b);
    const sign = ["red", "orange", "yellow", "brown", "pink"].includes(name) ? 1
      : ["teal", "blue", "purple"].includes(name) ? -1 : 0;
    score += sign * s * share;
  }
  return score > 0.1 ? "warm" : score < -0.1 ? "cool" : "neutral";
}

const MAX_COLOUR_PIXELS = 20_000;

const hex = ([r, g, b]) => "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");

// The dominant colours of RGB pixels (flat array): k-means in Lab, started from the farthest points
// so the same pixels always give the same answer; clusters of one colour word are joined. Top
// colours are those of at least 5% of the pixels, most first, at most five, with the tone.
export function dominantColours(all, k = 5) {
  // Shares are read to a few percent: an even spread of at most MAX_COLOUR_PIXELS pixels says the same.
  const total = Math.floor(all.length / 3);
  if (total === 0) return null;
  const stride = Math.ceil(total / MAX_COLOUR_PIXELS);
  const rgb = stride === 1 ? all : [];
  if (stride > 1) for (let i = 0; i < total; i += stride) rgb.push(all[3 * i], all[3 * i + 1], all[3 * i + 2]);
  const n = Math.floor(rgb.length / 3);
  const lab = new Float64Array(n * 3);
  for (let i = 0; i < n; i++) lab.set(labOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]), 3 * i);
  const d2 = (i, c) => {
    const a = lab[3 * i] - c[0], b = lab[3 * i + 1] - c[1], e = lab[3 * i + 2] - c[2];
    return a * a + b * b + e * e;
  };
  const mean = [0, 0, 0];
  for (let i = 0; i < n; i++) for (let j = 0; j < 3; j++) mean[j] += lab[3 * i + j] / n;
  const centres = [];
  let first = 0;
  for (let i = 1; i < n; i++) if (d2(i, mean) < d2(first, mean)) first = i;
  centres.push([lab[3 * first], lab[3 * first + 1], lab[3 * first + 2]]);
  const near = new Float64Array(n).fill(Infinity);
  while (centres.length < Math.min(k, n)) {
    let far = -1, farD = 0;
    for (let i = 0; i < n; i++) {
      near[i] = Math.min(near[i], d2(i, centres[centres.length - 1]));
      if (near[i] > farD) {
        farD = near[i];
        far = i;
      }
    }
    if (far < 0 || farD < 4) break;  // every pixel already close to a centre
    centres.push([lab[3 * far], lab[3 * far + 1], lab[3 * far + 2]]);
  }
  const label = new Int32Array(n);
  for (let iter = 0; iter < 12; iter++) {
    for (let i = 0; i < n; i++) {
      let best = 0;
      for (let c = 1; c < centres.length; c++) if (d2(i, centres[c]) < d2(i, centres[best])) best = c;
      label[i] = best;
    }
    const sums = centres.map(() => [0, 0, 0, 0]);
    for (let i = 0; i < n; i++) {
      const s = sums[label[i]];
      s[0] += lab[3 * i];
      s[1] += lab[3 * i + 1];
      s[2] += lab[3 * i + 2];
      s[3] += 1;
    }
    sums.forEach((s, c) => {
      if (s[3] > 0) centres[c] = [s[0] / s[3], s[1] / s[3], s[2] / s[3]];
    });
  }
  // Each cluster's colour as the mean of its pixels in RGB.
  const rgbSums = centres.map(() => [0, 0, 0, 0]);
  for (let i = 0; i < n; i++) {
    const s = rgbSums[label[i]];
    s[0] += rgb[3 * i];
    s[1] += rgb[3 * i + 1];
    s[2] += rgb[3 * i + 2];
    s[3] += 1;
  }
  const byName = new Map();
  for (const s of rgbSums) {
    if (s[3] === 0) continue;
    const c = [clamp8(s[0] / s[3]), clamp8(s[1] / s[3]), clamp8(s[2] / s[3])];
    const name = colourName(...c);
    const share = s[3] / n;
    const had = byName.get(name);
    if (!had) byName.set(name, { name, rgb: c, share, biggest: share });
    else {
      if (share > had.biggest) had.rgb = c;
      had.biggest = Math.max(had.biggest, share);
      had.share += share;
    }
  }
  const clusters = [...byName.values()].sort((a, b) => b.share - a.share || (a.name < b.name ? -1 : 1));
  const top = clusters
    .filter((c) => c.share >= 0.05)
    .slice(0, 5)
    .map((c) => ({ name: c.name, hex: hex(c.rgb), share: Math.round(c.share * 1000) / 1000 }));
  return { top, tone: toneOf(clusters) };
}

// ---- spans ----

// Thresholds, in the units the record carries.
// A move starts where the smoothed path reaches MOVING_SPEED (frame widths a second, or the
// change of scale a second) and goes on until it falls below RESTING_SPEED; a hold shorter than
// MIN_REST_S between two moves the same way is part of one move (shake, a hitch of the hand).
const MOVING_SPEED = 0.02;
const RESTING_SPEED = 0.012;
const MIN_REST_S = 0.5;
const TURN_HOLD_S = 0.15;       // a turn keeps to its new way this long
const TURN_MIN_S = 0.8;         // and each way lasts this long
const MIN_TRAVEL = 0.02;        // frame widths (or the change of scale, as a logarithm)
const TRAVEL_OVER_SHAKE = 5;    // times the frame-to-frame jitter (rms, frame widths)
const SHAKE_MIN = 0.004;     // the picture's stray from the camera's path (rms), as a share of the frame width
const STRAY_S = 1;           // the stretch of the path a straight line is fitted to
const SOFT_BELOW = 0.35;     // of the shot's own best sharpness
const EDGE_DROP = 0.85;      // of the steepness of the shot's best edges: as steep as those, not soft
const SCALE_BIN = 0.1;       // of the scale a zoom has reached, as a logarithm
const SHARP_FLOOR = 20;      // a shot whose best is flatter than this says nothing about focus
const VIDEO_BLACK = 16 / 255; // the measuring copy's black (video range)
const CLIPPED_SHARE = 0.1;   // of the pixels at an end of the range
const FLICKER_MIN = 0.008;   // rms swing of the mean brightness (0..1) about its local mean
const MIN_MOVE_S = 0.4;
const MIN_SOFT_S = 0.5;
const MIN_CLIP_S = 0.25;
const MIN_FLICKER_S = 0.5;
const MAX_SPANS = 10_000;

const r4 = (v) => Math.round(v * 10_000) / 10_000;
const r3 = (v) => Math.round(v * 1000) / 1000;

// Centred running median of `values` within [from, to), window `win` frames, over the values known
// (null: not measured; 0 where none is): a path that keeps the start and end of a move where they
// are and drops the jitter about it.
function smooth(values, from, to, win) {
  const out = new Float64Array(to - from);
  const half = win >> 1;
  const window = [];
  for (let i = from; i < to; i++) {
    window.length = 0;
    for (let j = Math.max(from, i - half); j <= Math.min(to - 1, i + half); j++) if (values[j] !== null) window.push(values[j]);
    if (window.length === 0) continue;
    window.sort((p, q) => p - q);
    const m = window.length >> 1;
    out[i - from] = window.length % 2 ? window[m] : (window[m - 1] + window[m]) / 2;
  }
  return out;
}

// Runs of frames where `on(i)` holds, at least `minFrames` long: [first, last+1) pairs.
function runs(from, to, on, minFrames) {
  const out = [];
  let start = -1;
  for (let i = from; i <= to; i++) {
    const yes = i < to && on(i);
    if (yes && start < 0) start = i;
    if (!yes && start >= 0) {
      if (i - start >= minFrames) out.push([start, i]);
      start = -1;
    }
  }
  return out;
}

// The mean motion over frames [m0, m1): {mx, my, mz} (mz the log of the scale), or null.
function meanMove(motion, m0, m1) {
  let mx = 0, my = 0, mz = 0, k = 0;
  for (let i = m0; i < m1; i++) {
    if (!motion[i]) continue;
    mx += motion[i].dx;
    my += motion[i].dy;
    mz += Math.log(motion[i].scale);
    k++;
  }
  return k === 0 ? null : { mx: mx / k, my: my / k, mz: mz / k };
}

// Moving runs with the holds between them shorter than `minRest` frames taken in, where the moves
// on both sides go the same way (their mean motions point within 60 degrees of each other, or
// both zoom the same way).
function joinMoves(list, motion, minRest) {
  const out = [];
  for (const r of list) {
    const last = out[out.length - 1];
    if (last && r[0] - last[1] < minRest) {
      const p = meanMove(motion, last[0], last[1]), q = meanMove(motion, r[0], r[1]);
      const dot = p && q ? p.mx * q.mx + p.my * q.my : 0;
      const along = p && q && dot > 0.5 * Math.hypot(p.mx, p.my) * Math.hypot(q.mx, q.my);
      const zooms = p && q && Math.sign(p.mz) === Math.sign(q.mz) && Math.abs(p.mz) > 0 && Math.abs(q.mz) > 0;
      if (along || zooms) {
        last[1] = r[1];
        continue;
      }
    }
    out.push([...r]);
  }
  return out;
}

// Moving runs cut where the camera turns: a run whose smoothed path (vx, vy in pixels of a frame
// `w` wide, vz the change of scale, as a logarithm, a frame) swings more than TURN_ANGLE away from
// the way the run has gone since it started, and keeps to the new way for `hold` frames, ends
// there and a new one starts; a pan right and straight back left, or a pan that turns down, is two
// moves, each judged by its own travel (one run's mean motion would cancel). Only frames moving at
// least `slowest` (per frame) count: around a turn the path slows and points anywhere. Each part
// is at least `minFrames` long: a hand-held walk sways to and fro every half second or so, which
// is shake, not a pan each way.
const TURN_COS = Math.cos(Math.PI / 3);

function splitTurns(list, path, slowest, minFrames, hold) {
  const dirOf = (i) => {
    const u = path(i);
    const len = Math.hypot(u[0], u[1], u[2]);
    return len >= slowest ? [u[0] / len, u[1] / len, u[2] / len] : null;
  };
  const turned = (u, sum) => {
    const len = Math.hypot(sum[0], sum[1], sum[2]);
    return len > 0 && (u[0] * sum[0] + u[1] * sum[1] + u[2] * sum[2]) / len < TURN_COS;
  };
  const out = [];
  for (const [m0, m1] of list) {
    let start = m0;
    let sum = [0, 0, 0];
    for (let i = m0; i < m1; i++) {
      const u = dirOf(i);
      if (!u) continue;
      if (i - start >= minFrames && m1 - i >= minFrames && turned(u, sum)) {
        let holds = true;
        for (let j = i + 1; j < Math.min(m1, i + hold) && holds; j++) {
          const v = dirOf(j);
          if (v && !turned(v, sum)) holds = false;
        }
        if (holds) {
          out.push([start, i]);
          start = i;
          sum = [0, 0, 0];
        }
      }
      sum = [sum[0] + u[0], sum[1] + u[1], sum[2] + u[2]];
    }
    out.push([start, m1]);
  }
  return out;
}

// How far the picture strays from the camera's course at each frame of [from, to), in pixels. The
// path is where the frame's centre has gone: the translation of each frame's motion added up (the
// median path standing in where none was read), the zoom and the turn fitted apart from it, so a
// zoom is no stray. The course is a straight line fitted to the `half` frames either side within
// the same camera span (`edges`: the frames where its spans meet): a pan's or a rest's course is
// straight, and where the camera starts, stops or turns a span ends, where a smoothed path would
// round the corner off into a stray. Shake is judged on the place, not on the motion from frame to
// frame: a walker's bob of a few percent of the frame twice a second moves the picture little from
// one frame to the next, and a running median of the motion follows much of it; a zoom's
// whole-pixel steps (a pixel on, a pixel back) throw such a median from side to side, but keep the
// place within a pixel of its line.
function strayOf(motion, vx, vy, from, to, edges, half) {
  const n = to - from;
  const part = new Int32Array(n);
  const at = [...edges].sort((p, q) => p - q);
  for (let i = from, k = 0; i < to; i++) {
    while (k < at.length && at[k] <= i) k++;
    part[i - from] = k;
  }
  const px = new Float64Array(n), py = new Float64Array(n);
  let x = 0, y = 0;
  for (let i = from; i < to; i++) {
    x += motion[i] ? motion[i].dx : vx[i];
    y += motion[i] ? motion[i].dy : vy[i];
    px[i - from] = x;
    py[i - from] = y;
  }
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let lo = Math.max(0, i - half), hi = Math.min(n - 1, i + half);
    while (part[lo] !== part[i]) lo++;
    while (part[hi] !== part[i]) hi--;
    // The least-squares line through (j - i, p[j]) for j in [lo, hi], at j = i.
    let c = 0, st = 0, stt = 0, sx = 0, sy = 0, stx = 0, sty = 0;
    for (let j = lo; j <= hi; j++) {
      const t = j - i;
      c++;
      st += t;
      stt += t * t;
      sx += px[j];
      sy += py[j];
      stx += t * px[j];
      sty += t * py[j];
    }
    const det = c * stt - st * st;
    const lx = det > 0 ? (stt * sx - st * stx) / det : sx / c;
    const ly = det > 0 ? (stt * sy - st * sty) / det : sy / c;
    out[i] = Math.hypot(px[i] - lx, py[i] - ly);
  }
  return out;
}

// The spans and per-shot summaries of the per-frame numbers.
//   t: frame times (s); stats: frameStats per frame; motion: frameMotion per frame (into it from the
//   frame before; null at a shot's first frame and where it could not be said); shotOf: frame ranges
//   of the shots, [first, end) each; gap: the usual frame gap (s); w: the analysis width; endS:
//   where the picture ends (s); samples: [{frame, rgb}] sampled pixels.
export function spansOf({ t, stats, motion, shots, gap, w, endS, samples }) {
  const n = t.length;
  const fps = gap > 0 ? 1 / gap : 30;
  const frames = (s) => Math.max(1, Math.round(s * fps));
  const win = Math.max(5, frames(0.5) | 1);
  const ms = (s) => Math.round(s * 1000);
  const tEnd = (i) => (i < n ? t[i] : endS);
  const span = (a, b, extra) => ({ t0_ms: ms(t[a]), t1_ms: ms(tEnd(b)), ...extra });

  const moving = new Uint8Array(n);
  const jitter = new Float64Array(n);
  const vx = new Float64Array(n), vy = new Float64Array(n), vz = new Float64Array(n);
  const camera = [], settles = [], shake = [], soft = [], blown = [], crushed = [], flicker = [];
  const summaries = [];
  for (const [a, b] of shots) {
    const summary = {};
    summaries.push(summary);
    if (b <= a) continue;
    // The intended path: the running median of the motion over half a second; what is left is the
    // jitter from frame to frame.
    const dx = [], dy = [], dz = [];
    for (let i = a; i < b; i++) {
      const m = motion[i];
      dx[i] = m ? m.dx : null;
      dy[i] = m ? m.dy : null;
      dz[i] = m ? Math.log(m.scale) : null;
    }
    const sx = smooth(dx, a, b, win), sy = smooth(dy, a, b, win), sz = smooth(dz, a, b, win);
    for (let i = a; i < b; i++) {
      vx[i] = sx[i - a];
      vy[i] = sy[i - a];
      vz[i] = sz[i - a];
      const speed = (Math.hypot(vx[i], vy[i]) / w) * fps;
      const zoom = Math.abs(vz[i]) * fps;
      const fast = Math.max(speed, zoom);
      const was = i > a && moving[i - 1] === 1;
      moving[i] = fast >= MOVING_SPEED || (was && fast >= RESTING_SPEED) ? 1 : 0;
      jitter[i] = motion[i] ? Math.hypot(motion[i].dx - vx[i], motion[i].dy - vy[i]) / w : 0;
    }
    // Camera: moving stretches of at least MIN_MOVE_S; the rest of the shot is static. A shot whose
    // motion could not be followed anywhere (too small, flat, or changing throughout) says nothing.
    let followed = 0;
    for (let i = a; i < b; i++) if (motion[i]) followed++;
    const joined = followed === 0 ? [] : joinMoves(runs(a, b, (i) => moving[i] === 1, frames(MIN_MOVE_S)), motion,
      frames(MIN_REST_S));
    const moves = splitTurns(joined, (i) => [vx[i] / w, vy[i] / w, vz[i]], RESTING_SPEED / fps, frames(TURN_MIN_S),
      frames(TURN_HOLD_S));
    // Nor is a hold that short at either end of the shot a rest (the path's window runs out there).
    if (moves.length > 0 && moves[0][0] - a < frames(MIN_REST_S)) moves[0][0] = a;
    if (moves.length > 0 && b - moves[moves.length - 1][1] < frames(MIN_REST_S)) moves[moves.length - 1][1] = b;
    let at = a;
    const shotCamera = camera.length;
    let movingFrames = 0;
    const moveWords = new Map();
    const zooms = [];  // [first, end) of the moves that are zooms
    const edges = [];  // where the camera's spans meet: the first frames of its moves and of what follows them
    for (const [m0, m1] of moves) {
      // Direction and speed from the measured motion itself (the median path rounds uneven steps);
      // a stretch whose motion goes nowhere on the whole was jitter, not a move.
      const mean = meanMove(motion, m0, m1);
      if (!mean) continue;
      const { mx, my, mz } = mean;
      const pan = (Math.hypot(mx, my) / w) * fps;
      // A zoom moves the frame's edges by about half the width times the scale change.
      const zoom = Math.abs(mz) * fps;
      // A move goes somewhere: its path must cover MIN_TRAVEL of the frame and stand well clear
      // of the shake about it, or it was the hand wandering.
      let jit = 0, kj = 0;
      for (let i = m0; i < m1; i++) {
        if (!motion[i]) continue;
        jit += jitter[i] * jitter[i];
        kj++;
      }
      const travel = (Math.max(pan, zoom) * (m1 - m0)) / fps;
      const wander = travel < MIN_TRAVEL || (kj > 0 && travel < TRAVEL_OVER_SHAKE * Math.sqrt(jit / kj));
      if ((pan < MOVING_SPEED && zoom < MOVING_SPEED) || wander) {
        for (let i = m0; i < m1; i++) moving[i] = 0;
        continue;
      }
      if (m0 > at) camera.push(span(at, m0, { state: "static" }));
      let move;
      let speed;
      if (zoom * 0.5 > pan) {
        move = mz > 0 ? "zoom in" : "zoom out";
        speed = zoom;
      } else {
        // The content moves against the camera: content going left is a pan to the right.
        move = Math.abs(mx) >= Math.abs(my) ? (mx < 0 ? "pan right" : "pan left") : my < 0 ? "tilt down" : "tilt up";
        speed = pan;
      }
      camera.push(span(m0, m1, { state: "moving", move, speed: r3(speed) }));
      movingFrames += m1 - m0;
      edges.push(m0, m1);
      moveWords.set(move, (moveWords.get(move) ?? 0) + m1 - m0);
      if (move.startsWith("zoom")) zooms.push([m0, m1]);
      at = m1;
    }
    if (followed > 0) {
      if (at < b) camera.push(span(at, b, { state: "static" }));
      // A move that turns straight into another does not come to rest.
      for (let k = shotCamera + 1; k < camera.length; k++)
        if (camera[k - 1].state === "moving" && camera[k].state === "static") settles.push(camera[k].t0_ms);
      summary.camera = movingFrames * 2 > b - a ? "moving" : "static";
    }
    if (moveWords.size > 0) summary.move = [...moveWords.entries()].sort((p, q) => q[1] - p[1])[0][0];

    // Shake: how far the picture strays from the camera's path, rms over half a second where the
    // motion could be followed (see strayOf).
    const stray = strayOf(motion, vx, vy, a, b, edges, frames(STRAY_S) >> 1);
    const shakeRms = new Float64Array(b - a);
    let shotShake = 0;
    for (let i = a; i < b; i++) {
      let s = 0, c = 0;
      for (let j = Math.max(a, i - (win >> 1)); j <= Math.min(b - 1, i + (win >> 1)); j++) {
        if (!motion[j]) continue;
        s += stray[j - a] * stray[j - a];
        c++;
      }
      shakeRms[i - a] = c >= 3 ? Math.sqrt(s / c) / w : 0;
      shotShake = Math.max(shotShake, shakeRms[i - a]);
    }
    for (const [s0, s1] of runs(a, b, (i) => shakeRms[i - a] >= SHAKE_MIN, frames(MIN_MOVE_S))) {
      let peak = 0;
      for (let i = s0; i < s1; i++) peak = Math.max(peak, shakeRms[i - a]);
      shake.push(span(s0, s1, { score: r4(peak) }));
    }
    if (followed > 0) summary.shake = r4(shotShake);

    // Focus. A frame is soft when its detail falls well below the shot's best (its 90th
    // percentile, so one odd frame does not set it) and its edges, where it has any, are
    // shallower than the best frames' too: a plain wall or a dark room after a busy scene (a cut
    // the shots missed) holds less detail but edges as steep, and is not soft. A shot out of
    // focus from its first frame to its last is not told from smooth content, and not reported.
    // A zoom changes the detail a frame holds (magnified texture is smoother): each frame is held
    // against the frames of its shot seen at about its own scale (the scale the shot's zooms have
    // reached, in bins of SCALE_BIN as a logarithm, the bins on either side taken in).
    const inZoom = new Uint8Array(b - a);
    for (const [z0, z1] of zooms) inZoom.fill(1, z0 - a, z1 - a);
    const scaleBin = new Int32Array(b - a);
    let logScale = 0;
    for (let i = a; i < b; i++) {
      if (inZoom[i - a] && motion[i]) logScale += Math.log(motion[i].scale);
      scaleBin[i - a] = Math.round(logScale / SCALE_BIN);
    }
    const binned = new Map();  // bin -> {sharp: [], edge: []}
    for (let i = a; i < b; i++) {
      const k = scaleBin[i - a];
      if (!binned.has(k)) binned.set(k, { sharp: [], edge: [] });
      binned.get(k).sharp.push(stats[i].sharp);
      if (stats[i].edge !== null && stats[i].edge !== undefined) binned.get(k).edge.push(stats[i].edge);
    }
    const p90 = (list) => {
      const sorted = [...list].sort((p, q) => p - q);
      return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))] : null;
    };
    const refs = new Map();  // bin -> {best, bestEdge}
    for (const k of binned.keys()) {
      const sharp = [], edge = [];
      for (const j of [k - 1, k, k + 1]) {
        const g = binned.get(j);
        if (!g) continue;
        for (const v of g.sharp) sharp.push(v);
        for (const v of g.edge) edge.push(v);
      }
      refs.set(k, { best: p90(sharp), bestEdge: p90(edge) });
    }
    const sharpness = [];
    for (let i = a; i < b; i++) sharpness.push(stats[i].sharp);
    const best = p90(sharpness);
    summary.sharp = Math.round(best * 10) / 10;
    const edgeOf = (i) => stats[i].edge ?? null;
    const refOf = (i) => refs.get(scaleBin[i - a]);
    // A frame darker than the shot's bright frames (a fade from black, a dimming) holds its detail
    // at its own contrast: the detail a picture shows falls with the square of its light above
    // black, and a frame is held against the best its light allows, not against the bright frames'.
    const light = (i) => Math.max(0, stats[i].mean - VIDEO_BLACK);
    const lights = [];
    for (let i = a; i < b; i++) lights.push(light(i));
    const brightest = p90(lights);
    const allows = (i) => (brightest > 0 ? Math.min(1, light(i) / brightest) ** 2 : 1);
    const soft0 = (i) => {
      // A picture mostly clipped is reported as clipped, not as soft.
      if (stats[i].blown + stats[i].crushed >= 0.5) return false;
      const { best: near, bestEdge } = refOf(i);
      if (!(near >= SHARP_FLOOR) || stats[i].sharp >= SOFT_BELOW * near * allows(i)) return false;
      const e = edgeOf(i);
      return e === null || bestEdge === null || e < EDGE_DROP * bestEdge;
    };
    for (const [s0, s1] of runs(a, b, soft0, frames(MIN_SOFT_S))) {
      let rel = 0, mov = 0;
      for (let i = s0; i < s1; i++) {
        rel += stats[i].sharp / refOf(i).best;
        mov += moving[i];
      }
      soft.push(span(s0, s1, { sharp: r3(rel / (s1 - s0)), moving: mov * 2 > s1 - s0 }));
    }

    // Exposure: stretches where a tenth of the picture sits at an end of the range (a picture that
    // is dark as a whole is a black frame, not crushed shadows).
    let bl = 0, cr = 0;
    for (let i = a; i < b; i++) {
      bl += stats[i].blown;
      cr += stats[i].crushed;
    }
    summary.blown = r4(bl / (b - a));
    summary.crushed = r4(cr / (b - a));
    const clipSpans = (key, on, out) => {
      for (const [s0, s1] of runs(a, b, on, frames(MIN_CLIP_S))) {
        let s = 0;
        for (let i = s0; i < s1; i++) s += stats[i][key];
        out.push(span(s0, s1, { share: r3(s / (s1 - s0)) }));
      }
    };
    clipSpans("blown", (i) => stats[i].blown >= CLIPPED_SHARE, blown);
    clipSpans("crushed", (i) => stats[i].crushed >= CLIPPED_SHARE && !stats[i].black, crushed);

    // Flicker: the mean brightness swinging about its local mean, changing direction most frames.
    const hp = new Float64Array(b - a);
    for (let i = a; i < b; i++) {
      let s = 0, c = 0;
      for (let j = Math.max(a, i - 2); j <= Math.min(b - 1, i + 2); j++) {
        s += stats[j].mean;
        c++;
      }
      hp[i - a] = stats[i].mean - s / c;
    }
    const swing = new Float64Array(b - a);
    for (let i = a; i < b; i++) {
      let s = 0, c = 0, turns = 0, steps = 0;
      const lo = Math.max(a, i - (win >> 1)), hi = Math.min(b - 1, i + (win >> 1));
      let last = 0;
      for (let j = lo; j <= hi; j++) {
        s += hp[j - a] * hp[j - a];
        c++;
        if (j > lo) {
          const d = stats[j].mean - stats[j - 1].mean;
          if (Math.abs(d) < 1 / 255) continue;
          const sign = Math.sign(d);
          if (last !== 0 && sign !== last) turns++;
          last = sign;
          steps++;
        }
      }
      swing[i - a] = c >= 5 && steps >= 4 && turns * 5 >= (hi - lo) * 2 ? Math.sqrt(s / c) : 0;
    }
    for (const [s0, s1] of runs(a, b, (i) => swing[i - a] >= FLICKER_MIN, frames(MIN_FLICKER_S))) {
      let s = 0;
      for (let i = s0; i < s1; i++) s += swing[i - a];
      flicker.push(span(s0, s1, { strength: r4(s / (s1 - s0)) }));
    }
  }

  // Colours of the whole picture and of each shot, from the sampled frames.
  const all = [];
  const perShot = shots.map(() => []);
  for (const { frame, rgb } of samples) {
    for (const v of rgb) all.push(v);
    const k = shots.findIndex(([a, b]) => frame >= a && frame < b);
    if (k >= 0) for (const v of rgb) perShot[k].push(v);
  }
  perShot.forEach((px, k) => {
    const c = dominantColours(px);
    if (c) {
      summaries[k].colours = c.top;
      summaries[k].tone = c.tone;
    }
  });
  const colours = dominantColours(all) ?? { top: [], tone: "neutral" };
  const cap = (list) => list.slice(0, MAX_SPANS);
  return {
    summaries,
    camera: { spans: cap(camera), settles_ms: cap(settles) },
    shake: { spans: cap(shake) },
    soft: { spans: cap(soft) },
    exposure: { blown: { spans: cap(blown) }, crushed: { spans: cap(crushed) } },
    flicker: { spans: cap(flicker) },
    colours,
  };
}
