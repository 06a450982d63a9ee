// The clip's loudness pass on a clip made here: a quiet voice-like tone under sharp clicks, the
// case where a plain normaliser gives up the target for the peak ceiling. Read back by ffmpeg's
// own EBU R128 meter: the clip reaches -14 LUFS, the written file's true peak (its AAC decoded)
// stays under the -1.5 dBTP ceiling, and the picture comes through untouched. Stereo bursts of
// noise, each channel its own, are where the encoder overshoots the mastered sound by dB.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar/normalize_loudness.mjs");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "normalize-loudness-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function meter(file) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-nostdin", "-i", file, "-vn", "-af", "ebur128=peak=true", "-f", "null", "-"], { encoding: "utf8" });
  const i = [...r.stderr.matchAll(/^\s+I:\s+(-?[\d.]+) LUFS/gm)].pop();
  const p = [...r.stderr.matchAll(/^\s+Peak:\s+(-?[\d.]+) dBFS/gm)].pop();
  return { lufs: Number(i[1]), tp: Number(p[1]) };
}

const FIXTURES = [
  ["sharp clicks over a quiet voice-like tone", "aevalsrc='0.03*sin(2*PI*300*t)+if(lt(mod(t,0.5),0.002),0.98,0)':s=48000:d=8"],
  ["stereo bursts of loud noise, each channel its own, over tones",
   "aevalsrc='0.2*sin(2*PI*300*t)+if(lt(mod(t,0.5),0.005),0.9*(random(0)*2-1),0)|" +
   "0.2*sin(2*PI*500*t)+if(lt(mod(t,0.5),0.005),0.9*(random(1)*2-1),0)':s=48000:d=8"],
];

function makeClip(clip, sound) {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x48:r=25:d=8", "-f", "lavfi", "-i",
    sound, "-c:v", "libx264", "-c:a", "aac", "-b:a", "192k", "-shortest", clip]);
}

for (const [name, sound] of FIXTURES) test(`${name}: the clip reaches the target and its file keeps the true-peak ceiling`, () => {
  const clip = path.join(dir, "clip.mp4");
  makeClip(clip, sound);
  const frames = () => execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
    "stream=nb_read_packets,codec_name", "-of", "csv=p=0", clip], { encoding: "utf8" }).trim();
  const picture = frames();
  const before = meter(clip);
  assert.ok(before.tp > -1, `the fixture has its sharp peaks (${before.tp} dBTP)`);
  const r = spawnSync(process.execPath, [SCRIPT, "--in", clip], { encoding: "utf8", env: { ...process.env, TMPDIR: dir } });
  assert.equal(r.status, 0, r.stderr);
  const answer = JSON.parse(r.stdout.split("__TRIMHALL_LOUDNESS__").pop());
  assert.equal(answer.ok, true);
  const after = meter(clip);
  assert.ok(Math.abs(after.lufs - -14) <= 0.5, `the clip reads ${after.lufs} LUFS, not -14`);
  assert.ok(after.tp <= -1.5, `the clip's true peak is ${after.tp} dBTP, over the -1.5 dBTP ceiling`);
  assert.ok(Math.abs(answer.output_tp - after.tp) <= 0.2, `the answer says ${answer.output_tp} dBTP, the file reads ${after.tp}`);
  assert.equal(frames(), picture, "the picture is copied as it was");
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith("clip-loudness-") || n.startsWith(".clip.mp4")), [],
    "no scratch or part file is left");
});

test("a clip whose encoded sound cannot keep the ceiling fails with a sentence and is left as it was", () => {
  // Long bursts of full-scale noise: at -14 LUFS the encoder overshoots whatever the master leaves.
  const clip = path.join(dir, "loud.mp4");
  makeClip(clip, "aevalsrc='if(lt(mod(t,0.25),0.05),0.9*(random(0)*2-1),0.05*sin(2*PI*200*t))|" +
    "if(lt(mod(t+0.1,0.25),0.05),0.9*(random(1)*2-1),0.05*sin(2*PI*250*t))':s=48000:d=8");
  const bytes = fs.readFileSync(clip);
  const r = spawnSync(process.execPath, [SCRIPT, "--in", clip], { encoding: "utf8", env: { ...process.env, TMPDIR: dir } });
  const answer = JSON.parse(r.stdout.split("__TRIMHALL_LOUDNESS__").pop());
  if (answer.ok) {
    // An encoder that keeps this one under the ceiling is as good: the file must then keep it.
    assert.ok(meter(clip).tp <= -1.5);
  } else {
    assert.equal(r.status, 1);
    assert.match(answer.error, /true peak .* over the -1\.5 dBTP ceiling; it is left as it was/);
    assert.ok(fs.readFileSync(clip).equals(bytes), "the clip is untouched");
  }
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.startsWith("clip-loudness-") || n.startsWith(".loud.mp4")), []);
});
