// Sound that starts after its picture, as cameras (half a second) and phones (21 ms) record it,
// through the scripts that place a file's sound: the program render (the paper cut's and the
// multi-camera cut's film) and the Studio's mix (the angle sync and the Trimhall's angle cut are
// in late_sound_angles.test.mjs). The
// fixtures click on every whole second of their file's clock, so a sound read as if it started
// at 0 is heard early by as much as it starts late. Each output is decoded whole and every click
// must be heard where the edit puts it, and nowhere else.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import test, { describe } from "node:test";
import {
  RATE, SECONDS, TOLERANCE_S, answerOf, camera, channels, clicks, dir, edgesOf, expectClicks, run, wantedOf,
} from "./support/late_sound_kit.mjs";

const FIXTURES = [
  { name: "sound 0.478 s after the picture", late: 0.478 },
  // A phone's: its sound stream states it starts 21 ms after the picture (after the encoder's
  // priming, its first sound is later still).
  { name: "a phone's sound 21 ms after the picture", late: 0.021 + 1024 / RATE },
  { name: "sound and picture together", late: 0 },
];
FIXTURES.forEach((f, i) => { f.file = camera(`late-${i}.mp4`, { late: f.late }); });

// The fixtures themselves: by its timestamps each sound clicks on whole seconds of its file's
// clock; read from its first sample, it clicks as much earlier as it starts late.
test("the fixtures' sound starts late by its timestamps and clicks on whole seconds of the file's clock", () => {
  const decode = (file, af) => {
    const raw = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, ...af, "-ac", "1", "-ar", String(RATE), "-f", "f32le", "-"],
      { maxBuffer: 1 << 28 });
    return clicks(new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4));
  };
  for (const f of FIXTURES) {
    expectClicks(decode(f.file, ["-af", "aresample=async=1:first_pts=0"]), [1, 2, 3, 4], [0, SECONDS], `${f.name}, by its timestamps`);
    // (The encoder's 1024 samples of priming may come first: the clicks are early by the start
    // less up to those.)
    const plain = decode(f.file, []).filter((h) => h > 0.04);
    assert.ok(plain.length >= 4 && plain.every((h, k) => Math.abs(h - (k + 1 - f.late)) <= 1024 / RATE + TOLERANCE_S),
      `${f.name}, from its first sample: heard ${plain.join(" ")}`);
  }
});

// The paper cut's and the multi-camera cut's film: each clip with its own sound, in and out of
// source order, one of them from the file's very start.
const CUT = [{ in: 0, out: 1.6, t0: 0 }, { in: 2.84, out: 4.6, t0: 1.6 }, { in: 0.6, out: 2.4, t0: 3.36 }];
function programDoc(file, grouped) {
  const doc = { v: 2, timebase: { fps: 25, unit: "ms" }, sources: [{ id: "f", localPath: file, kind: "video", channels: 2 }] };
  if (grouped) {
    doc.sources.push({ id: "mic", localPath: file, kind: "audio", channels: 2 });
    doc.groups = [{ id: "g", members: [{ sourceId: "f", offsetMs: 0 }, { sourceId: "mic", offsetMs: 0, audio: { track: 0, gainDb: 0 } }] }];
  }
  doc.clips = CUT.map((c, i) => ({
    id: `c${i + 1}`, sourceId: "f", srcIn: Math.round(c.in * 1000), srcOut: Math.round(c.out * 1000), t0: Math.round(c.t0 * 1000),
    ...(grouped ? { group: "g", angle: "f" } : {}),
  }));
  return doc;
}

// The renders and mixes run a few at a time, each in a folder of its own.
describe("the film and the mix", { concurrency: 3 }, () => {
  for (const f of FIXTURES) {
    for (const grouped of [false, true]) {
      test(`${f.name}: the ${grouped ? "multi-camera" : "paper"} cut's film hears every click where the edit puts it`, async () => {
        const work = fs.mkdtempSync(path.join(dir, "film-"));
        const docFile = path.join(work, "program.json");
        fs.writeFileSync(docFile, JSON.stringify(programDoc(f.file, grouped)));
        const out = path.join(work, "cut.mp4");
        const r = await run("render_program.mjs", ["--doc", docFile, "--out", out, "--w", "96", "--h", "64"]);
        assert.equal(answerOf(r, "__PROGRAM_RENDER__").ok, true, r.stdout);
        const sound = await channels(out);
        assert.equal(sound.length, 2);
        for (const [c, x] of sound.entries()) expectClicks(clicks(x), wantedOf(CUT), edgesOf(CUT), `channel ${c}`);
      });
    }
  }

  // The Studio's mix: a clip at the source's 0, another from within it, back to back.
  for (const f of FIXTURES) {
    test(`${f.name}: the Studio's mix hears every click where the timeline puts it`, async () => {
      const work = fs.mkdtempSync(path.join(dir, "mix-"));
      const clips = [{ in: 0, out: 2.5, t0: 0 }, { in: 0.3, out: 2.2, t0: 2.5 }];
      const plan = {
        out_path: path.join(work, "mix.wav"),
        duration_s: 4.4,
        target_lufs: -20,
        ceiling_dbtp: -1,
        tracks: [{ gain_db: 0, clips: clips.map((c) => ({ path: f.file, src_in_s: c.in, t0_s: c.t0, dur_s: c.out - c.in })) }],
      };
      const planFile = path.join(work, "plan.json");
      fs.writeFileSync(planFile, JSON.stringify(plan));
      const r = await run("mix_timeline.mjs", ["--plan", planFile]);
      assert.equal(answerOf(r, "__TRIMHALL_MIX__").ok, true, r.stdout);
      for (const [c, x] of (await channels(plan.out_path)).entries()) {
        expectClicks(clicks(x), wantedOf(clips), edgesOf(clips), `channel ${c}`);
      }
    });
  }
});
