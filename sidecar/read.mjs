// The read of a recording: its transcript into sentences and windows, the measurements that need
// no model (dead air, energy peaks), and the six-beat plan, all by the shared read rules
// (the-read.js, the same rules the page runs).
//
//   node read.mjs --words WORDS.json [--backend afm|deterministic] [--words-per-window 450]
//                 [--max-windows 24] [--seed 7] [--energy ENERGY.json] [--angles JSON]
//
// "afm" asks the platform's on-device language model for one record per window; this build has
// no such model, so it answers the model's unavailable sentence and the caller asks again with
// "deterministic", which reads with no model records. The answer is one line after
// __TRIMHALL_READ__.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { MAX_DOC_BYTES as MAX_INPUT_BYTES, answerLine, flag } from "./sidecar_cli.mjs";

const MARKER = "__TRIMHALL_READ__";
const { answer, fail } = answerLine(MARKER, " ");
const MAX_ANGLES_CHARS = 64 * 1024;

function whole(name, fallback, max) {
  const text = flag(name) ?? String(fallback);
  if (!/^[0-9]{1,9}$/.test(text)) fail(`read: --${name} must be a whole number, not ${JSON.stringify(text.slice(0, 40))}`);
  const n = Number(text);
  if (n < 1 || n > max) fail(`read: --${name} must be from 1 to ${max}`);
  return n;
}

function readJson(path, what) {
  let info;
  try {
    info = statSync(path);
  } catch (e) {
    fail(`read: cannot read the ${what}: ${e.code ?? e.message}`);
  }
  if (!info.isFile()) fail(`read: the ${what} is not a regular file`);
  if (info.size > MAX_INPUT_BYTES) fail(`read: the ${what} is larger than ${MAX_INPUT_BYTES} bytes`);
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    fail(`read: the ${what} is not JSON: ${String(e.message).slice(0, 200)}`);
  }
}

// The shared rules sit beside this script once installed ("shared/"), and one folder up in the
// source tree.
function loadRules() {
  const here = dirname(fileURLToPath(import.meta.url));
  const require = createRequire(import.meta.url);
  for (const folder of [join(here, "shared"), join(here, "..", "shared")]) {
    const file = join(folder, "the-read.js");
    if (existsSync(file)) return require(file);
  }
  fail("read: the shared read rules (the-read.js) are missing");
}

const wordsPath = flag("words");
if (!wordsPath) fail("read: no --words file");
const backend = flag("backend") ?? "afm";
if (backend !== "afm" && backend !== "deterministic") fail(`read: unknown backend ${JSON.stringify(backend.slice(0, 40))}`);
const wordsPerWindow = whole("words-per-window", 450, 100000);
const maxWindows = whole("max-windows", 24, 1000);
const seed = whole("seed", 7, 2 ** 31 - 1);

if (backend === "afm") fail("apple on-device model unavailable", { backend: "apple-afm" });

const transcript = readJson(wordsPath, "transcript");
const words = Array.isArray(transcript) ? transcript : transcript && Array.isArray(transcript.words) ? transcript.words : null;
if (!words) fail("read: the transcript has no words");

let energy = [];
const energyPath = flag("energy");
if (energyPath) {
  const payload = readJson(energyPath, "energy");
  const values = payload && Array.isArray(payload.energy) ? payload.energy : null;
  const hop = payload ? Number(payload.hop_seconds) : NaN;
  if (!values || !(hop > 0) || !Number.isFinite(hop)) fail("read: the energy has no envelope");
  energy = values.map((v, i) => ({ t_ms: i * hop * 1000, rms: Number.isFinite(v) ? v : 0 }));
}

let angles = [];
const anglesText = flag("angles");
if (anglesText !== null && anglesText !== "") {
  if (anglesText.length > MAX_ANGLES_CHARS) fail("read: the angles are too long");
  try {
    angles = JSON.parse(anglesText);
  } catch (e) {
    fail("read: the angles are not JSON");
  }
  if (!Array.isArray(angles)) fail("read: the angles are not a list");
}

const R = loadRules();
try {
  const ledger = R.buildLedger(words, [], { wordsPerWindow, maxWindows, energy, angles, backend });
  const result = R.read(ledger, []);
  answer({ ok: true, seed, ...result });
} catch (e) {
  fail(`read: ${String(e && e.message ? e.message : e).slice(0, 300)}`);
}
