// The clip renderer: one clip edit list over one source video into an MP4 (H.264 and AAC). The
// compositor (a hidden WebKitGTK view loading composition.html) draws the captions and the title
// card of every frame as RGBA on its standard output; ffmpeg cuts and frames the source, lays
// those frames on top and encodes. The file is written as a hidden part file beside --out and
// renamed over it only when whole; a failed render removes its part.
//   node render-cli.mjs --edl list.json --src source.mp4 --out clip.mp4
// Progress as __MARLOW_PROGRESS__ lines (stage "render"); the answer after __EDL_RESULT__:
// {ok, width, height, durationInFrames, fps, engine} or {ok:false, error}.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { EditListError, overlayOf, readEditList, renderPlan } from "./edit_list.mjs";
import { LayoutError, stereoFilter } from "../sidecar/sound_layout.mjs";
import { frameProbeArgs, framesOf } from "../sidecar/source_frames.mjs";
import { ffmpegBin, ffprobeBin, runChild, startChild } from "../sidecar/sidecar_cli.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const MAX_EDL_BYTES = 16 << 20;
const STALL_MS = 120_000;
const ENGINE = "webkitgtk";

// A failure of the compositor or ffmpeg, worded for the user as it stands.
class RenderError extends Error {}

const flag = (name) => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : null;
};
const say = (value) => process.stdout.write(`__EDL_RESULT__ ${JSON.stringify(value)}\n`);
const progress = (pct) => process.stdout.write(`__MARLOW_PROGRESS__${JSON.stringify({ stage: "render", pct })}\n`);
const lastLine = (text) => text.trim().split("\n").filter(Boolean).pop() || "";

export const partPath = (out) => path.join(path.dirname(out), `.${path.basename(out)}.part`);

async function run(bin, args) {
  const r = await runChild(bin, args, { maxOut: 1 << 22, errTail: 8192 });
  if (r.startError !== null) return { code: -1, out: "", err: r.startError };
  return { code: r.code, out: r.out.toString("utf8"), err: r.errTail };
}

// The filter that brings a probed sound stream to stereo by the stereo fold.
function foldOf(stream) {
  try {
    return stereoFilter(Number(stream.channels), stream.channel_layout);
  } catch (e) {
    if (e instanceof LayoutError) throw new EditListError(`the source's sound: ${e.message}`);
    throw e;
  }
}

async function probe(src) {
  const r = await run(ffprobeBin(), ["-v", "error", "-show_streams", "-show_format", "-of", "json", `file:${src}`]);
  if (r.code !== 0) throw new EditListError(`the source could not be read: ${lastLine(r.err) || `ffprobe exit ${r.code}`}`);
  const doc = JSON.parse(r.out);
  const v = (doc.streams || []).find((s) => s.codec_type === "video");
  if (!v) throw new EditListError("the source has no picture");
  const a = (doc.streams || []).find((s) => s.codec_type === "audio");
  // Half the source's shortest frame, read from its first packets as every render reads it.
  const packets = await run(ffprobeBin(), frameProbeArgs(src));
  const rot = Math.abs(Number(v.tags?.rotate ?? (v.side_data_list || []).find((d) => d.rotation !== undefined)?.rotation ?? 0)) % 180 === 90;
  return {
    width: rot ? Number(v.height) : Number(v.width),
    height: rot ? Number(v.width) : Number(v.height),
    has_audio: Boolean(a),
    sound_fold: a ? foldOf(a) : "",
    duration_ms: Math.round(Number(doc.format?.duration) * 1000) || 0,
    half_s: framesOf(packets.code === 0 ? packets.out : "").half_s,
  };
}

// Runs the compositor into ffmpeg; resolves when both ended well, else rejects with the first
// failure's reason (a compositor failure is named before the broken pipe it causes in ffmpeg).
function compose(compositor, page, overlayFile, edl, part, plan) {
  return new Promise((resolve, reject) => {
    const comp = startChild(compositor, ["--page", page, "--overlay", overlayFile, "--width", String(edl.width), "--height", String(edl.height), "--frames", String(edl.frames)], { stdout: "stream", errTail: 8192 });
    let compErr = "", ffErr = "", compCode = null, ffCode = null, settled = false, last = Date.now(), done = -1;
    const ff = startChild(
      ffmpegBin(),
      ["-hide_banner", "-nostdin", "-y", "-v", "error", "-progress", "pipe:1", "-nostats",
       ...plan.inputs,
       "-f", "rawvideo", "-pix_fmt", "rgba", "-s", `${edl.width}x${edl.height}`, "-r", String(edl.fps), "-i", "pipe:0",
       "-filter_complex", plan.graph, "-map", "[v]", "-map", "[a]",
       "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-r", String(edl.fps),
       "-frames:v", String(edl.frames), "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart",
       "-f", "mp4", `file:${part}`],
      {
        stdin: "pipe",
        errTail: 8192,
        onChunk: (b) => {
          const m = /frame=(\d+)/.exec(String(b));
          // ffmpeg reports on a clock even when no frame came: only a new frame counts as moving.
          if (m && Number(m[1]) > done) {
            done = Number(m[1]);
            last = Date.now();
            progress(Math.min(99, Math.round((done / edl.frames) * 100)));
          }
        },
      },
    );
    const finish = (e) => {
      if (settled) return;
      if (e) {
        settled = true;
        clearInterval(stall);
        comp.kill("SIGKILL");
        ff.kill("SIGKILL");
        return reject(e);
      }
      if (compCode === null || ffCode === null) return;
      settled = true;
      clearInterval(stall);
      if (compCode !== 0) return reject(new RenderError(lastLine(compErr) || `the compositor exited ${compCode}`));
      if (ffCode !== 0) return reject(new RenderError(`ffmpeg exited ${ffCode}: ${lastLine(ffErr)}`));
      resolve();
    };
    const stall = setInterval(() => {
      if (Date.now() - last > STALL_MS) finish(new RenderError("the render stalled: no frame for two minutes"));
    }, 5000);
    if (comp.child && ff.child) {
      comp.child.stdout.pipe(ff.child.stdin);
      ff.child.stdin.on("error", () => {});
    }
    comp.done.then((r) => {
      if (r.startError !== null) return finish(new RenderError(`the compositor could not start: ${r.startError}`));
      compErr = r.errTail;
      compCode = r.code ?? -1;
      // A compositor that failed names the cause; ffmpeg is stopped rather than left waiting.
      if (compCode !== 0) finish(new RenderError(lastLine(compErr) || `the compositor exited ${compCode}`));
      else finish();
    });
    ff.done.then((r) => {
      if (r.startError !== null) return finish(new RenderError(`ffmpeg could not start: ${r.startError}`));
      ffErr = r.errTail;
      ffCode = r.code ?? -1;
      if (ffCode !== 0 && compCode === null) {
        // Give the compositor a moment to say why, when it is the cause.
        setTimeout(() => finish(new RenderError(compCode !== null && compCode !== 0 ? lastLine(compErr) : `ffmpeg exited ${ffCode}: ${lastLine(ffErr)}`)), 500);
      } else finish();
    });
  });
}

async function main() {
  const edlFile = flag("edl"), src = flag("src"), out = flag("out");
  if (!edlFile || !src || !out) throw new EditListError("usage: --edl FILE --src FILE --out FILE");
  const st = fs.statSync(edlFile, { throwIfNoEntry: false });
  if (!st || !st.isFile()) throw new EditListError(`the edit list ${edlFile} is not a file`);
  if (st.size > MAX_EDL_BYTES) throw new EditListError("the edit list is larger than 16 MiB");
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(edlFile, "utf8"));
  } catch (e) {
    throw new EditListError(`the edit list is not JSON: ${e.message}`);
  }
  const edl = readEditList(doc);
  const sst = fs.statSync(src, { throwIfNoEntry: false });
  if (!sst || !sst.isFile()) throw new EditListError(`the source ${src} is not a file`);
  const source = await probe(src);
  for (const [i, s] of edl.segments.entries())
    if (source.duration_ms && s.inMs >= source.duration_ms) throw new EditListError(`segment ${i + 1} starts after the source ends`);

  const dir = process.env.TRIMHALL_RENDER_DIR || here;
  const compositor = path.join(dir, "marlow-compositor");
  const page = path.join(dir, "composition.html");
  for (const f of [compositor, page])
    if (!fs.statSync(f, { throwIfNoEntry: false })?.isFile()) throw new EditListError(`the renderer is missing ${f} (build the marlow-compositor target)`);

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "marlow-render-"));
  const part = partPath(out);
  try {
    const overlayFile = path.join(scratch, "overlay.json");
    fs.writeFileSync(overlayFile, JSON.stringify(overlayOf(edl)), { mode: 0o600 });
    // A part file left by an earlier run (or anything planted under its name) goes first; the
    // unlink never follows a link.
    fs.rmSync(part, { force: true });
    progress(0);
    await compose(compositor, page, overlayFile, edl, part, renderPlan(edl, source, src));
    fs.renameSync(part, out);
  } catch (e) {
    fs.rmSync(part, { force: true });
    throw e;
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  progress(100);
  say({ ok: true, width: edl.width, height: edl.height, durationInFrames: edl.frames, fps: edl.fps, engine: ENGINE });
}

main().catch((e) => {
  // The desktop program words it as "render failed: {error}".
  const error = e instanceof EditListError || e instanceof RenderError ? e.message : `the renderer failed: ${e.message}`;
  process.stderr.write(`${error}\n`);
  say({ ok: false, error });
  process.exit(1);
});
