// Sound that starts after its picture, as cameras (half a second) and phones (21 ms) record it,
// through every script that places a file's sound: the program render (the paper cut's and the
// multi-camera cut's film), the Studio's mix, the angle sync and the Trimhall's angle cut. The
// fixtures click on every whole second of their file's clock, so a sound read as if it started
// at 0 is heard early by as much as it starts late. Each output is decoded whole and every click
// must be heard where the edit puts it, and nowhere else.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const SIDECAR = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "late-sound-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const ff = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
const SECONDS = 5;
const RATE = 48000;
// Within this of where it belongs: a millisecond window of the onset finder and a little more.
const TOLERANCE_S = 0.004;

// Low bursts at irregular times under a quiet tone, and a click at every whole second, as a
// function of the file's clock `T`; the bursts are the loudest onsets (what lines cameras up), the
// clicks the sharpest changes from sample to sample (what is found in the outputs). The picture
// numbers nothing: these routes' pictures are tested elsewhere.
// Each burst rises and falls over 5 ms, so only the clicks change sharply from sample to sample.
const BURSTS = `(${[[0.5, 0.9], [2.1, 2.3], [3.7, 4.6], [6.0, 6.2]].map(([a, b]) => `clip(min(T-${a},${b}-T)*200,0,1)`).join("+")})`;
function soundOf(shift, channels) {
  const T = `(t+${shift})`;
  const one = (c) =>
    `0.02*sin(2*PI*${300 + 200 * c}*${T})+0.5*${BURSTS.replaceAll("T", T)}*sin(2*PI*${150 + 20 * c}*${T})` +
    `+if(lt(mod(${T},1),0.03),0.15*sin(2*PI*2500*${T}),0)`;
  return Array.from({ length: channels }, (_, c) => one(c)).join("|");
}

// A camera file of SECONDS whose sound starts `late` seconds after its picture; `head` seconds of
// the scene went by before this camera started (its file clock is the scene's less `head`).
function camera(name, { late = 0, head = 0, channels = 2, picture = "testsrc2" } = {}) {
  const file = path.join(dir, name);
  const layout = channels === 1 ? "mono" : "stereo";
  ff("-f", "lavfi", "-i", `${picture}=s=96x64:r=25:d=${SECONDS}`,
     "-itsoffset", String(late), "-f", "lavfi", "-i",
     `aevalsrc='${soundOf(late + head, channels)}':s=${RATE}:c=${layout}:d=${(SECONDS - late).toFixed(3)}`,
     "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
     file);
  return file;
}

// Every channel of a file's first sound stream decoded whole at RATE, as stored (no mixing).
function channels(file) {
  const probe = execFileSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
    "-of", "csv=p=0", file], { encoding: "utf8" });
  const n = Number(probe.trim());
  const raw = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-map", "0:a:0", "-ar", String(RATE), "-f", "f32le", "-"],
    { maxBuffer: 1 << 28 });
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  return Array.from({ length: n }, (_, c) => all.filter((_, i) => i % n === c));
}

// Where the clicks begin: 1 ms windows whose sample-to-sample change passes half that of the
// clicks (a click is 3 % of every second: the 98th percentile of the windows' changes is a
// click's, whatever the gain; the tones and the bursts change far less), after 20 ms without.
function clicks(x) {
  const out = [];
  const change = [];
  for (let w = 1; (w + 1) * 48 <= x.length; w++) {
    let d = 0;
    for (let i = w * 48; i < (w + 1) * 48; i++) d = Math.max(d, Math.abs(x[i] - x[i - 1]));
    change.push(d);
  }
  const click = [...change].sort((p, q) => p - q)[Math.floor(change.length * 0.98)] ?? 0;
  let quiet = 20;
  for (let w = 1; w <= change.length; w++) {
    if (change[w - 1] > click / 2) {
      if (quiet >= 20) out.push(w / 1000);
      quiet = 0;
    } else quiet++;
  }
  return out;
}

// Every click wanted is heard within the tolerance, and none is heard elsewhere (within 40 ms of
// an edge a click may be cut).
function expectClicks(heard, wanted, edges, what) {
  const list = (xs) => xs.map((x) => x.toFixed(3)).join(" ");
  const why = `${what}: heard ${list(heard)}; wanted ${list(wanted)}`;
  for (const w of wanted) assert.ok(heard.some((h) => Math.abs(h - w) <= TOLERANCE_S), `no click at ${w.toFixed(3)} s. ${why}`);
  for (const h of heard) {
    const placed = wanted.some((w) => Math.abs(h - w) <= TOLERANCE_S) || edges.some((e) => Math.abs(h - e) < 0.04);
    assert.ok(placed, `a click at ${h.toFixed(3)} s where the edit puts none. ${why}`);
  }
}

// Where an edit's clips ({in, out, t0} in seconds) put the source's whole-second clicks.
function wantedOf(clips) {
  const out = [];
  for (const c of clips) {
    for (let n = 1; n < SECONDS; n++) if (n >= c.in + 0.01 && n + 0.04 <= c.out) out.push(c.t0 + n - c.in);
  }
  return out.sort((a, b) => a - b);
}
const edgesOf = (clips) => clips.flatMap((c) => [c.t0, c.t0 + c.out - c.in]);

function answerOf(r, marker) {
  const line = r.stdout.split("\n").filter((l) => l.startsWith(marker)).pop();
  assert.ok(line, `no answer (status ${r.status}): ${r.stderr.slice(-2000)}`);
  return JSON.parse(line.slice(marker.length));
}
const run = (script, args, env = {}) =>
  spawnSync(process.execPath, [path.join(SIDECAR, script), ...args], { encoding: "utf8", timeout: 300000, env: { ...process.env, ...env } });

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

for (const f of FIXTURES) {
  for (const grouped of [false, true]) {
    test(`${f.name}: the ${grouped ? "multi-camera" : "paper"} cut's film hears every click where the edit puts it`, () => {
      const work = fs.mkdtempSync(path.join(dir, "film-"));
      const docFile = path.join(work, "program.json");
      fs.writeFileSync(docFile, JSON.stringify(programDoc(f.file, grouped)));
      const out = path.join(work, "cut.mp4");
      const r = run("render_program.mjs", ["--doc", docFile, "--out", out, "--w", "96", "--h", "64"]);
      assert.equal(answerOf(r, "__PROGRAM_RENDER__").ok, true, r.stdout);
      const sound = channels(out);
      assert.equal(sound.length, 2);
      for (const [c, x] of sound.entries()) expectClicks(clicks(x), wantedOf(CUT), edgesOf(CUT), `channel ${c}`);
    });
  }
}

// The Studio's mix: a clip at the source's 0, another from within it, back to back.
for (const f of FIXTURES) {
  test(`${f.name}: the Studio's mix hears every click where the timeline puts it`, () => {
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
    const r = run("mix_timeline.mjs", ["--plan", planFile]);
    assert.equal(answerOf(r, "__TRIMHALL_MIX__").ok, true, r.stdout);
    for (const [c, x] of channels(plan.out_path).entries()) expectClicks(clicks(x), wantedOf(clips), edgesOf(clips), `channel ${c}`);
  });
}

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

test("the angle sync lines cameras up by their sound's own timestamps", () => {
  ANGLE_ROWS.forEach((row, i) => {
    const r = run("sync_angles.mjs", ["--files", angles[i].join(",")]);
    const got = answerOf(r, "__TRIMHALL_SYNC__");
    assert.equal(got.ok, true, r.stdout);
    const at = got.angles[1].offset_ms;
    assert.ok(Math.abs(at - HEAD * 1000) <= 20, `${row.name}: the second camera is at ${at} ms, not ${HEAD * 1000}`);
  });
});

// The Trimhall's angle cut: lined up by the sound's own timestamps, its film under the first
// camera's sound on that camera's clock, in stereo from mono cameras.
test("the angle cut lines the cameras up, hears the first camera's clicks on its clock, and writes stereo", () => {
  ANGLE_ROWS.forEach((row, i) => {
    const out = path.join(dir, `anglecut-${i}.mp4`);
    const r = run("anglecut.mjs", ["--files", angles[i].join(","), "--out", out],
      { TRIMHALL_WHISPER_MODEL: path.join(dir, "no-model.bin"), TRIMHALL_CAMWATCH_BIN: path.join(dir, "no-camwatch") });
    const got = answerOf(r, "__TRIMHALL_ANGLECUT__");
    assert.equal(got.ok, true, r.stdout);
    assert.ok(Math.abs(got.offsets[1] - HEAD * 1000) <= 20, `${row.name}: the second camera is at ${got.offsets[1]} ms, not ${HEAD * 1000}`);
    const span = got.duration_s;
    const sound = channels(out);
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
