// ffmpeg's EBU R128 meter (its ebur128 filter) read from the text it writes on standard error: the
// one reader of that log for every sidecar. The filter writes a frame line every 100 ms
// ("[Parsed_ebur128_0 @ ...] t: 3.1  TARGET:-23 LUFS  M: -18.0 S: -18.2  I: ...") and, at its end,
// a summary whose values stand at the start of lines of their own ("I: -16.1 LUFS", "LRA: 4.0 LU",
// "Peak: -1.2 dBFS"). Values the meter cannot give read "-inf" or "nan"; those come back as
// nothing (null), never as numbers.

// The time (seconds) and short-term loudness (LUFS; NaN for "-inf") of a frame line; null for
// any other line. Only a line the filter itself opens counts, at the start or after the carriage
// return that ends ffmpeg's progress line: the file's tags, printed before, may hold any words
// ("comment : t: 9 S: 1").
export function frameLine(line) {
  const m = /(?:^|\r)\[Parsed_ebur128_\d+ @ [^\]]*\] t:\s*([\d.]+)\s+.*\bS:\s*(-?[\d.]+|-inf)/.exec(line);
  return m ? { t: Number(m[1]), s: Number(m[2]) } : null;
}

// The summary's integrated loudness and true peak (the last of each in the text): { lufs, tp }.
export function summary(text) {
  const i = [...text.matchAll(/^\s*I:\s+(-?[\d.]+|-inf|nan)\s+LUFS/gm)].pop();
  const p = [...text.matchAll(/^\s*Peak:\s+(-?[\d.]+|-inf|nan)\s+dBFS/gm)].pop();
  const val = (m) => (m && Number.isFinite(Number(m[1])) ? Number(m[1]) : null);
  // The meter's floor (-70 LUFS, where its absolute gate sits) means nothing passed the gate.
  const lufs = val(i);
  return { lufs: lufs !== null && lufs <= -70 ? null : lufs, tp: val(p) };
}
