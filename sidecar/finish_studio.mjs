// The Studio's finish pass over a mix plan.
//   --mode finish --out-wav <wav>: room tone under every cut, one speech chain per voice (the same
//     fixed chain for each: high-pass, compressor, de-esser), then the master, into the WAV; the
//     raw mix is written beside it as <wav>.raw and the master's pass as <wav>.raw.lim.
//   --mode ab --out <folder> [--region-start S --region-s L]: the region given, else the forty
//     seconds holding the most seams, rendered finished and raw (the same mix without the speech
//     chain), the raw leg brought by the master's gain stage to the finished leg's loudness, as
//     raw.wav and finished.wav in the folder.
// A plan without voices is refused: there is nothing to finish.
// Answers after __MARLOW_FINISH_STUDIO__; a failure is {"ok":false,"error":...} with status 1.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { answerLine, flag } from "./sidecar_cli.mjs";
import { mixPlan } from "./mix_timeline.mjs";
import { MAX_SECONDS, PlanError, measureFile, num, readPlan, readTracks, round2 } from "./studio_sound.mjs";

const { answer, fail } = answerLine("__MARLOW_FINISH_STUDIO__");

export const SPEECH_CHAIN =
  "highpass=f=80:poles=2,acompressor=threshold=0.125:ratio=3:attack=10:release=120:makeup=1,deesser=i=0.4:m=0.5:f=0.5";
const CHAIN_WORDS = "high-pass at 80 Hz, 3:1 compressor from -18 dBFS, de-esser; the same fixed chain for every voice";
const AB_SECONDS = 40;

// The plan cut to [from, from + len): clips, envelopes, dip picks and seams moved to the region's time.
export function regionPlan(plan, from, len) {
  const to = from + len;
  const tracks = (plan.tracks || []).map((t) => ({
    ...t,
    clips: (Array.isArray(t.clips) ? t.clips : []).flatMap((c) => {
      const a = Math.max(c.t0_s, from), b = Math.min(c.t0_s + c.dur_s, to);
      if (!(b > a)) return [];
      const cut = a - c.t0_s;
      return [{ ...c, t0_s: a - from, src_in_s: (c.src_in_s || 0) + cut, dur_s: b - a,
                env: (Array.isArray(c.env) ? c.env : []).map((p) => ({ ...p, t_s: p.t_s - cut })) }];
    }),
  }));
  let duck = plan.duck;
  if (duck && Array.isArray(duck.picks)) {
    duck = { ...duck, picks: duck.picks.map((p) => ({ ...p, start: Math.max(0, p.start - from), end: p.end - from })).filter((p) => p.end > 0) };
  } else if (duck && Array.isArray(duck.envelope)) {
    duck = { ...duck, envelope: envelopeInRegion(duck.envelope, from, len) };
  }
  const seams = (Array.isArray(plan.seams_s) ? plan.seams_s : []).filter((s) => s >= from && s < to).map((s) => s - from);
  return { ...plan, tracks, duck, seams_s: seams, duration_s: len };
}

// A programme-time gain envelope ({t_s, gain_db}, linear in gain between points, held outside
// them) in the region's time: its gain at the region's two ends as points, and the points that
// lie between. An envelope with a point that is no pair of numbers goes on as it is, for the
// plan's reader to refuse by name.
export function envelopeInRegion(points, from, len) {
  const ok = points.every((p) => p && Number.isFinite(p.t_s) && Number.isFinite(p.gain_db));
  if (!ok || points.length === 0) return points;
  const sorted = [...points].sort((a, b) => a.t_s - b.t_s);
  const lin = (db) => 10 ** (db / 20);
  const gainAt = (t) => {
    if (t <= sorted[0].t_s) return lin(sorted[0].gain_db);
    for (let i = 0; i + 1 < sorted.length; i++) {
      const a = sorted[i], b = sorted[i + 1];
      if (t < b.t_s) return b.t_s > a.t_s ? lin(a.gain_db) + (lin(b.gain_db) - lin(a.gain_db)) * ((t - a.t_s) / (b.t_s - a.t_s)) : lin(a.gain_db);
    }
    return lin(sorted[sorted.length - 1].gain_db);
  };
  const db = (g) => Math.min(0, Math.max(-60, 20 * Math.log10(Math.max(g, 1e-3))));
  const inside = sorted.filter((p) => p.t_s > from && p.t_s < from + len).map((p) => ({ t_s: p.t_s - from, gain_db: p.gain_db }));
  return [{ t_s: 0, gain_db: db(gainAt(from)) }, ...inside, { t_s: len, gain_db: db(gainAt(from + len)) }];
}

// The forty seconds (or the whole of a shorter programme) that hold the most seams.
export function busiestRegion(seams, programS) {
  const len = Math.min(AB_SECONDS, programS);
  let best = { start: 0, count: -1 };
  for (const s of seams) {
    const start = Math.min(Math.max(0, s - len / 2), programS - len);
    const count = seams.filter((x) => x >= start && x < start + len).length;
    if (count > best.count) best = { start, count };
  }
  return { start: best.start, len, seams: Math.max(0, best.count) };
}

function voicesOf(plan) {
  const tracks = readTracks(plan);
  const voiced = tracks.filter((t) => !t.duckExempt && t.kind !== "sound" && t.clips.length > 0);
  const speakers = new Set(voiced.flatMap((t) => t.clips.map((c) => c.speaker).filter(Boolean)));
  return { tracks: voiced.length, voices: Math.max(speakers.size, Number.isInteger(plan.voices) ? plan.voices : 0, voiced.length > 0 ? 1 : 0) };
}

async function main() {
  const planFile = flag("plan");
  const mode = flag("mode");
  if (!planFile || (mode !== "finish" && mode !== "ab")) fail("usage: finish_studio.mjs --plan <plan.json> --mode finish|ab ...");
  const plan = readPlan(planFile);
  const programS = num(plan.duration_s, "duration_s", { min: 0, max: MAX_SECONDS });
  const { tracks: voicedTracks, voices } = voicesOf(plan);
  if (voicedTracks === 0) throw new PlanError("the plan has no voices to finish");
  const started = Date.now();
  const load = { program_s: programS, segments: (plan.tracks || []).reduce((n, t) => n + ((t && t.clips) || []).length, 0),
                 seams: Array.isArray(plan.seams_s) ? plan.seams_s.length : 0, speakers: voices, voices, stage: mode };
  if (mode === "finish") {
    const out = flag("out-wav");
    if (!out || !path.isAbsolute(out)) fail("finish needs --out-wav <absolute path>");
    const mixed = await mixPlan(plan, { out, stage: "finish", chain: SPEECH_CHAIN });
    answer({
      ...mixed,
      finish: {
        bed: { placed: mixed.room_tone.placed, target_dbfs: mixed.room_tone.level_dbfs ?? null, under: "every cut" },
        duck: { depth_db: mixed.duck.depth_db ?? null, applied: mixed.duck.applied },
        chain: CHAIN_WORDS,
        voices,
      },
      finish_ms: Date.now() - started,
      load,
    });
    return;
  }
  const outDir = flag("out");
  if (!outDir || !path.isAbsolute(outDir)) fail("ab needs --out <absolute folder>");
  const rs = flag("region-start"), rl = flag("region-s");
  let region;
  if (rs !== null && rl !== null) {
    const start = num(Number(rs), "--region-start", { min: 0, max: programS });
    const len = num(Number(rl), "--region-s", { min: 0.1, max: MAX_SECONDS });
    region = { start, len: Math.min(len, programS - start), seams: null, how: "the region asked for" };
  } else {
    const seams = (Array.isArray(plan.seams_s) ? plan.seams_s : []).filter((s) => typeof s === "number" && Number.isFinite(s));
    region = { ...busiestRegion(seams, programS), how: `the ${AB_SECONDS} seconds holding the most seams` };
  }
  if (!(region.len > 0)) throw new PlanError("the region is empty");
  fs.mkdirSync(outDir, { recursive: false, mode: 0o700 });
  const cut = regionPlan(plan, region.start, region.len);
  const finishedWav = path.join(outDir, "finished.wav");
  const rawMix = path.join(outDir, "raw-mix.wav");
  const rawWav = path.join(outDir, "raw.wav");
  const finished = await mixPlan(cut, { out: finishedWav, stage: "finish", chain: SPEECH_CHAIN });
  // The raw leg: the same mix without the chain, mastered to the finished leg's loudness.
  const rawLeg = await mixPlan({ ...cut, target_lufs: finished.out_lufs ?? cut.target_lufs, tolerance_lu: 0.05 }, { out: rawMix, stage: "finish" });
  fs.renameSync(rawMix, rawWav);
  const rawRead = await measureFile(rawWav);
  const finRead = await measureFile(finishedWav);
  const diff = rawRead.lufs !== null && finRead.lufs !== null ? Math.abs(rawRead.lufs - finRead.lufs) : null;
  answer({
    ok: true,
    legs: {
      raw: { lufs: round2(rawRead.lufs), tp_dbtp: round2(rawRead.tp), gain_db: rawLeg.gain_db },
      finished: { lufs: round2(finRead.lufs), tp_dbtp: round2(finRead.tp), gain_db: finished.gain_db },
    },
    region: { start_s: round2(region.start), length_s: round2(region.len), seams: region.seams, how: region.how },
    level_matched: diff !== null && diff <= 0.1,
    level_match: { difference_lu: round2(diff) },
    finish: { chain: CHAIN_WORDS, voices },
    how_measured: "ffmpeg's EBU R128 meter (BS.1770, true peak) on each written leg",
    files: { raw_wav: rawWav, finished_wav: finishedWav },
    finish_ms: Date.now() - started,
    load,
  });
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((e) => fail(e instanceof PlanError ? `finish plan refused: ${e.message}` : e.message));
}
