// The A/B finish's region cut: whatever dips the dialogue in the whole programme dips it at the
// same instants of the region, whether the dip comes as sound picks or as the service's gain
// envelope.
import assert from "node:assert/strict";
import test from "node:test";

import { regionPlan } from "../../sidecar/finish_studio.mjs";
import { readDuck } from "../../sidecar/studio_sound.mjs";

// The gain (linear) a read envelope gives at t: linear between points, held outside them.
function gainOf(envelope, t) {
  if (t <= envelope[0].t) return envelope[0].g;
  for (let i = 0; i + 1 < envelope.length; i++) {
    const a = envelope[i], b = envelope[i + 1];
    if (t < b.t) return b.t > a.t ? a.g + (b.g - a.g) * ((t - a.t) / (b.t - a.t)) : a.g;
  }
  return envelope[envelope.length - 1].g;
}

const plan = (envelope) => ({ duration_s: 120, tracks: [], seams_s: [], duck: { envelope } });

test("the service's gain envelope is moved into region time with the clips", () => {
  const dip = [{ t_s: 49.75, gain_db: 0 }, { t_s: 50, gain_db: -12 }, { t_s: 52, gain_db: -12 }, { t_s: 52.25, gain_db: 0 }];
  const rows = [
    { why: "a dip inside the region", envelope: dip, from: 40, len: 40 },
    { why: "a region that starts inside the dip", envelope: dip, from: 51, len: 40 },
    { why: "a region that starts on a ramp", envelope: dip, from: 49.9, len: 10 },
    { why: "a region after the last point holds its gain", envelope: [{ t_s: 3, gain_db: -6 }], from: 60, len: 40 },
    { why: "points out of order", envelope: [{ t_s: 90, gain_db: 0 }, { t_s: 80, gain_db: -20 }, { t_s: 10, gain_db: 0 }], from: 70, len: 30 },
  ];
  for (const { why, envelope, from, len } of rows) {
    const whole = readDuck(plan(envelope)).envelope;
    const cut = regionPlan(plan(envelope), from, len);
    const region = readDuck(cut).envelope;
    assert.ok(region.length > 0, why);
    for (let t = 0; t <= len; t += 0.05) {
      assert.ok(Math.abs(gainOf(region, t) - gainOf(whole, from + t)) < 1e-6, `${why}: at ${t.toFixed(2)} s of the region`);
    }
  }
});

test("the dip's picks keep their place in region time too", () => {
  const picks = { duration_s: 120, tracks: [], seams_s: [], duck: { picks: [{ start: 50, end: 52 }, { start: 5, end: 6 }] } };
  const cut = regionPlan(picks, 40, 40);
  assert.deepEqual(readDuck(cut).picks, [{ start: 10, end: 12 }]);
});
