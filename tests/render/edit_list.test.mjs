// The renderer's edit list reader on good and hostile lists, and the ffmpeg graph it makes,
// checked by running that graph through ffmpeg on a lavfi source.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import test from "node:test";

import { EditListError, filterGraph, MAX_SEGMENTS, MAX_TOKENS, overlayOf, readEditList } from "../../render/edit_list.mjs";
import { stereoFilter } from "../../sidecar/sound_layout.mjs";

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

test("the graph runs in ffmpeg: cut, track, grade, punch-in and speed give the list's frames", (t) => {
  if (spawnSync("ffmpeg", ["-version"]).status !== 0) return t.skip("no ffmpeg");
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
    let graph = filterGraph(edl, { width: 320, height: 180, has_audio: sound });
    const inputs = ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=3,format=yuv420p"];
    if (sound) {
      inputs.push("-f", "lavfi", "-i", "sine=d=3");
      graph = graph.replace("[1:v]", "[2:v]").replaceAll("[0:a:0]", "[1:a:0]");
    }
    inputs.push("-f", "lavfi", "-i", "color=c=black@0:s=180x320:r=30:d=3,format=rgba");
    const r = spawnSync("ffmpeg", ["-nostdin", "-v", "error", ...inputs, "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
      "-frames:v", String(edl.frames), "-f", "framemd5", "-"], { encoding: "utf8" });
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const pictures = r.stdout.split("\n").filter((l) => /^0,/.test(l));
    assert.equal(pictures.length, edl.frames, name);
    // The frames differ (the picture moves): the graph did not freeze on one frame.
    assert.ok(new Set(pictures.map((l) => l.split(",").pop().trim())).size > 10, name);
    // Sound comes out either way (silence when the source has none).
    assert.ok(r.stdout.split("\n").some((l) => /^1,/.test(l)), name);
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

test("the source's sound comes out stereo by the one fold: mono whole on both sides, loud 5.1 divided so it cannot clip", (t) => {
  if (spawnSync("ffmpeg", ["-version"]).status !== 0) return t.skip("no ffmpeg");
  const H = 0.70710678, SUM = 1 + 2 * H;
  // Each channel its own tone (whole cycles in a second) at 0.97 of full scale; the rule's
  // weight of each on the left and right sides.
  const rows = [
    ["mono", "mono", [[1, 1]]],
    ["loud 5.1", "5.1", [[1 / SUM, 0], [0, 1 / SUM], [H / SUM, H / SUM], [0, 0], [H / SUM, 0], [0, H / SUM]]],
  ];
  for (const [name, layout, weights] of rows) {
    const tones = weights.map((_, c) => `0.97*sin(2*PI*${200 + 100 * c}*t)`).join("|");
    const edl = readEditList(list({ canvas: { width: 180, height: 320 }, segments: [seg({ source_out_ms: 1000 })] }));
    const graph = filterGraph(edl, { width: 320, height: 180, has_audio: true, sound_fold: stereoFilter(weights.length, layout) })
      .replace("[1:v]", "[2:v]").replaceAll("[0:a:0]", "[1:a:0]");
    const r = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2,format=yuv420p",
      "-f", "lavfi", "-i", `aevalsrc=${tones}:s=48000:d=2:c=${layout}`, "-f", "lavfi", "-i", "color=c=black@0:s=180x320:r=30:d=2,format=rgba",
      "-filter_complex", graph, "-map", "[v]", "-frames:v", String(edl.frames), "-f", "null", "-",
      "-map", "[a]", "-f", "f32le", "-ac", "2", "-"], { maxBuffer: 1 << 26 });
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const samples = new Float32Array(r.stdout.buffer, r.stdout.byteOffset, Math.floor(r.stdout.length / 4));
    assert.ok(samples.length >= 2 * 48000, `${name}: ${samples.length} samples`);
    assert.ok(samples.every((x) => Math.abs(x) <= 1), `${name}: a sample past full scale`);
    weights.forEach(([l, rw], c) => {
      for (const [side, w] of [[0, l], [1, rw]]) {
        const got = toneIn(samples, side, 200 + 100 * c, 48000);
        assert.ok(Math.abs(got - 0.97 * w) < 0.005, `${name}: channel ${c} on side ${side}: ${got}, the rule puts ${0.97 * w}`);
      }
    });
  }
});
