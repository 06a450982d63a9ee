// A stand-in for a sidecar script run under node (copied in under the script's own name). It
// records how it was started in $FAKE_DIR, then behaves as the test asked there:
//   log        one JSON line per start: argv (after node), the variables a sidecar may be given
//              (null when unset), its process and group ids, and the words file (the value after
//              --in) as its text, its mode and whether it is a regular file, or null
//   out        printed to standard output as it is (bytes); "@WORDS@" in it becomes the words text
//   err        printed to standard error as it is
//   errbytes   that many bytes of "e" on standard error first, in lines of 1,000
//   code       the exit code (default 0)
//   wait       present: after logging, wait until the file "go" appears (two minutes at most)
import { appendFileSync, existsSync, lstatSync, readFileSync } from "node:fs";

const dir = process.env.FAKE_DIR;
const file = (name) => `${dir}/${name}`;
const VARS = ["PATH", "TMPDIR", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_FFPROBE_BIN", "TRIMHALL_WHISPER_BIN",
  "TRIMHALL_WHISPER_MODEL", "MARLOW_MODEL_SOCKET", "MARLOW_MODEL_KEY", "FAKE_INHERITED"];

const argv = process.argv.slice(1);
const at = argv.indexOf("--in");
let words = null;
if (at >= 0 && at + 1 < argv.length) {
  try {
    const st = lstatSync(argv[at + 1]);
    words = { text: st.isFile() ? readFileSync(argv[at + 1], "utf8") : null, mode: st.mode & 0o777, regular: st.isFile() };
  } catch {
    words = null;
  }
}
const stat = readFileSync("/proc/self/stat", "latin1");
const pgid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
const env = {};
for (const v of VARS) env[v] = process.env[v] ?? null;
appendFileSync(file("log"), `${JSON.stringify({ argv, env, pid: process.pid, pgid, words })}\n`);

if (existsSync(file("wait"))) {
  const until = Date.now() + 120_000;
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (!existsSync(file("go")) && Date.now() < until) Atomics.wait(pause, 0, 0, 20);
}

if (existsSync(file("errbytes"))) {
  let left = Number(readFileSync(file("errbytes"), "latin1"));
  const line = Buffer.from(`${"e".repeat(999)}\n`);
  while (left > 0) {
    process.stderr.write(left >= line.length ? line : line.subarray(0, left));
    left -= line.length;
  }
}
if (existsSync(file("err"))) process.stderr.write(readFileSync(file("err")));
if (existsSync(file("out"))) {
  let out = readFileSync(file("out"));
  if (words !== null && words.text !== null && out.includes("@WORDS@"))
    out = Buffer.from(out.toString("utf8").replace("@WORDS@", () => words.text), "utf8");
  process.stdout.write(out);
}
process.exitCode = existsSync(file("code")) ? Number(readFileSync(file("code"), "latin1")) : 0;
