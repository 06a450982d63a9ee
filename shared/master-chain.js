// The master chain of the Studio's mix: integrated loudness (BS.1770 K-weighting, EBU R128
// gating), 4x oversampled true peak, the look-ahead limiter that keeps inter-sample peaks under a
// ceiling, the normalise-and-limit iteration that keeps its best pass, and the 16-bit WAV writer
// that runs it. Pure functions over arrays of float channels (one array per channel, equal
// lengths) and a sample rate: no page, clock or audio context.
// Every constant the arithmetic needs is a literal inside the function that uses it, and the one
// cache (the oversampling table) hangs off its own function, so the functions work even when a
// page's start-up threw before anything at top level ran.
// Published as window.MarlowMaster in a page and as the module's export under node.
(function (root) {
  'use strict';

  // The settings every user of the chain reads: the export's WAV, the native plan, the episode.
  function masterDefaults() {
    return {
      targetLufs: -14,
      ceilingDbtp: -1.0,
      codecHeadroomDb: 0.7,
      lookaheadMs: 5,
      releaseMs: 80,
      toleranceLu: 0.3,
      maxPasses: 4,
    };
  }
  var MASTER = Object.freeze(masterDefaults());

  // The ceiling the mix is limited to: the file's ceiling less the headroom the lossy delivery
  // encode overshoots by.
  function deliveryCeilingDbtp(m) {
    var s = m || MASTER;
    var head = Number(s.codecHeadroomDb);
    return Number(s.ceilingDbtp) - (isFinite(head) ? head : 0);
  }

  function biquad(x, b0, b1, b2, a1, a2) {
    var n = x.length;
    var y = new Float32Array(n);
    var x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (var i = 0; i < n; i++) {
      var xi = x[i];
      var yi = b0 * xi + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1; x1 = xi; y2 = y1; y1 = yi;
      y[i] = yi;
    }
    return y;
  }

  // The two K-weighting stages at a rate: [shelf, high pass], each [b0, b1, b2, a1, a2].
  function kCoefficients(rate) {
    if (rate === 48000) {
      return [[1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585],
        [1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621]];
    }
    var s2 = Math.SQRT2;
    var K = Math.tan(Math.PI * 1681.974450955533 / rate);
    var V = Math.pow(10, 3.99984385397 / 20);
    var sv = Math.sqrt(V);
    var n = 1 / (1 + s2 * K + K * K);
    var shelf = [(V + sv * s2 * K + K * K) * n, 2 * (K * K - V) * n, (V - sv * s2 * K + K * K) * n,
      2 * (K * K - 1) * n, (1 - s2 * K + K * K) * n];
    var Q = 0.5003270373238773;
    K = Math.tan(Math.PI * 38.13547087602444 / rate);
    n = 1 / (1 + K / Q + K * K);
    var hp = [n, -2 * n, n, 2 * (K * K - 1) * n, (1 - K / Q + K * K) * n];
    return [shelf, hp];
  }

  function _kWeightStages(x, rate) {
    var c = kCoefficients(rate);
    var s = c[0], h = c[1];
    return biquad(biquad(x, s[0], s[1], s[2], s[3], s[4]), h[0], h[1], h[2], h[3], h[4]);
  }

  function frames(chans) {
    return chans && chans.length ? chans[0].length : 0;
  }

  function checkInput(chans, rate) {
    if (!chans || typeof chans.length !== 'number' || chans.length === 0) throw new Error('no channels to measure');
    var n = chans[0] && chans[0].length;
    if (typeof n !== 'number') throw new Error('a channel is not a sample array');
    for (var c = 1; c < chans.length; c++) {
      if (!chans[c] || chans[c].length !== n) throw new Error('the channels differ in length');
    }
    if (rate !== undefined && !(isFinite(rate) && rate >= 1000 && rate <= 768000)) throw new Error('no usable sample rate');
  }

  // Integrated loudness in LUFS, or -Infinity when nothing passes the absolute gate.
  function integratedLufs(chans, rate) {
    checkInput(chans, rate);
    var n = frames(chans);
    if (n === 0) return -Infinity;
    var block = Math.max(1, Math.round(0.4 * rate));
    var step = Math.max(1, Math.round(0.1 * rate));
    var powers = [];
    var starts = [];
    if (n < block) {
      starts.push(0);
      block = n;
    } else {
      for (var st = 0; st + block <= n; st += step) starts.push(st);
    }
    powers = new Float64Array(starts.length);
    for (var c = 0; c < chans.length; c++) {
      var k = _kWeightStages(chans[c], rate);
      // Squares summed per step-long run, so every block is a handful of additions.
      var runs = Math.ceil(n / step);
      var run = new Float64Array(runs);
      for (var i = 0; i < n; i++) {
        var v = k[i];
        run[(i / step) | 0] += v * v;
      }
      for (var b = 0; b < starts.length; b++) {
        var a = starts[b], e = a + block, sum = 0;
        if (a % step === 0 && e % step === 0) {
          for (var r = a / step; r < e / step; r++) sum += run[r];
        } else {
          for (var j = a; j < e; j++) sum += k[j] * k[j];
        }
        powers[b] += sum / block;
      }
    }
    var loud = function (p) { return -0.691 + 10 * Math.log10(p + 1e-12); };
    var kept = [];
    for (var q = 0; q < powers.length; q++) if (loud(powers[q]) >= -70) kept.push(powers[q]);
    if (kept.length === 0) return -Infinity;
    var mean = function (l) { var s = 0; for (var t = 0; t < l.length; t++) s += l[t]; return s / l.length; };
    var rel = loud(mean(kept)) - 10;
    var above = kept.filter(function (p) { return loud(p) >= rel; });
    return loud(mean(above.length ? above : kept));
  }

  // The 4-phase, 16-tap reconstruction table: {phases, bound}, built once.
  function _osPhases() {
    if (_osPhases.table) return _osPhases.table;
    var phases = [];
    var bound = 0;
    for (var p = 0; p < 4; p++) {
      var h = new Float64Array(16);
      var sum = 0;
      for (var k = 0; k < 16; k++) {
        var x = k - 8 + 1 - p / 4;
        var sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
        h[k] = sinc * (0.5 - 0.5 * Math.cos(2 * Math.PI * (k + 0.5) / 16));
        sum += h[k];
      }
      var abs = 0;
      for (var t = 0; t < 16; t++) { h[t] /= sum; abs += Math.abs(h[t]); }
      if (abs > bound) bound = abs;
      phases.push(h);
    }
    _osPhases.table = { phases: phases, bound: bound };
    return _osPhases.table;
  }

  // The value phase h reconstructs for sample i of x (samples outside the program count as 0).
  function phaseAt(x, i, h) {
    var n = x.length, s = 0, base = i - 7;
    if (base >= 0 && base + 15 < n) {
      for (var k = 0; k < 16; k++) s += x[base + k] * h[k];
    } else {
      for (var k2 = 0; k2 < 16; k2++) {
        var j = base + k2;
        if (j >= 0 && j < n) s += x[j] * h[k2];
      }
    }
    return s;
  }

  // The largest of every sample and every reconstruction between samples. A block of 16 samples
  // whose neighbourhood cannot reconstruct above the peak found so far (its largest sample times
  // the table's bound) is skipped: the answer is the same, the work is a fraction.
  function truePeakDbtp(chans, rate) {
    checkInput(chans);
    var table = _osPhases();
    var ph = table.phases;
    var peak = 0;
    for (var c = 0; c < chans.length; c++) {
      var x = chans[c];
      var n = x.length;
      var nb = Math.ceil(n / 16);
      var blk = new Float32Array(nb);
      for (var i = 0; i < n; i++) {
        var a = Math.abs(x[i]);
        if (a !== a) continue;
        var bi = (i / 16) | 0;
        if (a > blk[bi]) blk[bi] = a;
        if (a > peak) peak = a;
      }
      if (peak === Infinity) throw new Error('the program holds a sample that is not finite');
      for (var b = 0; b < nb; b++) {
        var local = blk[b];
        if (b > 0 && blk[b - 1] > local) local = blk[b - 1];
        if (b + 1 < nb && blk[b + 1] > local) local = blk[b + 1];
        if (local * table.bound <= peak) continue;
        var end = Math.min(n, b * 16 + 16);
        for (var s = b * 16; s < end; s++) {
          for (var p = 1; p < 4; p++) {
            var v = Math.abs(phaseAt(x, s, ph[p]));
            if (v > peak) peak = v;
          }
        }
      }
    }
    return peak > 0 ? 20 * Math.log10(peak) : -Infinity;
  }

  // Per-sample inter-sample peak over the channels, exact wherever it could reach the ceiling.
  function truePeakEnvelope(chans, linCeil) {
    checkInput(chans);
    var n = frames(chans);
    var env = new Float32Array(n);
    for (var c = 0; c < chans.length; c++) {
      var x = chans[c];
      for (var i = 0; i < n; i++) { var a = Math.abs(x[i]); if (a > env[i]) env[i] = a; }
    }
    var nb = Math.ceil(n / 16);
    var blk = new Float32Array(nb);
    for (var j = 0; j < n; j++) { var bi = (j / 16) | 0; if (env[j] > blk[bi]) blk[bi] = env[j]; }
    var table = _osPhases();
    var ph = table.phases;
    for (var b = 0; b < nb; b++) {
      var local = blk[b];
      if (b > 0 && blk[b - 1] > local) local = blk[b - 1];
      if (b + 1 < nb && blk[b + 1] > local) local = blk[b + 1];
      if (local * table.bound <= linCeil) continue;
      var end = Math.min(n, b * 16 + 16);
      for (var s = b * 16; s < end; s++) {
        var m = env[s];
        for (var cc = 0; cc < chans.length; cc++) {
          for (var p = 1; p < 4; p++) {
            var v = Math.abs(phaseAt(chans[cc], s, ph[p]));
            if (v > m) m = v;
          }
        }
        env[s] = m;
      }
    }
    return env;
  }

  // Limited copies of the channels: the gain is down `look` samples before a peak arrives (a
  // sliding minimum, run backwards), drops at once and recovers with the release.
  function truePeakLimit(chans, rate, ceilingDbtp, lookaheadMs, releaseMs) {
    checkInput(chans, rate);
    var n = frames(chans);
    if (n === 0) return chans.map(function (x) { return Float32Array.from(x); });
    var ceiling = Math.pow(10, ceilingDbtp / 20);
    if (!(ceiling > 0) || !isFinite(ceiling)) throw new Error('no usable ceiling');
    var look = Math.max(1, Math.round(lookaheadMs / 1000 * rate));
    var rc = Math.exp(-1 / Math.max(1, releaseMs / 1000 * rate));
    if (!isFinite(look) || !isFinite(rc)) throw new Error('no usable limiter timing');
    var env = truePeakEnvelope(chans, ceiling);
    var req = new Float32Array(n);
    for (var i = 0; i < n; i++) req[i] = env[i] > ceiling ? ceiling / env[i] : 1;
    // Sliding minimum of req over [i, i + look], with a deque of indices, newest last.
    var gain = new Float32Array(n);
    var dq = new Int32Array(n);
    var head = 0, tail = 0;
    for (var k = n - 1; k >= 0; k--) {
      while (tail > head && req[dq[tail - 1]] >= req[k]) tail--;
      dq[tail++] = k;
      while (dq[head] > k + look) head++;
      gain[k] = req[dq[head]];
    }
    var g = gain[0];
    for (var t = 0; t < n; t++) {
      var target = gain[t];
      if (target < g) g = target; else g = target + (g - target) * rc;
      gain[t] = g;
    }
    return chans.map(function (x) {
      var y = new Float32Array(n);
      for (var s = 0; s < n; s++) y[s] = x[s] * gain[s];
      return y;
    });
  }

  function scaled(chans, db) {
    var f = Math.pow(10, db / 20);
    return chans.map(function (x) {
      var y = new Float32Array(x.length);
      for (var i = 0; i < x.length; i++) y[i] = x[i] * f;
      return y;
    });
  }

  // Normalise to the target and limit under the ceiling, up to maxPasses times, keeping the pass
  // that came closest to the target (the first of equals).
  function masterChain(chans, rate, options) {
    checkInput(chans, rate);
    var o = masterDefaults();
    if (options && typeof options === 'object') {
      Object.keys(o).forEach(function (k) {
        if (Object.prototype.hasOwnProperty.call(options, k) && typeof options[k] === 'number') o[k] = options[k];
      });
    }
    var tol = isFinite(o.toleranceLu) ? o.toleranceLu : 0.3;
    var passes = isFinite(o.maxPasses) ? Math.max(1, Math.round(o.maxPasses)) : 1;
    passes = Math.min(passes, 16);
    if (!isFinite(o.targetLufs) || !isFinite(o.ceilingDbtp)) throw new Error('the loudness target or ceiling is not a number');
    var inLufs = integratedLufs(chans, rate);
    var inTp = truePeakDbtp(chans, rate);
    if (!isFinite(inLufs)) {
      var copy = chans.map(function (x) { return Float32Array.from(x); });
      return { chans: copy, gainDb: 0, inLufs: inLufs, outLufs: integratedLufs(copy, rate), inTpDbtp: inTp,
        outTpDbtp: truePeakDbtp(copy, rate), passes: 0 };
    }
    var gain = o.targetLufs - inLufs;
    var best = null;
    for (var p = 1; p <= passes; p++) {
      var out = truePeakLimit(scaled(chans, gain), rate, o.ceilingDbtp, o.lookaheadMs, o.releaseMs);
      var tp = truePeakDbtp(out, rate);
      if (tp > o.ceilingDbtp) {
        out = scaled(out, o.ceilingDbtp - tp);
        tp = truePeakDbtp(out, rate);
      }
      var outLufs = integratedLufs(out, rate);
      var err = isFinite(outLufs) ? Math.abs(outLufs - o.targetLufs) : 0;
      if (!best || err < best.err) best = { chans: out, gainDb: gain, outLufs: outLufs, outTpDbtp: tp, passes: p, err: err };
      if (err <= tol) break;
      gain += o.targetLufs - outLufs;
    }
    return { chans: best.chans, gainDb: best.gainDb, inLufs: inLufs, outLufs: best.outLufs, inTpDbtp: inTp,
      outTpDbtp: best.outTpDbtp, passes: best.passes };
  }

  // The WAV file of an audio buffer ({numberOfChannels, sampleRate, length, getChannelData}),
  // mastered to the target under the delivery ceiling: {bytes, master}. When the chain throws the
  // raw mix is written and master is null.
  function encodeWavReport(buffer) {
    var nch = Math.min(2, buffer.numberOfChannels | 0);
    var rate = buffer.sampleRate;
    if (!(nch >= 1)) throw new Error('the mix has no channels');
    if (!(isFinite(rate) && rate > 0 && rate <= 0xffffffff / 4 && rate === Math.floor(rate))) throw new Error('the mix has no usable sample rate');
    var raw = [];
    for (var c = 0; c < nch; c++) raw.push(buffer.getChannelData(c));
    var n = raw[0].length;
    var dataBytes = n * nch * 2;
    if (dataBytes + 36 > 0xffffffff) throw new Error('the mix is too long for one WAV file');
    var chans = raw;
    var master = null;
    try {
      var m = masterChain(raw, rate, { ceilingDbtp: deliveryCeilingDbtp(MASTER) });
      chans = m.chans;
      master = { gainDb: m.gainDb, inLufs: m.inLufs, outLufs: m.outLufs, inTpDbtp: m.inTpDbtp, outTpDbtp: m.outTpDbtp };
    } catch (e) {
      chans = raw;
      master = null;
    }
    var bytes = new Uint8Array(44 + dataBytes);
    var v = new DataView(bytes.buffer);
    var tag = function (at, s) { for (var i = 0; i < 4; i++) bytes[at + i] = s.charCodeAt(i); };
    tag(0, 'RIFF'); v.setUint32(4, 36 + dataBytes, true); tag(8, 'WAVE');
    tag(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, nch, true);
    v.setUint32(24, rate, true); v.setUint32(28, rate * nch * 2, true); v.setUint16(32, nch * 2, true);
    v.setUint16(34, 16, true); tag(36, 'data'); v.setUint32(40, dataBytes, true);
    var at = 44;
    for (var i = 0; i < n; i++) {
      for (var ch = 0; ch < nch; ch++) {
        var s = chans[ch][i];
        if (!(s >= -1)) s = s > 1 ? 1 : (s < -1 ? -1 : 0); // NaN writes silence
        else if (s > 1) s = 1;
        var q = s < 0 ? s * 32768 : s * 32767;
        v.setInt16(at, q < 0 ? Math.ceil(q) : Math.floor(q), true);
        at += 2;
      }
    }
    return { bytes: bytes, master: master };
  }

  // The page's writer: the file's bytes, with the master report published for the numbers block.
  function encodeWav(buffer) {
    var r = encodeWavReport(buffer);
    if (root && r.master) root.__marlowLastMaster = r.master;
    return r.bytes;
  }

  var api = {
    MASTER: MASTER, deliveryCeilingDbtp: deliveryCeilingDbtp, _kWeightStages: _kWeightStages,
    integratedLufs: integratedLufs, _osPhases: _osPhases, truePeakDbtp: truePeakDbtp,
    truePeakEnvelope: truePeakEnvelope, truePeakLimit: truePeakLimit, masterChain: masterChain,
    encodeWavReport: encodeWavReport, encodeWav: encodeWav,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowMaster = api;
})(typeof window !== 'undefined' ? window : null);
