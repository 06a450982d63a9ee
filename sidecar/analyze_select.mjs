// The clips worth cutting from a transcript: momentpick ranks and picks them from the words with
// the local language model; semantics splits the words into topics and every clip is told the
// topic it starts in; when the media is given, its sound is read by prosody and every clip is
// told the loudness and the audience reactions inside it.
//
//   node analyze_select.mjs --in WORDS.json --backend NAME --top N --seed N [--audio MEDIA] [--model NAME]
//
// Flags come in pairs, in any order, each name once; a value is taken whole, so a media path that
// begins with "--" is still a path. The three tools are found beside this script. ffmpeg is
// TRIMHALL_FFMPEG_BIN (else "ffmpeg" on the PATH). The answer is one line after
// __TRIMHALL_SELECT__: {"ok":true,"clips":[...],"backend","model","requested_backend","topics",
// "audio"} (topics and audio say {"error"} when they could not be read; the clips stand: no
// "ok":false appears in a good answer, since the program reads that text as a failed selection)
// or {"ok":false,"error"}; when momentpick cannot pick (no model server loaded, or the model
// failed), the selection fails with momentpick's own sentence. Sound scratch files live in a
// private folder under the temporary folder, removed on every way out.
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { answerLine, besideScripts, ffmpegBin, flagTokens, runChild } from "./sidecar_cli.mjs";
import { onSoundClock } from "./sound_layout.mjs";

const MARKER = "__TRIMHALL_SELECT__";
const PROGRESS = "__MARLOW_PROGRESS__";
const { answer, fail: failOnly } = answerLine(MARKER);
// A tool's answer line is small; its whole output is held only up to this.
const MAX_TOOL_STDOUT = 64 * 1024 * 1024;
const MAX_U32 = 4294967295;

let scratch = null;
const cleanUp = () => {
  if (scratch !== null) rmSync(scratch, { recursive: true, force: true });
  scratch = null;
};
const fail = (sentence, extra = {}) => {
  cleanUp();
  failOnly(sentence, extra);
};
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"])
  process.on(signal, () => {
    cleanUp();
    process.exit(1);
  });

const quoted = (text) => JSON.stringify(String(text).slice(0, 80));

// --name value pairs after the script; unknown or repeated names are refused.
function readFlags(argv) {
  const known = ["in", "backend", "top", "seed", "audio", "model"];
  const flags = new Map();
  for (const t of flagTokens(known, argv)) {
    const word = argv[t.index];
    // A stray word, a short flag, --name=value or a name of no flag here.
    if (t.kind !== "option" || !t.rawName.startsWith("--") || t.inlineValue || !known.includes(t.name))
      fail(`selection: unknown flag ${quoted(word)}`);
    if (flags.has(t.name)) fail(`selection: ${word} given twice`);
    if (t.value === undefined) fail(`selection: ${word} needs a value`);
    flags.set(t.name, t.value);
  }
  return flags;
}

function count(flags, name, fallback) {
  const text = flags.get(name) ?? String(fallback);
  if (!/^[0-9]{1,10}$/.test(text) || Number(text) > MAX_U32)
    fail(`selection: --${name} must be a whole number from 0 to ${MAX_U32}, not ${quoted(text)}`);
  return String(Number(text));
}

const flags = readFlags(process.argv.slice(2));
const words = flags.get("in");
if (words === undefined || words === "") fail("selection: no --in words file");
const backend = flags.get("backend") ?? "auto";
const top = count(flags, "top", 18);
const seed = count(flags, "seed", 7);
const audio = flags.get("audio") ?? null;
const model = flags.get("model") ?? null;
const ffmpeg = ffmpegBin();

const progress = (value) => process.stdout.write(`${PROGRESS} ${JSON.stringify(value)}\n`);

// The local model server's socket and key reach momentpick alone.
const MODEL_VARS = ["MARLOW_MODEL_SOCKET", "MARLOW_MODEL_KEY"];
const withoutModel = Object.fromEntries(Object.entries(process.env).filter(([k]) => !MODEL_VARS.includes(k)));

// Runs a child to its end with its standard error passed through; resolves with its exit code
// and its standard output's lines (progress lines are passed on as they come).
async function run(program, args, { model = false } = {}) {
  const lines = [];
  let held = 0;
  const take = (line) => {
    if (line.startsWith(PROGRESS)) process.stdout.write(`${line}\n`);
    else if (held + line.length <= MAX_TOOL_STDOUT) {
      lines.push(line);
      held += line.length;
    }
  };
  const r = await runChild(program, args, {
    onLine: take, maxLine: MAX_TOOL_STDOUT, stderr: "inherit", env: model ? process.env : withoutModel,
  });
  if (r.startError !== null) return { code: null, lines, error: `could not start: ${r.startError}` };
  return { code: r.code, lines, error: r.signal ? `ended by ${r.signal}` : null };
}

// The first line holding the marker whose rest begins with "{", parsed; null without one.
function markedAnswer(lines, marker) {
  for (const line of lines) {
    const at = line.indexOf(marker);
    if (at < 0) continue;
    const rest = line.slice(at + marker.length).trim();
    if (!rest.startsWith("{")) continue;
    try {
      const value = JSON.parse(rest);
      return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }
  return null;
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const round3 = (v) => Math.round(v * 1000) / 1000;

// The sound of the media read by prosody: its half-second loudness and its reactions, or why not.
async function readSound(media) {
  const path = resolve(media);
  let info;
  try {
    info = statSync(path);
  } catch (e) {
    return { error: `the media cannot be read: ${e.code ?? e.message}` };
  }
  if (!info.isFile()) return { error: "the media is not a regular file" };
  scratch = mkdtempSync(join(tmpdir(), "marlow-select-"));
  const wav = join(scratch, "sound.wav");
  const decoded = await run(ffmpeg, [
    "-hide_banner", "-nostdin", "-v", "error",
    "-protocol_whitelist", "file,pipe",
    "-i", `file:${path}`,
    "-vn", "-sn", "-dn", "-af", onSoundClock(16000), "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", `file:${wav}`,
  ]);
  if (decoded.code !== 0) return { error: `ffmpeg could not read the sound (${decoded.error ?? `exit ${decoded.code}`})` };
  const heard = await run(besideScripts("prosody"), ["--in", wav]);
  cleanUp();
  const said = markedAnswer(heard.lines, "__TRIMHALL_PROSODY__");
  if (said === null) return { error: `prosody gave no answer (${heard.error ?? `exit ${heard.code}`})` };
  if (said.ok !== true) return { error: `prosody: ${typeof said.error === "string" ? said.error : "failed"}` };
  return {
    energy: Array.isArray(said.energy) ? said.energy.filter((e) => finite(e?.t_ms) && finite(e?.rms)) : [],
    reactions: Array.isArray(said.reactions) ? said.reactions.filter((r) => finite(r?.t_ms)) : [],
    duration_ms: finite(said.duration_ms) ? said.duration_ms : null,
  };
}

// The topic segments of the words, by semantics, or why not.
async function readTopics() {
  const split = await run(besideScripts("semantics"), ["--mode", "segment", "--in", words]);
  const said = markedAnswer(split.lines, "__TRIMHALL_SEMANTICS__");
  if (said === null) return { error: `semantics gave no answer (${split.error ?? `exit ${split.code}`})` };
  if (said.ok !== true) return { error: `semantics: ${typeof said.error === "string" ? said.error : "failed"}` };
  const segments = Array.isArray(said.segments)
    ? said.segments.filter((s) => finite(s?.start_ms) && finite(s?.end_ms))
    : [];
  return { segments };
}

// The topic segment a clip starts in: its index among the segments, or null.
function topicOf(clip, segments) {
  if (!finite(clip.start_ms)) return null;
  let found = null;
  for (let k = 0; k < segments.length; k++) if (segments[k].start_ms <= clip.start_ms) found = k;
  return found === null ? null : { index: found, of: segments.length };
}

// What the sound says inside one clip's span.
function soundOf(clip, sound) {
  const from = clip.start_ms;
  const to = clip.end_ms;
  if (!finite(from) || !finite(to)) return null;
  const inside = sound.energy.filter((e) => e.t_ms >= from && e.t_ms < to);
  const mean = inside.length ? inside.reduce((sum, e) => sum + e.rms, 0) / inside.length : null;
  const peak = inside.length ? inside.reduce((most, e) => Math.max(most, e.rms), -Infinity) : null;
  const reactions = sound.reactions.filter((r) => r.t_ms >= from && r.t_ms < to);
  return {
    energy_mean: mean === null ? null : round3(mean),
    energy_peak: peak === null ? null : round3(peak),
    reactions: reactions.length,
    reaction_kinds: [...new Set(reactions.map((r) => String(r.kind)))].sort(),
  };
}

async function main() {
  progress({ phase: "picking" });
  const picked = await run(besideScripts("momentpick"), ["--in", words, "--top", top, "--seed", seed], { model: true });
  const said = markedAnswer(picked.lines, MARKER);
  if (said === null) fail(`momentpick gave no answer (${picked.error ?? `exit ${picked.code}`})`);
  if (said.ok !== true) {
    const sentence = typeof said.error === "string" && said.error !== "" ? said.error : "momentpick failed";
    fail(sentence, { backend: typeof said.backend === "string" ? said.backend : null });
  }
  const clips = Array.isArray(said.clips) ? said.clips.filter((c) => c !== null && typeof c === "object") : [];

  progress({ phase: "topics" });
  const topics = await readTopics();
  if (topics.error === undefined) for (const clip of clips) clip.topic = topicOf(clip, topics.segments);

  let sound = null;
  if (audio !== null) {
    progress({ phase: "listening" });
    const heard = await readSound(audio);
    if (heard.error !== undefined) sound = { error: heard.error };
    else {
      for (const clip of clips) clip.audio = soundOf(clip, heard);
      sound = { duration_ms: heard.duration_ms, reaction_count: heard.reactions.length };
    }
  }
  cleanUp();
  answer({
    ok: true,
    clips,
    backend: typeof said.backend === "string" ? said.backend : null,
    model,
    requested_backend: backend,
    topics: topics.error === undefined ? { count: topics.segments.length } : { error: topics.error },
    audio: sound,
  });
}

main().catch((e) => fail(`selection: ${e?.message ?? e}`));
