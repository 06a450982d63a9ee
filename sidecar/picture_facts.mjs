// Picture facts of one video: its black stretches and the black bars around its picture, from one
// ffmpeg pass of blackdetect and cropdetect over every frame (on a copy at most 640 pixels wide).
//
//   node picture_facts.mjs --in FILE
//
// The answer is one line after __TRIMHALL_PICTURE_FACTS__, or {"ok":false,"error"}:
//   frame: {w, h} the picture's size as shown (a picture stored turned is measured as a player
//     turns it); frames: frames read
//   black: {spans: [{t0_ms, t1_ms}]} stretches of at least 250 ms where 98% of the picture is dark
//   crop (when any frame is not black): {w, h, x, y} the smallest box holding every frame's
//     picture, in the pixels of the picture as shown; bars: true when it leaves at least 2% of the width or the
//     height as bars; share: the part of the frame the bars cover; kind: "letterbox",
//     "pillarbox" or "windowbox" (with bars); spans: [{t0_ms, t1_ms, w, h, x, y, share, kind}] the
//     stretches of at least half a second where bars stand around the picture, each with the box
//     of its frames (bars that come or go inside the clip are found here, not in the box of all)
import { answerLine, flag } from "./sidecar_cli.mjs";
import { answerWith, ffmpeg, mediaInput, probe, scaledPicture } from "./facts_media.mjs";
import { picturePass } from "./picture_passes.mjs";

const LABEL = "picture_facts";
const out = answerLine("__TRIMHALL_PICTURE_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

const WIDTH = 640;

answerWith(LABEL, out, async () => {
  const { streams } = await probe(LABEL, path);
  const { picture, w, h, sw, sh } = scaledPicture(LABEL, streams, WIDTH);
  const pass = picturePass({ w, h, sw, sh });
  await ffmpeg(LABEL, path, [
    "-v", "info", "-map", `0:v:${picture.order}`, "-an", "-sn", "-dn",
    "-vf", `scale=${sw}:${sh},${pass.chain}`,
    "-f", "null", "-",
  ], { onErrLine: pass.onErrLine });
  return pass.answer();
});
