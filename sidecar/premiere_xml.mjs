// The interchange timeline of a Program EDL document: an XML sequence (the xmeml form editing
// programs import) named --name at the canvas, one video track per angle file with a clip for
// each stretch of the picture plan that shows it (its own in and out in that file, its place in
// the program), and the sound plan's reads on audio tracks. Written whole under a partial name,
// then renamed.
//   node premiere_xml.mjs --doc <program.json> --out <timeline.xml> --name <text> --w <width> --h <height>
// Answers after __PREMIERE_XML__ {ok, out, tracks, clips}; a failure is {"ok":false,"error":...}.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { answerLine, flag } from "./sidecar_cli.mjs";
import { RenderError, edlModule, readJson, side } from "./render_program.mjs";
import { xmemlRate } from "./xmeml_rate.mjs";
import { xmlText as esc } from "./xml_text.mjs";

const { answer, fail } = answerLine("__PREMIERE_XML__");
const require = createRequire(import.meta.url);
const MAX_NAME = 200;
const MAX_CLIPS = 20000;

const fileUrl = (p) => `file://localhost${p.split("/").map(encodeURIComponent).join("/")}`;

// The sequence as text, from the document's two plans.
export function timelineXml(doc, { name, w, h }) {
  const E = require(edlModule);
  const rawFps = doc.timebase && typeof doc.timebase === "object" ? doc.timebase.fps : undefined;
  const fps = typeof rawFps === "number" && Number.isFinite(rawFps) && rawFps >= 1 && rawFps <= 240 ? rawFps : 30;
  // The real rate as xmeml states it, and every frame number counted at that very rate, so that
  // a 29.97 file's frames read as its own and never slip a frame every 33 s.
  const { base, ntsc, file: real } = xmemlRate(fps);
  const fr = (s) => Math.round(s * real);
  const rate = `<rate><timebase>${base}</timebase><ntsc>${ntsc ? "TRUE" : "FALSE"}</ntsc></rate>`;
  const files = new Map();  // path -> file id
  const fileRef = (p) => {
    if (files.has(p)) return `<file id="${files.get(p)}"/>`;
    const id = `file-${files.size + 1}`;
    files.set(p, id);
    return `<file id="${id}"><name>${esc(path.basename(p))}</name><pathurl>${esc(fileUrl(p))}</pathurl>${rate}</file>`;
  };
  const picture = E.flattenPicture(doc).segs.filter((s) => typeof s.path === "string" && s.src_out_s > s.src_in_s);
  const sound = E.audioPlan(doc).tracks;
  if (picture.length + sound.reduce((n, t) => n + t.clips.length, 0) > MAX_CLIPS) throw new RenderError(`more than ${MAX_CLIPS} clips`);
  const videoTracks = new Map();  // angle file -> clip items
  let clips = 0, end = 0;
  for (const s of picture) {
    if (!videoTracks.has(s.path)) videoTracks.set(s.path, []);
    const start = fr(s.t0_s), stop = fr(s.t0_s + (s.src_out_s - s.src_in_s));
    end = Math.max(end, stop);
    videoTracks.get(s.path).push(
      `<clipitem id="v${++clips}"><name>${esc(path.basename(s.path))}</name><start>${start}</start><end>${stop}</end>` +
        `<in>${fr(s.src_in_s)}</in><out>${fr(s.src_out_s)}</out>${fileRef(s.path)}</clipitem>`,
    );
  }
  const audioTracks = sound.map((t) =>
    t.clips.map((r) => {
      const start = fr(r.t0_s), stop = fr(r.t0_s + r.dur_s);
      end = Math.max(end, stop);
      return `<clipitem id="a${++clips}"><name>${esc(r.id)}</name><start>${start}</start><end>${stop}</end>` +
        `<in>${fr(r.src_in_s)}</in><out>${fr(r.src_in_s + r.dur_s)}</out>${fileRef(r.path)}</clipitem>`;
    }),
  );
  const xml = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    "<!DOCTYPE xmeml>",
    '<xmeml version="4">',
    `<sequence id="sequence-1"><name>${esc(name)}</name><duration>${end}</duration>${rate}<media>`,
    `<video><format><samplecharacteristics>${rate}<width>${w}</width><height>${h}</height></samplecharacteristics></format>`,
    ...[...videoTracks.values()].map((items) => `<track>${items.join("")}</track>`),
    "</video><audio>",
    ...audioTracks.map((items) => `<track>${items.join("")}</track>`),
    "</audio></media></sequence></xmeml>",
    "",
  ].join("\n");
  return { xml, tracks: videoTracks.size + audioTracks.length, clips };
}

async function main() {
  const docFile = flag("doc"), out = flag("out");
  if (!docFile || !out || !path.isAbsolute(out)) throw new RenderError("usage: premiere_xml.mjs --doc <program.json> --out <timeline.xml> --name <text> --w <width> --h <height>");
  const w = side(flag("w"), "w"), h = side(flag("h"), "h");
  const name = (flag("name") ?? "Sequence").slice(0, MAX_NAME);
  const made = timelineXml(readJson(docFile, "the program document"), { name, w, h });
  if (made.clips === 0) throw new RenderError("the program has no clip that can be placed");
  const partial = path.join(path.dirname(out), `.${path.basename(out)}.partial`);
  try {
    fs.writeFileSync(partial, made.xml, { mode: 0o600 });
    fs.renameSync(partial, out);
  } finally {
    fs.rmSync(partial, { force: true });
  }
  answer({ ok: true, out, tracks: made.tracks, clips: made.clips });
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => fail(e instanceof RenderError ? `timeline refused: ${e.message}` : e.message));
}
