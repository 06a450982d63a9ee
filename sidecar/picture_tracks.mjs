// Several picture tracks of one video (shots, picture_facts, motion_facts) from one decode: one
// ffmpeg reads the file once and splits each decoded frame into each track's own copy (the
// shots' 320-pixel copy; the 640-pixel copy shared by the picture facts and, cut to the picture's
// box, the motion facts; the frame itself, whose single pixels the motion facts pick), and each
// track measures its copy as its own script does
// (picture_passes.mjs). Motion facts still find their picture box first on the key frames alone.
//
//   node picture_tracks.mjs --in FILE --tracks shots,picture_facts,motion_facts
//                           [--threshold 0.3] [--cuts-file CUTS]
//
// Each track asked for answers on its own line, as its own script would: its marker
// (__TRIMHALL_SHOTS__, __TRIMHALL_PICTURE_FACTS__, __TRIMHALL_MOTION_FACTS__), a space and its
// answer or {"ok":false,"error"} in its own words; one track's failure leaves the others'
// answers standing. Motion facts take their cuts from the shots answered here, else (shots not
// asked for, or failed) from CUTS, as motion_facts.mjs reads it. A flag the run cannot use fails every track asked for.
import { readFileSync, statSync } from "node:fs";
import { flag } from "./sidecar_cli.mjs";
import { boxAtSize, ffmpegRun, mediaInput, pictureBox, probe, scaledPicture, why } from "./facts_media.mjs";
import { cutsOfShots, motionPass, picturePass, shotsPass } from "./picture_passes.mjs";

const VALUED = ["in", "tracks", "threshold", "cuts-file"];
const MARKERS = {
  shots: "__TRIMHALL_SHOTS__",
  picture_facts: "__TRIMHALL_PICTURE_FACTS__",
  motion_facts: "__TRIMHALL_MOTION_FACTS__",
};
// The size of the copy the picture facts measure and the motion facts cut their box from.
const WIDTH = 640;
const MAX_CUTS = 100_000;
// Motion frames queued for the pipe while node measures.
const PIPE_QUEUE = 8;
const MAX_CUTS_BYTES = 4 * 1024 * 1024;

const said = new Set();
function answer(track, value) {
  if (said.has(track)) return;
  said.add(track);
  process.stdout.write(`${MARKERS[track]} ${JSON.stringify(value)}\n`);
}
function failed(track, sentence) {
  process.stderr.write(`${sentence}\n`);
  answer(track, { ok: false, error: sentence });
}
const sentence = (e) => (e instanceof Error ? e.message : String(e));

// The tracks asked for, in their own order, each once; null when the list names anything else.
function tracksOf(text) {
  if (text === null) return null;
  const asked = text.split(",");
  if (asked.length > 3 || asked.some((t) => !(t in MARKERS))) return null;
  return Object.keys(MARKERS).filter((t) => asked.includes(t));
}

function cutsOf(cutsPath) {
  const label = "motion_facts";
  if (cutsPath === null) return [];
  let info;
  try {
    info = statSync(cutsPath);
  } catch (e) {
    throw new Error(`${label}: cannot read the cuts file: ${e.code ?? e.message}`);
  }
  if (!info.isFile()) throw new Error(`${label}: the cuts file is not a regular file`);
  if (info.size > MAX_CUTS_BYTES) throw new Error(`${label}: the cuts file is too large`);
  const cuts = new Set();
  for (const part of readFileSync(cutsPath, "utf8").split(/[,\s]+/)) {
    if (!/^\d{1,15}$/.test(part)) continue;
    const ms = Number(part);
    if (ms > 0) cuts.add(ms);
    if (cuts.size >= MAX_CUTS) break;
  }
  return [...cuts].sort((a, b) => a - b);
}

async function main() {
  const tracks = tracksOf(flag("tracks", VALUED));
  if (!tracks || tracks.length === 0) {
    for (const t of Object.keys(MARKERS)) failed(t, `${t}: --tracks names shots, picture_facts or motion_facts`);
    return;
  }
  const thresholdText = flag("threshold", VALUED) ?? "0.3";
  const threshold = Number(thresholdText);
  const fails = (sentenceOf) => {
    for (const t of tracks) failed(t, sentenceOf(t));
  };
  if (!/^\s*[0-9.eE+-]+\s*$/.test(thresholdText) || !Number.isFinite(threshold) || threshold < 0 || threshold > 1) {
    return fails((t) => `${t}: the threshold must be a number from 0 to 1, not ${JSON.stringify(thresholdText.slice(0, 40))}`);
  }
  // What every track needs: the file, ffprobe's view of it and its picture. A failure here is
  // each track's, in its own name.
  const own = (e) => (t) => sentence(e).replace(/^picture tracks:/, `${t}:`);
  let path, probed, seen;
  try {
    path = mediaInput("picture tracks", flag("in", VALUED), (s) => {
      throw new Error(s);
    });
    probed = await probe("picture tracks", path);
    seen = scaledPicture("picture tracks", probed.streams, WIDTH);
  } catch (e) {
    return fails(own(e));
  }

  // Each track's pass; the ones that can run share one decode.
  const passes = {};
  const { picture, w, h, sw, sh } = seen;
  if (tracks.includes("shots")) passes.shots = shotsPass(threshold);
  if (tracks.includes("picture_facts")) passes.picture_facts = picturePass({ w, h, sw, sh });
  let cuts = [];
  if (tracks.includes("motion_facts")) {
    try {
      cuts = cutsOf(flag("cuts-file", VALUED));
      const box = await pictureBox("motion_facts", path, picture, sw, sh);
      passes.motion_facts = motionPass({ format: probed.format, picture, box, full: boxAtSize(box, seen), label: "mo" });
    } catch (e) {
      failed("motion_facts", sentence(e));
    }
  }
  const running = Object.keys(passes);
  if (running.length === 0) return;

  // One split of the decoded picture: the shots' branch off the frame as shown, one 640-pixel
  // copy split again between the picture facts and the motion facts, and the frame as shown for
  // the motion facts' single pixels.
  const graph = [];
  const outputs = [];
  const copyUsers = running.filter((t) => t !== "shots");
  const heads = [...(passes.shots ? ["[sh]"] : []), ...(copyUsers.length ? ["[cp]"] : []),
    ...(passes.motion_facts ? ["[mofull]"] : [])];
  const source = `[0:v:${picture.order}]`;
  if (heads.length === 1) graph.push(`${source}null${heads[0]}`);
  else graph.push(`${source}split=${heads.length}${heads.join("")}`);
  if (passes.shots) {
    // The scores as lines on descriptor 4, each frame's tiny copy on descriptor 5.
    graph.push(`[sh]${passes.shots.chain("'pipe\\:4'")}[sho]`);
    outputs.push("-map", "[sho]", "-fps_mode", "passthrough", "-c:v", "rawvideo", "-f", "rawvideo", "pipe:5");
  }
  if (copyUsers.length) {
    const ins = copyUsers.map((t) => `[${t}_in]`);
    graph.push(`[cp]scale=${sw}:${sh}${copyUsers.length > 1 ? `,split=${ins.length}${ins.join("")}` : ins[0]}`);
  }
  if (passes.picture_facts) {
    graph.push(`[picture_facts_in]${passes.picture_facts.chain}[pfo]`);
    outputs.push("-map", "[pfo]", "-f", "null", "-");
  }
  if (passes.motion_facts) {
    graph.push(passes.motion_facts.graph("[motion_facts_in]", "[mofull]", "[mfo]"));
    // Through ffmpeg's fifo muxer: a few frames queue on a thread of their own while node measures
    // one, so the decode and the other branches go on instead of waiting on the pipe. Few, as
    // a frame of a tall picture can be megabytes.
    outputs.push("-map", "[mfo]", "-fps_mode", "passthrough", "-c:v", "rawvideo",
      "-f", "fifo", "-fifo_format", "rawvideo", "-queue_size", String(PIPE_QUEUE), "pipe:3");
  }
  const lineReaders = running.map((t) => passes[t].onErrLine).filter(Boolean);
  let result;
  try {
    result = await ffmpegRun(path, ["-v", "info", "-an", "-sn", "-dn", "-filter_complex", graph.join(";"), ...outputs], {
      onErrLine: (line) => {
        for (const read of lineReaders) read(line);
      },
      onPipe3: passes.motion_facts?.onPipe3,
      onPipe4Line: passes.shots?.onLine,
      onPipe5: passes.shots?.onThumbs,
    });
  } catch (e) {
    return fails((t) => `${t}: ffmpeg could not start: ${e.message}`);
  }
  if (result.code !== 0) {
    for (const t of running) {
      const reading = t === "shots" ? "the video" : "the file";
      failed(t, `${t}: ffmpeg could not read ${reading}: ${why(result)}`);
    }
    return;
  }
  // The shots first: the motion facts' shots are cut where they are.
  for (const t of running) {
    try {
      if (t === "shots") {
        const shots = passes.shots.answer();
        cuts = cutsOfShots(shots);
        answer(t, { ok: true, ...shots });
      } else if (t === "picture_facts") {
        answer(t, { ok: true, ...passes.picture_facts.answer() });
      } else {
        answer(t, { ok: true, ...passes.motion_facts.answer(cuts) });
      }
    } catch (e) {
      failed(t, sentence(e).startsWith(`${t}:`) ? sentence(e) : `${t}: ${sentence(e)}`);
    }
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    for (const t of Object.keys(MARKERS)) failed(t, `${t}: ${sentence(e)}`);
    process.exit(1);
  },
);
