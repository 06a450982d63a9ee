// The layout every export's sound takes: stereo. One channel plays whole on both sides, at the
// level it was recorded, as the native renderer plays it; more channels than two fold by the
// resampler's own mix, as the native renderer folds them.
import { closeSync, openSync, readSync } from "node:fs";

// The channel count a WAV file states (its "fmt " chunk), or 0 when it states none we can read.
export function wavChannels(path) {
  const head = Buffer.alloc(4096);
  let got = 0;
  let fd = -1;
  try {
    fd = openSync(path, "r");
    got = readSync(fd, head, 0, head.length, 0);
  } catch {
    return 0;
  } finally {
    if (fd >= 0) closeSync(fd);
  }
  if (got < 12 || head.toString("latin1", 0, 4) !== "RIFF" || head.toString("latin1", 8, 12) !== "WAVE") return 0;
  for (let at = 12; at + 8 <= got;) {
    const size = head.readUInt32LE(at + 4);
    if (head.toString("latin1", at, at + 4) === "fmt ") return at + 12 <= got ? head.readUInt16LE(at + 10) : 0;
    at += 8 + size + (size & 1);
  }
  return 0;
}

// The filter (without a trailing comma; empty when none is needed) that brings a sound of
// `channels` channels to stereo by the rule above.
export function stereoFilter(channels) {
  if (channels === 1) return "pan=stereo|c0=c0|c1=c0";
  if (channels === 2) return "";
  return "aformat=channel_layouts=stereo";
}
