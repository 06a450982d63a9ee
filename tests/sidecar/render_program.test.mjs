// The program render run as the jobs run it, on media made here with ffmpeg: the picture plan's
// pieces at their places (letterboxed, black in the holes), the microphone's chosen channel, the
// captions beside the film, and the documents and sources it must refuse or pass over.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar/render_program.mjs");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "render-program-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const ff = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);
const A = path.join(dir, "a.mp4"), B = path.join(dir, "b.mp4"), M = path.join(dir, "m.wav");
// a: a full-frame landscape picture; b: a portrait one (pillarboxed on a landscape canvas); the
// mic: a tone on its left channel, silence on its right.
ff("-f", "lavfi", "-i", "color=c=white:s=320x180:r=30:d=5", "-f", "lavfi", "-i", "sine=f=440:d=5", "-c:v", "libx264", "-c:a", "aac", "-shortest", A);
ff("-f", "lavfi", "-i", "color=c=white:s=120x240:r=30:d=5", "-f", "lavfi", "-i", "anoisesrc=d=5:a=0.1", "-c:v", "libx264", "-c:a", "aac", "-shortest", B);
ff("-f", "lavfi", "-i", "sine=f=300:d=5", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono:d=5", "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-t", "5", M);

function docOf({ a = A, b = B, channel = 0, gap = 0 } = {}) {
  return {
    v: 2,
    timebase: { fps: 30, unit: "ms" },
    sources: [
      { id: "a", localPath: a, kind: "video", channels: 1 },
      { id: "b", localPath: b, kind: "video", channels: 1 },
      { id: "m", localPath: M, kind: "audio", channels: 2 },
    ],
    groups: [{ id: "g", members: [
      { sourceId: "a", offsetMs: 0 }, { sourceId: "b", offsetMs: 1000 },
      { sourceId: "m", offsetMs: 0, audio: { track: 0, gainDb: 0, channel } },
    ] }],
    clips: [
      { id: "c1", sourceId: "a", group: "g", angle: "a", srcIn: 0, srcOut: 1500, t0: 0 },
      { id: "c2", sourceId: "b", group: "g", angle: "b", srcIn: 1500 + gap, srcOut: 3000, t0: 1500 + gap },
    ],
  };
}

let n = 0;
function render(doc, extra = [], { w = "320", h = "180" } = {}) {
  const work = path.join(dir, `r${n++}`);
  fs.mkdirSync(work);
  const docFile = path.join(work, "program.json");
  if (typeof doc === "string") fs.writeFileSync(docFile, doc);
  else fs.writeFileSync(docFile, JSON.stringify(doc));
  const out = path.join(work, "cut.mp4");
  const r = spawnSync(process.execPath, [SCRIPT, "--doc", docFile, "--out", out, "--w", w, "--h", h, ...extra], { encoding: "utf8", timeout: 180000 });
  const line = r.stdout.split("\n").filter((l) => l.startsWith("__PROGRAM_RENDER__")).pop();
  return { answer: line ? JSON.parse(line.slice("__PROGRAM_RENDER__".length)) : null, out, work, status: r.status };
}

// The mean brightness of a small patch of the frame at t seconds.
function patch(file, t, x, y) {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-vf", `crop=8:8:${x}:${y},format=gray`, "-f", "rawvideo", "-"]);
  return raw.reduce((s, v) => s + v, 0) / raw.length;
}

test("the pieces are at their places, letterboxed, with the mic's chosen channel, and measured", () => {
  const { answer, out, work } = render(docOf());
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", out], { encoding: "utf8" }));
  const v = probe.streams.find((s) => s.codec_type === "video"), a = probe.streams.find((s) => s.codec_type === "audio");
  assert.equal(v.codec_name, "h264");
  assert.deepEqual([v.width, v.height], [320, 180]);
  assert.equal(a.codec_name, "aac");
  assert.ok(Math.abs(Number(probe.format.duration) - 3) <= 1 / 30 + 0.03, probe.format.duration);
  assert.equal(answer.verify.duration_s, answer.duration_s);
  assert.ok(Math.abs(answer.duration_s - Number(probe.format.duration)) < 0.01);
  // The first piece fills the canvas's width; the portrait second one leaves black bars.
  assert.ok(patch(out, 0.5, 4, 86) > 200);
  assert.ok(patch(out, 2.5, 4, 86) < 30);
  assert.ok(patch(out, 2.5, 156, 86) > 200);
  assert.equal(typeof answer.mix.out_lufs, "number");
  assert.ok(answer.mix.out_lufs > -40 && answer.mix.out_lufs < 0, String(answer.mix.out_lufs));
  assert.deepEqual(fs.readdirSync(work).sort(), ["cut.mp4", "program.json"]);
  // The silent channel gives a mix with nothing to measure: no loudness is claimed.
  const quiet = render(docOf({ channel: 1 }));
  assert.equal(quiet.answer.ok, true);
  assert.equal(quiet.answer.mix.out_lufs, undefined);
});

test("a hole in the program is black, and the captions go beside the film", () => {
  const work = path.join(dir, "caps");
  fs.mkdirSync(work);
  const caps = path.join(work, "captions.json");
  fs.writeFileSync(caps, JSON.stringify({ cues: [
    { t0_ms: 100, t1_ms: 900, text: "first\nline" }, { t0_ms: 900, t1_ms: 800, text: "backwards" },
    { t0_ms: 1000, t1_ms: 1200, text: "  " }, { t0_ms: 2000, t1_ms: 99999, text: "runs --> past the end" },
  ] }));
  const { answer, out } = render(docOf({ gap: 500 }), ["--captions", caps, "--caption-preset", "off"]);
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.ok(patch(out, 1.75, 156, 86) < 30);
  assert.ok(patch(out, 2.5, 156, 86) > 200);
  assert.equal(answer.render.captions_burned, false);
  assert.equal(answer.interchange.srt, path.join(path.dirname(out), "cut.srt"));
  assert.equal(fs.readFileSync(answer.interchange.srt, "utf8"),
    "1\n00:00:00,100 --> 00:00:00,900\nfirst line\n\n2\n00:00:02,000 --> 00:00:03,000\nruns -> past the end\n");
});

test("sources that are no recordings are passed over with a problem; bad documents and canvases are refused", () => {
  const fifo = path.join(dir, "fifo.mp4");
  execFileSync("mkfifo", [fifo]);
  const folder = path.join(dir, "folder.mp4");
  fs.mkdirSync(folder);
  const devLink = path.join(dir, "dev.mp4");
  fs.symlinkSync("/dev/zero", devLink);
  for (const b of [fifo, folder, devLink, "relative.mp4"]) {
    const { answer, out } = render(docOf({ b }));
    assert.equal(answer.ok, true, b);
    assert.ok(answer.problems.some((p) => p.includes("no readable file")), b);
    assert.ok(patch(out, 2.5, 156, 86) < 30, b);
  }
  const sparse = path.join(dir, "huge.json");
  fs.writeFileSync(sparse, "");
  // Past the 64 MiB the program itself reads and writes a program document up to.
  fs.truncateSync(sparse, (64 << 20) + 1);
  const deep = "[".repeat(100000) + "]".repeat(100000);
  const rows = [
    ["not JSON", "{", {}, /not JSON/],
    ["deeply nested", deep, {}, /not a JSON object|not JSON/],
    ["a list", "[]", {}, /not a JSON object/],
    ["no picture", JSON.stringify({ v: 2, clips: [] }), {}, /no picture/],
    ["only missing pictures", JSON.stringify(docOf({ a: fifo, b: fifo })), {}, /no picture/],
    ["odd width", JSON.stringify(docOf()), { w: "321" }, /--w is 321/],
    ["a negative height", JSON.stringify(docOf()), { h: "-2" }, /--h is not a whole number/],
    ["an absurd width", JSON.stringify(docOf()), { w: "99999" }, /--w is 99999/],
  ];
  for (const [name, doc, canvas, why] of rows) {
    const { answer, work, status } = render(doc, [], canvas);
    assert.equal(answer.ok, false, name);
    assert.match(answer.error, why, name);
    assert.equal(status, 1, name);
    assert.deepEqual(fs.readdirSync(work), ["program.json"], name);
  }
  const big = spawnSync(process.execPath, [SCRIPT, "--doc", sparse, "--out", path.join(dir, "big.mp4"), "--w", "320", "--h", "180"], { encoding: "utf8" });
  assert.match(big.stdout, /larger than/);
  const burn = render(docOf(), ["--captions", sparse, "--caption-preset", "bold"]);
  assert.match(burn.answer.error, /only the caption preset off/);
});

// Cameras whose every frame says which camera and which of its frames it is: three patches carry
// the frame number in base 16 (luma 40 + 11 * digit), a fourth the camera (60 or 190).
const TINY = { w: 64, h: 32 };
function codedCamera(file, cam, seconds) {
  const digit = (d) => `40+11*${d}`;
  const lum = `if(lt(X,16),${digit("mod(N,16)")},if(lt(X,32),${digit("mod(floor(N/16),16)")},if(lt(X,48),${digit("floor(N/256)")},${cam})))`;
  ff("-f", "lavfi", "-i", `color=c=black:s=${TINY.w}x${TINY.h}:r=30:d=${seconds},format=yuv420p,geq=lum='${lum}':cb=128:cr=128`,
    "-c:v", "libx264", "-crf", "8", "-pix_fmt", "yuv420p", file);
}
const CA = path.join(dir, "coded-a.mp4"), CB = path.join(dir, "coded-b.mp4"), CS = path.join(dir, "coded-short.mp4");
const CAMS = { [CA]: "a", [CB]: "b", [CS]: "a" };

// Every frame of a film as [camera, frame number] read from its patches, or "black".
function framesOf(file) {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", file, "-map", "0:v:0", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"], { maxBuffer: 1 << 28 });
  const size = (TINY.w * TINY.h * 3) / 2;
  const out = [];
  for (let at = 0; at + size <= raw.length; at += size) {
    const mean = (x) => {
      let sum = 0;
      for (let y = 8; y < 24; y++) for (let i = x + 4; i < x + 12; i++) sum += raw[at + y * TINY.w + i];
      return sum / 128;
    };
    const [d0, d1, d2, cam] = [0, 16, 32, 48].map(mean);
    if (Math.max(d0, d1, d2, cam) < 30) out.push("black");
    else out.push([cam < 125 ? "a" : "b", [d0, d1, d2].reduce((n, v, i) => n + Math.round((v - 40) / 11) * 16 ** i, 0)]);
  }
  return out;
}

// A document of picture clips [file, t0 ms, srcIn ms, length ms], all at offset 0 of one group.
function codedDoc(rows) {
  const files = [...new Set(rows.map((r) => r[0]))];
  return {
    v: 2,
    timebase: { fps: 30, unit: "ms" },
    sources: files.map((f, i) => ({ id: `s${i}`, localPath: f, kind: "video", channels: 0 })),
    groups: [{ id: "g", members: files.map((f, i) => ({ sourceId: `s${i}`, offsetMs: 0 })) }],
    clips: rows.map(([f, t0, srcIn, len], i) => ({ id: `c${i + 1}`, sourceId: `s${files.indexOf(f)}`, group: "g", angle: `s${files.indexOf(f)}`, srcIn, srcOut: srcIn + len, t0 })),
  };
}

// The frame each program frame should show: a clip's frames from its in point on, black in holes
// and before its camera's first frame.
function expected(rows, frames, held = {}) {
  const want = Array(frames).fill("black");
  for (const [f, t0, srcIn, len] of rows) {
    for (let i = 0; i < (len * 30) / 1000; i++) {
      const n = (srcIn * 30) / 1000 + i;
      want[(t0 * 30) / 1000 + i] = n < 0 ? "black" : [CAMS[f], held[f] === undefined ? n : Math.min(n, held[f])];
    }
  }
  return want;
}

test("two hundred cuts between two cameras, some going back in a camera, each land on their own frames", () => {
  codedCamera(CA, 60, 45);
  codedCamera(CB, 190, 45);
  // Pieces of 100 to 300 ms turn and turn about; every 23rd piece of camera a replays five seconds
  // back (another read of that camera), the next one goes forward again.
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const rows = [];
  let t = 0;
  for (let i = 0; i < 200; i++) {
    const len = 100 * (1 + Math.floor(rnd() * 3));
    const f = i % 2 ? CB : CA;
    rows.push([f, t, f === CA && i % 23 === 22 ? Math.max(0, t - 5000) : t, len]);
    t += len;
  }
  const { answer, out } = render(codedDoc(rows), [], { w: String(TINY.w), h: String(TINY.h) });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const frames = (t * 30) / 1000;
  assert.equal(answer.render.frames, frames);
  const got = framesOf(out);
  assert.equal(got.length, frames);
  const want = expected(rows, frames);
  const wrong = want.map((w, i) => [i, w, got[i]]).filter(([, w, g]) => JSON.stringify(w) !== JSON.stringify(g));
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} frames differ`);
});

test("a camera that ends early is held on its last frame and the later cuts stay on time; bad piece times are bounded", () => {
  codedCamera(CS, 60, 2); // frames 0..59
  const table = [
    {
      name: "pieces past the end of a short camera, one in the middle of its read, with a hole",
      rows: [[CS, 0, 0, 1000], [CB, 1000, 1000, 1000], [CS, 3000, 3000, 1000], [CB, 4000, 4000, 1000], [CS, 5000, 5000, 1000], [CB, 6000, 6000, 1000]],
      held: { [CS]: 59 },
      frames: 210,
    },
    { name: "a piece from before its camera's start is black until the camera starts", rows: [[CB, 0, -500, 1000]], frames: 30 },
    {
      name: "a piece reading past any recording is left black and said so",
      rows: [[CB, 0, 0, 1000], [CB, 1000, 1e12, 1000], [CB, 2000, 2000, 1000]],
      blackRow: 1,
      frames: 90,
      problem: /starts past the longest recording/,
    },
    {
      name: "a piece placed before the program's start is left out and said so",
      rows: [[CB, 0, 0, 1000], [CB, -5000, 0, 1000]],
      frames: 30,
      problem: /outside the longest program/,
    },
  ];
  for (const row of table) {
    const { answer, out } = render(codedDoc(row.rows), [], { w: String(TINY.w), h: String(TINY.h) });
    assert.equal(answer.ok, true, `${row.name}: ${JSON.stringify(answer)}`);
    if (row.problem) assert.ok(answer.problems.some((p) => row.problem.test(p)), `${row.name}: ${answer.problems}`);
    const got = framesOf(out);
    assert.equal(got.length, row.frames, row.name);
    const want = expected(row.rows.filter((r, i) => i !== row.blackRow && r[1] >= 0), row.frames, row.held);
    const wrong = want.map((w, i) => [i, w, got[i]]).filter(([, w, g]) => JSON.stringify(w) !== JSON.stringify(g));
    assert.deepEqual(wrong.slice(0, 5), [], `${row.name}: ${wrong.length} frames differ`);
  }
});
