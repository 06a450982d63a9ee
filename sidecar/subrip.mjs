// What every SubRip file the sidecars write shares: the cue's time stamp and its text. A reader
// takes any line holding "-->" between two stamps for the next cue's timing, and a blank line
// for the cue's end, so a caption's own text never carries either: line breaks become spaces
// and every "-->" becomes "->" (a word such as "00:00:50,000 --> 00:00:59,000" stays text).
// Control characters, U+FFFE, U+FFFF and lone surrogates make ffmpeg's reader drop the whole
// cue as invalid text: they are dropped, the same set XML 1.0 cannot carry. Players obey a braced
// override such as "{\an8}" or "{\fs200}" in a cue (moving or resizing it): those are dropped too,
// until none is left ("{{\an8}\an8}" holds one again after one pass).
import { xmlChars } from "./xml_text.mjs";

const OVERRIDE = /\{\\[^{}]*\}/;
const OVERRIDE_ALL = new RegExp(OVERRIDE.source, "g");

const pad = (n, d) => String(n).padStart(d, "0");

export function srtStamp(ms) {
  const t = Math.max(0, Math.round(ms));
  return `${pad(Math.floor(t / 3600000), 2)}:${pad(Math.floor(t / 60000) % 60, 2)}:${pad(Math.floor(t / 1000) % 60, 2)},${pad(t % 1000, 3)}`;
}

export function srtText(text) {
  let flat = xmlChars(String(text).replace(/\r\n|\r|\n|\u2028|\u2029/g, " ")).replace(/\t/g, " ");
  // "--->" holds "-->" again after one pass.
  while (flat.includes("-->")) flat = flat.replace(/-->/g, "->");
  while (OVERRIDE.test(flat)) flat = flat.replace(OVERRIDE_ALL, "");
  return flat.trim();
}

// One numbered cue, its times in milliseconds; the text as srtText makes it.
export function srtCue(index, fromMs, toMs, text) {
  return `${index}\n${srtStamp(fromMs)} --> ${srtStamp(toMs)}\n${srtText(text)}\n`;
}
