// What the late-sound tests stand on: camera files whose sound starts late and clicks on every
// whole second of the file's clock, the sidecar scripts run as the jobs run them, and the clicks
// found in an output decoded whole, held against where the edit puts them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import { child } from "./side_by_side.mjs";

export { sideBySide } from "./side_by_side.mjs";

const SIDECAR = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../../sidecar");
// The test file's own folder, removed after its tests.
export const dir = fs.mkdtempSync(path.join(os.tmpdir(), "late-sound-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const ff = (...args) => execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args]);
export const SECONDS = 5;
export const RATE = 48000;
// Within this of where it belongs: a millisecond window of the onset finder and a little more.
export const TOLERANCE_S = 0.004;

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
export function camera(name, { late = 0, head = 0, channels = 2, picture = "testsrc2" } = {}) {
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
export async function channels(file) {
  const probe = await child("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
    "-of", "csv=p=0", file], { encoding: "utf8" });
  assert.equal(probe.status, 0, `ffprobe ${file}: ${probe.stderr}`);
  const n = Number(probe.stdout.trim());
  const decode = await child("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-map", "0:a:0", "-ar", String(RATE), "-f", "f32le", "-"],
    { encoding: "buffer", maxBuffer: 1 << 28 });
  assert.equal(decode.status, 0, `ffmpeg ${file}: ${decode.stderr}`);
  const raw = decode.stdout;
  const all = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  return Array.from({ length: n }, (_, c) => all.filter((_, i) => i % n === c));
}

// Where the clicks begin: 1 ms windows whose sample-to-sample change passes half that of the
// clicks (a click is 3 % of every second: the 98th percentile of the windows' changes is a
// click's, whatever the gain; the tones and the bursts change far less), after 20 ms without.
export function clicks(x) {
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
export function expectClicks(heard, wanted, edges, what) {
  const list = (xs) => xs.map((x) => x.toFixed(3)).join(" ");
  const why = `${what}: heard ${list(heard)}; wanted ${list(wanted)}`;
  for (const w of wanted) assert.ok(heard.some((h) => Math.abs(h - w) <= TOLERANCE_S), `no click at ${w.toFixed(3)} s. ${why}`);
  for (const h of heard) {
    const placed = wanted.some((w) => Math.abs(h - w) <= TOLERANCE_S) || edges.some((e) => Math.abs(h - e) < 0.04);
    assert.ok(placed, `a click at ${h.toFixed(3)} s where the edit puts none. ${why}`);
  }
}

// Where an edit's clips ({in, out, t0} in seconds) put the source's whole-second clicks.
export function wantedOf(clips) {
  const out = [];
  for (const c of clips) {
    for (let n = 1; n < SECONDS; n++) if (n >= c.in + 0.01 && n + 0.04 <= c.out) out.push(c.t0 + n - c.in);
  }
  return out.sort((a, b) => a - b);
}
export const edgesOf = (clips) => clips.flatMap((c) => [c.t0, c.t0 + c.out - c.in]);

export function answerOf(r, marker) {
  const line = r.stdout.split("\n").filter((l) => l.startsWith(marker)).pop();
  assert.ok(line, `no answer (status ${r.status}): ${r.stderr.slice(-2000)}`);
  return JSON.parse(line.slice(marker.length));
}
// A sidecar script run as the jobs run it: its exit status, stdout and stderr.
export const run = (script, args, env = {}) =>
  child(process.execPath, [path.join(SIDECAR, script), ...args], { encoding: "utf8", timeout: 300000, env: { ...process.env, ...env } });
