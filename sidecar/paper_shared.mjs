// What the paper-edit scripts share: the page rules they run (program-edl.js, program-ops.js,
// paper-edit.js, found beside the scripts once installed in "shared/", one folder up in the
// source tree), and bounded reading of the JSON documents the job folder hands them.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { MAX_DOC_BYTES } from "./sidecar_cli.mjs";

export function loadShared(fail) {
  const here = dirname(fileURLToPath(import.meta.url));
  const require = createRequire(import.meta.url);
  for (const folder of [join(here, "shared"), join(here, "..", "shared")]) {
    if (!existsSync(join(folder, "paper-edit.js"))) continue;
    return {
      E: require(join(folder, "program-edl.js")),
      O: require(join(folder, "program-ops.js")),
      P: require(join(folder, "paper-edit.js")),
    };
  }
  fail("the shared paper edit rules (paper-edit.js) are missing");
}

// A regular file (links followed) of at most `max` bytes, else null with why.
export function regularSize(path, max = MAX_DOC_BYTES) {
  let info;
  try {
    info = statSync(path);
  } catch (e) {
    return { why: `cannot read ${path}: ${e.code ?? e.message}` };
  }
  if (!info.isFile()) return { why: `${path} is not a regular file` };
  if (info.size > max) return { why: `${path} is too large` };
  return { size: info.size };
}

// The parsed document, or fail(sentence).
export function readJson(path, what, fail) {
  const ok = regularSize(path);
  if (ok.why) fail(`the ${what} could not be read: ${ok.why}`);
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    fail(`the ${what} is not JSON: ${String(e.message).slice(0, 200)}`);
  }
}

export const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
