// The caption pass of a native sequence export: burns the captions of an export EDL into the
// rendered picture and muxes the mixed WAV.
//
//   node export_timeline.mjs --edl EDL.json --out OUT.mp4
//
// Each caption entry is {t0_s, words: [{text, rel_s, end_s}]}; every word gets one state of the
// line with that word hot, drawn by titlepaint (one manifest batch at the picture's size) and
// overlaid by ffmpeg while the word is spoken. Overlays, a look, effects and insets are not drawn
// here: a document holding any of them is refused, never reported as drawn.
//
// The answer is one line after __STUDIO_EXPORT__; failures say why on standard error.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { answerLine, flag } from "./sidecar_cli.mjs";

const MARKER = "__STUDIO_EXPORT__";
const { answer, fail } = answerLine(MARKER);
const MAX_EDL_BYTES = 32 * 1024 * 1024;
const MAX_STATES = 2000;

const finite = (x) => typeof x === "number" && Number.isFinite(x);
const hex = (x, fallback) => (typeof x === "string" && /^[0-9a-fA-F]{6}$/.test(x) ? x : fallback);

function readEdl(path) {
  let st;
  try {
    st = statSync(path);
  } catch (e) {
    fail(`the caption list cannot be read: ${e.message}`);
  }
  if (!st.isFile()) fail(`the caption list is not a regular file: ${path}`);
  if (st.size > MAX_EDL_BYTES) fail(`the caption list is larger than ${MAX_EDL_BYTES} bytes`);
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    fail(`the caption list is not JSON: ${e.message}`);
  }
}

function captionStates(edl, folder) {
  const states = [];
  for (const entry of Array.isArray(edl.captions) ? edl.captions : []) {
    if (!entry || typeof entry !== "object" || !finite(entry.t0_s) || !Array.isArray(entry.words)) {
      fail("a caption entry has no start time or no words");
    }
    const words = entry.words.filter((w) => w && typeof w.text === "string" && finite(w.rel_s) && finite(w.end_s));
    if (words.length !== entry.words.length) fail("a caption word has no text or no times");
    const texts = words.map((w) => w.text.replace(/[|\n\r]/g, " "));
    words.forEach((w, hot) => {
      const from = entry.t0_s + w.rel_s;
      const to = entry.t0_s + w.end_s;
      if (!(to > from)) return;
      if (states.length >= MAX_STATES) fail(`more than ${MAX_STATES} caption words`);
      states.push({ words: texts, hot, out: join(folder, `state-${states.length}.png`), from, to });
    });
  }
  return states;
}

function titlepaintPath() {
  if (process.env.TRIMHALL_TITLEPAINT_BIN) return process.env.TRIMHALL_TITLEPAINT_BIN;
  return join(dirname(fileURLToPath(import.meta.url)), "titlepaint");
}

function run(program, args) {
  const r = spawnSync(program, args, { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
  if (r.error) fail(`${program} could not start: ${r.error.message}`);
  if (r.status !== 0) {
    const tail = (r.stderr || "").trim().split("\n").slice(-3).join(" | ");
    fail(`${program} failed (${r.status ?? r.signal}): ${tail}`);
  }
  return r;
}

function main() {
  const edlPath = flag("edl");
  const out = flag("out");
  if (!edlPath || !out) fail("usage: export_timeline.mjs --edl EDL.json --out OUT.mp4");
  const edl = readEdl(edlPath);
  if (!edl || typeof edl !== "object" || Array.isArray(edl)) fail("the caption list is not an object");
  const undrawn = [];
  for (const key of ["overlays", "effects", "insets"]) if (Array.isArray(edl[key]) && edl[key].length) undrawn.push(key);
  if (edl.look !== null && edl.look !== undefined) undrawn.push("look");
  if (undrawn.length) fail(`this caption pass does not draw ${undrawn.join(", ")}; nothing was exported`);
  const video = Array.isArray(edl.video) ? edl.video[0] : null;
  if (!video || typeof video.path !== "string") fail("the caption list names no picture");
  if (typeof edl.audio_wav !== "string") fail("the caption list names no sound");
  const w = Math.round(edl.w), h = Math.round(edl.h);
  if (!(w >= 2 && h >= 2 && w <= 16384 && h <= 16384)) fail("the caption list has no picture size");
  const ffmpeg = process.env.TRIMHALL_FFMPEG_BIN || "ffmpeg";

  const folder = mkdtempSync(join(tmpdir(), "marlow-captions-"));
  try {
    const states = captionStates(edl, folder);
    if (states.length) {
      const size = finite(edl.caption_size_frac) ? edl.caption_size_frac : 0.03;
      const manifest = {
        w, h, size, ybottom: finite(edl.caption_ybottom) ? edl.caption_ybottom : 0.1,
        states: states.map((s) => ({ words: s.words, hot: s.hot, out: s.out })),
      };
      const manifestPath = join(folder, "manifest.json");
      writeFileSync(manifestPath, JSON.stringify(manifest));
      const args = ["--manifest", manifestPath, "--hotcolor", hex(edl.caption_hotcolor, "96f4d1"),
                    "--textcolor", hex(edl.caption_textcolor, "ffffff"),
                    "--case", edl.caption_case === "as_said" ? "as_said" : "upper"];
      run(titlepaintPath(), args);
    }
    const args = ["-nostdin", "-v", "error", "-y", "-i", `file:${video.path}`, "-i", `file:${edl.audio_wav}`];
    for (const s of states) args.push("-i", `file:${s.out}`);
    let graph = "";
    let last = "0:v";
    states.forEach((s, i) => {
      const next = `v${i}`;
      graph += `[${last}][${i + 2}:v]overlay=0:0:enable='between(t,${s.from.toFixed(6)},${s.to.toFixed(6)})'[${next}];`;
      last = next;
    });
    if (graph) args.push("-filter_complex", graph.slice(0, -1), "-map", `[${last}]`);
    else args.push("-map", "0:v");
    args.push("-map", "1:a", "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "256k");
    if (finite(edl.duration_s) && edl.duration_s > 0) args.push("-t", String(edl.duration_s));
    args.push("-movflags", "+faststart", "-f", "mp4", `file:${out}`);
    run(ffmpeg, args);
    answer({ ok: true, captions: states.length });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

main();
