// The facts of a pile of picked clips, and the join of those clips whole.
//
//   node pile_facts.mjs --in clips.json --facts facts.json --doc program.json
//   node pile_facts.mjs --in clips.json --join cut.json
//
// clips.json is the job's list: [{"id":"C1","path","duration_ms","fps","has_audio","token"}, ...]
// with "path" the job's link to the picked file. Every clip is measured here: its length by
// ffprobe (TRIMHALL_FFPROBE_BIN), its shots by ffmpeg's scene score (shot_boundaries.mjs), its
// words by whisper-cli (transcribe.mjs) when TRIMHALL_WHISPER_MODEL names a model file.
//
// --facts writes {"clips":[{"id","durationMs","shots":{"boundaries"},"words","words_ok"}]} in the
// shape buildUnits reads, and --doc a new program of the pile (sources "C1"... with their links as
// localPath). --join writes a Program EDL v2 playing the clips whole one after another. The answer
// is one line after __PILE_FACTS__: {"ok":true,"clips":[{"id","shots","words","words_ok"}]} or, for
// a join, {"ok":true,"did","checked","length_ms"}; a failure {"ok":false,"error"}.
import { writeFileSync, renameSync } from "node:fs";
import { dirname, basename, join } from "node:path";
import { answerLine, besideScripts, ffprobeBin, flag, runChild } from "./sidecar_cli.mjs";
import { isObj, loadShared, readJson, regularSize } from "./paper_shared.mjs";

const MARKER = "__PILE_FACTS__";
const { answer, fail } = answerLine(MARKER);
const MAX_CLIPS = 24;
const { E, O } = loadShared(fail);

const inPath = flag("in");
if (!inPath) fail("pile facts: no --in clip list");
const factsPath = flag("facts");
const docPath = flag("doc");
const joinPath = flag("join");
if (!joinPath && !(factsPath && docPath)) fail("pile facts: give --facts and --doc, or --join");

const list = readJson(inPath, "clip list", fail);
if (!Array.isArray(list) || list.length === 0) fail("pile facts: the clip list is empty");
if (list.length > MAX_CLIPS) fail(`pile facts: at most ${MAX_CLIPS} clips, not ${list.length}`);
const clips = list.map((c, i) => {
  const id = isObj(c) ? c.id : undefined;
  const path = isObj(c) ? c.path : undefined;
  if (typeof id !== "string" || !/^C[0-9]{1,2}$/.test(id)) fail(`pile facts: clip ${i + 1} has no id`);
  if (typeof path !== "string" || path === "") fail(`pile facts: ${id} has no path`);
  const ok = regularSize(path, Number.MAX_SAFE_INTEGER);
  if (ok.why) fail(`pile facts: ${id} is not readable: ${ok.why}`);
  return { id, path, hasAudio: c.has_audio === true };
});

// Runs a child to its end: its standard output as text, the tail of its standard error.
async function run(program, args) {
  const r = await runChild(program, args);
  if (r.startError !== null) return { code: null, out: "", tail: `could not start: ${r.startError}` };
  return { code: r.code, out: r.out.toString("utf8"), tail: r.errTail.trim() };
}

// The answer after a marker in a script's output.
function marked(text, marker) {
  const lines = text.split("\n").filter((l) => l.includes(marker));
  for (const line of lines.reverse()) {
    try {
      const v = JSON.parse(line.slice(line.indexOf(marker) + marker.length).trim());
      if (isObj(v)) return v;
    } catch {
      // not an answer
    }
  }
  return null;
}

async function lengthMs(clip) {
  const r = await run(ffprobeBin(), ["-v", "error", "-show_entries", "format=duration", "-of", "json", `file:${clip.path}`]);
  let seconds = NaN;
  try {
    seconds = Number(JSON.parse(r.out).format.duration);
  } catch {
    // below
  }
  if (!Number.isFinite(seconds) || seconds <= 0) fail(`pile facts: ${clip.id} has no length ffprobe can read`);
  return Math.round(seconds * 1000);
}

async function shotsOf(clip) {
  const r = await run(process.execPath, [besideScripts("shot_boundaries.mjs"), "--in", clip.path, "--threshold", "0.3"]);
  const a = marked(r.out, "__TRIMHALL_SHOTS__");
  if (!a || a.ok !== true || !Array.isArray(a.boundaries))
    fail(`pile facts: the shots of ${clip.id} could not be read: ${(a && a.error) || r.tail || "no answer"}`);
  return { boundaries: a.boundaries.map((b) => ({ id: b.id, t_ms: b.t_ms })) };
}

async function wordsOf(clip) {
  const model = process.env.TRIMHALL_WHISPER_MODEL || "";
  if (model === "" || regularSize(model, Number.MAX_SAFE_INTEGER).why || !clip.hasAudio) return null;
  const r = await run(process.execPath, [besideScripts("transcribe.mjs"), "--in", clip.path]);
  const a = marked(r.out, "__TRIMHALL_TRANSCRIBE__");
  if (!a || a.ok !== true || !Array.isArray(a.words)) {
    process.stderr.write(`pile facts: ${clip.id} was not transcribed: ${(a && a.error) || r.tail || "no answer"}\n`);
    return null;
  }
  return a.words;
}

// Written whole under another name first, so no reader sees a part.
function writeWhole(path, value) {
  const tmp = join(dirname(path), `.${basename(path)}.${process.pid}.tmp`);
  writeFileSync(tmp, JSON.stringify(value), { mode: 0o600 });
  renameSync(tmp, path);
}

function program(measured) {
  const start = E.edl({
    sources: measured.map((c) => ({ id: c.id, kind: "video", durationMs: c.durationMs, localPath: c.path })),
  });
  const made = O.programNew(start, { sources: measured.map((c) => ({ id: c.id, kind: "video", durationMs: c.durationMs })) });
  if (!made.ok) fail(`pile facts: the program could not be started: ${made.why}`);
  return made;
}

const clock = (ms) => {
  const s = Math.floor((ms + 500) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

async function main() {
  const measured = [];
  for (const clip of clips) measured.push({ ...clip, durationMs: await lengthMs(clip) });

  if (joinPath) {
    const started = program(measured);
    let doc = started.doc;
    const did = [started.did];
    let end = 0;
    for (const c of measured) {
      const r = O.addClip(doc, { sourceId: c.id, track: 0, t0: end, srcIn: 0, srcOut: c.durationMs, audioMute: false, id: c.id.toLowerCase() });
      if (!r.ok) fail(`pile facts: ${c.id} could not be laid: ${r.why}`);
      doc = r.doc;
      did.push(r.did);
      end += c.durationMs;
    }
    const length = O.programLength(doc);
    const laid = doc.clips.filter((c) => c.track === 0).length;
    if (laid !== measured.length || length !== end) fail("pile facts: the join did not read back as its clips");
    writeWhole(joinPath, doc);
    answer({
      ok: true,
      did,
      checked: [`Checked: the cut plays the ${laid} clips whole, one after another, ${clock(length)} in all`],
      length_ms: length,
    });
    return;
  }

  const facts = [];
  const rows = [];
  for (const c of measured) {
    const shots = await shotsOf(c);
    const words = await wordsOf(c);
    facts.push({ id: c.id, durationMs: c.durationMs, shots, words: words ?? [], words_ok: words !== null });
    rows.push({ id: c.id, shots: shots.boundaries.length + 1, words: words ? words.length : 0, words_ok: words !== null });
  }
  writeWhole(docPath, program(measured).doc);
  writeWhole(factsPath, { clips: facts });
  answer({ ok: true, clips: rows });
}

main().catch((e) => fail(`pile facts: ${e?.message ?? e}`));
