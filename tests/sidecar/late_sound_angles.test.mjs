// Sound that starts after its picture, as cameras (half a second) and phones (21 ms) record it,
// through the scripts that line cameras up by their sound: the angle sync and the Trimhall's angle
// cut (the program render and the Studio's mix are in late_sound.test.mjs). The fixtures click
// on every whole second of their file's clock, so a sound read as if it started at 0 is heard
// early by as much as it starts late.
import assert from "node:assert/strict";
import path from "node:path";
import test from "node:test";
import { RATE, answerOf, camera, channels, clicks, dir, expectClicks, run, sideBySide } from "./support/late_sound_kit.mjs";

// Two cameras of one scene, the second started 1.3 s before the first (what the first shows at t,
// it shows at t + 1.3: off the clicks' whole seconds, so only the true offset lines up both the
// clicks and the bursts), each camera's sound starting late by its own amount.
const ANGLE_ROWS = [
  { name: "the first camera's sound 0.478 s late", late: [0.478, 0] },
  { name: "the second camera's sound 0.478 s late", late: [0, 0.478] },
  { name: "both cameras' sound a phone's 21 ms late", late: [0.021 + 1024 / RATE, 0.021 + 1024 / RATE] },
];
const HEAD = 1.3;
const angles = ANGLE_ROWS.map((row, i) => [
  camera(`angle-${i}-a.mp4`, { late: row.late[0], head: HEAD, channels: 1 }),
  camera(`angle-${i}-b.mp4`, { late: row.late[1], head: 0, channels: 1, picture: "testsrc" }),
]);

test("the angle sync lines cameras up by their sound's own timestamps", async () => {
  await sideBySide(ANGLE_ROWS, async (row, i) => {
    const r = await run("sync_angles.mjs", ["--files", angles[i].join(",")]);
    const got = answerOf(r, "__TRIMHALL_SYNC__");
    assert.equal(got.ok, true, r.stdout);
    const at = got.angles[1].offset_ms;
    assert.ok(Math.abs(at - HEAD * 1000) <= 20, `${row.name}: the second camera is at ${at} ms, not ${HEAD * 1000}`);
  });
});

// The Trimhall's angle cut: lined up by the sound's own timestamps, its film under the first
// camera's sound on that camera's clock, in stereo from mono cameras.
test("the angle cut lines the cameras up, hears the first camera's clicks on its clock, and writes stereo", async () => {
  await sideBySide(ANGLE_ROWS, async (row, i) => {
    const out = path.join(dir, `anglecut-${i}.mp4`);
    const r = await run("anglecut.mjs", ["--files", angles[i].join(","), "--out", out],
      { TRIMHALL_WHISPER_MODEL: path.join(dir, "no-model.bin"), TRIMHALL_CAMWATCH_BIN: path.join(dir, "no-camwatch") });
    const got = answerOf(r, "__TRIMHALL_ANGLECUT__");
    assert.equal(got.ok, true, r.stdout);
    assert.ok(Math.abs(got.offsets[1] - HEAD * 1000) <= 20, `${row.name}: the second camera is at ${got.offsets[1]} ms, not ${HEAD * 1000}`);
    const span = got.duration_s;
    const sound = await channels(out);
    assert.equal(sound.length, 2, `${row.name}: the film's sound has ${sound.length} channel(s)`);
    // The film runs on the first camera's clock from its start: its clicks are the scene's whole
    // seconds less the head start.
    const wanted = [2, 3, 4, 5].map((n) => n - HEAD).filter((t) => t + 0.04 <= span);
    for (const [c, x] of sound.entries()) expectClicks(clicks(x), wanted, [0, span], `${row.name}, channel ${c}`);
    // The one recorded channel plays whole on both sides.
    let diff = 0;
    for (let k = 0; k < Math.min(sound[0].length, sound[1].length); k++) diff = Math.max(diff, Math.abs(sound[0][k] - sound[1][k]));
    assert.ok(diff < 1e-3, `${row.name}: the two sides differ by ${diff}`);
  });
});
