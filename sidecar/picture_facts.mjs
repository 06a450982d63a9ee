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
//     "pillarbox" or "windowbox" (with bars)
import { answerLine, flag } from "./sidecar_cli.mjs";
import { answerWith, CROPDETECT, cropLine, ffmpeg, mediaInput, numberOf, probe, round, scaledPicture } from "./facts_media.mjs";

const LABEL = "picture_facts";
const out = answerLine("__TRIMHALL_PICTURE_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

const WIDTH = 640;
const MIN_BLACK_S = 0.25;
const MAX_SPANS = 10_000;
const BAR_SHARE = 0.02;

answerWith(LABEL, out, async () => {
  const { streams } = await probe(LABEL, path);
  const { picture, w, h, sw, sh } = scaledPicture(LABEL, streams, WIDTH);
  const black = [];
  let crop = null;
  let frames = 0;
  let lastT = null;
  let gap = null;
  await ffmpeg(LABEL, path, [
    "-v", "info", "-map", `0:v:${picture.order}`, "-an", "-sn", "-dn",
    "-vf", `scale=${sw}:${sh},blackdetect=d=${MIN_BLACK_S}:pix_th=0.10,${CROPDETECT}`,
    "-f", "null", "-",
  ], {
    onErrLine: (line) => {
      const b = line.match(/black_start:\s*(-?[0-9.]+)\s+black_end:\s*(-?[0-9.]+)/);
      if (b) {
        const t0 = numberOf(b[1]);
        const t1 = numberOf(b[2]);
        if (t0 !== null && t1 !== null && t1 > t0 && black.length < MAX_SPANS) black.push([t0, t1]);
        return;
      }
      const c = cropLine(line);
      if (!c) return;
      frames += 1;
      const t = c.t;
      if (t !== null) {
        if (lastT !== null && t > lastT) gap = t - lastT;
        lastT = t;
      }
      crop = c.w > 0 && c.h > 0 ? { cw: c.w, ch: c.h, cx: c.x, cy: c.y } : null;
    },
  });
  if (frames === 0) throw new Error(`${LABEL}: no frame of the picture could be read`);
  // blackdetect ends a stretch that runs to the end at the last frame's start; it lasts that frame too.
  const spans = black.map(([t0, t1]) => {
    const end = lastT !== null && gap !== null && t1 >= lastT - 1e-6 ? lastT + gap : t1;
    return { t0_ms: Math.round(t0 * 1000), t1_ms: Math.round(end * 1000) };
  });
  const answer = { frame: { w, h }, frames, black: { spans } };
  if (crop) {
    const fx = w / sw;
    const fy = h / sh;
    const box = {
      x: Math.round(crop.cx * fx), y: Math.round(crop.cy * fy),
      w: Math.min(w, Math.round(crop.cw * fx)), h: Math.min(h, Math.round(crop.ch * fy)),
    };
    const sides = w - box.w >= w * BAR_SHARE;
    const topBottom = h - box.h >= h * BAR_SHARE;
    const bars = sides || topBottom;
    answer.crop = { ...box, bars, share: bars ? round(1 - (box.w * box.h) / (w * h), 4) : 0 };
    if (bars) answer.crop.kind = sides && topBottom ? "windowbox" : sides ? "pillarbox" : "letterbox";
  }
  return answer;
});
