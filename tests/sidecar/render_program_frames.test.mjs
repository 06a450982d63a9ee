// The program render run as the jobs run it, on cameras made here with ffmpeg whose every frame
// is numbered: each program frame read back is the camera's frame the cut puts there, over many
// cuts, cameras that end early and piece times out of bounds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import test from "node:test";
import { dir, ff, render } from "./support/program_render_kit.mjs";
import { sideBySide } from "./support/side_by_side.mjs";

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

test("two hundred cuts between two cameras, some going back in a camera, each land on their own frames", async () => {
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
  const { answer, out } = await render(codedDoc(rows), [], { w: String(TINY.w), h: String(TINY.h) });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const frames = (t * 30) / 1000;
  assert.equal(answer.render.frames, frames);
  const got = framesOf(out);
  assert.equal(got.length, frames);
  const want = expected(rows, frames);
  const wrong = want.map((w, i) => [i, w, got[i]]).filter(([, w, g]) => JSON.stringify(w) !== JSON.stringify(g));
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} frames differ`);
});

test("a camera that ends early is held on its last frame and the later cuts stay on time; bad piece times are bounded", async () => {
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
  await sideBySide(table, async (row) => {
    const { answer, out } = await render(codedDoc(row.rows), [], { w: String(TINY.w), h: String(TINY.h) });
    assert.equal(answer.ok, true, `${row.name}: ${JSON.stringify(answer)}`);
    if (row.problem) assert.ok(answer.problems.some((p) => row.problem.test(p)), `${row.name}: ${answer.problems}`);
    const got = framesOf(out);
    assert.equal(got.length, row.frames, row.name);
    const want = expected(row.rows.filter((r, i) => i !== row.blackRow && r[1] >= 0), row.frames, row.held);
    const wrong = want.map((w, i) => [i, w, got[i]]).filter(([, w, g]) => JSON.stringify(w) !== JSON.stringify(g));
    assert.deepEqual(wrong.slice(0, 5), [], `${row.name}: ${wrong.length} frames differ`);
  });
});
