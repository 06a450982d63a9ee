// What every sidecar script shares with the program that runs it: its flags, and its one answer
// line (the marker, then the answer as JSON) that the program looks for among whatever else the
// script prints. A failure says why on standard error too, and ends the script with status 1.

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

// The value after --name, or null when the flag or its value is missing.
export function flag(name) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : null;
}
