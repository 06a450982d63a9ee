// Makes sure the clip renderer can draw: its browser is WebKitGTK, part of the install, so
// nothing is downloaded; the compositor is started on the composition page and draws one frame.
// Progress as __BROWSER_PROGRESS__ {pct} lines; the closing line __BROWSER_DONE__ {ok, downloaded,
// engine} or {ok:false, downloaded:false, error}. Needs a display, as every render does.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const line = (marker, value) => process.stdout.write(`${marker} ${JSON.stringify(value)}\n`);
const done = (value) => line("__BROWSER_DONE__", { downloaded: false, ...value });
const dir = process.env.TRIMHALL_RENDER_DIR || "";
const compositor = path.join(dir, "marlow-compositor");
const page = path.join(dir, "composition.html");

async function main() {
  line("__BROWSER_PROGRESS__", { pct: 5 });
  for (const f of [compositor, page])
    if (!dir || !fs.statSync(f, { throwIfNoEntry: false })?.isFile()) return done({ ok: false, error: `the renderer is missing ${f}` });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "marlow-browser-check-"));
  try {
    const overlay = path.join(scratch, "overlay.json");
    fs.writeFileSync(overlay, JSON.stringify({ width: 64, height: 64, fps: 30, captions: { tokens: [{ text: "ok", start_ms: 0, end_ms: 1000 }] }, title_card: { on: false } }));
    line("__BROWSER_PROGRESS__", { pct: 30 });
    const r = await new Promise((resolve) => {
      const child = spawn(compositor, ["--page", page, "--overlay", overlay, "--width", "64", "--height", "64", "--probe"], { stdio: ["ignore", "ignore", "pipe"] });
      let err = "";
      child.stderr.on("data", (b) => {
        err = (err + b).slice(-8192);
      });
      child.on("error", (e) => resolve({ code: -1, err: e.message }));
      child.on("close", (code) => resolve({ code, err }));
    });
    const ready = /^ready \d+x\d+$/m.test(r.err);
    if (r.code !== 0 || !ready) return done({ ok: false, error: r.err.trim().split("\n").pop() || `the compositor exited ${r.code}` });
    line("__BROWSER_PROGRESS__", { pct: 90 });
    done({ ok: true, engine: "webkitgtk" });
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => done({ ok: false, error: e.message }));
