// The sidecars' flag reading as the program calls them: values that begin with a dash or are
// spelled like another flag, flags given twice or without a value, and switches beside values.
// Then their one child runner on real node children: output held to its bound however much a
// child writes, lines however the chunks fall, the extra pipes, a child that cannot start, runs
// stopped by a timeout or by the parent's own stop, and where the programs are found.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import {
  besideScripts, flag, hasFlag, programPath, runChild, runChildSync, whyEnded,
} from "../../sidecar/sidecar_cli.mjs";

const SIDECAR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../sidecar");
const node = (code) => [process.execPath, ["-e", code]];

test("a flag's value is the word after it, whatever it is", () => {
  const rows = [
    { args: ["--out", "-i x.json"], name: "out", want: "-i x.json" },
    { args: ["--out", "--files"], name: "out", want: "--files" },
    { args: ["--out", "a.json", "--out", "b.json"], name: "out", want: "a.json" },
    { args: ["--files", "a.mp4", "--out"], name: "out", want: null },
    { args: ["--files", "a.mp4"], name: "out", want: null },
    { args: ["--out", "line\nbreak", "--plan-only"], name: "out", want: "line\nbreak" },
    // A brief that says --out is the brief's, when the script names its valued flags.
    { args: ["--brief", "--out", "--out", "real.json"], name: "out", valued: ["brief"], want: "real.json" },
  ];
  for (const { args, name, valued = [], want } of rows) assert.equal(flag(name, valued, args), want, JSON.stringify(args));
});

test("a switch stands on its own, never as another flag's value", () => {
  const valued = ["out", "brief"];
  assert.equal(hasFlag("plan-only", valued, ["--out", "x", "--plan-only"]), true);
  assert.equal(hasFlag("plan-only", valued, ["--brief", "--plan-only", "--out", "x"]), false);
  assert.equal(hasFlag("plan-only", valued, ["--plan-only-not"]), false);
  assert.equal(hasFlag("plan-only", valued, []), false);
});

test("a chatty child's output is held to its bound: dropped past it, or the child killed", async () => {
  // 8 MiB in 64 KiB writes, then a last word on standard error.
  const chatty = 'const b = Buffer.alloc(65536, 120); let n = 0; const w = () => { while (n < 128) { n++; if (!process.stdout.write(b)) return process.stdout.once("drain", w); } process.stderr.write("one\\ntwo\\nlast\\n"); }; w();';
  const kept = await runChild(...node(chatty), { maxOut: 1 << 20 });
  assert.equal(kept.code, 0);
  assert.equal(kept.over, true);
  assert.ok(kept.out.length <= 1 << 20 && kept.out.length > 0, String(kept.out.length));
  assert.equal(whyEnded(kept), "two | last");
  const killed = await runChild(...node(chatty), { maxOut: 1 << 20, tooMuch: "kill" });
  assert.equal(killed.over, true);
  assert.equal(killed.signal, "SIGKILL");
  assert.equal(killed.code, null);
  assert.equal(whyEnded({ errTail: "", signal: "SIGKILL", code: null }), "ended by SIGKILL");
  // Standard error keeps its newest characters only.
  const loud = await runChild(...node('process.stderr.write("x".repeat(100000) + "END")'), { errTail: 100 });
  assert.equal(loud.errTail.length, 100);
  assert.ok(loud.errTail.endsWith("END"));
});

test("lines arrive whole however the chunks fall; an endless line is dropped, not held", async () => {
  const lines = [];
  const split = 'const parts = ["a", "b\\nc\\r", "\\nd\\re\\n", "é", "\\n" + "y".repeat(5000) + "\\nx", "z".repeat(600), "z".repeat(600), "\\nlast"]; let i = 0; const t = setInterval(() => { process.stdout.write(parts[i++]); if (i === parts.length) clearInterval(t); }, 20);';
  const r = await runChild(...node(split), { onLine: (l) => lines.push(l), maxLine: 1000 });
  assert.equal(r.code, 0);
  // "\r" then "\n" in the next chunk reads as an empty line between; the 5000-character line and
  // the one that grew past the bound over three writes are dropped; the unfinished last line
  // comes at the end.
  assert.deepEqual(lines.filter((l) => l !== ""), ["ab", "c", "d", "e", "é", "last"]);
  // A multi-byte character split across writes reads whole.
  const bytes = await runChild(...node('const b = Buffer.from("é\\n"); process.stdout.write(b.subarray(0, 1)); setTimeout(() => process.stdout.write(b.subarray(1)), 30);'), {
    onLine: (l) => lines.push(`2:${l}`),
  });
  assert.equal(bytes.code, 0);
  assert.ok(lines.includes("2:é"));
});

test("the extra pipes reach their readers, and the kept output beside the line reader", async () => {
  const three = [];
  const four = [];
  const seen = [];
  const r = await runChild(
    ...node('const fs = require("fs"); fs.writeSync(3, "chunk"); fs.writeSync(4, "x\\ny\\n"); process.stdout.write("out\\n");'),
    { pipes: [{ onChunk: (b) => three.push(String(b)) }, { onLine: (l) => four.push(l) }], onLine: (l) => seen.push(l), keepOut: true },
  );
  assert.equal(r.code, 0);
  assert.equal(three.join(""), "chunk");
  assert.deepEqual(four, ["x", "y"]);
  assert.deepEqual(seen, ["out"]);
  assert.equal(r.out.toString(), "out\n");
});

test("a child that cannot start, one that runs too long, and one stopped with its parent", async (t) => {
  const missing = await runChild("/nonexistent/marlow-no-such-program", []);
  assert.equal(missing.code, null);
  assert.match(missing.startError, /ENOENT/);
  const sync = runChildSync("/nonexistent/marlow-no-such-program", []);
  assert.match(sync.startError, /ENOENT/);

  const slow = await runChild(...node("setTimeout(() => {}, 60000)"), { timeoutMs: 200 });
  assert.equal(slow.timedOut, true);
  assert.equal(slow.signal, "SIGKILL");
  const slowSync = runChildSync(...node("setTimeout(() => {}, 60000)"), { timeoutMs: 200 });
  assert.equal(slowSync.timedOut, true);
  assert.equal(slowSync.startError, null);
  const chattySync = runChildSync(...node('process.stdout.write("y".repeat(3 << 20))'), { maxOut: 1 << 20 });
  assert.equal(chattySync.over, true);
  assert.equal(chattySync.startError, null);

  // A parent that forwards its stop: its child hears SIGTERM and the parent reports the signal.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "marlow-runner-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const parent = path.join(dir, "parent.mjs");
  fs.writeFileSync(parent, `import { runChild } from ${JSON.stringify(pathToFileURL(path.join(SIDECAR, "sidecar_cli.mjs")).href)};
const r = await runChild(process.execPath, ["-e", 'console.log("ready"); setTimeout(() => {}, 60000)'], {
  onLine: (l) => console.log(l), forwardSignals: true });
console.log(JSON.stringify({ code: r.code, signal: r.signal }));
`);
  const p = spawn(process.execPath, [parent], { stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  const ended = new Promise((resolve) => p.on("close", resolve));
  p.stdout.on("data", (b) => {
    text += b;
    if (text.startsWith("ready\n") && !p.killedOnce) {
      p.killedOnce = true;
      p.kill("SIGTERM");
    }
  });
  const guard = setTimeout(() => p.kill("SIGKILL"), 60000);
  await ended;
  clearTimeout(guard);
  assert.deepEqual(JSON.parse(text.split("\n")[1]), { code: null, signal: "SIGTERM" });
});

test("a program is its TRIMHALL_*_BIN variable when set, else its usual name or the tool beside the scripts", (t) => {
  const saved = { ...process.env };
  t.after(() => {
    for (const k of ["TRIMHALL_FFMPEG_BIN", "TRIMHALL_FFPROBE_BIN", "TRIMHALL_CAMWATCH_BIN"]) {
      if (saved[k] === undefined) delete process.env[k];
      else process.env[k] = saved[k];
    }
  });
  process.env.TRIMHALL_FFMPEG_BIN = "/opt/ff/ffmpeg";
  process.env.TRIMHALL_FFPROBE_BIN = "";
  delete process.env.TRIMHALL_CAMWATCH_BIN;
  assert.equal(programPath("ffmpeg"), "/opt/ff/ffmpeg");
  assert.equal(programPath("ffprobe"), "ffprobe");
  assert.equal(programPath("camwatch"), path.join(SIDECAR, "camwatch"));
  assert.equal(besideScripts("transcribe.mjs"), path.join(SIDECAR, "transcribe.mjs"));
});
