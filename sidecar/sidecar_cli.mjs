// What every sidecar script shares with the program that runs it: its flags, and its one answer
// line (the marker, then the answer as JSON) that the program looks for among whatever else the
// script prints (a failure says why on standard error too, and ends the script with status 1);
// where the programs it runs are found, the one way it runs a child, and how large a document
// it reads may be. No other script spawns a child or reads a TRIMHALL_*_BIN variable (a lint
// test holds every script under sidecar/ and render/ to that).

import { spawn, spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { StringDecoder } from "node:string_decoder";
import { parseArgs } from "node:util";

// `gap` is what stands between the marker and the JSON, as the reader of that script expects it.
export function answerLine(marker, gap = "") {
  const answer = (value) => {
    process.stdout.write(`${marker}${gap}${JSON.stringify(value)}\n`);
  };
  const fail = (sentence, extra = {}) => {
    process.stderr.write(`${sentence}\n`);
    answer({ ok: false, error: sentence, ...extra });
    process.exit(1);
  };
  return { answer, fail };
}

// The words after the script as node's parseArgs reads them, in order. Each flag named in
// `valued` takes the word after it whatever that word is (a file name may begin with a dash);
// any other word that begins with a dash is a switch, and the rest are stray words. A token's
// `index` is its word's place in `args`.
export function flagTokens(valued = [], args = process.argv.slice(2)) {
  const options = Object.fromEntries(valued.map((name) => [name, { type: "string" }]));
  return parseArgs({ args, options, strict: false, allowPositionals: true, tokens: true }).tokens;
}

// The value after --name (the first when the flag is given twice), or null when the flag or its
// value is missing. `valued` names the script's other flags that take a value, so that a value
// spelled like --name (a brief's text, say) is not taken for it.
export function flag(name, valued = [], args = process.argv.slice(2)) {
  for (const t of flagTokens([name, ...valued], args))
    if (t.kind === "option" && t.name === name) return typeof t.value === "string" ? t.value : null;
  return null;
}

// Whether the switch --name is given; `valued` names the script's flags that take a value, so
// that a value spelled like the switch is not taken for it.
export function hasFlag(name, valued = [], args = process.argv.slice(2)) {
  return flagTokens(valued, args).some((t) => t.kind === "option" && t.name === name && t.rawName === `--${name}`);
}

// The programs a sidecar runs: each from its TRIMHALL_*_BIN variable when that is set, else its
// usual name on the PATH, or the tool of that name beside the scripts.
const HERE = dirname(fileURLToPath(import.meta.url));
const PROGRAMS = {
  ffmpeg: ["TRIMHALL_FFMPEG_BIN", "ffmpeg"],
  ffprobe: ["TRIMHALL_FFPROBE_BIN", "ffprobe"],
  whisper: ["TRIMHALL_WHISPER_BIN", "whisper-cli"],
  titlepaint: ["TRIMHALL_TITLEPAINT_BIN", join(HERE, "titlepaint")],
  camwatch: ["TRIMHALL_CAMWATCH_BIN", join(HERE, "camwatch")],
};

export function programPath(name) {
  const [variable, fallback] = PROGRAMS[name];
  return process.env[variable] || fallback;
}
export const ffmpegBin = () => programPath("ffmpeg");
export const ffprobeBin = () => programPath("ffprobe");
// A tool or script installed beside the sidecar scripts (momentpick, transcribe.mjs...).
export const besideScripts = (name) => join(HERE, name);

// The largest JSON document a sidecar reads from a file the program hands it. Two bounds, as the
// program writes two kinds: what a job folder holds (programs, facts, units, words, captions),
// which the program itself reads and writes up to MAX_DOC_BYTES, and what a page made and the
// program passes on (an export list, a Studio plan), of which it takes at most MAX_PAGE_DOC_BYTES.
export const MAX_DOC_BYTES = 64 << 20;
export const MAX_PAGE_DOC_BYTES = 32 << 20;

// The last `lines` lines of a child's standard error that say something, joined for a sentence.
export function lastLines(text, lines = 2) {
  return String(text)
    .split(/\r?\n/)
    .filter((l) => l.trim() !== "")
    .slice(-lines)
    .join(" | ");
}

// Why a run ended badly: the last lines it wrote on standard error, else its signal or status.
export function whyEnded(result, lines = 2) {
  return lastLines(result.errTail, lines) || (result.signal ? `ended by ${result.signal}` : `exit ${result.code}`);
}

const PARENT_SIGNALS = ["SIGTERM", "SIGINT", "SIGHUP"];
const MAX_OUT = 64 << 20;
const MAX_LINE = 1 << 20;
const ERR_TAIL = 2000;

// Splits a stream's text into lines (ended by \n, \r\n or a lone \r, as ffmpeg ends its status
// lines). A line longer than `maxLine` characters is dropped, and no more than that of an
// unfinished line is held, so a child that never ends a line cannot fill memory.
function lineReader(stream, onLine, maxLine) {
  const decoder = new StringDecoder("utf8");
  let pending = "";
  let dropping = false;
  stream.on("data", (chunk) => {
    const text = typeof chunk === "string" ? chunk : decoder.write(chunk);
    const parts = (pending + text).split(/\r\n|\r|\n/);
    pending = parts.pop();
    for (const line of parts) {
      if (dropping) dropping = false;
      else if (line.length <= maxLine) onLine(line);
    }
    if (pending.length > maxLine) {
      pending = "";
      dropping = true;
    }
  });
  return () => {
    if (pending !== "" && !dropping) onLine(pending);
    pending = "";
  };
}

// Starts a child with standard input closed (or a pipe with stdin: "pipe") and returns
// {child, done, kill}; `done` resolves once it has ended and its output is read, never rejects:
//   {code, signal, out, over, errTail, startError, timedOut}
// Standard output goes to `onLine` (each line), `onChunk` (each chunk), or is kept in `out` (a
// Buffer) up to `maxOut` bytes when neither is given or keepOut is true; past that `over` is set
// and the rest is dropped, or the child is killed with tooMuch: "kill". stdout: "ignore",
// "inherit" or "stream" (the caller reads child.stdout) takes it out of the runner's hands.
// Standard error keeps its last `errTail` characters for the failure sentence and goes to
// `onErrLine`; stderr: "inherit" or "ignore" passes it on or drops it. `pipes` are the child's
// descriptors from 3 on, each null or {onChunk} or {onLine}. `timeoutMs` kills the child after
// that long; `forwardSignals` stops it with the parent's own stop (SIGTERM, SIGINT, SIGHUP).
// `startError` says why it could not start (code and signal are then null).
export function startChild(program, args, options = {}) {
  const {
    onLine, onChunk, onErrLine, keepOut = !(onLine || onChunk), maxOut = MAX_OUT, tooMuch = "drop",
    maxLine = MAX_LINE, errTail: errKeep = ERR_TAIL, stdin = "ignore", stdout = "pipe", stderr = "pipe",
    pipes = [], env, timeoutMs, forwardSignals = false,
  } = options;
  const stdio = [stdin, stdout === "stream" ? "pipe" : stdout, stderr, ...pipes.map((p) => (p ? "pipe" : "ignore"))];
  let child;
  try {
    child = spawn(program, args, { stdio, ...(env ? { env } : {}) });
  } catch (e) {
    const failed = { code: null, signal: null, out: Buffer.alloc(0), over: false, errTail: "", startError: e.message, timedOut: false };
    return { child: null, done: Promise.resolve(failed), kill: () => {} };
  }
  const kill = (signal = "SIGKILL") => {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  };
  const ends = [];
  const chunks = [];
  let size = 0;
  let over = false;
  if (stdout === "pipe") {
    child.stdout.on("data", (b) => {
      if (onChunk) onChunk(b);
      if (!keepOut || over) return;
      if (size + b.length > maxOut) {
        over = true;
        if (tooMuch === "kill") kill();
        return;
      }
      chunks.push(b);
      size += b.length;
    });
    if (onLine) ends.push(lineReader(child.stdout, onLine, maxLine));
  }
  let errTail = "";
  if (stderr === "pipe") {
    child.stderr.setEncoding("utf8");
    if (onErrLine) ends.push(lineReader(child.stderr, onErrLine, maxLine));
    child.stderr.on("data", (text) => {
      errTail = (errTail + text).slice(-errKeep);
    });
  }
  pipes.forEach((p, k) => {
    if (!p) return;
    const stream = child.stdio[3 + k];
    if (p.onLine) ends.push(lineReader(stream, p.onLine, maxLine));
    else if (p.onChunk) stream.on("data", p.onChunk);
    else stream.resume();
  });
  let timedOut = false;
  const timer = timeoutMs > 0 ? setTimeout(() => {
    timedOut = true;
    kill();
  }, timeoutMs) : null;
  const relay = (signal) => kill(signal);
  if (forwardSignals) for (const s of PARENT_SIGNALS) process.on(s, relay);
  const done = new Promise((resolve) => {
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      if (timer) clearTimeout(timer);
      if (forwardSignals) for (const s of PARENT_SIGNALS) process.off(s, relay);
      resolve({ out: Buffer.concat(chunks), over, errTail, timedOut, ...value });
    };
    child.on("error", (e) => settle({ code: null, signal: null, startError: e.message }));
    child.on("close", (code, signal) => {
      for (const end of ends) end();
      settle({ code, signal, startError: null });
    });
  });
  return { child, done, kill };
}

// startChild(...).done: runs a child to its end.
export function runChild(program, args, options = {}) {
  return startChild(program, args, options).done;
}

// runChild for callers that cannot wait: standard input closed, standard output kept as text up
// to `maxOut` bytes (past that the child is stopped and `over` set), standard error whole up to
// the same bound (`err`) and its tail (`errTail`); `timeoutMs` stops a child that takes longer.
export function runChildSync(program, args, { maxOut = MAX_OUT, timeoutMs, errTail: errKeep = ERR_TAIL } = {}) {
  const r = spawnSync(program, args, {
    stdio: ["ignore", "pipe", "pipe"], encoding: "utf8", maxBuffer: maxOut, ...(timeoutMs > 0 ? { timeout: timeoutMs } : {}),
  });
  const why = r.error?.code;
  const err = r.stderr || "";
  return {
    code: r.status, signal: r.signal, out: r.stdout || "", err, errTail: err.slice(-errKeep),
    over: why === "ENOBUFS", timedOut: why === "ETIMEDOUT",
    startError: r.error && why !== "ENOBUFS" && why !== "ETIMEDOUT" ? r.error.message : null,
  };
}
