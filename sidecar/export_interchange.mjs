// Writes the cut of an export EDL as editing-interchange files beside its finished render:
//   <render stem>.fcpxml  a Final Cut Pro XML timeline: one format with the rational frame
//                         duration, an asset per source file (a percent-encoded file URL), a
//                         spine of clips and gaps on the frame grid, the mixed WAV as a clip
//                         connected under the first item, the decisions as markers;
//   <render stem>.otio    the same cut as an OpenTimelineIO timeline (JSON): a video track of
//                         clips and gaps, an audio track of the WAV, the decisions as markers;
//   <render stem>.srt     the captions as SubRip, when there are any.
// Nothing is replaced: each file is written whole under a hidden name and linked into place
// under the first free name ("stem.fcpxml", "stem (1).fcpxml", ...).
//
//   node export_interchange.mjs --edl EDL.json --render RENDER.mp4
//
// The answer is one line after __STUDIO_INTERCHANGE__: ok, fcpxml, otio, srt (paths; srt null
// when there are no captions), stats {clips, gaps, markers, captions, frames}.
import { randomBytes } from "node:crypto";
import { closeSync, linkSync, openSync, unlinkSync, writeSync } from "node:fs";
import { basename, dirname, extname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { answerLine, ffprobeBin, flag } from "./sidecar_cli.mjs";
import { srtCue } from "./subrip.mjs";
import { frameFacts, renderedInstant, shownInstant } from "./source_frames.mjs";
import { place, programLength, rateOf, readDocument, segmentsOf } from "./timeline_place.mjs";
import { xmlText as xml } from "./xml_text.mjs";

const MARKER = "__STUDIO_INTERCHANGE__";
const { answer, fail } = answerLine(MARKER);
const MAX_MARKERS = 10000;
const MAX_CAPTIONS = 20000;
const MAX_LABEL = 500;

const finite = (x) => typeof x === "number" && Number.isFinite(x);

// A short one-line label: control characters as blanks, at most MAX_LABEL characters.
function label(text) {
  const flat = String(text).replace(/[\u0000-\u001f\u007f-\u009f]+/g, " ").trim();
  return [...flat].slice(0, MAX_LABEL).join("");
}

// The decisions as {t, text}, program seconds; whatever shape a decision takes, its time and
// its words are looked for under the names the page uses.
function markersOf(edl, total) {
  const out = [];
  for (const d of Array.isArray(edl.decisions) ? edl.decisions : []) {
    if (!d || typeof d !== "object") continue;
    const t = [d.t_s, d.t0_s, d.at_s, d.time_s, d.start_s, d.t].find(finite);
    if (t === undefined || t < 0 || t > total) continue;
    const words = [d.label, d.text, d.note, d.title, d.reason, d.kind].find((v) => typeof v === "string" && v.trim());
    out.push({ t, text: label(words ?? "decision") || "decision" });
    if (out.length >= MAX_MARKERS) break;
  }
  return out.sort((a, b) => a.t - b.t);
}

function captionsOf(edl) {
  const out = [];
  if (typeof edl.caption_preset !== "string" || edl.caption_preset === "off") return out;
  for (const c of Array.isArray(edl.captions) ? edl.captions : []) {
    if (!c || typeof c !== "object" || !finite(c.t0_s) || !Array.isArray(c.words)) continue;
    const words = c.words.filter((w) => w && typeof w.text === "string" && finite(w.rel_s) && finite(w.end_s));
    if (!words.length) continue;
    const from = c.t0_s + Math.min(...words.map((w) => w.rel_s));
    const to = c.t0_s + Math.max(...words.map((w) => w.end_s));
    if (!(to > from) || from < 0) continue;
    const text = words.map((w) => label(w.text)).filter(Boolean).join(" ");
    if (!text) continue;
    out.push({ from, to, text });
    if (out.length >= MAX_CAPTIONS) break;
  }
  return out.sort((a, b) => a.from - b.from);
}

// A file name's limit in bytes on the volumes the program writes to.
const NAME_BYTES_MAX = 255;

// The stem cut to at most `room` bytes of UTF-8, never inside a character, without trailing
// blanks; the extension is never part of it.
function fitStem(stem, room) {
  if (Buffer.byteLength(stem, "utf8") <= room) return stem;
  let out = "";
  let bytes = 0;
  for (const ch of stem) {
    const n = Buffer.byteLength(ch, "utf8");
    if (bytes + n > room) break;
    out += ch;
    bytes += n;
  }
  return out.trimEnd() || "Export";
}

// Writes the text whole under a hidden name in the folder, then links it to the first free
// name; never replaces a file, never leaves a part behind. The render's stem is shortened where
// a numbered name ("stem (999).fcpxml") or the part's would pass the name limit.
function placeFile(folder, wholeStem, ext, text) {
  const middle = randomBytes(6).toString("hex");
  const stem = fitStem(wholeStem, NAME_BYTES_MAX - " (999)".length - Buffer.byteLength(ext, "utf8"));
  const partStem = fitStem(wholeStem, NAME_BYTES_MAX - `..${middle}.part`.length);
  const part = join(folder, `.${partStem}.${middle}.part`);
  const fd = openSync(part, "wx", 0o644);
  try {
    const bytes = Buffer.from(text, "utf8");
    let done = 0;
    while (done < bytes.length) done += writeSync(fd, bytes, done, bytes.length - done);
  } catch (e) {
    closeSync(fd);
    unlinkSync(part);
    throw e;
  }
  closeSync(fd);
  try {
    for (let n = 0; n < 1000; n += 1) {
      const name = join(folder, n === 0 ? `${stem}${ext}` : `${stem} (${n})${ext}`);
      try {
        linkSync(part, name);
        return name;
      } catch (e) {
        if (e.code !== "EEXIST") throw e;
      }
    }
    throw new Error(`${folder} already holds 1000 files named ${stem}${ext}`);
  } finally {
    try {
      unlinkSync(part);
    } catch {
      // gone already
    }
  }
}

function main() {
  const edlPath = flag("edl");
  const render = flag("render");
  if (!edlPath || !render) fail("usage: export_interchange.mjs --edl EDL.json --render RENDER.mp4");
  const edl = readDocument(edlPath, fail);
  const rate = rateOf(edl);
  const fps = rate.num / rate.den;
  const segs = segmentsOf(edl, fail);
  const total = programLength(edl, segs);
  const plan = place(segs, total, fps);
  const frames = (s) => Math.round(s * fps);
  // A frame count as FCPXML's rational seconds on the frame grid.
  const time = (n) => (n === 0 ? "0s" : `${n * rate.den}/${rate.num}s`);
  const w = finite(edl.w) && edl.w > 0 ? Math.round(edl.w) : 1920;
  const h = finite(edl.h) && edl.h > 0 ? Math.round(edl.h) : 1080;
  const name = label(typeof edl.name === "string" && edl.name.trim() ? edl.name : basename(render, extname(render))) || "Export";

  // Items on the frame grid: offsets and lengths in frames, boundaries rounded once each.
  let facts;
  try {
    facts = frameFacts(ffprobeBin(), plan.items.filter((it) => it.seg).map((it) => it.seg.path),
                       ["-protocol_whitelist", "file"]);
  } catch (e) {
    fail(e.message);
  }
  let at = 0;
  const items = [];
  for (const it of plan.items) {
    const len = it.gap !== undefined ? it.gap : it.out - it.in;
    const from = frames(at), to = frames(at + len);
    at += len;
    if (to <= from) continue;
    if (it.gap !== undefined) {
      items.push({ gap: true, offset: from, length: to - from });
      continue;
    }
    // The in point as the render has it: the source at the instant the programme clock puts on
    // the clip's first frame, never the clip's own in point rounded apart from it. A steady
    // source's frame there is the nearest on the grid. A variable-rate one has no grid, and the
    // frames of one that scatters about its grid (a phone's, each a millisecond or two off) lie
    // either side of it: its in point is the very instant whose frame the render shows (a frame
    // number could name the one before), at its grid's point nearest the edit's instant for one
    // that scatters, as the native renderer lays it out.
    const f = facts.get(it.seg.path);
    const instant = shownInstant(it.in, at - len, from, fps, 0);
    const start = frames(instant);
    const exact = f.variable || f.grid ? Math.round(renderedInstant(instant, f) * 1e6) : null;
    items.push({ seg: it.seg, offset: from, length: to - from, start, exact });
  }
  const programFrames = items.length ? items.at(-1).offset + items.at(-1).length : 0;
  const markers = markersOf(edl, total).map((m) => ({ ...m, frame: Math.min(frames(m.t), Math.max(programFrames - 1, 0)) }));
  const captions = captionsOf(edl);

  // Sources: one asset each, in first-use order.
  const assets = new Map();
  const durations = edl.asset_durations && typeof edl.asset_durations === "object" ? edl.asset_durations : {};
  for (const it of items) {
    if (!it.seg) continue;
    const p = it.seg.path;
    if (!assets.has(p)) assets.set(p, { id: `r${assets.size + 2}`, path: p, frames: 0 });
    const a = assets.get(p);
    a.frames = Math.max(a.frames, it.start + it.length, finite(durations[p]) && durations[p] > 0 ? frames(durations[p]) : 0);
  }
  const wav = typeof edl.audio_wav === "string" && edl.audio_wav ? edl.audio_wav : null;
  const wavId = `r${assets.size + 2}`;
  const url = (p) => pathToFileURL(resolve(p)).href;

  // `k` frames after a clip's in point in its source's time: on the frame grid, or from a
  // variable-rate source's instant to the microsecond.
  const sourceTime = (it, k = 0) => {
    if (it.exact === null) return time(it.start + k);
    const num = BigInt(it.exact) * BigInt(rate.num) + BigInt(k) * BigInt(rate.den) * 1000000n;
    return `${num}/${1000000n * BigInt(rate.num)}s`;
  };

  const x = [];
  x.push('<?xml version="1.0" encoding="UTF-8"?>', "<!DOCTYPE fcpxml>", '<fcpxml version="1.9">', "  <resources>");
  x.push(`    <format id="r1" name="FFVideoFormatRateUndefined" frameDuration="${rate.den}/${rate.num}s" width="${w}" height="${h}"/>`);
  for (const a of assets.values()) {
    x.push(`    <asset id="${a.id}" name="${xml(label(basename(a.path)))}" start="0s" duration="${time(a.frames)}" hasVideo="1" hasAudio="1" format="r1">`);
    x.push(`      <media-rep kind="original-media" src="${xml(url(a.path))}"/>`, "    </asset>");
  }
  if (wav) {
    x.push(`    <asset id="${wavId}" name="${xml(label(basename(wav)))}" start="0s" duration="${time(programFrames)}" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48000">`);
    x.push(`      <media-rep kind="original-media" src="${xml(url(wav))}"/>`, "    </asset>");
  }
  x.push("  </resources>", "  <library>", `    <event name="${xml(name)}">`, `      <project name="${xml(name)}">`);
  x.push(`        <sequence format="r1" duration="${time(programFrames)}" tcStart="0s" tcFormat="NDF" audioLayout="stereo" audioRate="48k">`);
  x.push("          <spine>");
  items.forEach((it, i) => {
    const inside = markers.filter((m) => m.frame >= it.offset && m.frame < it.offset + it.length);
    const local = (frame) => (it.gap ? time(frame - it.offset) : sourceTime(it, frame - it.offset));
    const open = it.gap
      ? `            <gap name="Gap" offset="${time(it.offset)}" start="0s" duration="${time(it.length)}">`
      : `            <asset-clip ref="${assets.get(it.seg.path).id}" name="${xml(label(basename(it.seg.path)))}" offset="${time(it.offset)}" start="${sourceTime(it)}" duration="${time(it.length)}" format="r1" tcFormat="NDF">`;
    x.push(open);
    if (i === 0 && wav) {
      const anchor = it.gap ? time(0) : sourceTime(it);
      x.push(`              <asset-clip ref="${wavId}" lane="-1" name="${xml(label(basename(wav)))}" offset="${anchor}" start="0s" duration="${time(programFrames)}"/>`);
    }
    for (const m of inside) x.push(`              <marker start="${local(m.frame)}" duration="${time(1)}" value="${xml(m.text)}"/>`);
    x.push(it.gap ? "            </gap>" : "            </asset-clip>");
  });
  x.push("          </spine>", "        </sequence>", "      </project>", "    </event>", "  </library>", "</fcpxml>", "");

  // OpenTimelineIO: rational times at the program's rate.
  const rt = (n) => ({ OTIO_SCHEMA: "RationalTime.1", rate: fps, value: n });
  const range = (start, length) => ({ OTIO_SCHEMA: "TimeRange.1", start_time: rt(start), duration: rt(length) });
  const otioMarker = (m, frame) => ({
    OTIO_SCHEMA: "Marker.2", name: m.text, color: "RED", comment: "", metadata: {}, marked_range: range(frame, 0),
  });
  const reference = (path, length) => ({
    OTIO_SCHEMA: "ExternalReference.1", name: "", metadata: {}, target_url: url(path), available_range: range(0, length),
  });
  const videoChildren = items.map((it) => {
    const inside = markers.filter((m) => m.frame >= it.offset && m.frame < it.offset + it.length);
    if (it.gap) {
      return { OTIO_SCHEMA: "Gap.1", name: "", metadata: {}, effects: [], enabled: true,
               markers: inside.map((m) => otioMarker(m, m.frame - it.offset)), source_range: range(0, it.length) };
    }
    const a = assets.get(it.seg.path);
    // In the program's frames: a variable-rate source's in point falls between two of them.
    const inPoint = it.exact === null ? it.start : (it.exact / 1e6) * fps;
    return {
      OTIO_SCHEMA: "Clip.2", name: label(basename(it.seg.path)), metadata: {}, effects: [], enabled: true,
      markers: inside.map((m) => otioMarker(m, inPoint + m.frame - it.offset)),
      source_range: range(inPoint, it.length),
      media_references: { DEFAULT_MEDIA: reference(a.path, a.frames) }, active_media_reference_key: "DEFAULT_MEDIA",
    };
  });
  const track = (name, kind, children) => ({
    OTIO_SCHEMA: "Track.1", name, kind, metadata: {}, effects: [], markers: [], enabled: true, source_range: null, children,
  });
  const tracks = [track("Video", "Video", videoChildren)];
  if (wav) {
    tracks.push(track("Mix", "Audio", [{
      OTIO_SCHEMA: "Clip.2", name: label(basename(wav)), metadata: {}, effects: [], markers: [], enabled: true,
      source_range: range(0, programFrames), media_references: { DEFAULT_MEDIA: reference(wav, programFrames) },
      active_media_reference_key: "DEFAULT_MEDIA",
    }]));
  }
  const otio = {
    OTIO_SCHEMA: "Timeline.1", name, metadata: {}, global_start_time: rt(0),
    tracks: { OTIO_SCHEMA: "Stack.1", name: "tracks", metadata: {}, effects: [], markers: [], enabled: true,
              source_range: null, children: tracks },
  };

  // SubRip: numbered cues, comma milliseconds.
  const srt = captions.map((c, i) => srtCue(i + 1, c.from * 1000, c.to * 1000, c.text)).join("\n");

  const folder = dirname(resolve(render));
  const stem = label(basename(render, extname(render))).replace(/^\.+/, "") || "Export";
  let written;
  try {
    written = {
      fcpxml: placeFile(folder, stem, ".fcpxml", x.join("\n")),
      otio: placeFile(folder, stem, ".otio", `${JSON.stringify(otio, null, 2)}\n`),
      srt: captions.length ? placeFile(folder, stem, ".srt", srt) : null,
    };
  } catch (e) {
    fail(`the timeline files could not be written: ${e.message}`);
  }
  answer({
    ok: true, ...written,
    stats: { clips: items.filter((it) => !it.gap).length, gaps: items.filter((it) => it.gap).length,
             markers: markers.length, captions: captions.length, frames: programFrames },
  });
}

main();
