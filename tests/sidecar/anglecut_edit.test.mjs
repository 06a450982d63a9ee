// The multi-camera engine's own rules: the ties it is handed, the pauses tightening takes out,
// and the inputs it must refuse before reading anything (files that are no recordings, ties that
// name nothing, huge or malformed lists).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

import { KEEP_OF_PAUSE_MS, keptRanges, parseTies } from "../../sidecar/anglecut_edit.mjs";

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar/anglecut_edit.mjs");

test("ties are read in order and checked against the lists", () => {
  assert.deepEqual(parseTies("M1L=S2,M2=S1,M2C12=S3", 2, 3), [
    { mic: 0, channel: "L", camera: 1 },
    { mic: 1, channel: null, camera: 0 },
    { mic: 1, channel: "C12", camera: 2 },
  ]);
  assert.deepEqual(parseTies(null, 1, 2), []);
  const refused = [
    ["M3=S1", /not given/], ["M1=S4", /not given/], ["M0=S1", /not given/], ["M1=S0", /not given/],
    ["M1X=S1", /not M<n>/], ["M1C=S1", /not M<n>/], ["M1C123=S1", /not M<n>/], ["M1=S1,", /not M<n>/],
    ["-M1=S1", /not M<n>/], ["M1=S1\nM1=S2", /not M<n>/], ["M99999999999=S1", /not M<n>/],
  ];
  for (const [text, why] of refused) assert.throws(() => parseTies(text, 2, 3), why, text);
  // A list of 10,000 ties is read only as far as its first 256.
  assert.equal(parseTies(Array(10000).fill("M1=S1").join(","), 1, 1).length, 256);
});

test("tightening shortens only pauses at least as long as the level's, leaving a little of each", () => {
  const pauses = [{ from: 1000, to: 1500 }, { from: 3000, to: 5000 }, { from: 5200, to: 7200 }, { from: 9000, to: 20000 }];
  const k = keptRanges(pauses, 10000, 1000);
  assert.equal(k.cuts, 2);
  assert.equal(k.removedMs, 2 * (2000 - KEEP_OF_PAUSE_MS));
  assert.deepEqual(k.kept, [
    { from: 0, to: 3150 }, { from: 4850, to: 5350 }, { from: 7050, to: 10000 },
  ]);
  assert.deepEqual(keptRanges([], 4000, 600), { kept: [{ from: 0, to: 4000 }], cuts: 0, removedMs: 0 });
});

test("files that are no recordings and bad flags are refused before anything is read", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "anglecut-edit-"));
  try {
    const file = path.join(dir, "a.mp4");
    fs.writeFileSync(file, "x");
    const fifo = path.join(dir, "fifo.mp4");
    execFileSync("mkfifo", [fifo]);
    const dev = path.join(dir, "dev.mp4");
    fs.symlinkSync("/dev/zero", dev);
    const out = path.join(dir, "program.json");
    const rows = [
      [["--files", `${file},${fifo}`, "--out", out], /angle not found/],
      [["--files", `${file},${dir}`, "--out", out], /angle not found/],
      [["--files", `${file},${dev}`, "--out", out], /angle not found/],
      [["--files", file, "--out", out], /at least 2/],
      [["--files", Array(65).fill(file).join(","), "--out", out], /at most 64/],
      [["--files", `${file},${file}`, "--mics", fifo, "--out", out], /not a file/],
      [["--files", `${file},${file}`, "--mic-cameras", "M1=S1", "--out", out], /not given/],
      [["--files", `${file},${file}`, "--tighten", "very", "--out", out], /--tighten/],
      [["--files", `${file},${file}`], /--out is missing/],
      [["--files", `${file},${file}`, "--out", "relative.json"], /--out is missing/],
    ];
    for (const [args, why] of rows) {
      const r = spawnSync(process.execPath, [SCRIPT, ...args], { encoding: "utf8", timeout: 60000 });
      const line = r.stdout.split("\n").filter((l) => l.startsWith("__ANGLECUT_EDIT__")).pop();
      assert.ok(line, args.join(" "));
      const answer = JSON.parse(line.slice("__ANGLECUT_EDIT__".length));
      assert.equal(answer.ok, false);
      assert.match(answer.error, why, args.join(" "));
      assert.equal(fs.existsSync(out), false);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
