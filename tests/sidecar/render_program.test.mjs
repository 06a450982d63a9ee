// The program render run as the jobs run it, on media made here with ffmpeg: the picture plan's
// pieces at their places (letterboxed, black in the holes), the microphone's chosen channel, the
// captions beside the film, and the documents and sources it must refuse or pass over (the frames
// of many cuts between cameras are in render_program_frames.test.mjs).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import test, { describe } from "node:test";
import { SCRIPT, dir, ff, render } from "./support/program_render_kit.mjs";
import { sideBySide } from "./support/side_by_side.mjs";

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

// The mean brightness of a small patch of the frame at t seconds.
function patch(file, t, x, y) {
  const raw = execFileSync("ffmpeg", ["-v", "error", "-ss", String(t), "-i", file, "-frames:v", "1", "-vf", `crop=8:8:${x}:${y},format=gray`, "-f", "rawvideo", "-"]);
  return raw.reduce((s, v) => s + v, 0) / raw.length;
}

// The three run side by side, each render in a work folder of its own.
describe("the program render", { concurrency: true }, () => {
  test("the pieces are at their places, letterboxed, with the mic's chosen channel, and measured", async () => {
    const { answer, out, work } = await render(docOf());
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
    const quiet = await render(docOf({ channel: 1 }));
    assert.equal(quiet.answer.ok, true);
    assert.equal(quiet.answer.mix.out_lufs, undefined);
  });

  test("a hole in the program is black, and the captions go beside the film", async () => {
    const work = path.join(dir, "caps");
    fs.mkdirSync(work);
    const caps = path.join(work, "captions.json");
    fs.writeFileSync(caps, JSON.stringify({ cues: [
      { t0_ms: 100, t1_ms: 900, text: "first\nline" }, { t0_ms: 900, t1_ms: 800, text: "backwards" },
      { t0_ms: 1000, t1_ms: 1200, text: "  " }, { t0_ms: 2000, t1_ms: 99999, text: "runs --> past the end" },
    ] }));
    const { answer, out } = await render(docOf({ gap: 500 }), ["--captions", caps, "--caption-preset", "off"]);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.ok(patch(out, 1.75, 156, 86) < 30);
    assert.ok(patch(out, 2.5, 156, 86) > 200);
    assert.equal(answer.render.captions_burned, false);
    assert.equal(answer.interchange.srt, path.join(path.dirname(out), "cut.srt"));
    assert.equal(fs.readFileSync(answer.interchange.srt, "utf8"),
      "1\n00:00:00,100 --> 00:00:00,900\nfirst line\n\n2\n00:00:02,000 --> 00:00:03,000\nruns -> past the end\n");
  });

  test("sources that are no recordings are passed over with a problem; bad documents and canvases are refused", async () => {
    const fifo = path.join(dir, "fifo.mp4");
    execFileSync("mkfifo", [fifo]);
    const folder = path.join(dir, "folder.mp4");
    fs.mkdirSync(folder);
    const devLink = path.join(dir, "dev.mp4");
    fs.symlinkSync("/dev/zero", devLink);
    await sideBySide([fifo, folder, devLink, "relative.mp4"], async (b) => {
      const { answer, out } = await render(docOf({ b }));
      assert.equal(answer.ok, true, b);
      assert.ok(answer.problems.some((p) => p.includes("no readable file")), b);
      assert.ok(patch(out, 2.5, 156, 86) < 30, b);
    });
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
    await sideBySide(rows, async ([name, doc, canvas, why]) => {
      const { answer, work, status } = await render(doc, [], canvas);
      assert.equal(answer.ok, false, name);
      assert.match(answer.error, why, name);
      assert.equal(status, 1, name);
      assert.deepEqual(fs.readdirSync(work), ["program.json"], name);
    });
    const big = spawnSync(process.execPath, [SCRIPT, "--doc", sparse, "--out", path.join(dir, "big.mp4"), "--w", "320", "--h", "180"], { encoding: "utf8" });
    assert.match(big.stdout, /larger than/);
    const burn = await render(docOf(), ["--captions", sparse, "--caption-preset", "bold"]);
    assert.match(burn.answer.error, /only the caption preset off/);
  });
});
