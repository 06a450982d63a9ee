// The layout every export's sound takes: stereo. One channel plays whole on both sides, at the
// level it was recorded; two play as they are; more fold by the table in shared/stereo-fold.json
// (the native renderer compiles in the same file): fronts whole, centres and surrounds at -3 dB,
// the low-frequency channels left out, each side divided so that no fold can clip.
import { closeSync, existsSync, openSync, readFileSync, readSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { ffprobeBin, runChildSync } from "./sidecar_cli.mjs";

export class LayoutError extends Error {}

const here = dirname(fileURLToPath(import.meta.url));
// Staged beside the scripts as shared/; in the source tree one folder up.
const TABLE_FILE = [join(here, "shared", "stereo-fold.json"), join(here, "..", "shared", "stereo-fold.json")].find((p) =>
  existsSync(p),
);
let table = null;
function foldTable() {
  if (!table) {
    if (!TABLE_FILE) throw new LayoutError("the stereo fold's table is missing");
    table = JSON.parse(readFileSync(TABLE_FILE, "utf8"));
  }
  return table;
}

// More channels than any layout FFmpeg names.
const MAX_CHANNELS = 64;
// A WAV's channel mask names its channels by bit, in the same order as FFmpeg's own.
const MASK_NAMES = ["FL", "FR", "FC", "LFE", "BL", "BR", "FLC", "FRC", "BC", "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"];

// The channel names of a sound: those of its layout's name ("5.1(side)", or channels joined by
// "+"), or the table's layout for its count when it states none. Null when unknown.
export function namesOf(channels, layout) {
  if (!Number.isInteger(channels) || channels <= 0 || channels > MAX_CHANNELS) return null;
  const t = foldTable();
  let names = null;
  if (typeof layout === "string" && layout && !/^[0-9]+ channels$/.test(layout)) {
    const named = Object.hasOwn(t.layouts, layout) ? t.layouts[layout] : null;
    const listed = /^(?:[0-9]+ channels \()?([A-Z0-9]+(?:\+[A-Z0-9]+)*)\)?$/.exec(layout);
    names = named || (listed ? listed[1].split("+") : null);
  } else if (Object.hasOwn(t.unstated, String(channels))) {
    names = t.layouts[t.unstated[String(channels)]];
  }
  return names && names.length === channels ? names : null;
}

// The weights that bring `names` to stereo: [left row, right row].
export function foldMatrix(names) {
  const n = names.length;
  if (n === 1) return [[1], [1]];
  if (n === 2) return [[1, 0], [0, 1]];
  const { weights } = foldTable();
  const rows = [[], []];
  for (const name of names) {
    if (!Object.hasOwn(weights, name)) throw new LayoutError(`the sound's channel ${name} has no place in the stereo fold`);
    rows[0].push(weights[name][0]);
    rows[1].push(weights[name][1]);
  }
  const sum = Math.max(...rows.map((r) => r.reduce((a, b) => a + b, 0)));
  if (!(sum > 0)) throw new LayoutError("the sound has no channel the stereo fold plays");
  return rows.map((r) => r.map((w) => w / sum));
}

const gain = (w) => w.toFixed(6).replace(/0+$/, "").replace(/\.$/, "");

// The filter step (no trailing comma) that puts a read of a sound on its file's clock at `rate`:
// every sample at its own timestamp from the read's 0 on, silence where the clock has no sound.
// A sound that starts after its picture (a camera's half second, a phone's 21 ms) starts as late
// here, and a gap of more than a tenth of a second in the sound stays a gap; nothing is
// stretched. Every read of a sound that is placed against its picture or another sound takes it.
export function onSoundClock(rate) {
  return `aresample=${rate}:async=1:first_pts=0`;
}

// The filter (without a trailing comma; empty when none is needed) that brings a sound of
// `channels` channels in `layout` (FFmpeg's name for it; none: unstated) to stereo by the rule
// above. Throws LayoutError for a layout it cannot place.
export function stereoFilter(channels, layout) {
  if (channels === 2) return "";
  if (channels === 1) return "pan=stereo|c0=c0|c1=c0";
  const names = namesOf(channels, layout);
  if (!names) throw new LayoutError(`a sound of ${channels} channels in a layout the stereo fold does not know (${layout || "unstated"})`);
  const side = (row) => row.map((w, c) => (w > 0 ? `${gain(w)}*c${c}` : "")).filter(Boolean).join("+");
  const [l, r] = foldMatrix(names);
  return `pan=stereo|c0=${side(l)}|c1=${side(r)}`;
}

// The channel count and the layout a WAV file states (its "fmt " chunk; the layout from an
// extensible header's channel mask), or { channels: 0 } when it states none we can read.
export function wavLayout(path) {
  const head = Buffer.alloc(4096);
  let got = 0;
  let fd = -1;
  try {
    fd = openSync(path, "r");
    got = readSync(fd, head, 0, head.length, 0);
  } catch {
    return { channels: 0 };
  } finally {
    if (fd >= 0) closeSync(fd);
  }
  if (got < 12 || head.toString("latin1", 0, 4) !== "RIFF" || head.toString("latin1", 8, 12) !== "WAVE") return { channels: 0 };
  for (let at = 12; at + 8 <= got;) {
    const size = head.readUInt32LE(at + 4);
    if (head.toString("latin1", at, at + 4) === "fmt ") {
      if (at + 12 > got) return { channels: 0 };
      const channels = head.readUInt16LE(at + 10);
      const extensible = size >= 40 && at + 8 + 24 <= got && head.readUInt16LE(at + 8) === 0xfffe;
      const mask = extensible ? head.readUInt32LE(at + 8 + 20) : 0;
      const names = MASK_NAMES.filter((_, bit) => mask & (1 << bit));
      return { channels, layout: mask && names.length === channels ? names.join("+") : undefined };
    }
    at += 8 + size + (size & 1);
  }
  return { channels: 0 };
}

// The channel count and layout of a file's `stream`-th sound stream as ffprobe reads them
// (asked once a file and stream); { channels: 0 } when it has none.
const probed = new Map();
export function streamLayout(file, stream = 0, ffprobe = ffprobeBin()) {
  const key = `${stream}:${file}`;
  if (probed.has(key)) return probed.get(key);
  const r = runChildSync(ffprobe, ["-v", "error", "-select_streams", `a:${stream}`, "-show_entries", "stream=channels,channel_layout",
                                   "-of", "json", `file:${file}`], { maxOut: 1 << 20, timeoutMs: 60000 });
  let found = { channels: 0 };
  try {
    const s = (JSON.parse(r.out || "{}").streams || [])[0];
    if (s && Number.isInteger(s.channels)) found = { channels: s.channels, layout: s.channel_layout || undefined };
  } catch {
    // An answer that does not parse: no sound we can place.
  }
  if (probed.size > 4096) probed.clear();
  probed.set(key, found);
  return found;
}

// The filter that brings a file's `stream`-th sound to stereo (see stereoFilter), probing it.
export function streamStereoFilter(file, stream = 0) {
  const { channels, layout } = streamLayout(file, stream);
  return channels > 0 ? stereoFilter(channels, layout) : "";
}
