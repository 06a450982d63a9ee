// The browser render's wrapper: runs the renderer's render-cli.mjs (in TRIMHALL_RENDER_DIR) under
// this node with the same arguments, its output passed through as it comes.
//   node render.mjs --edl list.json --src source.mp4 --out clip.mp4
// When the renderer cannot be found or started, the answer after __EDL_RESULT__ says so.
import fs from "node:fs";
import path from "node:path";

import { runChild } from "./sidecar_cli.mjs";

const say = (value) => process.stdout.write(`__EDL_RESULT__ ${JSON.stringify(value)}\n`);
const dir = process.env.TRIMHALL_RENDER_DIR || "";
const cli = path.join(dir, "render-cli.mjs");
if (!dir || !fs.statSync(cli, { throwIfNoEntry: false })?.isFile()) {
  say({ ok: false, error: `the renderer is missing: ${cli}` });
  process.exit(1);
}
// Stopping the wrapper stops the render with it.
const r = await runChild(process.execPath, [cli, ...process.argv.slice(2)], { stdout: "inherit", stderr: "inherit", forwardSignals: true });
if (r.startError !== null) {
  say({ ok: false, error: `the renderer could not start: ${r.startError}` });
  process.exit(1);
}
process.exit(r.code ?? (r.signal ? 1 : 0));
