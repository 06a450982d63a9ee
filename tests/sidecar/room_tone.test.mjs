// Where the Studio's mix takes its room tone from: the quietest second of sound of the bed's
// source, on media made here with ffmpeg as people record it (AAC takes with speech to their
// last frame, a 5.1 recording, a file that starts in digital silence, one under a second long),
// and the bed the mix lays from it, decoded back.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { quietestSecond, renderMix } from "../../sidecar/studio_sound.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "room-tone-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function make(name, args) {
  const file = path.join(dir, name);
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args, file]);
  return file;
}

// Speech-like bursts of band-limited pink noise, every `syllable` seconds, the room's hiss
// (`room`, 54 dB down unless given) between them and all through [pauseFrom, pauseTo).
function speech(seconds, syllable, pauseFrom, pauseTo, room = 0.002) {
  return `anoisesrc=c=pink:a=0.5:seed=7:d=${seconds},bandpass=f=700:t=h:w=900,` +
    `volume='if(between(t,${pauseFrom},${pauseTo}),${room},if(lt(mod(t,${syllable}),${syllable * 0.6}),1,${room}))':eval=frame`;
}

// The loudest and quietest 100 ms of a file's first sound stream, in dBFS.
function windowLevels(file) {
  const r = spawnSync("ffmpeg", ["-nostdin", "-hide_banner", "-i", file, "-map", "0:a:0", "-af",
    "asetnsamples=n=4800:p=0,astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level," +
      "ametadata=mode=print:file=-", "-f", "null", "-"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const levels = [...r.stdout.matchAll(/RMS_level=(-?[\d.]+|-inf)/g)].map((m) => (m[1] === "-inf" ? -Infinity : Number(m[1])));
  return { max: Math.max(...levels), min: Math.min(...levels), count: levels.length };
}

test("the quietest second is the room between the words, never a codec's tail or a span of silence", async () => {
  const rows = [
    {
      why: "an AAC take with speech to its end and a pause off the second grid",
      file: make("take.m4a", ["-f", "lavfi", "-i", speech(5, 0.4, 2.5, 3.8), "-c:a", "aac", "-ac", "1"]),
      within: [2.5, 3.8],
    },
    {
      why: "a 5.1 recording, its pause in the dialogue channel",
      file: make("surround.m4a", ["-f", "lavfi", "-i", speech(6, 0.3, 3.3, 4.6, 0.01), "-af", "pan=5.1|FC=c0|FL=0.05*c0|FR=0.05*c0",
        "-c:a", "aac"]),
      within: [3.18, 4.6],  // the room before the pause is a syllable's gap
    },
    {
      why: "a take that opens in digital silence",
      file: make("late.wav", ["-f", "lavfi", "-i", `${speech(6, 0.4, 3.5, 5)},adelay=2000:all=1`]),
      within: [5.5, 7],
    },
  ];
  for (const { why, file, within } of rows) {
    const q = await quietestSecond(file);
    assert.ok(q, why);
    assert.ok(q.start >= within[0] - 0.05 && q.start + 1 <= within[1] + 0.05, `${why}: the second from ${q.start} s`);
    // The room between syllables is 40 dB and more under them; a syllable in the second lifts it
    // far above.
    assert.ok(q.db < -60, `${why}: ${q.db} dBFS`);
  }
});

test("a source with no second of room gives what it has, or nothing", async () => {
  const short = await quietestSecond(make("short.wav", ["-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.01:d=0.5"]));
  assert.equal(short.start, 0);
  assert.ok(short.db < -40 && short.db > -70, `${short.db} dBFS`);
  assert.equal(await quietestSecond(make("silence.wav", ["-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "3"])), null);
  // Sound in bursts with digital silence between: no second of it is room.
  const gaps = make("gaps.wav", ["-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.01:d=3,volume='lt(mod(t,0.5),0.25)':eval=frame"]);
  assert.equal(await quietestSecond(gaps), null);
  await assert.rejects(quietestSecond(make("picture.mp4", ["-f", "lavfi", "-i", "testsrc2=s=64x48:d=1", "-c:v", "libx264"])),
    /matches no streams/);
});

test("the bed laid from the quietest second holds the room all through the programme", async () => {
  const rows = [
    { why: "a take's pause", file: path.join(dir, "take.m4a") },
    { why: "half a second of room, looped", file: path.join(dir, "short.wav") },
  ];
  for (const { why, file } of rows) {
    const q = await quietestSecond(file);
    const out = path.join(dir, `bed-${path.basename(file)}.wav`);
    await renderMix({ tracks: [], duck: null, programS: 4, tone: { path: file, start: q.start }, chain: null }, out, { programS: 4 });
    const bed = windowLevels(out);
    assert.equal(bed.count, 40, why);
    // Steady room: no syllable in it, no window of silence, every window near the second's level.
    assert.ok(bed.max < q.db + 6 && bed.min > q.db - 6, `${why}: windows ${bed.min} to ${bed.max} dBFS about ${q.db}`);
  }
});
