// The sidecars' reading of a source's frames, on what ffprobe states for media made here: a
// constant rate (29.97 and 25), a phone's variable rate (frames 1/60 s to 1/20 s apart), a file
// without picture, and hostile packet lines.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { FACT_PACKETS, frameProbeArgs, framesOf, gridFrame, judgeRate, standardRate, workedRate } from "../../sidecar/source_frames.mjs";
import { programmeRateOf } from "../../sidecar/render_program.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "source-frames-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function make(name, ...args) {
  const file = path.join(dir, name);
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args, file]);
  return file;
}
// A phone's recording of `frames` frames: 30 a second, each up to 1.5 ms off its place, slowing to
// 24 a second after 8 s (frame 240), past the packets a probe reads first.
const phoneArgs = (frames) => ["-f", "lavfi", "-i",
                               "testsrc=s=64x48:r=30:d=10,settb=1/90000,setpts='(if(lt(N,240),N/30,8+(N-240)/24)+0.0015*sin(N*12.9898))/TB'",
                               "-frames:v", String(frames), "-c:v", "libx264", "-fps_mode", "passthrough",
                               "-enc_time_base:v", "1/90000", "-video_track_timescale", "90000"];
const probe = (file) => framesOf(spawnSync("ffprobe", frameProbeArgs(file), { encoding: "utf8" }).stdout);

test("half the shortest frame, and whether the rate varies, as ffprobe states the packets", () => {
  const ntsc = make("ntsc.mp4", "-f", "lavfi", "-i", "testsrc=s=64x48:r=30000/1001:d=10", "-c:v", "libx264", "-bf", "2");
  const pal = make("pal.mkv", "-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=2", "-c:v", "libx264");
  const phone = make("phone.mp4", "-f", "lavfi", "-i",
                     "testsrc=s=64x48:r=60:d=4,setpts='floor(N/40)*80+if(lt(mod(N,40),20),mod(N,40),20+(mod(N,40)-20)*3)'",
                     "-c:v", "libx264", "-fps_mode", "passthrough", "-video_track_timescale", "600");
  const sound = make("sound.wav", "-f", "lavfi", "-i", "sine=d=1");
  const rows = [
    { file: ntsc, half: 1001 / 60000, variable: false },
    { file: pal, half: 1 / 50, variable: false },
    { file: phone, half: 1 / 120, variable: true },
    { file: sound, half: 1 / 120, variable: false },
    { file: path.join(dir, "missing.mp4"), half: 1 / 120, variable: false },
  ];
  for (const row of rows) {
    const got = probe(row.file);
    assert.ok(Math.abs(got.half_s - row.half) < 1e-4, `${path.basename(row.file)}: ${got.half_s}, not ${row.half}`);
    assert.equal(got.variable, row.variable, path.basename(row.file));
  }
});

test("hostile packet lines give a bounded half frame", () => {
  const rows = [
    ["", 1 / 120, false],
    ["N/A,N/A\nnan,inf\n-inf,-1\n", 1 / 120, false],
    ["0,1e308\n1e308,0\n", 1 / 120, false],
    ["0,0.04\n0.04,0.04\n0.08,0.04\n", 0.02, false],
    // Every packet stated a tick long: the times between frames count.
    ["0,0.001\n0.04,0.001\n0.08,0.001\n", 0.02, false],
    // Hours between two frames: no frame length to go by.
    ["0,\n36000,\n", 1 / 120, false],
  ];
  for (const [text, half, variable] of rows) {
    const got = framesOf(text);
    assert.ok(Math.abs(got.half_s - half) < 1e-9, `${JSON.stringify(text)}: ${got.half_s}`);
    assert.equal(got.variable, variable, JSON.stringify(text));
  }
  // More lines than the packets read: only the first count.
  const many = Array.from({ length: FACT_PACKETS * 100 }, (_, i) => `${i < FACT_PACKETS ? i / 30 : i * 7},`).join("\n");
  const got = framesOf(many);
  assert.ok(Math.abs(got.half_s - 1 / 60) < 1e-9);
  assert.equal(got.variable, false);
});

// The rule the native side keeps too: every row of the shared cases (the native tests read the
// same file), and the phone's recording whose slower stretch starts past the packets read.
test("what counts as variable-rate, by the shared table", () => {
  const cases = JSON.parse(fs.readFileSync(path.join(import.meta.dirname, "../fixtures/frame-rate-cases.json"), "utf8"));
  assert.ok(cases.rows.length >= 10);
  for (const row of cases.rows) {
    const judged = judgeRate(row.times, row.per_second, row.average, row.stated);
    assert.equal(judged.variable, row.variable, row.what);
    if (!("worked_rate" in row)) continue;
    // The times are ticks of 1/per_second: the grid the picture is laid out on and its rate.
    const shortest = Math.round(judged.shortest);
    const grid = gridFrame(shortest, judged.usual, row.per_second, row.average);
    const rate = judged.variable ? standardRate(row.average) : grid !== shortest ? row.per_second / grid : null;
    const want = row.worked_rate === null ? null : row.worked_rate[0] / row.worked_rate[1];
    assert.ok(rate === want || Math.abs(rate - want) < 1e-9, `${row.what}: ${rate}, not ${want}`);
  }
  const phone = make("phone-late.mp4", ...phoneArgs(288));
  const got = probe(phone);
  assert.equal(got.variable, true);
  assert.equal(standardRate(got.average_fps), 30);
  // A variable-rate picture is worked at the smallest standard rate at or above its average.
  for (const [average, rate] of [[21.834, 24], [24.2, 24], [28.8, 30], [29.97, 30], [31, 50], [57, 60], [120, 60], [0, 30], [NaN, 30]]) {
    assert.equal(standardRate(average), rate, `${average}`);
  }
});

// The rate a picture is worked at, as the native side works it: a phone's frames scattered up to
// 1.5 ms about 1/30 s that never slow are laid out on a grid of 1/30 s and a programme cut from
// them (the Trimhall's angle cut) runs at 30, not at their average's 29.999; a steady 29.97 stays
// 29.97 and a variable-rate phone's runs at its standard rate.
test("the rate a picture is worked at: a phone's scattered frames at their grid's", async () => {
  // Its first 3 s: scattered frames that never slow.
  const scattered = make("scattered.mp4", ...phoneArgs(90));
  const ntsc = make("steady-ntsc.mp4", "-f", "lavfi", "-i", "testsrc=s=64x48:r=30000/1001:d=3", "-c:v", "libx264");
  const got = probe(scattered);
  assert.equal(got.variable, false);
  assert.ok(got.grid, "a grid for the scattered frames");
  assert.equal(got.grid.frame_s, 3000 / 90000);
  assert.equal(got.grid.phase_s, 0);
  assert.equal(workedRate(got), 30);
  assert.equal(await programmeRateOf(scattered), 30);
  assert.equal(probe(ntsc).grid, null);
  assert.equal(await programmeRateOf(ntsc), 30000 / 1001);
  const phone = make("phone-slows.mp4", ...phoneArgs(288));
  assert.equal(await programmeRateOf(phone), 30);
});
