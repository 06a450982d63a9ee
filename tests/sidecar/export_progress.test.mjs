// The export pass run as the program runs it, on a textured take made here with ffmpeg: while the
// picture is encoded it reports what it has written so far, never less than before, and last the
// size of the finished file, so a long encode is never read as a stalled one.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const Native = createRequire(import.meta.url)("../../ui/native-progress.js");

const SCRIPT = fileURLToPath(new URL("../../sidecar/export_timeline.mjs", import.meta.url));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "export-progress-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const MARK = "__MARLOW_PROGRESS__";
const reports = (stdout) => stdout.split("\n").filter((l) => l.startsWith(MARK)).map((l) => JSON.parse(l.slice(MARK.length)));

test("the encode reports the bytes written as the file grows, and the finished size last", () => {
  const take = path.join(dir, "take.mp4");
  // Noise over moving bars, so the encoder has real work and the file real size.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=6,noise=alls=40:allf=t",
    "-f", "lavfi", "-i", "sine=f=440:d=6", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", take]);
  const edl = path.join(dir, "edl.json");
  fs.writeFileSync(edl, JSON.stringify({ w: 640, h: 360, fps: 25, duration_s: 6, caption_preset: "off", captions: [],
    video: [{ path: take, src_in_s: 0, src_out_s: 6, t0_s: 0 }] }));
  const out = path.join(dir, "out.mp4");
  const r = spawnSync("node", [SCRIPT, "--edl", edl, "--out", out], { encoding: "utf8", timeout: 300000 });
  assert.equal(r.status, 0, r.stderr);
  const got = reports(r.stdout);
  assert.ok(got.length >= 1, "the encode said what it wrote: " + r.stdout.slice(0, 400));
  const size = fs.statSync(out).size;
  for (let i = 0; i < got.length; i++) {
    assert.equal(got[i].alive, true);
    assert.ok(Number.isInteger(got[i].bytes) && got[i].bytes >= 0, JSON.stringify(got[i]));
    if (i) assert.ok(got[i].bytes > got[i - 1].bytes, "each report is of more than the one before");
    assert.match(got[i].note, /^\d+ kB written$|^\d+\.\d MB written$/);
  }
  assert.equal(got.at(-1).bytes, size, "the last report is the finished file");
  // The line the page shows under the busy export, each report as the program forwards it (its
  // stage set), however far apart they come: what is written, never "no output".
  let now = 0;
  const tracker = Native.createTracker(() => now);
  tracker.push({ stage: "export", phase: "start" });
  for (const value of got) {
    now += 13000;
    tracker.push({ ...value, stage: "export" });
  }
  now += 5000;
  const line = tracker.line();
  assert.equal(line, `export · ${got.at(-1).note} · ${Native.secs(now)}`);
  assert.doesNotMatch(line, /no output/);
});

test("a failed encode ends on its sentence, with no report after it", () => {
  const edl = path.join(dir, "bad.json");
  const bad = path.join(dir, "bad.mp4");
  fs.writeFileSync(bad, "this is no film");
  fs.writeFileSync(edl, JSON.stringify({ w: 64, h: 48, fps: 25, duration_s: 1, caption_preset: "off", captions: [],
    video: [{ path: bad, src_in_s: 0, src_out_s: 1, t0_s: 0 }] }));
  const r = spawnSync("node", [SCRIPT, "--edl", edl, "--out", path.join(dir, "none.mp4")], { encoding: "utf8", timeout: 300000 });
  assert.equal(r.status, 1);
  const lines = r.stdout.trim().split("\n");
  assert.match(lines.at(-1), /^__STUDIO_EXPORT__\{"ok":false/);
});
