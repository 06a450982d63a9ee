// The renderer's edit list reader on good and hostile lists, and the ffmpeg reads and graph it
// makes, run through ffmpeg on sources made here (the compositor's overlay stood in for by a
// transparent picture). A source that numbers its frames is cut in and out of order: every output
// frame is decoded and must be the source frame on screen at the instant the edit puts there,
// and the source's clicks are heard where the edit puts them.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test, { describe } from "node:test";

import { EditListError, MAX_READS, MAX_SEGMENTS, MAX_TOKENS, overlayOf, readEditList, renderPlan } from "../../render/edit_list.mjs";
import { frameProbeArgs, framesOf } from "../../sidecar/source_frames.mjs";
import { stereoFilter } from "../../sidecar/sound_layout.mjs";
import { child } from "../sidecar/support/side_by_side.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "edit-list-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const hasFfmpeg = spawnSync("ffmpeg", ["-version"]).status === 0;
const ff = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);

// Runs a plan as the renderer does, the overlay a transparent picture; `outputs` after the graph.
function runPlan(plan, edl, outputs) {
  return child("ffmpeg", ["-nostdin", "-v", "error", ...plan.inputs, "-f", "lavfi", "-i",
    `color=c=black@0:s=${edl.width}x${edl.height}:r=${edl.fps},format=rgba`, "-filter_complex", plan.graph, ...outputs],
  { encoding: "buffer", maxBuffer: 1 << 28 });
}

// What a child writes to stdout (a Buffer, or text with `encoding`); its failure fails the test.
async function output(program, args, encoding = "buffer") {
  const r = await child(program, args, { encoding, maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, `${program} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

const seg = (extra = {}) => ({ source_in_ms: 0, source_out_ms: 2000, ...extra });
const list = (extra = {}) => ({ fps: 30, canvas: { width: 1080, height: 1920 }, segments: [seg()], ...extra });

test("edit lists that are refused, each with its reason", () => {
  const rows = [
    ["not an object", [], /not an object/],
    ["no segments", list({ segments: [] }), /no segments/],
    ["too many segments", list({ segments: Array.from({ length: MAX_SEGMENTS + 1 }, () => seg()) }), /more than 500 segments/],
    ["a segment that ends first", list({ segments: [seg({ source_out_ms: 0 })] }), /ends before it starts/],
    ["a negative start", list({ segments: [seg({ source_in_ms: -1 })] }), /source_in_ms is -1/],
    ["a time as text", list({ segments: [seg({ source_in_ms: "0" })] }), /not a finite number/],
    ["a huge canvas", list({ canvas: { width: 100000, height: 1920 } }), /canvas.width is 100000/],
    ["fps 0", list({ fps: 0 }), /fps is 0/],
    ["a huge fps", list({ fps: 1e308 }), /fps is/],
    ["a speed past 2", list({ segments: [seg({ speed: 8 })] }), /speed is 8/],
    ["too many tokens", list({ captions: { tokens: Array.from({ length: MAX_TOKENS + 1 }, () => ({ text: "a", start_ms: 0, end_ms: 1 })) } }), /more than 20000 tokens/],
    ["too many punch-ins", list({ segments: [seg({ motion: Array.from({ length: 101 }, () => ({ type: "zoom_punch", at_ms: 0, duration_ms: 100, scale: 1.1 })) })] }), /more than 100 punch-ins/],
    ["a punch past twice the size", list({ segments: [seg({ motion: [{ type: "zoom_punch", at_ms: 0, duration_ms: 100, scale: 50 }] })] }), /scale is 50/],
    ["longer than three hours", list({ segments: [seg({ source_out_ms: 4 * 3600 * 1000 })] }), /longer than three hours/],
    ["shorter than a frame", list({ segments: [seg({ source_out_ms: 1 })] }), /shorter than one frame/],
  ];
  for (const [name, doc, reason] of rows) {
    assert.throws(() => readEditList(doc), (e) => e instanceof EditListError && reason.test(e.message), name);
  }
  const big = list({ segments: [seg({ reframe: { mode: "track", track: Array.from({ length: 100001 }, (_, i) => ({ t_ms: i, focus_x: 0.5, focus_y: 0.5 })) } })] });
  assert.throws(() => readEditList(big), /more than 100000 points/);
});

test("a good list: even sizes, frames from the output length, tracks thinned, tokens cleaned", () => {
  const track = Array.from({ length: 1000 }, (_, i) => ({ t_ms: 1000 - i, focus_x: i / 1000, focus_y: 0.5 }));
  const edl = readEditList(list({
    canvas: { width: 721, height: 1281 },
    segments: [seg({ source_out_ms: 2000, speed: 2, reframe: { mode: "track", track } }), seg({ source_in_ms: 500, source_out_ms: 1500 })],
    captions: { tokens: [{ text: "x".repeat(500), start_ms: 0, end_ms: 10, emphasis: "yes" }, { text: 5, start_ms: 0, end_ms: 1 }, { text: "b", start_ms: 1, end_ms: 2, emphasis: true }] },
  }));
  assert.equal(edl.width, 722);
  assert.equal(edl.height, 1282);
  assert.equal(edl.durationMs, 2000);       // 2000 at double speed, then 1000
  assert.equal(edl.frames, 60);
  assert.equal(edl.segments[0].track.length, 240);
  assert.ok(edl.segments[0].track.every((k, i, a) => i === 0 || a[i - 1].t <= k.t));
  assert.deepEqual(edl.captions.tokens.map((k) => [k.text.length, k.emphasis]), [[200, false], [1, true]]);
  const ov = overlayOf(edl);
  assert.deepEqual(Object.keys(ov), ["width", "height", "fps", "captions", "title_card"]);
  assert.deepEqual(ov.title_card, { on: false });
});

test("the graph runs in ffmpeg: cut, track, grade, punch-in and speed give the list's frames", async (t) => {
  if (!hasFfmpeg) return t.skip("no ffmpeg");
  const withSound = path.join(dir, "moving-sound.mp4"), silent = path.join(dir, "moving.mp4");
  ff("-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=3,format=yuv420p", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-c:a", "aac", withSound);
  ff("-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=3,format=yuv420p", "-c:v", "libx264", silent);
  const rows = [
    ["with sound, a fast tracked segment", true, 45, [
      seg({ source_in_ms: 200, source_out_ms: 1200, color: { grade: "filmic", intensity: 0.5 }, motion: [{ type: "zoom_punch", at_ms: 100, duration_ms: 300, scale: 1.2 }] }),
      seg({ source_in_ms: 1000, source_out_ms: 2000, speed: 2, reframe: { mode: "track", track: [{ t_ms: 0, focus_x: 0.1, focus_y: 0.5 }, { t_ms: 400, focus_x: 0.9, focus_y: 0.5 }] } }),
    ]],
    ["without sound, a slow segment", false, 60, [seg({ source_out_ms: 1000 }), seg({ source_in_ms: 1000, source_out_ms: 1500, speed: 0.5 })]],
  ];
  for (const [name, sound, frames, segments] of rows) {
    const edl = readEditList(list({ canvas: { width: 180, height: 320 }, segments }));
    assert.equal(edl.frames, frames, name);
    const plan = renderPlan(edl, { width: 320, height: 180, has_audio: sound, half_s: 1 / 60 }, sound ? withSound : silent);
    const r = await runPlan(plan, edl, ["-map", "[v]", "-map", "[a]", "-frames:v", String(edl.frames), "-f", "framemd5", "-"]);
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const text = r.stdout.toString();
    const pictures = text.split("\n").filter((l) => /^0,/.test(l));
    assert.equal(pictures.length, edl.frames, name);
    // The frames differ (the picture moves): the graph did not freeze on one frame.
    assert.ok(new Set(pictures.map((l) => l.split(",").pop().trim())).size > 10, name);
    // Sound comes out either way (silence when the source has none).
    assert.ok(text.split("\n").some((l) => /^1,/.test(l)), name);
  }
});

// The amplitude of the `hz` tone in one side of interleaved stereo, over whole seconds.
function toneIn(samples, side, hz, rate) {
  let re = 0, im = 0;
  const n = Math.floor(samples.length / 2 / rate) * rate;
  for (let i = 0; i < n; i++) {
    const w = (2 * Math.PI * hz * i) / rate;
    re += samples[i * 2 + side] * Math.cos(w);
    im += samples[i * 2 + side] * Math.sin(w);
  }
  return (2 * Math.hypot(re, im)) / n;
}

test("the source's sound comes out stereo by the one fold: mono whole on both sides, loud 5.1 divided so it cannot clip", async (t) => {
  if (!hasFfmpeg) return t.skip("no ffmpeg");
  const H = 0.70710678, SUM = 1 + 2 * H;
  // Each channel its own tone (whole cycles in a second) at 0.97 of full scale; the rule's
  // weight of each on the left and right sides.
  const rows = [
    ["mono", "mono", [[1, 1]]],
    ["loud 5.1", "5.1", [[1 / SUM, 0], [0, 1 / SUM], [H / SUM, H / SUM], [0, 0], [H / SUM, 0], [0, H / SUM]]],
  ];
  for (const [name, layout, weights] of rows) {
    const tones = weights.map((_, c) => `0.97*sin(2*PI*${200 + 100 * c}*t)`).join("|");
    const file = path.join(dir, `fold-${weights.length}.mkv`);
    ff("-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2,format=yuv420p", "-f", "lavfi", "-i", `aevalsrc=${tones}:s=48000:d=2:c=${layout}`,
      "-c:v", "libx264", "-c:a", "pcm_f32le", file);
    const edl = readEditList(list({ canvas: { width: 180, height: 320 }, segments: [seg({ source_out_ms: 1000 })] }));
    const plan = renderPlan(edl, { width: 320, height: 180, has_audio: true, sound_fold: stereoFilter(weights.length, layout), half_s: 1 / 60 }, file);
    const r = await runPlan(plan, edl, ["-map", "[v]", "-frames:v", String(edl.frames), "-f", "null", "-", "-map", "[a]", "-f", "f32le", "-ac", "2", "-"]);
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const samples = new Float32Array(r.stdout.buffer, r.stdout.byteOffset, Math.floor(r.stdout.length / 4));
    assert.ok(samples.length >= 48000, `${name}: ${samples.length} samples`);
    assert.ok(samples.every((x) => Math.abs(x) <= 1), `${name}: a sample past full scale`);
    weights.forEach(([l, rw], c) => {
      for (const [side, w] of [[0, l], [1, rw]]) {
        const got = toneIn(samples, side, 200 + 100 * c, 48000);
        assert.ok(Math.abs(got - 0.97 * w) < 0.005, `${name}: channel ${c} on side ${side}: ${got}, the rule puts ${0.97 * w}`);
      }
    });
  }
});

// ---- frame-exact cuts on sources that number their frames

// The picture: 8 x 2 cells of 16 x 16 pixels; cells 0-11 hold the frame's number (lowest bit
// first), cells 12 and 14 are white and 13 and 15 black, the guards a real number needs.
const CELL = 16, COLUMNS = 8, NW = CELL * COLUMNS, NH = CELL * 2, BITS = 12;
const NUMBERED = `geq=lum='if(lt(floor(X/${CELL})+${COLUMNS}*floor(Y/${CELL}),${BITS}),` +
  `if(mod(floor(N/pow(2,floor(X/${CELL})+${COLUMNS}*floor(Y/${CELL}))),2),235,16),` +
  `if(eq(mod(floor(X/${CELL})+${COLUMNS}*floor(Y/${CELL}),2),0),235,16))':cb=128:cr=128`;
// A phone's variable rate: runs of 20 frames 1/60 s apart and 20 frames 3/60 s apart.
const VARIABLE_PTS = "(floor(N/40)*80+if(lt(mod(N,40),20),mod(N,40),20+(mod(N,40)-20)*3))";
const SOURCE_S = 6;

// A source of SOURCE_S seconds at `rate` (or variable) whose frames number themselves, under a
// quiet tone with a click on every whole second of its clock.
async function numberedSource(name, rate) {
  const file = path.join(dir, name);
  const picture = rate
    ? `nullsrc=s=${NW}x${NH}:r=${rate}:d=${SOURCE_S},${NUMBERED}`
    : `nullsrc=s=${NW}x${NH}:r=60:d=${(SOURCE_S * 30 + 40) / 60},${NUMBERED},setpts='${VARIABLE_PTS}',trim=end=${SOURCE_S}`;
  await output("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
    `aevalsrc='0.05*sin(2*PI*300*t)+if(lt(mod(t,1),0.03),0.4*sin(2*PI*2500*t),0)':s=48000:d=${SOURCE_S}`,
    "-c:v", "libx264", "-crf", "16", "-g", "30", "-pix_fmt", "yuv420p",
    ...(rate ? [] : ["-fps_mode", "passthrough", "-video_track_timescale", "600"]), "-c:a", "aac", "-b:a", "192k", file]);
  const times = (await output("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
    "-of", "csv=p=0", file], "utf8")).split("\n").map((l) => l.replace(/,/g, "").trim()).filter((l) => l && l !== "N/A").map(Number);
  const half = framesOf(await output("ffprobe", frameProbeArgs(file), "utf8")).half_s;
  return { file, times, half };
}

// The numbers the pictures of raw gray frames of NW x NH show (-1: none).
function numbersIn(raw) {
  const out = [];
  const size = NW * NH;
  for (let at = 0; at + size <= raw.length; at += size) {
    const cell = (i) => {
      const x0 = (i % COLUMNS) * CELL + CELL / 4, y0 = Math.floor(i / COLUMNS) * CELL + CELL / 4;
      let sum = 0;
      for (let y = y0; y < y0 + CELL / 2; y++) for (let x = x0; x < x0 + CELL / 2; x++) sum += raw[at + y * NW + x];
      return sum / (CELL * CELL / 4);
    };
    const guarded = cell(12) > 170 && cell(14) > 170 && cell(13) < 70 && cell(15) < 70;
    let n = 0;
    for (let b = 0; b < BITS && guarded; b++) n |= (cell(b) > 126 ? 1 : 0) << b;
    out.push(guarded ? n : -1);
  }
  return out;
}

// The frame on screen at `t` (the last presented at or before it).
const showing = (times, t) => {
  let k = -1;
  while (k + 1 < times.length && times[k + 1] <= t + 1e-9) k++;
  return k;
};

// Where the clicks begin in mono sound: 1 ms windows whose sample-to-sample change passes the
// tone's many times over, after 20 ms without.
function clicks(x) {
  const out = [];
  let quiet = 20;
  for (let w = 1; (w + 1) * 48 <= x.length; w++) {
    let d = 0;
    for (let i = w * 48; i < (w + 1) * 48; i++) d = Math.max(d, Math.abs(x[i] - x[i - 1]));
    if (d > 0.06) {
      if (quiet >= 20) out.push(w / 1000);
      quiet = 0;
    } else quiet++;
  }
  return out;
}

// Six segments out of source order, two overlapping, one going back, cut off every frame grid.
const SHUFFLED = [[3370, 4130], [410, 1290], [3870, 4610], [1130, 1870], [4950, 5530], [2210, 2990]];
const IN_ORDER = [[410, 1290], [1330, 2170], [2210, 2990], [3370, 4130], [4150, 4610], [4950, 5530]];

// Each source in a test of its own, the sources side by side, each cut into files of its own.
describe("every output frame is the source frame at the edit's instant and its clicks are heard there, in any order", { concurrency: true }, () => {
  const sources = [
    ["25 fps", "25", 25],
    ["23.976 fps", "24000/1001", 24],
    ["29.97 fps", "30000/1001", 30],
    ["a phone's variable rate", "", 30],
  ];
  for (const [kind, rate, fps] of sources) {
    test(kind, async (t) => {
      if (!hasFfmpeg) return t.skip("no ffmpeg");
      const name = `${fps}-${rate.replace("/", "_") || "vfr"}`;
      const src = await numberedSource(`numbered-${name}.mp4`, rate);
      assert.ok(numbersIn(await output("ffmpeg", ["-nostdin", "-v", "error", "-i", src.file, "-fps_mode", "passthrough", "-pix_fmt", "gray",
        "-f", "rawvideo", "-"])).every((n, i) => n === i), `${kind}: the fixture numbers its frames`);
      for (const [order, cuts] of [["in source order", IN_ORDER], ["out of source order", SHUFFLED]]) {
        const what = `${kind}, ${order}`;
        const edl = readEditList(list({ fps, canvas: { width: NW, height: NH }, segments: cuts.map(([a, b]) => seg({ source_in_ms: a, source_out_ms: b })) }));
        const plan = renderPlan(edl, { width: NW, height: NH, has_audio: true, half_s: src.half }, src.file);
        const out = path.join(dir, `cut-${name}.mkv`);
        const r = await runPlan(plan, edl, ["-map", "[v]", "-map", "[a]", "-frames:v", String(edl.frames), "-c:v", "ffv1", "-c:a", "pcm_f32le", "-y", out]);
        assert.equal(r.status, 0, `${what}: ${r.stderr}`);
        const seen = numbersIn(await output("ffmpeg", ["-nostdin", "-v", "error", "-i", out, "-fps_mode", "passthrough", "-pix_fmt", "gray",
          "-f", "rawvideo", "-"]));
        assert.equal(seen.length, edl.frames, `${what}: frames`);
        // Frame k of the output shows the source at the edit's instant: the segment's in point
        // plus its time into the segment (cuts fall on the output frame nearest them), the frame on
        // screen within half the source's shortest frame after it.
        const wrong = [];
        let atMs = 0;
        for (const [a, b] of cuts) {
          const first = Math.round((atMs * fps) / 1000);
          const cut = atMs / 1000;
          atMs += b - a;
          const next = Math.round((atMs * fps) / 1000);
          for (let k = first; k < next; k++) {
            const instant = a / 1000 + (k / fps - cut);
            const lo = showing(src.times, instant - 0.0015), hi = showing(src.times, instant + src.half + 0.0015);
            if (!(seen[k] >= lo && seen[k] <= hi)) wrong.push(`output ${k} shows ${seen[k]}, the edit puts ${lo}..${hi} (at ${instant.toFixed(4)} s)`);
          }
        }
        assert.deepEqual(wrong.slice(0, 8), [], `${what}: ${wrong.length} frames wrong`);
        // The sound: as long as the picture, each click where the edit puts its source second.
        const raw = await output("ffmpeg", ["-nostdin", "-v", "error", "-i", out, "-map", "0:a", "-ac", "1", "-f", "f32le", "-"]);
        const sound = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
        assert.ok(Math.abs(sound.length / 48000 - edl.frames / fps) < 0.002, `${what}: ${sound.length / 48000} s of sound`);
        const wanted = [], edges = [];
        atMs = 0;
        for (const [a, b] of cuts) {
          const first = Math.round((atMs * fps) / 1000) / fps, start = a / 1000 + first - atMs / 1000;
          atMs += b - a;
          const end = Math.round((atMs * fps) / 1000) / fps;
          edges.push(first, end);
          for (let n = 1; n < SOURCE_S; n++) if (n >= start + 0.002 && first + n - start + 0.035 <= end) wanted.push(first + n - start);
        }
        const heard = clicks(sound);
        const near = (x, list, tol) => list.some((y) => Math.abs(x - y) <= tol);
        for (const w of wanted) assert.ok(near(w, heard, 0.003), `${what}: no click at ${w.toFixed(3)} s; heard ${heard.join(" ")}`);
        for (const h of heard) assert.ok(near(h, wanted, 0.003) || near(h, edges, 0.036), `${what}: a click at ${h} s where the edit puts none`);
      }
    });
  }
});

test("an edit list that goes back in its source more often than one pass reads is refused with a sentence", () => {
  const back = Array.from({ length: MAX_READS + 1 }, (_, i) => seg({ source_in_ms: 100 * (MAX_READS + 1 - i), source_out_ms: 100 * (MAX_READS + 1 - i) + 100 }));
  const edl = readEditList(list({ fps: 30, segments: back }));
  assert.throws(() => renderPlan(edl, { width: 320, height: 180, has_audio: true, half_s: 1 / 60 }, "/nowhere.mp4"),
    (e) => e instanceof EditListError && /goes back in its source more than 63 times; it cannot be rendered in one pass/.test(e.message));
  // As many as one pass reads render.
  const fits = readEditList(list({ fps: 30, segments: back.slice(1) }));
  assert.equal(renderPlan(fits, { width: 320, height: 180, has_audio: true, half_s: 1 / 60 }, "/nowhere.mp4").overlay, MAX_READS);
});
