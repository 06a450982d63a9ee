// What the program render's tests stand on: a folder of their own, ffmpeg, and the render run as
// the jobs run it on a document, in a work folder of its own.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import { child } from "./side_by_side.mjs";

export const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../../sidecar/render_program.mjs");
// The test file's own folder, removed after its tests.
export const dir = fs.mkdtempSync(path.join(os.tmpdir(), "render-program-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

export const ff = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);

// The render of `doc` (a document or its text) with `extra` arguments on a canvas of w x h: its
// answer, the film's path, its work folder and its exit status.
let n = 0;
export async function render(doc, extra = [], { w = "320", h = "180" } = {}) {
  const work = path.join(dir, `r${n++}`);
  fs.mkdirSync(work);
  const docFile = path.join(work, "program.json");
  if (typeof doc === "string") fs.writeFileSync(docFile, doc);
  else fs.writeFileSync(docFile, JSON.stringify(doc));
  const out = path.join(work, "cut.mp4");
  const r = await child(process.execPath, [SCRIPT, "--doc", docFile, "--out", out, "--w", w, "--h", h, ...extra], { encoding: "utf8", timeout: 180000 });
  const line = r.stdout.split("\n").filter((l) => l.startsWith("__PROGRAM_RENDER__")).pop();
  return { answer: line ? JSON.parse(line.slice("__PROGRAM_RENDER__".length)) : null, out, work, status: r.status };
}
