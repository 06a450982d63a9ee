// The multi-camera verdict and cut plan on face readings made here: which reason each kind of
// reading gives, with its measurements, and where the cut goes.
import assert from "node:assert/strict";
import test from "node:test";

import { ENV_HZ, THUMB } from "../../sidecar/angle_sound.mjs";
import { cutPlan, mouthActivity, pauses, TIE_BAR, verdictOf } from "../../sidecar/angle_plan.mjs";

const SPAN = 40000;
// Samples every 500 ms; the mouth moves (openness alternating) while `talking(t)` holds.
function reading(talking, { faceEvery = 1 } = {}) {
  const samples = [];
  for (let t = 0, i = 0; t < SPAN; t += 500, i++) {
    const face = i % faceEvery === 0;
    samples.push({ t_ms: t, faces: face ? 1 : 0, openness: face && talking(t) ? (i % 2 ? 0.6 : 0.1) : 0.05 });
  }
  return samples;
}
const picture = (seed) => Array.from({ length: 20 }, (_, i) => Buffer.alloc(THUMB * THUMB, (seed * 37 + i * 11) % 256));

test("each kind of reading gives its reason and its measurements", () => {
  const first = (t) => t < SPAN / 2, second = (t) => t >= SPAN / 2, always = () => true;
  const rows = [
    ["talkers told apart", [{ samples: reading(first), pictures: picture(1) }, { samples: reading(second), pictures: picture(2) }], "talkers_told_apart", true],
    ["one recording twice", [{ samples: reading(first), pictures: picture(1) }, { samples: reading(first), pictures: picture(1) }], "angles_identical", false],
    ["no frames from one angle", [{ samples: reading(first), pictures: picture(1) }, { samples: [], pictures: picture(2) }], "no_activity", false],
    ["a face in a third of the samples", [{ samples: reading(first), pictures: picture(1) }, { samples: reading(second, { faceEvery: 3 }), pictures: picture(2) }], "weak_face_signal", false],
    ["both mouths move alike", [{ samples: reading(always), pictures: picture(1) }, { samples: reading(always), pictures: picture(2) }], "angles_tied", false],
  ];
  for (const [name, angles, reason, aware] of rows) {
    const v = verdictOf(angles, SPAN);
    assert.equal(v.speaker_reason, reason, name);
    assert.equal(v.speaker_aware, aware, name);
  }
  const twice = verdictOf(rows[1][1], SPAN);
  assert.equal(twice.identical_fraction, 1);
  const empty = verdictOf(rows[2][1], SPAN);
  assert.deepEqual(empty.empty_angles, [1]);
  const weak = verdictOf(rows[3][1], SPAN);
  assert.deepEqual(weak.weak_face_angles, [1]);
  assert.ok(Math.abs(weak.face_rates[1] - 1 / 3) < 0.02, String(weak.face_rates[1]));
  const tied = verdictOf(rows[4][1], SPAN);
  assert.ok(tied.tie_median >= TIE_BAR);
  assert.equal(tied.tie_windows, SPAN / 4000);
  assert.equal(tied.tie_fraction, 1);
});

test("the cut follows the talker when talkers are told apart", () => {
  const windows = SPAN / 500;
  const acts = [reading((t) => t < 15000), reading((t) => t >= 15000)].map((s) => mouthActivity(s, 500, windows));
  const shots = cutPlan({ speakerAware: true, acts, windowMs: 500, pauseMs: [], spanMs: SPAN, angles: 2 });
  assert.equal(shots.length, 2);
  assert.equal(shots[0].angle, 0);
  assert.equal(shots[1].angle, 1);
  assert.ok(Math.abs(shots[1].start_ms - 15000) <= 1000, String(shots[1].start_ms));
  assert.equal(shots[1].end_ms, SPAN);
});

test("without talkers told apart the cut holds an angle and changes on pauses", () => {
  // Sound at one level with a half-second gap every 3 s.
  const env = new Float64Array((SPAN / 1000) * ENV_HZ).map((_, i) => ((i / ENV_HZ) % 3 < 2.5 ? 0.3 : 0));
  const p = pauses(env);
  assert.equal(p.length, Math.floor(SPAN / 3000));
  assert.ok(Math.abs(p[0] - 2750) <= 10, String(p[0]));
  const shots = cutPlan({ speakerAware: false, acts: [[], [], []], windowMs: 500, pauseMs: p, spanMs: SPAN, angles: 3 });
  for (const s of shots.slice(0, -1)) assert.ok(s.end_ms - s.start_ms >= 4000, JSON.stringify(s));
  assert.deepEqual(shots.slice(0, 3).map((s) => s.angle), [0, 1, 2]);
  // Every cut lands in a pause.
  for (const s of shots.slice(1)) assert.ok(p.includes(s.start_ms), String(s.start_ms));
  assert.equal(shots[0].start_ms, 0);
  assert.equal(shots.at(-1).end_ms, SPAN);
});
