// Writes the markers of one clip as a file an editing program imports: "premiere" gives an
// xmeml sequence (Premiere Pro's XML), "fcpx" an FCPXML document (Final Cut Pro).
//
//   node markers_export.mjs --in <in.json> --out <file>
//
// in.json: {"clip": {"durationMs", "fps", "hasAudio", "name"}, "doc": <the markers document>,
// "format": "premiere" | "fcpx", "original": null}. The answer is one line on standard output:
// __MARKERS_EXPORT__ {"ok": true, "markers": n, "outside_range": n, "offline": true}, or
// {"ok": false, "error": "..."}. The file names no media, so the clip opens offline until the
// person relinks it.
import { readFileSync, writeFileSync } from "node:fs";
import { flag } from "./sidecar_cli.mjs";
import { xmlChars, xmlText as xml } from "./xml_text.mjs";
import { xmemlRate } from "./xmeml_rate.mjs";

const MARK = "__MARKERS_EXPORT__";

function answer(value) {
  process.stdout.write(`${MARK} ${JSON.stringify(value)}\n`);
}

function fail(error) {
  answer({ ok: false, error });
  process.exitCode = 1;
}

const frameAt = (ms, fps) => Math.round((ms / 1000) * fps);
// The frame a moment of the clip falls on: a moment inside the clip's last frame rounds no
// further than that frame; only a moment at or past the clip's end lies outside it.
const frameInClip = (ms, fps, clip, total) => (ms < clip.durationMs ? Math.min(total - 1, frameAt(ms, fps)) : total);

// Which frames the markers and the In and Out fall on at the rate `fps`, clipped to the clip.
function plan(input, fps) {
  const { clip, doc } = input;
  const rate = xmemlRate(clip.fps);
  const total = Math.max(1, frameAt(clip.durationMs, fps));
  let inFrame = doc.in_ms == null ? null : frameInClip(doc.in_ms, fps, clip, total);
  let outFrame = doc.out_ms == null ? null : Math.min(total, frameAt(doc.out_ms, fps));
  if (inFrame != null && inFrame >= total) return { error: "In is at or past the end of the clip" };
  if (inFrame != null && outFrame != null && outFrame <= inFrame) return { error: "In and Out are on the same frame" };
  const markers = [];
  let outside = 0;
  for (const m of doc.markers) {
    const start = frameInClip(m.t_ms, fps, clip, total);
    if (start >= total) {
      outside += 1;
      continue;
    }
    let end = start;
    if (m.dur_ms > 0) end = Math.max(start + 1, Math.min(total, frameAt(m.t_ms + m.dur_ms, fps)));
    markers.push({ ...m, start, end });
  }
  return { rate, total, inFrame, outFrame, markers, outside };
}

// Premiere's own marker colours, as its XML carries them (<pproColor>: 0xAABBGGRR as a decimal
// number); the markers document's eight colours are Premiere's eight ("purple" is the one
// Premiere calls rose).
const PPRO_COLORS = {
  green: 4281828977, red: 4281740498, purple: 4289825711, orange: 4280578025,
  yellow: 4281049552, white: 4294967295, blue: 4294741314, cyan: 4292277273,
};

function rateXml(rate, pad) {
  return `${pad}<rate>\n${pad}  <timebase>${rate.base}</timebase>\n${pad}  <ntsc>${rate.ntsc ? "TRUE" : "FALSE"}</ntsc>\n${pad}</rate>\n`;
}

function premiere(input, p) {
  const name = xml(input.clip.name);
  const out = [];
  out.push('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n<xmeml version="4">\n');
  out.push(`  <sequence id="sequence-1">\n    <name>${name}</name>\n    <duration>${p.total}</duration>\n`);
  out.push(rateXml(p.rate, "    "));
  out.push(`    <in>${p.inFrame ?? -1}</in>\n    <out>${p.outFrame ?? -1}</out>\n`);
  out.push("    <media>\n      <video>\n        <track>\n");
  out.push(`          <clipitem id="clipitem-1">\n            <name>${name}</name>\n`);
  out.push(`            <duration>${p.total}</duration>\n`);
  out.push(rateXml(p.rate, "            "));
  out.push(`            <start>0</start>\n            <end>${p.total}</end>\n`);
  out.push(`            <in>0</in>\n            <out>${p.total}</out>\n`);
  // The file without a path: the clip is offline until relinked.
  out.push(`            <file id="file-1">\n              <name>${name}</name>\n`);
  out.push(rateXml(p.rate, "              "));
  out.push(`              <duration>${p.total}</duration>\n              <media>\n                <video/>\n`);
  if (input.clip.hasAudio) out.push("                <audio/>\n");
  out.push("              </media>\n            </file>\n          </clipitem>\n        </track>\n      </video>\n");
  out.push("    </media>\n");
  for (const m of p.markers) {
    out.push("    <marker>\n");
    out.push(`      <name>${xml(m.name)}</name>\n      <comment>${xml(m.note)}</comment>\n`);
    out.push(`      <in>${m.start}</in>\n      <out>${m.end > m.start ? m.end : -1}</out>\n`);
    if (Object.hasOwn(PPRO_COLORS, m.color)) out.push(`      <pproColor>${PPRO_COLORS[m.color]}</pproColor>\n`);
    out.push("    </marker>\n");
  }
  out.push("  </sequence>\n</xmeml>\n");
  return out.join("");
}

// One frame's length as a rational number of seconds.
function frameDuration(rate) {
  if (rate.ntsc) return { num: 1001, den: rate.base * 1000 };
  return { num: 100, den: Math.round(rate.fps * 100) };
}

function fcpx(input, p) {
  const fd = frameDuration(p.rate);
  const t = (frames) => (frames === 0 ? "0s" : `${frames * fd.num}/${fd.den}s`);
  const name = xml(input.clip.name);
  const audio = input.clip.hasAudio ? "1" : "0";
  const out = [];
  out.push('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE fcpxml>\n<fcpxml version="1.9">\n  <resources>\n');
  out.push(`    <format id="r1" name="FFVideoFormatRateUndefined" frameDuration="${fd.num}/${fd.den}s"/>\n`);
  // The format requires a media-rep in every asset. Nothing names where the clip is, so it
  // names the clip's file name alone, a reference relative to the exported file: the clip opens
  // offline until the person relinks it (or finds it there, when the file sits beside it).
  out.push(`    <asset id="r2" name="${name}" start="0s" duration="${t(p.total)}" hasVideo="1" hasAudio="${audio}" format="r1">\n`);
  out.push(`      <media-rep kind="original-media" src="${xml(encodeURIComponent(xmlChars(input.clip.name)))}"/>\n    </asset>\n`);
  out.push("  </resources>\n  <library>\n");
  out.push(`    <event name="${name} markers">\n      <project name="${name} markers">\n`);
  out.push(`        <sequence format="r1" duration="${t(p.total)}" tcStart="0s" tcFormat="NDF">\n          <spine>\n`);
  const range = p.inFrame != null || p.outFrame != null;
  const first = p.inFrame ?? 0;
  const last = p.outFrame ?? p.total;
  out.push(`            <asset-clip ref="r2" name="${name}" offset="0s" start="${t(range ? first : 0)}" duration="${t(range ? last - first : p.total)}" format="r1">\n`);
  for (const m of p.markers) {
    const span = t(Math.max(1, m.end - m.start));
    const common = `start="${t(m.start)}" duration="${span}" value="${xml(m.name)}"`;
    const note = m.note ? ` note="${xml(m.note)}"` : "";
    if (m.kind === "chapter") out.push(`              <chapter-marker ${common}${note} posterOffset="0s"/>\n`);
    else if (m.kind === "todo") out.push(`              <marker ${common} completed="0"${note}/>\n`);
    else out.push(`              <marker ${common}${note}/>\n`);
  }
  out.push("            </asset-clip>\n          </spine>\n        </sequence>\n      </project>\n    </event>\n");
  out.push("  </library>\n</fcpxml>\n");
  return out.join("");
}

function main() {
  const inPath = flag("in", ["out"]);
  const outPath = flag("out", ["in"]);
  if (!inPath || !outPath) return fail("usage: markers_export.mjs --in <in.json> --out <file>");
  let input;
  try {
    input = JSON.parse(readFileSync(inPath, "utf8"));
  } catch (e) {
    return fail(`in.json: ${e.message}`);
  }
  if (!input || !input.clip || !input.doc || !Array.isArray(input.doc.markers)) return fail("in.json: not an export");
  if (input.format !== "premiere" && input.format !== "fcpx") return fail(`unknown format ${JSON.stringify(input.format)}`);
  const premiereFile = input.format === "premiere";
  const p = plan(input, premiereFile ? xmemlRate(input.clip.fps).file : input.clip.fps);
  if (p.error) return fail(p.error);
  const text = premiereFile ? premiere(input, p) : fcpx(input, p);
  try {
    writeFileSync(outPath, text, { flag: "wx" });
  } catch (e) {
    return fail(`write: ${e.message}`);
  }
  answer({ ok: true, markers: p.markers.length, outside_range: p.outside, offline: input.original == null });
}

main();
