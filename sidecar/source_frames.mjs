// How a render picks a source's frames by their timestamps: each output frame shows the source
// frame on screen half the source's shortest frame after the instant the edit puts there (the
// nearest frame of a constant-rate source; of a variable-rate one, such as a phone's recording
// whose frames come 1/60 s to 1/20 s apart, the frame showing then, never one counted from a
// clip's first frame). The shortest frame is read from the first packets of the file, as the
// native renders read it.
export const FACT_PACKETS = 240;
// Packets read in decode order: the last few may be shown after frames not read yet.
const REORDERED = 16;
// Half of 1/60 s, when the file states no frame length at all.
const DEFAULT_HALF_S = 1 / 120;

// ffprobe's arguments for the first packets of a file's first picture stream.
export function frameProbeArgs(file) {
  return ["-v", "error", "-select_streams", "v:0", "-read_intervals", `%+#${FACT_PACKETS}`,
          "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", `file:${file}`];
}

// From ffprobe's packet lines ("pts,duration" in seconds): half the shortest frame, and whether
// the rate varies (more than one frame lasting a fifth longer than the shortest).
export function framesOf(text) {
  let shortestPacket = 0;
  const times = [];
  for (const line of String(text).split("\n").slice(0, FACT_PACKETS)) {
    const [pts, duration] = line.split(",").map(Number);
    if (Number.isFinite(duration) && duration > 0 && (!shortestPacket || duration < shortestPacket)) shortestPacket = duration;
    if (Number.isFinite(pts)) times.push(pts);
  }
  times.sort((a, b) => a - b);
  if (times.length >= FACT_PACKETS) times.length -= REORDERED;
  const gaps = [];
  for (let i = 1; i < times.length; i++) if (times[i] > times[i - 1]) gaps.push(times[i] - times[i - 1]);
  let shortest = shortestPacket;
  let variable = false;
  if (gaps.length) {
    const gap = Math.min(...gaps);
    // A muxer may state every packet a tick long.
    if (!shortest || 2 * shortest < gap) shortest = gap;
    variable = gaps.filter((g) => g > 1.2 * gap).length > 1;
  }
  return { half_s: shortest > 0 && shortest < 10 ? shortest / 2 : DEFAULT_HALF_S, variable };
}

// The filter steps that put a read on the output's frames: `shift_s` added to every frame's time
// (the read's own clock made the output's, whose frame 0 is at 0; whole microseconds), then each
// output frame from 0 on at `rate` showing the last frame whose shifted time is at or before it.
// Frames before 0 are dropped but the last of them, which shows until the next one; a gap before
// the first frame is filled by it. The frame-rate step counts its frames from its start time, so
// that stays 0: a read that starts late is moved to 0 by whole output frames.
export function onOutputFrames(shift_s, rate) {
  const us = Math.round(shift_s * 1e6);
  return `settb=AVTB,setpts=PTS${us < 0 ? "" : "+"}${us},fps=${rate}:start_time=0:round=up`;
}
