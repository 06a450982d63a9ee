// Conform facts of one media file: where its streams start, its real frame rate against the one
// it declares, its colour tags, and the level of each sound channel.
//
//   node conform_facts.mjs --in FILE
//
// The answer is one line after __TRIMHALL_CONFORM_FACTS__, or {"ok":false,"error"}:
//   offsets: {streams: [{index, type, start_ms}], audio_minus_video_ms} (the latter only with both)
//   rate (with a picture of at least three frames): {frames, declared_fps, real_fps, declared_holds,
//     usual_gap_ms, unusual_gaps, variable, longest_gap_ms, longest_gap_at_ms} from the picture's
//     packet times (ffprobe), sorted into display order
//   colour (with a picture): {kind ("pq", "hlg", "log", "sdr" or "untagged"), log, basis ("tag",
//     "hint" or "none"), hdr, transfer, primaries} from the stream's transfer and primaries tags,
//     and from a log curve's name in the file's tags as a hint
//   audio (with sound): {total_channels, channels: [{channel, rms_db, peak_db, silent_share,
//     clipped_share, silent: [{t0_ms, t1_ms}]}], pick: {channel, basis}} from the decoded samples
//     of the first sound stream
// A measure the file does not allow is left out, never guessed.
import { answerLine, ffprobeBin, flag } from "./sidecar_cli.mjs";
import {
  answerWith, durationMs, ffmpeg, mediaInput, numberOf, pictureStream, probe, rateOf, round, run, soundStream,
} from "./facts_media.mjs";

const LABEL = "conform_facts";
const out = answerLine("__TRIMHALL_CONFORM_FACTS__", " ");
const path = mediaInput(LABEL, flag("in"), out.fail);

// Frame times past this many are not kept (ten hours at 120 frames a second).
const MAX_FRAMES = 4_320_000;
// A gap this far from the usual one (a share of it, and at least 2 ms for millisecond clocks) is off.
const GAP_TOLERANCE = 0.1;
// The picture is not steady when this share of its gaps (and at least two) are off the usual gap.
const VARIABLE_SHARE = 0.01;
// The declared rate holds when the real one is within this share of it.
const HOLDS_SHARE = 0.005;
// Sound: 50 ms blocks; a block under -60 dBFS is silent; silent runs of 500 ms or more are spans.
const BLOCK_MS = 50;
const SILENT_DB = -60;
const MIN_SILENT_MS = 500;
const MAX_SPANS = 10_000;
const MAX_CHANNELS = 64;
const CLIP_LEVEL = 0.999;

const db = (power) => (power > 0 ? round(10 * Math.log10(power), 2) : null);

function offsets(streams, picture, sound) {
  const list = [];
  for (const s of streams) {
    if (s.codec_type !== "video" && s.codec_type !== "audio") continue;
    if (s.disposition && s.disposition.attached_pic === 1) continue;
    const start = numberOf(s.start_time);
    if (start === null || !Number.isInteger(s.index)) continue;
    list.push({ index: s.index, type: s.codec_type, start_ms: round(start * 1000, 3) });
  }
  const startOf = (s) => (s ? numberOf(s.stream.start_time) : null);
  const v = startOf(picture);
  const a = startOf(sound);
  const result = { streams: list };
  if (v !== null && a !== null) result.audio_minus_video_ms = round((a - v) * 1000, 3);
  return result;
}

async function rate(picture) {
  const times = [];
  const args = ["-hide_banner", "-v", "error", "-select_streams", `v:${picture.order}`, "-show_entries",
    "packet=pts_time", "-of", "csv=p=0", "-protocol_whitelist", "file,pipe", "-i", `file:${path}`];
  const result = await run(ffprobeBin(), args, {
    onLine: (line) => {
      const t = numberOf(line.split(",")[0]);
      if (t !== null && times.length < MAX_FRAMES) times.push(t * 1000);
    },
  });
  if (result.code !== 0) throw new Error(`${LABEL}: ffprobe could not read the frame times: ${result.errTail.trim().slice(-300)}`);
  times.sort((a, b) => a - b);
  if (times.length < 3) return null;
  const gaps = [];
  for (let i = 1; i < times.length; i++) gaps.push(times[i] - times[i - 1]);
  const sorted = [...gaps].sort((a, b) => a - b);
  const usual = sorted[Math.floor(sorted.length / 2)];
  if (!(usual > 0)) return null;
  const tolerance = Math.max(2, usual * GAP_TOLERANCE);
  let unusual = 0;
  let usualSum = 0;
  let usualCount = 0;
  let longest = 0;
  let longestAt = 0;
  gaps.forEach((g, i) => {
    if (Math.abs(g - usual) > tolerance) unusual += 1;
    else {
      usualSum += g;
      usualCount += 1;
    }
    if (g > longest) {
      longest = g;
      longestAt = times[i];
    }
  });
  const variable = unusual >= 2 && unusual / gaps.length >= VARIABLE_SHARE;
  // A steady picture's rate is that of its usual gap; an unsteady one's is its frames over its length.
  const real = variable ? (gaps.length * 1000) / (times[times.length - 1] - times[0]) : (usualCount * 1000) / usualSum;
  const declared = rateOf(picture.stream.r_frame_rate) ?? rateOf(picture.stream.avg_frame_rate);
  const answer = {
    frames: times.length,
    real_fps: round(real, 3),
    usual_gap_ms: round(usual, 3),
    unusual_gaps: unusual,
    variable,
    longest_gap_ms: round(longest, 3),
    longest_gap_at_ms: Math.round(longestAt),
  };
  if (declared !== null) {
    answer.declared_fps = round(declared, 3);
    answer.declared_holds = Math.abs(real - declared) <= declared * HOLDS_SHARE;
  }
  return answer;
}

const LOG_HINTS = [
  [/s-?log\s*-?3/i, "S-Log3"], [/s-?log\s*-?2/i, "S-Log2"], [/v-?log/i, "V-Log"], [/log\s*-?c/i, "LogC"],
  [/c-?log\s*-?3/i, "C-Log3"], [/c-?log/i, "C-Log"], [/f-?log/i, "F-Log"], [/n-?log/i, "N-Log"], [/d-?log/i, "D-Log"],
];
const SDR = new Set(["bt709", "smpte170m", "bt470m", "bt470bg", "smpte240m", "linear", "iec61966-2-1",
  "iec61966-2-4", "bt1361e", "bt2020-10", "bt2020-12", "gamma22", "gamma28"]);

function colour(picture, format) {
  const s = picture.stream;
  const transfer = typeof s.color_transfer === "string" && s.color_transfer !== "unknown" ? s.color_transfer : null;
  const primaries = typeof s.color_primaries === "string" && s.color_primaries !== "unknown" ? s.color_primaries : null;
  const c = { kind: "untagged", log: null, basis: "none", hdr: false, transfer, primaries };
  if (transfer === "smpte2084") return { ...c, kind: "pq", basis: "tag", hdr: true };
  if (transfer === "arib-std-b67") return { ...c, kind: "hlg", basis: "tag", hdr: true };
  if (transfer === "log100" || transfer === "log316") return { ...c, kind: "log", log: transfer, basis: "tag" };
  const tags = [s.tags, format.tags].flatMap((t) => (t && typeof t === "object" ? Object.values(t) : []));
  for (const text of tags) {
    if (typeof text !== "string") continue;
    const hit = LOG_HINTS.find(([re]) => re.test(text.slice(0, 1000)));
    if (hit) return { ...c, kind: "log", log: hit[1], basis: "hint" };
  }
  if (transfer !== null && SDR.has(transfer)) return { ...c, kind: "sdr", basis: "tag" };
  return c;
}

async function audio(sound) {
  const declared = Number.isInteger(sound.stream.channels) ? sound.stream.channels : 0;
  if (declared < 1) return null;
  const rate = numberOf(sound.stream.sample_rate);
  if (rate === null || rate < 1) return null;
  const n = declared;
  const kept = Math.min(n, MAX_CHANNELS);
  const blockFrames = Math.max(1, Math.round((rate * BLOCK_MS) / 1000));
  const sum = new Float64Array(kept);
  const peak = new Float64Array(kept);
  const clipped = new Float64Array(kept);
  const block = new Float64Array(kept);
  // Per channel: silent blocks counted, the open silent run's first block, the closed runs.
  const silentCount = new Float64Array(kept);
  const runStart = new Float64Array(kept).fill(-1);
  const silent = Array.from({ length: kept }, () => []);
  let blocks = 0;
  let frames = 0;
  let inBlock = 0;
  let carry = Buffer.alloc(0);
  const closeRun = (c, endMs) => {
    const t0 = runStart[c] * BLOCK_MS;
    if (endMs - t0 >= MIN_SILENT_MS && silent[c].length < MAX_SPANS)
      silent[c].push({ t0_ms: Math.round(t0), t1_ms: Math.round(endMs) });
    runStart[c] = -1;
  };
  const endBlock = () => {
    for (let c = 0; c < kept; c++) {
      const power = block[c] / inBlock;
      if (!(power > 0) || 10 * Math.log10(power) < SILENT_DB) {
        silentCount[c] += 1;
        if (runStart[c] < 0) runStart[c] = blocks;
      } else if (runStart[c] >= 0) {
        closeRun(c, blocks * BLOCK_MS);
      }
      block[c] = 0;
    }
    blocks += 1;
    inBlock = 0;
  };
  const frameBytes = n * 4;
  await ffmpeg(LABEL, path, ["-v", "error", "-map", `0:a:${sound.order}`, "-vn", "-sn", "-dn", "-c:a", "pcm_f32le",
    "-f", "f32le", "-"], {
    onChunk: (chunk) => {
      const bytes = carry.length ? Buffer.concat([carry, chunk]) : chunk;
      const whole = bytes.length - (bytes.length % frameBytes);
      const view = new DataView(bytes.buffer, bytes.byteOffset, whole);
      for (let at = 0; at < whole; at += frameBytes) {
        for (let c = 0; c < kept; c++) {
          const x = view.getFloat32(at + c * 4, true);
          const v = Number.isFinite(x) ? x : 0;
          const sq = v * v;
          sum[c] += sq;
          block[c] += sq;
          const a = Math.abs(v);
          if (a > peak[c]) peak[c] = a;
          if (a >= CLIP_LEVEL) clipped[c] += 1;
        }
        frames += 1;
        inBlock += 1;
        if (inBlock === blockFrames) endBlock();
      }
      carry = Buffer.from(bytes.subarray(whole));
    },
  });
  if (inBlock > 0) endBlock();
  if (frames === 0) return null;
  const soundMs = (frames * 1000) / rate;
  const channels = [];
  for (let c = 0; c < kept; c++) {
    if (runStart[c] >= 0) closeRun(c, soundMs);
    channels.push({
      channel: c,
      rms_db: db(sum[c] / frames),
      peak_db: db(peak[c] * peak[c]),
      silent_share: round(silentCount[c] / blocks, 4),
      clipped_share: round(clipped[c] / frames, 6),
      silent: silent[c],
    });
  }
  const result = { total_channels: n, sample_rate: rate, measured_ms: Math.round(soundMs), channels };
  // The channel to listen to: the loudest of those that are not silent throughout.
  const heard = channels.filter((ch) => ch.silent_share < 0.98 && ch.rms_db !== null);
  if (heard.length) {
    const best = heard.reduce((a, b) => (b.rms_db > a.rms_db ? b : a));
    result.pick = { channel: best.channel, basis: "levels" };
  }
  return result;
}

answerWith(LABEL, out, async () => {
  const { format, streams } = await probe(LABEL, path);
  const picture = pictureStream(streams);
  const sound = soundStream(streams);
  if (!picture && !sound) throw new Error(`${LABEL}: the file has neither picture nor sound`);
  const answer = { duration_ms: durationMs(format), offsets: offsets(streams, picture, sound) };
  // The frame times and the sound are read side by side.
  const [r, a] = await Promise.all([picture ? rate(picture) : null, sound ? audio(sound) : null]);
  if (r) answer.rate = r;
  if (picture) answer.colour = colour(picture, format);
  if (a) answer.audio = a;
  return answer;
});
