// What every sidecar script shares with the program that runs it: its flags, and its one answer
// line (the marker, then the answer as JSON) that the program looks for among whatever else the
// script prints. A failure says why on standard error too, and ends the script with status 1.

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
