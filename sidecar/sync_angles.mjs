// How the angles of one recording line up: each angle's sound, decoded by ffmpeg, as an
// envelope, cross-correlated against the first angle's. `offset_ms` of an angle is how much
// later a moment shows in it than in the first angle (the first is 0).
//   node sync_angles.mjs --files a.mp4,b.mp4[,...]
// Answers after __TRIMHALL_SYNC__ {ok, angles: [{path, offset_ms, confidence}], method}; an angle
// without sound fails the run ({"ok":false,"error":...}, status 1).
import { answerLine, flag } from "./sidecar_cli.mjs";
import { angleList, envelope, lagMs, progress, round, SYNC_READ_S } from "./angle_sound.mjs";

const { answer, fail } = answerLine("__TRIMHALL_SYNC__");

// The offsets of every angle against the first, from their envelopes.
export function offsetsOf(envs) {
  return envs.map((env, i) => (i === 0 ? { ms: 0, confidence: 1 } : lagMs(envs[0], env)));
}

async function main() {
  let files;
  try {
    files = angleList(flag("files"));
  } catch (e) {
    return fail(e.message);
  }
  const envs = [];
  for (const [i, f] of files.entries()) {
    progress({ stage: "sync angles", pct: Math.round((i / files.length) * 80) });
    try {
      envs.push(await envelope(f, SYNC_READ_S));
    } catch (e) {
      return fail(e.message);
    }
    if (envs[i].length === 0) return fail(`angle ${i + 1} has no sound to line up: ${f}`);
  }
  const offsets = offsetsOf(envs);
  progress({ stage: "sync angles", pct: 100 });
  answer({
    ok: true,
    method: "envelope_xcorr",
    angles: files.map((path, i) => ({ path, offset_ms: round(offsets[i].ms, 1), confidence: round(offsets[i].confidence) })),
  });
}

main().catch((e) => fail(`sync failed: ${e.message}`));
