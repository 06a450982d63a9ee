// Whether files are angles of one take, judged by their sound, on takes made here: speech from
// espeak-ng under moving pictures from ffmpeg. Two different speeches share no sound and are not
// cut as angles; a second microphone of the same speech (late, quieter, over room hiss) is.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const SCRIPT = fileURLToPath(new URL("../../sidecar/anglecut.mjs", import.meta.url));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "anglecut-sync-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function speech(name, text, voice) {
  const wav = path.join(dir, `${name}.wav`);
  execFileSync("espeak-ng", ["-v", voice, "-s", "160", "-w", wav, text]);
  return wav;
}
// A take: moving bars with the sound `chain` makes of the speech.
function take(name, wav, chain = "anull") {
  const file = path.join(dir, `${name}.mp4`);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25", "-i", wav,
    "-filter_complex", `[1:a]${chain},apad=pad_dur=2[a]`, "-map", "0:v", "-map", "[a]", "-shortest",
    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", file]);
  return file;
}
function plan(files) {
  const r = spawnSync("node", [SCRIPT, "--files", files.join(","), "--out", path.join(dir, "cut.mp4"), "--plan-only"],
    { encoding: "utf8", timeout: 300000, env: { ...process.env, TRIMHALL_WHISPER_MODEL: "" } });
  const line = r.stdout.split("\n").find((l) => l.startsWith("__TRIMHALL_ANGLECUT__"));
  assert.ok(line, r.stderr);
  return { status: r.status, answer: JSON.parse(line.slice("__TRIMHALL_ANGLECUT__".length)) };
}

test("two different speeches share no sound and are not cut as angles; two microphones of one speech are", () => {
  const tomatoes = speech("tomatoes", "Welcome back to the show. Today we are talking about how to grow tomatoes on a small " +
    "balcony, what soil to use, and how often to water them in the summer heat.", "en");
  const numbers = speech("numbers", "The quarterly numbers came in higher than expected. Revenue rose eleven percent " +
    "while costs stayed flat, and the board approved a plan for hiring engineers.", "en-us");
  const a = take("a", tomatoes);
  const b = take("b", numbers);
  const c = take("c", numbers, "volume=0.8");
  const near = take("near", tomatoes, "adelay=1300,volume=0.5");
  const rows = [
    [[a, b], "Angle 2 shares"],
    [[b, a], "Angle 2 shares"],
    [[a, near, b], "Angle 3 shares"],
    [[a, b, c], "Angles 2 and 3 share"],
  ];
  for (const [files, who] of rows) {
    const { status, answer } = plan(files);
    assert.equal(status, 1, who);
    assert.equal(answer.ok, false);
    assert.equal(answer.error, `${who} no sound with angle 1: these are separate recordings, not angles of one take, ` +
      "so they were not cut as angles");
  }
  const { status, answer } = plan([a, near]);
  assert.equal(status, 0, JSON.stringify(answer));
  assert.equal(answer.ok, true);
  assert.ok(Math.abs(answer.offsets[1] - 1300) <= 60, `the second microphone is 1.3 s late: ${answer.offsets}`);
});
