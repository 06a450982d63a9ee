// The stereo fold of the ffmpeg scripts: its table's layouts against ffmpeg's own list, the pan
// filter it writes run by ffmpeg on every layout the table names (each channel alone, read back
// side by side), the layout a WAV's header and ffprobe state, and the layouts it refuses.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

import { LayoutError, namesOf, stereoFilter, streamLayout, wavLayout } from "../../sidecar/sound_layout.mjs";

const TABLE = JSON.parse(fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "../../shared/stereo-fold.json"), "utf8"));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sound-layout-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test("every layout the table names is ffmpeg's, channel for channel", () => {
  const listed = new Map();
  for (const line of execFileSync("ffmpeg", ["-hide_banner", "-layouts"], { encoding: "utf8" }).split("\n")) {
    const m = /^(\S+)\s+([A-Z0-9]+(?:\+[A-Z0-9]+)*)$/.exec(line.trim());
    if (m) listed.set(m[1], m[2].split("+"));
  }
  for (const [name, channels] of Object.entries(TABLE.layouts)) {
    assert.deepEqual(channels, listed.get(name), name);
    for (const c of channels) assert.ok(Object.hasOwn(TABLE.weights, c), `${name}: ${c} has weights`);
  }
  for (const [count, name] of Object.entries(TABLE.unstated)) assert.equal(TABLE.layouts[name].length, Number(count), name);
});

// What ffmpeg makes of `filter` on a sound whose channel `lit` alone carries a 0.5 DC level:
// the two sides' levels.
function sides(layout, count, lit, filter) {
  const exprs = Array.from({ length: count }, (_, c) => (c === lit ? "0.5" : "0")).join("|");
  const raw = execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `aevalsrc=${exprs}:s=8000:d=0.05:c=${layout}`,
                                      "-af", filter || "anull", "-f", "f32le", "-"]);
  const f = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  return [f[f.length - 2], f[f.length - 1]];
}

test("the pan filter puts each channel where the rule does, and no layout passes full scale", () => {
  const H = 0.7071;
  const rule = { FL: [1, 0], FR: [0, 1], FC: [H, H], LFE: [0, 0], BL: [H, 0], BR: [0, H], SL: [H, 0], SR: [0, H] };
  for (const [layout, sum] of [["5.1", 1 + 2 * H], ["5.1(side)", 1 + 2 * H], ["7.1", 1 + 3 * H]]) {
    const names = TABLE.layouts[layout];
    const filter = stereoFilter(names.length, layout);
    for (let c = 0; c < names.length; c++) {
      const [l, r] = sides(layout, names.length, c, filter);
      assert.ok(Math.abs(l - (0.5 * rule[names[c]][0]) / sum) < 1e-3, `${layout} ${names[c]} left ${l}`);
      assert.ok(Math.abs(r - (0.5 * rule[names[c]][1]) / sum) < 1e-3, `${layout} ${names[c]} right ${r}`);
    }
  }
  // Every channel of every named layout at full scale at once: no side beyond it.
  for (const [layout, names] of Object.entries(TABLE.layouts)) {
    const exprs = names.map(() => "1").join("|");
    const raw = execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `aevalsrc=${exprs}:s=8000:d=0.05:c=${layout}`,
                                        "-af", stereoFilter(names.length, layout) || "anull", "-f", "f32le", "-"]);
    const f = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
    assert.ok(Math.max(...f) <= 1.0001, `${layout}: ${Math.max(...f)}`);
  }
  assert.equal(stereoFilter(1), "pan=stereo|c0=c0|c1=c0");
  assert.equal(stereoFilter(2, "downmix"), "");
});

test("the layout a WAV's header and ffprobe state, and the ones refused", () => {
  const six = path.join(dir, "six.wav");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "aevalsrc=0|0|0|0|0|0:d=0.05:c=5.1(side)", six]);
  assert.deepEqual(namesOf(6, wavLayout(six).layout), TABLE.layouts["5.1(side)"]);
  assert.deepEqual(streamLayout(six), { channels: 6, layout: "5.1(side)" });
  assert.deepEqual(streamLayout(path.join(dir, "none.wav")), { channels: 0 });
  assert.deepEqual(namesOf(6, "6 channels"), TABLE.layouts["5.1"]);
  for (const [channels, layout] of [[4, "ambisonic 1"], [9, undefined], [3, "FL+FR+USR9"], [0, undefined], [100000, undefined]]) {
    assert.throws(() => stereoFilter(channels, layout), LayoutError, `${channels} ${layout}`);
  }
});
