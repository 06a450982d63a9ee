// What the export renderer and the interchange writer share: the export EDL read from its file,
// its frame rate and picture segments checked, and the program timeline laid out from them.
import { readFileSync, statSync } from "node:fs";

import { MAX_PAGE_DOC_BYTES as MAX_EDL_BYTES } from "./sidecar_cli.mjs";

// Every placed segment is one ffmpeg input; past this a program is refused, not half drawn.
export const MAX_SEGMENTS = 1000;
export const MAX_PROGRAM_S = 6 * 3600;

const finite = (x) => typeof x === "number" && Number.isFinite(x);
export const roundMs = (s) => Math.sign(s) * Math.round(Math.abs(s) * 1000) / 1000;

// The document as an object, or `fail` with why (a FIFO, a folder, too large, not JSON).
export function readDocument(path, fail) {
  let st;
  try {
    st = statSync(path);
  } catch (e) {
    fail(`the export list cannot be read: ${e.message}`);
  }
  if (!st.isFile()) fail(`the export list is not a regular file: ${path}`);
  if (st.size > MAX_EDL_BYTES) fail(`the export list is larger than ${MAX_EDL_BYTES} bytes`);
  let doc;
  try {
    doc = JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    fail(`the export list is not JSON: ${e.message}`);
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) fail("the export list is not an object");
  return doc;
}

// The frame rate as a fraction: fps_num/fps_den when both are sane, else fps, else 30.
export function rateOf(edl) {
  if (Number.isInteger(edl.fps_num) && Number.isInteger(edl.fps_den) && edl.fps_num > 0 && edl.fps_den > 0 &&
      edl.fps_num <= 1000000 && edl.fps_den <= 1000000 &&
      edl.fps_num / edl.fps_den >= 1 && edl.fps_num / edl.fps_den <= 240) {
    return { num: edl.fps_num, den: edl.fps_den };
  }
  if (finite(edl.fps) && edl.fps >= 1 && edl.fps <= 240) {
    const den = Number.isInteger(edl.fps) ? 1 : 1000;
    return { num: Math.round(edl.fps * den), den };
  }
  return { num: 30, den: 1 };
}

// `earlyStart`: a segment may start before its source does (src_in_s below 0); the renderer
// shows black until the source's first instant.
export function segmentsOf(edl, fail, { earlyStart = false } = {}) {
  if (!Array.isArray(edl.video) || edl.video.length === 0) fail("the export list has no picture segments");
  if (edl.video.length > MAX_SEGMENTS) fail(`the export list has ${edl.video.length} picture segments, more than ${MAX_SEGMENTS}`);
  return edl.video.map((s, i) => {
    if (!s || typeof s !== "object" || typeof s.path !== "string" || !s.path) fail(`segment ${i + 1} names no file`);
    for (const key of ["src_in_s", "src_out_s", "t0_s"]) {
      const least = earlyStart && key === "src_in_s" ? -MAX_PROGRAM_S : 0;
      if (!finite(s[key]) || s[key] < least || s[key] > MAX_PROGRAM_S) fail(`segment ${i + 1} has no usable ${key}`);
    }
    let reframe = null;
    if (s.reframe && typeof s.reframe === "object" && finite(s.reframe.scale) && s.reframe.scale > 1.0001) {
      const centre = (v) => (finite(v) ? Math.min(1, Math.max(0, v)) : 0.5);
      reframe = { scale: Math.min(s.reframe.scale, 16), cx: centre(s.reframe.cx), cy: centre(s.reframe.cy) };
    }
    return { path: s.path, in: s.src_in_s, out: s.src_out_s, t0: s.t0_s, reframe, at: i };
  });
}

// The program length: "duration_s" when positive, else where the last-starting segment ends.
export function programLength(edl, segs) {
  const last = [...segs].sort((a, b) => a.t0 - b.t0 || a.at - b.at).at(-1);
  return finite(edl.duration_s) && edl.duration_s > 0 ? edl.duration_s : last.t0 + (last.out - last.in);
}

// The program timeline: segments by start (ties keep their order), a gap where the next begins
// more than half a frame after the cursor, a head trimmed off a segment that begins before it
// (all of it dropped when less than the tolerance would remain), black to the program's end.
export function place(segs, total, fps) {
  const tol = fps > 0 ? 0.5 / fps : 1 / 60;
  const sorted = [...segs].sort((a, b) => a.t0 - b.t0 || a.at - b.at);
  const items = [];
  let cursor = 0, overlaps = 0, dropped = 0;
  for (const s of sorted) {
    const t = roundMs(s.t0);
    if (t > cursor + tol) {
      items.push({ gap: roundMs(t - cursor) });
      items.push({ seg: s, in: roundMs(s.in), out: roundMs(s.out) });
      cursor = roundMs(t + (s.out - s.in));
    } else if (t >= cursor - tol) {
      items.push({ seg: s, in: roundMs(s.in), out: roundMs(s.out) });
      cursor = roundMs(t + (s.out - s.in));
    } else {
      overlaps += 1;
      const from = s.in + (cursor - t);
      if (from < s.out - tol) {
        items.push({ seg: s, in: roundMs(from), out: roundMs(s.out) });
        cursor = roundMs(cursor + (s.out - from));
      } else {
        dropped += 1;
      }
    }
  }
  if (total > cursor + tol) items.push({ gap: roundMs(total - cursor) });
  return { items: items.filter((it) => (it.gap !== undefined ? it.gap > 0 : it.out > it.in)), overlaps, dropped };
}
