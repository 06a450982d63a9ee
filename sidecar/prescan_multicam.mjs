// A quick look over every angle before the multi-camera edit: each angle's facts, its sound level
// and faces per slice of the first angle's clock (shifted by the sync offsets when given), and
// the verdict whether the angle choice can follow the talker.
//   node prescan_multicam.mjs --files a.mp4,b.mp4[,...] --slice-ms 40000 [--offsets 0,1520]
// Answers after __TRIMHALL_PRESCAN__ {ok, verdict ("ok" or "refuse"), refusal_how, speaker_aware,
// speaker_reason, the measurements, offsets, synced, slice_ms, span_ms, angles, slices}.
import { answerLine, flag } from "./sidecar_cli.mjs";
import { AngleError, angleList, commonSpan, envelope, ENV_HZ, pictureSamples, probeAngle, progress, round } from "./angle_sound.mjs";
import { faceHz, faceSamples, refusalHow, verdictOf } from "./angle_plan.mjs";

const { answer, fail } = answerLine("__TRIMHALL_PRESCAN__");
const MAX_SLICES = 2000;
const PRESCAN_HZ = 0.5;  // a face reading every two seconds

// "--offsets": whole milliseconds, one per angle; anything else means none.
export function offsetList(text, n) {
  if (text === null) return null;
  const parts = text.split(",");
  if (parts.length !== n || !parts.every((p) => /^-?\d{1,15}$/.test(p))) throw new AngleError(`--offsets must hold ${n} whole numbers`);
  return parts.map(Number);
}

async function main() {
  const files = angleList(flag("files"));
  const slice = Number(flag("slice-ms") ?? 40000);
  if (!Number.isInteger(slice) || slice < 1000 || slice > 600000) throw new AngleError("--slice-ms must be a whole number of milliseconds from 1000 to 600000");
  const offsets = offsetList(flag("offsets"), files.length);
  const off = offsets ?? files.map(() => 0);
  const angles = [];
  for (const f of files) angles.push(await probeAngle(f));
  // The span every angle covers, timed from its start.
  const { starts, span } = commonSpan(angles.map((a) => a.duration_ms), off);
  const slices = Math.min(MAX_SLICES, Math.ceil(span / slice));
  const readings = [];
  for (const [i, f] of files.entries()) {
    progress({ stage: "prescan angles", pct: Math.round((i / files.length) * 100) });
    const env = angles[i].has_audio ? await envelope(f).catch(() => null) : null;
    const hz = faceHz(span, PRESCAN_HZ);
    const faces = await faceSamples(f, starts[i], span, hz);
    const pictures = angles[i].has_video ? await pictureSamples(f, starts[i], span, hz).catch(() => null) : null;
    readings.push({ env, samples: faces.samples, pictures, lagWindows: Math.round((starts[i] * ENV_HZ) / 1000), face_error: faces.error });
  }
  const v = verdictOf(readings, span);
  const perSlice = [];
  for (let k = 0; k < slices; k++) {
    const from = k * slice, to = Math.min(span, from + slice);
    perSlice.push({
      start_ms: from,
      end_ms: to,
      angles: readings.map((r) => {
        const s = r.samples.filter((x) => x.t_ms >= from && x.t_ms < to);
        let level = null;
        if (r.env) {
          const a = Math.max(0, Math.floor(((from * ENV_HZ) / 1000) + r.lagWindows)), b = Math.min(r.env.length, Math.floor(((to * ENV_HZ) / 1000) + r.lagWindows));
          let acc = 0;
          for (let w = a; w < b; w++) acc += r.env[w] * r.env[w];
          if (b > a) level = round(10 * Math.log10(acc / (b - a) + 1e-10), 1);
        }
        return { samples: s.length, face_rate: s.length ? round(s.filter((x) => x.faces > 0).length / s.length) : 0, level_db: level };
      }),
    });
  }
  progress({ stage: "prescan angles", pct: 100 });
  answer({
    ok: true,
    verdict: v.speaker_aware ? "ok" : "refuse",
    refusal_how: refusalHow(v),
    ...v,
    face_errors: readings.map((r) => r.face_error),
    offsets,
    synced: offsets !== null,
    slice_ms: slice,
    span_ms: span,
    starts_ms: starts,
    angles,
    slices: perSlice,
  });
}

main().catch((e) => fail(e instanceof AngleError ? e.message : `prescan failed: ${e.message}`));
