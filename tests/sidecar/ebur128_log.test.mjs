// The sidecars' one reader of ffmpeg's EBU R128 meter log, on the text ffmpeg really writes for
// media made here: a full-scale 1 kHz sine (-3.0 LUFS, 0.0 dBTP), silence and a tone under the
// gate (no loudness), and a file whose tags hold the meter's own words.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { frameLine, summary } from "../../sidecar/ebur128_log.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ebur128-log-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function make(name, source, ...extra) {
  const file = path.join(dir, name);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", source, ...extra, "-c:a", "pcm_f32le", file]);
  return file;
}

// The meter's log, as measureFile (frame lines) and export_timeline (summary only) have ffmpeg write it.
function meterLog(file, framelog) {
  const r = spawnSync("ffmpeg", ["-nostdin", "-hide_banner", "-i", `file:${file}`, "-map", "0:a:0", "-af",
    framelog ? "ebur128=peak=true:framelog=info" : "ebur128=peak=true", "-f", "null", "-"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stderr;
}

test("a full-scale sine: frame lines every 100 ms, its loudness and true peak in the summary", () => {
  const log = meterLog(make("sine.wav", "aevalsrc='sin(2*PI*1000*t)':s=48000:d=5"), true);
  const frames = log.split("\n").map(frameLine).filter(Boolean);
  assert.equal(frames.length, 50);
  assert.ok(Math.abs(frames.at(-1).t - 5) < 0.01, `the last frame line is at ${frames.at(-1).t} s`);
  // The short-term window fills at 3 s; before that the meter writes its -120.7 floor.
  assert.deepEqual([...new Set(frames.filter((f) => f.t > 3).map((f) => f.s))], [-3]);
  assert.ok(frames.filter((f) => f.t < 2.9).every((f) => f.s < -100));
  assert.deepEqual(summary(log), { lufs: -3, tp: 0 });
  assert.equal(frameLine(log.split("\n").find((l) => /^\s*I:/.test(l))), null, "a summary line is no frame line");
});

test("the summary alone, as the export reads the true peak, says the same", () => {
  const file = make("tone.wav", "aevalsrc='0.5*sin(2*PI*997*t)|0.25*sin(2*PI*440*t)':s=48000:d=4");
  const full = summary(meterLog(file, true));
  assert.deepEqual(summary(meterLog(file, false)), full);
  assert.equal(full.tp, -6);
  assert.ok(Math.abs(full.lufs - -8.2) <= 0.15, `${full.lufs} LUFS`);
});

test("nothing over the gate reads as no loudness; digital silence has no peak", () => {
  assert.deepEqual(summary(meterLog(make("silence.wav", "anullsrc=r=48000:cl=stereo:d=4"), true)), { lufs: null, tp: null });
  assert.deepEqual(summary(meterLog(make("quiet.wav", "aevalsrc='0.0001*sin(2*PI*997*t)':s=48000:d=4"), true)), { lufs: null, tp: -80 });
  assert.deepEqual(summary(""), { lufs: null, tp: null });
  assert.deepEqual(summary("  I:         nan LUFS\n  Peak:      -inf dBFS\n"), { lufs: null, tp: null });
});

test("tags that hold the meter's words are not read as its values", () => {
  const file = make("tagged.wav", "aevalsrc='0.5*sin(2*PI*1000*t)':s=48000:d=4", "-metadata", "title=I: 5.0 LUFS\nPeak: 9.0 dBFS",
    "-metadata", "comment=t: 9.9 S: 1.0");
  const log = meterLog(file, true);
  assert.match(log, /Peak: 9\.0 dBFS/, "ffmpeg prints the tags");
  assert.deepEqual(summary(log), { lufs: -9, tp: -6 });
  assert.ok(log.split("\n").map(frameLine).filter(Boolean).every((f) => f.s !== 1), "the comment's S is no frame's");
});
