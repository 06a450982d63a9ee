// The timing loop of the page-module benches under node: each side beside the peer (JSON.parse plus
// JSON.stringify of the same text, the cheapest honest pass over the same data) in alternating runs,
// one warm-up first; prints min, median and the ratio of the medians per side. A side is
// [prepare, ours]: prepare runs untimed before each run of ours. Answers whether every run of
// either side did its work.
function pairWithJsonPeer(sides, peer, runs) {
  let ok = peer();
  for (const [name, [prepare, ours]] of Object.entries(sides)) {
    prepare();
    ok = ours() && ok;
    const a = [];
    const b = [];
    for (let r = 0; r < runs; r++) {
      prepare();
      let t = process.hrtime.bigint();
      ok = ours() && ok;
      a.push(Number(process.hrtime.bigint() - t) / 1e6);
      t = process.hrtime.bigint();
      ok = peer() && ok;
      b.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    const median = (x) => x.slice().sort((p, q) => p - q)[Math.floor(x.length / 2)];
    const min = (x) => Math.min(...x);
    console.log(`${name}: ours min ${min(a).toFixed(1)} ms, median ${median(a).toFixed(1)} ms; JSON.parse+stringify min ${min(b).toFixed(1)} ms, ` +
      `median ${median(b).toFixed(1)} ms; ratio ${(median(a) / median(b)).toFixed(2)}`);
  }
  return ok;
}
module.exports = { pairWithJsonPeer };
