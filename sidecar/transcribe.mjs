// The words of one clip's speech, with their times: ffmpeg makes a 16 kHz mono copy of the
// sound, whisper-cli reads it with the speech model and writes its JSON, one segment a word.
//
//   node transcribe.mjs --in MEDIA [--lang en]
//
// ffmpeg is TRIMHALL_FFMPEG_BIN (else "ffmpeg" on the PATH), the recogniser TRIMHALL_WHISPER_BIN
// (else "whisper-cli"), the model file TRIMHALL_WHISPER_MODEL. The answer is one line after
// __TRIMHALL_TRANSCRIBE__: {"ok":true,"model","language","duration_ms","word_count","words":
// [{"text","start_ms","end_ms","id"}]}, times in whole milliseconds from the start of the media, each
// word named by the shared word id rules (word-ids.js, the ids the page would give it), or
// {"ok":false,"error"}. Scratch files live in a private folder that is removed on every way out.
import { mkdtempSync, openSync, readSync, closeSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { answerLine, ffmpegBin, flag, lastLines, programPath, runChild } from "./sidecar_cli.mjs";
import { onSoundClock } from "./sound_layout.mjs";

const MARKER = "__TRIMHALL_TRANSCRIBE__";
const { answer, fail: failOnly } = answerLine(MARKER);
// The recogniser's JSON of a 3-hour clip, one segment a word, stays far below this.
const MAX_JSON_BYTES = 256 * 1024 * 1024;
const MAX_WORDS = 2_000_000;

let scratch = null;
const cleanUp = () => {
  if (scratch !== null) rmSync(scratch, { recursive: true, force: true });
  scratch = null;
};
const fail = (sentence) => {
  cleanUp();
  failOnly(sentence);
};
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"])
  process.on(signal, () => {
    cleanUp();
    process.exit(1);
  });

// The word id rules sit beside this script once installed ("shared/"), and one folder up in the
// source tree.
function loadWordIds() {
  const here = dirname(fileURLToPath(import.meta.url));
  const require = createRequire(import.meta.url);
  for (const folder of [join(here, "shared"), join(here, "..", "shared")]) {
    const file = join(folder, "word-ids.js");
    try {
      statSync(file);
    } catch {
      continue;
    }
    return require(file);
  }
  fail("transcribe: the shared word id rules (word-ids.js) are missing");
}
const wordIds = loadWordIds();

const input = flag("in");
if (input === null || input === "") fail("transcribe: no --in file");
const lang = flag("lang") ?? "en";
if (!/^[a-z]{2,3}$|^auto$/.test(lang)) fail(`transcribe: unknown language ${JSON.stringify(lang.slice(0, 40))}`);

const regularFile = (p) => {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
};

const path = resolve(input);
if (!regularFile(path)) fail(`transcribe: ${path} is not a readable regular file`);
const model = process.env.TRIMHALL_WHISPER_MODEL || "";
if (model === "" || !regularFile(model))
  fail(`whisper model missing: ${model} (call trimhall_ensure_model first)`);
const ffmpeg = ffmpegBin();
const whisper = programPath("whisper");

// Runs a child to its end; resolves with its exit code and the tail of its standard error.
async function run(program, args) {
  const r = await runChild(program, args, { stdout: "ignore" });
  if (r.startError !== null) return { code: null, tail: `could not start: ${r.startError}` };
  return { code: r.code, tail: r.errTail.trim() || (r.signal ? `ended by ${r.signal}` : "") };
}

// The length of a WAV's sound in milliseconds, from its "data" chunk (16-bit mono at 16 kHz).
function wavDurationMs(file) {
  const fd = openSync(file, "r");
  try {
    const head = Buffer.alloc(4096);
    const got = readSync(fd, head, 0, head.length, 0);
    if (got < 12 || head.toString("latin1", 0, 4) !== "RIFF" || head.toString("latin1", 8, 12) !== "WAVE") return null;
    let at = 12;
    while (at + 8 <= got) {
      const id = head.toString("latin1", at, at + 4);
      const size = head.readUInt32LE(at + 4);
      if (id === "data") {
        const bytes = Math.min(size, statSync(file).size - (at + 8));
        return Math.round((Math.max(bytes, 0) / 2 / 16000) * 1000);
      }
      at += 8 + size + (size % 2);
    }
    return null;
  } finally {
    closeSync(fd);
  }
}

// whisper-cli escapes only quotes and backslashes in its texts; a raw control character inside a
// string would make the file unreadable as JSON, so those are escaped here before parsing.
function escapeRawControls(text) {
  let out = "";
  let inString = false;
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString && c === 0x5c) {
      i++;
      continue;
    }
    if (c === 0x22) inString = !inString;
    else if (inString && c < 0x20) {
      out += text.slice(from, i) + `\\u${c.toString(16).padStart(4, "0")}`;
      from = i + 1;
    }
  }
  return out + text.slice(from);
}

const wholeMs = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.round(v) : null);

async function main() {
  scratch = mkdtempSync(join(tmpdir(), "marlow-transcribe-"));
  const wav = join(scratch, "speech.wav");
  const decoded = await run(ffmpeg, [
    "-hide_banner", "-nostdin", "-v", "error",
    "-protocol_whitelist", "file,pipe",
    "-i", `file:${path}`,
    // The words' times are on the file's clock: a sound that starts after the picture is heard late.
    "-vn", "-sn", "-dn", "-af", onSoundClock(16000), "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
    "-fflags", "+bitexact", "-flags:a", "+bitexact", "-f", "wav", `file:${wav}`,
  ]);
  if (decoded.code !== 0) fail(`transcribe: ffmpeg could not read the sound: ${lastLines(decoded.tail) || `exit ${decoded.code}`}`);
  const durationMs = wavDurationMs(wav);
  if (durationMs === null) fail("transcribe: ffmpeg wrote no sound");

  const stem = join(scratch, "words");
  const recognised = await run(whisper, [
    "-m", model, "-f", wav, "-l", lang, "-ng", "-np",
    "-ml", "1", "-sow", "-oj", "-of", stem,
  ]);
  if (recognised.code !== 0)
    fail(`transcribe: whisper-cli failed: ${lastLines(recognised.tail) || `exit ${recognised.code}`}`);

  const jsonFile = `${stem}.json`;
  if (!regularFile(jsonFile)) fail("transcribe: whisper-cli wrote no JSON");
  if (statSync(jsonFile).size > MAX_JSON_BYTES) fail("transcribe: whisper-cli's JSON is too large");
  let doc;
  try {
    doc = JSON.parse(escapeRawControls(readFileSync(jsonFile).toString("utf8")));
  } catch (e) {
    fail(`transcribe: whisper-cli's JSON could not be read: ${e.message}`);
  }
  const segments = Array.isArray(doc?.transcription) ? doc.transcription : [];
  const words = [];
  for (const s of segments) {
    if (words.length >= MAX_WORDS) break;
    const text = typeof s?.text === "string" ? s.text.trim() : "";
    const start = wholeMs(s?.offsets?.from);
    const end = wholeMs(s?.offsets?.to);
    if (text === "" || start === null || end === null) continue;
    // The recogniser pads its last window: no word lasts past the sound it was heard in.
    const from = Math.min(start, durationMs);
    words.push({ text, start_ms: from, end_ms: Math.min(Math.max(from, end), durationMs) });
  }
  const said = doc?.result?.language;
  const language = typeof said === "string" && said !== "" ? said : lang;
  cleanUp();
  answer({
    ok: true,
    model: basename(model),
    language,
    duration_ms: durationMs,
    word_count: words.length,
    words: wordIds.assignWordIds(words),
  });
}

main().catch((e) => fail(`transcribe: ${e?.message ?? e}`));
