// How a render picks a source's frames by their timestamps: each output frame shows the source
// frame on screen half the source's shortest frame after the instant the edit puts there (the
// nearest frame of a constant-rate source; of a variable-rate one, such as a phone's recording
// whose frames come 1/60 s to 1/20 s apart, the frame showing then, never one counted from a
// clip's first frame). The shortest frame is read from the first packets of the file, as the
// native renders read it, and whether the rate varies is judged by the rule in
// shared/frame-rate.json, which the native side keeps too.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { runChildSync } from "./sidecar_cli.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// Staged beside the scripts as shared/; in the source tree one folder up.
const TABLE_FILE = [join(here, "shared", "frame-rate.json"), join(here, "..", "shared", "frame-rate.json")].find((p) =>
  existsSync(p),
);
if (!TABLE_FILE) throw new Error("the frame rate table (shared/frame-rate.json) is missing");
export const RATE_TABLE = Object.freeze(JSON.parse(readFileSync(TABLE_FILE, "utf8")));

export const FACT_PACKETS = RATE_TABLE.first_packets;
// Half of 1/60 s, when the file states no frame length at all.
const DEFAULT_HALF_S = 1 / 120;

const positive = (x) => typeof x === "number" && Number.isFinite(x) && x > 0;

// Whether a picture's rate varies, from the presentation times of its first packets (at most
// FACT_PACKETS, any order, `perSecond` of their units a second), its average rate and its stated
// one (0 when unknown): { variable, shortest, usual } with the shortest frame and the frames' mean
// length over the packets read in the times' unit (0 when none).
export function judgeRate(times, perSecond, average, stated) {
  const t = times.filter((x) => typeof x === "number" && Number.isFinite(x)).sort((a, b) => a - b);
  // Read in decode order, the last packets read may be shown after frames not read yet.
  if (t.length >= RATE_TABLE.first_packets) t.length -= RATE_TABLE.reordered;
  const gaps = [];
  for (let i = 1; i < t.length; i++) if (t[i] > t[i - 1]) gaps.push(t[i] - t[i - 1]);
  let usualFps = positive(stated) ? stated : 0;
  let variable = false;
  let shortest = 0;
  let usual = 0;
  if (gaps.length) {
    shortest = Math.min(...gaps);
    variable = gaps.filter((g) => g > RATE_TABLE.long_frame * shortest).length > RATE_TABLE.long_frames_allowed;
    // The rate over the packets read: a time base's rounding and a phone's scatter even out.
    usual = (t.at(-1) - t[0]) / gaps.length;
    usualFps = positive(perSecond) ? (gaps.length * perSecond) / (t.at(-1) - t[0]) : 0;
  }
  if (!variable && positive(average) && positive(usualFps)) {
    variable = Math.abs(average - usualFps) / Math.max(average, usualFps) > RATE_TABLE.average_departs;
  }
  return { variable, shortest, usual };
}

// The frame a constant-rate picture is laid out on, in its time base's ticks (the native
// renderer's rule, src/av/frame_rate.hpp): its shortest frame, unless its frames scatter about
// their usual length (the shortest more than a tick under the mean); then the frame of its
// average rate where that agrees with the mean, else the mean.
export function gridFrame(shortest, usual, perSecond, average) {
  if (!(Number.isFinite(usual) && usual >= 1) || shortest + 1 >= usual) return shortest;
  if (positive(average) && positive(perSecond)) {
    const frame = perSecond / average;
    if (frame >= 1 && Math.abs(frame - usual) <= RATE_TABLE.average_departs * usual) return Math.round(frame);
  }
  return Math.round(usual);
}

// The rate a variable-rate picture is worked at: the smallest standard rate at or above its
// average (less the tolerance), so no stretch of it loses frames; the largest above them all.
export function standardRate(average) {
  if (!positive(average)) return RATE_TABLE.unknown_rate;
  const r = RATE_TABLE.standard_rates.find((x) => x >= average * (1 - RATE_TABLE.average_departs));
  return r ?? RATE_TABLE.standard_rates.at(-1);
}

// ffprobe's arguments for the first packets of a file's first picture stream, with the stream's
// stated and average rates.
export function frameProbeArgs(file) {
  return ["-v", "error", "-select_streams", "v:0", "-read_intervals", `%+#${FACT_PACKETS}`,
          "-show_entries", "packet=pts_time,duration_time:stream=r_frame_rate,avg_frame_rate,time_base", "-of", "csv=p=0",
          `file:${file}`];
}

// A rate as ffprobe writes it ("30000/1001"), or 0.
export function rateOfText(text) {
  const m = /^([0-9]{1,12})\/([0-9]{1,12})$/.exec(String(text).trim());
  return m && Number(m[2]) > 0 ? Number(m[1]) / Number(m[2]) : 0;
}

// From ffprobe's lines (packets as "pts,duration" in seconds, the stream as "stated,average"
// rates and its time base): half the shortest frame, whether the rate varies, the average rate (0
// unknown), and for a constant-rate picture whose frames scatter about their grid (gridFrame other
// than its shortest) that grid: `grid` { frame_s, phase_s, fps }, its frame, where its first
// frame sits on it and its rate; null for any other picture.
export function framesOf(text) {
  let shortestPacket = 0;
  let stated = 0, average = 0, perSecond = 0;
  const times = [];
  let packets = 0;
  for (const line of String(text).split("\n", 4 * FACT_PACKETS)) {
    const fields = line.split(",");
    if (fields.length >= 2 && fields.length <= 3 && fields.every((f) => f.includes("/"))) {
      [stated, average] = fields.map(rateOfText);
      // "1/90000": ticks a second.
      const base = fields.length === 3 ? rateOfText(fields[2]) : 0;
      perSecond = base > 0 && 1 / base <= 2 ** 31 ? Math.round(1 / base) : 0;
      continue;
    }
    if (packets >= FACT_PACKETS) continue;
    packets += 1;
    const [pts, duration] = fields.map(Number);
    if (Number.isFinite(duration) && duration > 0 && (!shortestPacket || duration < shortestPacket)) shortestPacket = duration;
    if (Number.isFinite(pts)) times.push(pts);
  }
  // In the stream's ticks where it states them, as the native renderer reads its packets.
  const unit = perSecond > 0 ? perSecond : 1;
  const judged = judgeRate(perSecond > 0 ? times.map((t) => Math.round(t * unit)) : times, unit, average, stated);
  let shortest = perSecond > 0 ? Math.round(shortestPacket * unit) : shortestPacket;
  // A muxer may state every packet a tick long.
  if (judged.shortest > 0 && (!shortest || 2 * shortest < judged.shortest)) shortest = judged.shortest;
  const shortest_s = shortest / unit;
  let grid = null;
  if (!judged.variable && perSecond > 0 && shortest >= 1) {
    const frame = gridFrame(shortest, judged.usual, perSecond, average);
    if (frame !== shortest && frame >= 1) {
      const first = Math.min(...times.filter(Number.isFinite).map((t) => Math.round(t * unit)));
      grid = { frame_s: frame / unit, phase_s: ((((first % frame) + frame) % frame) / unit), fps: unit / frame };
    }
  }
  return {
    half_s: shortest_s > 0 && shortest_s < 10 ? shortest_s / 2 : DEFAULT_HALF_S,
    variable: judged.variable,
    average_fps: average,
    grid,
  };
}

// The rate a picture is worked at (the native renderer's, src/av/frame_rate.hpp): a variable-rate
// one's standard rate, a constant-rate one's grid's when its frames scatter about it, else its
// average; 0 unknown.
export function workedRate(facts) {
  if (facts.variable) return standardRate(facts.average_fps);
  return facts.grid ? facts.grid.fps : facts.average_fps;
}

// The source instant whose frame a render shows where the edit puts source instant `s`, for a
// source of `facts` (framesOf): the frame on screen half its shortest frame later, from `s`
// itself, or for a picture whose frames scatter about their grid from the grid's point nearest
// `s` (as the native renderer lays such a picture out on that grid).
export function renderedInstant(s, facts) {
  const g = facts.grid;
  const from = g ? g.phase_s + g.frame_s * Math.round((s - g.phase_s) / g.frame_s) : s;
  return from + facts.half_s;
}

// The source instant whose frame programme frame `frame` (at `fps`) shows, in a piece of the
// programme that starts at `begins_s` from source instant `in_s`: the frame on screen half the
// source's shortest frame (`half_s`) after the instant the edit puts there. The renders pick
// their frames by it and the timelines written beside a render name their in points by it.
export function shownInstant(in_s, begins_s, frame, fps, half_s) {
  return in_s + (frame / fps - begins_s) + half_s;
}

// framesOf for each of `paths` (read once each) through `ffprobe`, `head` before its arguments.
export function frameFacts(ffprobe, paths, head = []) {
  const out = new Map();
  for (const path of paths) {
    if (out.has(path)) continue;
    const r = runChildSync(ffprobe, [...head, ...frameProbeArgs(resolve(path))], { maxOut: 4 * 1024 * 1024 });
    if (r.startError !== null) throw new Error(`${ffprobe} could not start: ${r.startError}`);
    out.set(path, framesOf(r.code === 0 ? r.out : ""));
  }
  return out;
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
