// The multi-camera cut's timeline and captions with hostile text: characters XML 1.0 cannot
// carry in every name the timeline holds (the sequence, the angle files), read back by xmllint
// and python's parser; and caption text shaped like a SubRip timing line, read back by ffmpeg's
// own SubRip reader as a caption's text.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

import { timelineXml } from "../../sidecar/premiere_xml.mjs";
import { srtOf } from "../../sidecar/render_program.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "xml-writers-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const BAD = "\ufffe\uffff\u0001\u001b";  // noncharacters and controls

function programWith(names) {
  const a = `/media/${names}a.mp4`, b = `/media/${names}b.mp4`;
  return {
    v: 2,
    timebase: { fps: 30, unit: "ms" },
    sources: [
      { id: "a", localPath: a, kind: "video", channels: 1 },
      { id: "b", localPath: b, kind: "video", channels: 1 },
    ],
    groups: [{ id: "g", members: [{ sourceId: "a", offsetMs: 0 }, { sourceId: "b", offsetMs: 0, audio: { track: 0, gainDb: 0, channel: 0 } }] }],
    clips: [
      { id: "c1", sourceId: "a", group: "g", angle: "a", srcIn: 0, srcOut: 1500, t0: 0 },
      { id: "c2", sourceId: "b", group: "g", angle: "b", srcIn: 1500, srcOut: 3000, t0: 1500 },
    ],
  };
}

test("the multi-camera timeline reads in XML parsers whatever its names hold", () => {
  const made = timelineXml(programWith(`cam${BAD}<&>"'`), { name: `Cut${BAD} & "one"`, w: 64, h: 48 });
  assert.ok(made.clips > 0);
  const file = path.join(dir, "timeline.xml");
  fs.writeFileSync(file, made.xml);
  const lint = spawnSync("xmllint", ["--noout", file], { encoding: "utf8" });
  assert.equal(lint.status, 0, lint.stderr);
  const read = spawnSync("python3", ["-c", [
    "import sys, json, xml.etree.ElementTree as E",
    "r = E.parse(sys.argv[1]).getroot()",
    "print(json.dumps({'sequence': r.find('sequence/name').text, 'names': sorted({n.text for n in r.iter('name')})}))",
  ].join("\n"), file], { encoding: "utf8" });
  assert.equal(read.status, 0, read.stderr);
  const facts = JSON.parse(read.stdout);
  assert.equal(facts.sequence, 'Cut & "one"');
  assert.ok(facts.names.includes(`cam<&>"'a.mp4`), JSON.stringify(facts.names));
});

// Frame numbers read as the files' own frames: the sequence and every file state the real rate
// (NTSC where it is one), so an in point ten minutes into a file lands on its own frame.
test("the multi-camera timeline states the real rate of the sequence and of every file", () => {
  for (const [fps, base, ntsc] of [[29.97, 30, true], [30000 / 1001, 30, true], [23.976, 24, true], [59.94, 60, true],
                                   [25, 25, false], [60, 60, false]]) {
    const doc = programWith("cam");
    doc.timebase.fps = fps;
    doc.clips = [
      { id: "c1", sourceId: "a", group: "g", angle: "a", srcIn: 600000, srcOut: 601500, t0: 0 },
      { id: "c2", sourceId: "b", group: "g", angle: "b", srcIn: 1800000, srcOut: 1803000, t0: 1500 },
    ];
    const made = timelineXml(doc, { name: "Cut", w: 64, h: 48 });
    const file = path.join(dir, `rate-${base}-${ntsc}.xml`);
    fs.writeFileSync(file, made.xml);
    const read = spawnSync("python3", ["-c", [
      "import sys, json, xml.etree.ElementTree as E",
      "r = E.parse(sys.argv[1]).getroot()",
      "rate = lambda e: [int(e.find('rate/timebase').text), e.find('rate/ntsc').text]",
      "files = [rate(f) for f in r.iter('file') if f.find('pathurl') is not None]",
      "clips = [[c.find('name').text, int(c.find('in').text), int(c.find('start').text)] for c in r.iter('clipitem')",
      "         if c.find('file/pathurl') is not None or c.get('id').startswith('v')]",
      "print(json.dumps({'sequence': rate(r.find('sequence')), 'files': files, 'clips': clips}))",
    ].join("\n"), file], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    const facts = JSON.parse(read.stdout);
    const stated = [base, ntsc ? "TRUE" : "FALSE"];
    assert.deepEqual(facts.sequence, stated, `${fps}`);
    assert.ok(facts.files.length >= 2, JSON.stringify(facts));
    for (const f of facts.files) assert.deepEqual(f, stated, `${fps}: a file's rate`);
    // Read back at the stated rate, each video clip's in point is its source time within half a frame.
    const real = ntsc ? (base * 1000) / 1001 : base;
    const video = facts.clips.filter(([name]) => name.endsWith(".mp4")).slice(0, 2);
    assert.equal(video.length, 2, JSON.stringify(facts.clips));
    for (const [[, inFrame], want] of [[video[0], 600], [video[1], 1800]]) {
      assert.ok(Math.abs(inFrame / real - want) <= 0.5 / real + 1e-9, `${fps}: in point ${inFrame} read as ${inFrame / real} s, not ${want} s`);
    }
  }
});

// The whole multi-camera cut, as the job runs it: the edit of two recordings lined up by their
// sound, then its timeline. The programme and the timeline run at the cameras' own rate: a 29.97
// recording says 30 and NTSC in the sequence and in every file, never 30 frames a second flat.
test("the multi-camera cut of recordings states their own rate in its timeline", () => {
  const sidecar = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar");
  for (const [rate, stated] of [["30000/1001", [30, "TRUE"]], ["25", [25, "FALSE"]]]) {
    const files = ["a", "b"].map((id, i) => {
      const file = path.join(dir, `cam-${id}-${rate.replace("/", "_")}.mp4`);
      // One room's noise, the second camera started half a second later.
      const made = spawnSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=s=64x48:r=${rate}:d=4`,
        "-f", "lavfi", "-i", "anoisesrc=d=4.5:c=pink:seed=7:a=0.5,volume='if(lt(mod(t,0.7),0.35),1,0.05)':eval=frame",
        "-filter_complex", `[1:a]atrim=start=${i * 0.5},asetpts=PTS-STARTPTS[s]`, "-map", "0:v", "-map", "[s]",
        "-t", "4", "-c:v", "libx264", "-c:a", "aac", file], { encoding: "utf8" });
      assert.equal(made.status, 0, made.stderr);
      return file;
    });
    const doc = path.join(dir, `program-${stated[0]}.json`);
    const edit = spawnSync(process.execPath, [path.join(sidecar, "anglecut_edit.mjs"), "--files", files.join(","), "--no-faces", "--out", doc],
                           { encoding: "utf8", timeout: 300000 });
    assert.equal(edit.status, 0, edit.stdout + edit.stderr);
    const timeline = path.join(dir, `timeline-${stated[0]}.xml`);
    const xml = spawnSync(process.execPath, [path.join(sidecar, "premiere_xml.mjs"), "--doc", doc, "--out", timeline, "--name", "Cut", "--w", "64", "--h", "48"],
                          { encoding: "utf8", timeout: 300000 });
    assert.equal(xml.status, 0, xml.stdout + xml.stderr);
    const read = spawnSync("python3", ["-c", [
      "import sys, json, xml.etree.ElementTree as E",
      "r = E.parse(sys.argv[1]).getroot()",
      "rate = lambda e: [int(e.find('rate/timebase').text), e.find('rate/ntsc').text]",
      "files = [rate(f) for f in r.iter('file') if f.find('pathurl') is not None]",
      "print(json.dumps({'sequence': rate(r.find('sequence')), 'format': rate(r.find('sequence/media/video/format/samplecharacteristics')), 'files': files}))",
    ].join("\n"), timeline], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    const facts = JSON.parse(read.stdout);
    assert.deepEqual(facts.sequence, stated, rate);
    assert.deepEqual(facts.format, stated, rate);
    assert.ok(facts.files.length >= 1, JSON.stringify(facts));
    for (const f of facts.files) assert.deepEqual(f, stated, `${rate}: a file's rate`);
  }
});

test("a caption's braced overrides never reach a player", () => {
  const srt = srtOf({ cues: [
    { t0_ms: 200, t1_ms: 700, text: "{\\an8}top {\\fs200}big{\\c&H0000FF&}" },
    { t0_ms: 800, t1_ms: 1300, text: "{{\\an8}\\an8}nested {\\pos(1,1)\n}" },
    { t0_ms: 1400, t1_ms: 1700, text: "{not an override} and {\\unclosed" },
  ] }, 2000);
  const file = path.join(dir, "overrides.srt");
  fs.writeFileSync(file, srt);
  // ffmpeg's SubRip reader turns an override it finds into the same override in ASS.
  const back = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-i", `file:${file}`, "-f", "ass", "-"], { encoding: "utf8" });
  assert.equal(back.status, 0, back.stderr);
  const texts = back.stdout.split(/\r?\n/).filter((l) => l.startsWith("Dialogue:")).map((l) => l.split(",").slice(9).join(","));
  assert.deepEqual(texts, ["top big", "nested", "{not an override} and {\\unclosed"]);
});

test("caption text never reads as a SubRip timing line", () => {
  const srt = srtOf({ cues: [
    { t0_ms: 200, t1_ms: 700, text: "00:00:50,000 --> 00:00:59,000" },
    { t0_ms: 800, t1_ms: 1300, text: "two\nlines --> here" },
    { t0_ms: 1400, t1_ms: 1700, text: "--->\ufffe\u0001" },
  ] }, 2000);
  const file = path.join(dir, "captions.srt");
  fs.writeFileSync(file, srt);
  const back = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-i", `file:${file}`, "-f", "srt", "-"], { encoding: "utf8" });
  assert.equal(back.status, 0, back.stderr);
  const lines = back.stdout.split(/\r?\n/);
  assert.deepEqual(lines.filter((l) => l.includes("-->")),
    ["00:00:00,200 --> 00:00:00,700", "00:00:00,800 --> 00:00:01,300", "00:00:01,400 --> 00:00:01,700"]);
  assert.deepEqual(lines.filter((l) => l && !/^\d+$/.test(l) && !l.includes("-->")),
    ["00:00:50,000 -> 00:00:59,000", "two lines -> here", "->"]);
});
