// Makes sure the clip renderer can draw: its browser is WebKitGTK, part of the install, so
// nothing is downloaded; the compositor is started on the composition page and draws one frame.
// Progress as __BROWSER_PROGRESS__ {pct} lines; the closing line __BROWSER_DONE__ {ok, downloaded,
// engine} or {ok:false, downloaded:false, error}. Needs a display, as every render does.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { runChild } from "./sidecar_cli.mjs";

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
    const ran = await runChild(compositor, ["--page", page, "--overlay", overlay, "--width", "64", "--height", "64", "--probe"], {
      stdout: "ignore",
      errTail: 8192,
    });
    const r = ran.startError === null ? { code: ran.code, err: ran.errTail } : { code: -1, err: ran.startError };
    const ready = /^ready \d+x\d+$/m.test(r.err);
    if (r.code !== 0 || !ready) return done({ ok: false, error: r.err.trim().split("\n").pop() || `the compositor exited ${r.code}` });
    line("__BROWSER_PROGRESS__", { pct: 90 });
    done({ ok: true, engine: "webkitgtk" });
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => done({ ok: false, error: e.message }));
