// The frame grid of a rate as xmeml (Premiere's XML) states it: whole rates count whole frames;
// 23.976, 29.97, 59.94 and the like run at the rounded base slowed by 1000/1001 (the NTSC flag).
// `fps` is the real rate, which FCPXML writes as it is; `file` is the rate the timebase and NTSC
// flag say, the only rate xmeml's frame numbers may be counted at (a 29.87 fps clip is written at
// 30, so its frame numbers must be counted at 30 too or they drift: 3,600 s would land at
// 3,584.4 s). Every xmeml writer takes its rate from here.
export function xmemlRate(fps) {
  const base = Math.round(fps);
  const ntsc = Math.abs(fps - base) > 1e-6 && Math.abs(fps - (base * 1000) / 1001) < 0.01;
  return { fps, base, ntsc, file: ntsc ? (base * 1000) / 1001 : base };
}
