// The master chain under node, held against ffmpeg's own meters on WAVs the test makes with
// lavfi: integrated loudness against ebur128, true peak against ebur128=peak=true, the limiter's
// ceiling, the iteration keeping its best pass, and the 16-bit writer read back by ffmpeg.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const M = require('../../shared/master-chain.js');
const SOURCE = fs.readFileSync(new URL('../../shared/master-chain.js', import.meta.url), 'utf8');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'master-chain-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// A float WAV from a lavfi source (one expression per channel).
function lavfi(name, src) {
  const file = path.join(dir, name + '.wav');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', src, '-c:a', 'pcm_f32le', file]);
  return file;
}
// Its channels as float arrays, decoded by ffmpeg.
function channelsOf(file) {
  const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=channels,sample_rate', '-of', 'json', file]);
  const s = JSON.parse(probe).streams[0];
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'f32le', '-c:a', 'pcm_f32le', '-'], { maxBuffer: 1 << 28 });
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const n = all.length / s.channels;
  const chans = [];
  for (let c = 0; c < s.channels; c++) {
    const x = new Float32Array(n);
    for (let i = 0; i < n; i++) x[i] = all[i * s.channels + c];
    chans.push(x);
  }
  return { chans, rate: Number(s.sample_rate) };
}
// ffmpeg's integrated loudness (the last running value, three decimals) and true peak (dBFS).
function ebur128(file) {
  const out = spawnSync('ffmpeg', ['-nostats', '-i', file, '-af', 'ebur128=peak=true:metadata=1,ametadata=print:key=lavfi.r128.I',
    '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 1 << 26 }).stderr;
  const all = [...out.matchAll(/lavfi\.r128\.I=(-?[\d.]+|-inf)/g)];
  const tp = out.slice(out.lastIndexOf('True peak:')).match(/Peak:\s+(-?[\d.]+|-inf)/);
  const num = (t) => (t === '-inf' ? -Infinity : Number(t));
  return { lufs: num(all[all.length - 1][1]), tp: num(tp[1]) };
}
const buffer = (chans, rate) => ({ numberOfChannels: chans.length, sampleRate: rate, length: chans[0].length,
  getChannelData: (c) => chans[c] });
const db = (x) => 20 * Math.log10(x);

const SOURCES = [
  // [name, lavfi source]: speech-like levels, a loud and a quiet part for the relative gate, two rates
  ['pink 48k', 'anoisesrc=c=pink:a=0.3:seed=7:r=48000:d=3,aformat=channel_layouts=stereo'],
  ['pink 44.1k', 'anoisesrc=c=pink:a=0.3:seed=7:r=44100:d=3,aformat=channel_layouts=stereo'],
  ['two tones 48k', 'aevalsrc=exprs=0.5*sin(2*PI*997*t)|0.25*sin(2*PI*3000*t+1):s=48000:d=3'],
  ['gated 44.1k', 'aevalsrc=exprs=0.7*sin(2*PI*1500*t)*lt(t\\,2)+0.02*sin(2*PI*200*t)|0.6*sin(2*PI*700*t)*lt(t\\,2):s=44100:d=5'],
  ['hot high 48k', 'aevalsrc=exprs=0.95*sin(2*PI*11000*t+0.3)|0.9*sin(2*PI*7100*t):s=48000:d=2'],
];

test('loudness within 0.1 LU of ebur128 and true peak within 0.2 dB of its true-peak meter', () => {
  for (const [name, src] of SOURCES) {
    const file = lavfi(name.replace(/\W+/g, '-'), src);
    const { chans, rate } = channelsOf(file);
    const ref = ebur128(file);
    const lufs = M.integratedLufs(chans, rate);
    const tp = M.truePeakDbtp(chans, rate);
    assert.ok(Math.abs(lufs - ref.lufs) <= 0.1, `${name}: ${lufs} LUFS against ffmpeg's ${ref.lufs}`);
    assert.ok(Math.abs(tp - ref.tp) <= 0.2, `${name}: ${tp} dBTP against ffmpeg's ${ref.tp}`);
  }
});

test('a full-scale 1 kHz sine reads -3.01 LUFS in one channel at every rate', () => {
  // The calibration of the weighting: published stages at 48 kHz, derived ones elsewhere.
  for (const rate of [48000, 44100, 32000, 96000]) {
    const x = Float32Array.from({ length: rate * 2 }, (_, i) => Math.sin((2 * Math.PI * 997 * i) / rate));
    const l = M.integratedLufs([x], rate);
    assert.ok(Math.abs(l + 3.01) <= 0.05, `${rate} Hz: ${l}`);
  }
});

test('silence, short and hostile programs', () => {
  const zero = [new Float32Array(48000), new Float32Array(48000)];
  assert.equal(M.integratedLufs(zero, 48000), -Infinity);
  assert.equal(M.truePeakDbtp(zero, 48000), -Infinity);
  const m = M.masterChain(zero, 48000);
  assert.deepEqual([m.gainDb, m.passes, m.inLufs, m.outLufs, m.inTpDbtp, m.outTpDbtp], [0, 0, -Infinity, -Infinity, -Infinity, -Infinity]);
  assert.notEqual(m.chans[0], zero[0], 'a copy, never the caller\'s arrays');

  // Shorter than one block: one block over the whole program, as loud as the same tone held longer.
  const tone = (n) => Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin(2 * Math.PI * 1000 * i / 48000));
  assert.ok(Math.abs(M.integratedLufs([tone(9600)], 48000) - M.integratedLufs([tone(96000)], 48000)) < 0.1);
  assert.equal(M.integratedLufs([new Float32Array(0)], 48000), -Infinity);
  const empty = M.truePeakLimit([new Float32Array(0)], 48000, -1, 5, 80);
  assert.equal(empty[0].length, 0);

  const rows = [
    // [name, call]
    ['no channels', () => M.integratedLufs([], 48000)],
    ['channels of two lengths', () => M.integratedLufs([new Float32Array(10), new Float32Array(11)], 48000)],
    ['a channel that is not an array', () => M.truePeakDbtp([{}], 48000)],
    ['a NaN rate', () => M.integratedLufs([new Float32Array(10)], NaN)],
    ['an infinite rate', () => M.masterChain([new Float32Array(10)], Infinity)],
    ['a negative rate', () => M.truePeakLimit([new Float32Array(10)], -48000, -1, 5, 80)],
    ['an infinite sample', () => M.truePeakDbtp([Float32Array.of(0, Infinity, 0)], 48000)],
    ['a NaN ceiling', () => M.truePeakLimit([new Float32Array(10)], 48000, NaN, 5, 80)],
  ];
  for (const [name, call] of rows) assert.throws(call, Error, name);
});

test('the quarter-rate sine reads 3 dB above its sample peak', () => {
  // Samples at 45 degrees: every one is 0.707 of the wave's crest.
  const x = Float32Array.from({ length: 4800 }, (_, i) => 0.5 * Math.sin((Math.PI / 2) * i + Math.PI / 4));
  const over = M.truePeakDbtp([x], 48000) - db(0.5 * Math.SQRT1_2);
  assert.ok(Math.abs(over - 3.01) <= 0.2, `${over} dB over the sample peak`);
});

test('the true peak skips no block that could hold it', () => {
  // Every phase at every sample, the long way, against the meter on programs whose peak sits
  // between samples in one place only.
  const { phases } = M._osPhases();
  const brute = (chans) => {
    let peak = 0;
    for (const x of chans) {
      for (let i = 0; i < x.length; i++) {
        peak = Math.max(peak, Math.abs(x[i]));
        for (let p = 1; p < 4; p++) {
          let v = 0;
          for (let k = 0; k < 16; k++) { const j = i - 7 + k; if (j >= 0 && j < x.length) v += x[j] * phases[p][k]; }
          peak = Math.max(peak, Math.abs(v));
        }
      }
    }
    return 20 * Math.log10(peak);
  };
  let seed = 5;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
  for (const at of [0, 7, 16, 4000, 9599]) {
    const quiet = Float32Array.from({ length: 9600 }, () => 0.3 * rnd());
    const burst = Float32Array.from(quiet);
    for (let k = -2; k <= 2; k++) if (at + k >= 0 && at + k < burst.length) burst[at + k] = 0.6 * Math.sin((Math.PI / 2) * k + Math.PI / 4);
    assert.equal(M.truePeakDbtp([quiet, burst], 48000), brute([quiet, burst]), `a burst at ${at}`);
  }
});

test('the limiter never lets a true peak over its ceiling, and leaves quiet programs alone', () => {
  const rate = 48000;
  const n = rate * 2;
  const hot = [
    Float32Array.from({ length: n }, (_, i) => 0.99 * Math.sin((2 * Math.PI * i) / 4 + Math.PI / 4) * (i % 12000 < 1500 ? 1 : 0.1)),
    Float32Array.from({ length: n }, (_, i) => 0.97 * Math.sin((2 * Math.PI * 9000 * i) / rate + 1)),
  ];
  for (const ceiling of [-1, -1.7, -6]) {
    const out = M.truePeakLimit(hot, rate, ceiling, 5, 80);
    assert.ok(M.truePeakDbtp(out, rate) <= ceiling + 0.001, `ceiling ${ceiling}: ${M.truePeakDbtp(out, rate)}`);
    assert.notEqual(out[0], hot[0]);
  }
  const quiet = [Float32Array.from({ length: 4800 }, (_, i) => 0.1 * Math.sin(i / 7))];
  assert.deepEqual(M.truePeakLimit(quiet, rate, -1, 5, 80)[0], quiet[0]);
  // The envelope is exact where a peak could reach the ceiling, and the sample peak elsewhere.
  const env = M.truePeakEnvelope(hot, 10 ** (-1 / 20));
  assert.ok(Math.max(...env.slice(0, 1500)) > 0.99, 'the quarter-rate burst reads over its samples');
});

test('the chain lifts a quiet program to the target and keeps the best pass', () => {
  const file = lavfi('quiet', 'anoisesrc=c=pink:a=0.05:seed=3:r=48000:d=3,aformat=channel_layouts=stereo');
  const { chans, rate } = channelsOf(file);
  const before = chans.map((x) => Float32Array.from(x));
  const m = M.masterChain(chans, rate, { ceilingDbtp: -1.7 });
  assert.ok(-14 - m.inLufs > 5, 'a lift of more than 5 dB');
  assert.ok(Math.abs(m.outLufs + 14) <= 0.3, `out ${m.outLufs}`);
  assert.ok(m.outTpDbtp <= -1.7 + 0.001);
  assert.ok(m.passes >= 1 && m.passes <= 4);
  assert.equal(M.integratedLufs(m.chans, rate), m.outLufs, 'the reported loudness is the returned program\'s');
  assert.deepEqual(chans, before, 'the input is not touched');

  // One pass against four on a program the limiter bites into: more passes never report worse.
  const hot = lavfi('hot', 'aevalsrc=exprs=0.9*sin(2*PI*60*t)*lt(mod(t\\,0.5)\\,0.05)+0.01*sin(2*PI*3000*t):s=48000:d=3');
  const h = channelsOf(hot);
  const one = M.masterChain(h.chans, h.rate, { maxPasses: 1, ceilingDbtp: -1.7 });
  const four = M.masterChain(h.chans, h.rate, { ceilingDbtp: -1.7 });
  assert.ok(Math.abs(four.outLufs + 14) <= Math.abs(one.outLufs + 14) + 1e-9);
  assert.equal(M.integratedLufs(four.chans, h.rate), four.outLufs);
  // Options that are not numbers fall back to the settings record.
  const odd = M.masterChain(h.chans, h.rate, { maxPasses: NaN, toleranceLu: 'x', targetLufs: '-3' });
  assert.ok(odd.passes >= 1 && Math.abs(odd.outLufs + 14) < 3);
});

test('ffmpeg reads the written WAV at the target under the delivery ceiling', () => {
  assert.equal(M.deliveryCeilingDbtp(M.MASTER), -1.7);
  assert.equal(M.deliveryCeilingDbtp({ ceilingDbtp: -1, codecHeadroomDb: NaN }), -1);
  for (const [name, src] of [
    ['quiet pink', 'anoisesrc=c=pink:a=0.04:seed=11:r=48000:d=4,aformat=channel_layouts=stereo'],
    ['hot tones 44.1k', 'aevalsrc=exprs=0.98*sin(2*PI*5000*t)|0.9*sin(2*PI*11025*t+0.7):s=44100:d=3'],
  ]) {
    const { chans, rate } = channelsOf(lavfi('in-' + name.replace(/\W+/g, '-'), src));
    const { bytes, master } = M.encodeWavReport(buffer(chans, rate));
    const out = path.join(dir, 'out-' + name.replace(/\W+/g, '-') + '.wav');
    fs.writeFileSync(out, bytes);
    const ref = ebur128(out);
    assert.ok(Math.abs(ref.lufs + 14) <= 0.3, `${name}: ffmpeg reads ${ref.lufs} LUFS`);
    assert.ok(ref.tp <= -1.7 + 0.2, `${name}: ffmpeg reads ${ref.tp} dBTP`);
    assert.ok(master && Math.abs(master.outLufs + 14) <= 0.3);
  }
});

test('the WAV header for mono, stereo and six channels, clamping and truncation on the raw mix', () => {
  const header = (bytes) => {
    const v = new DataView(bytes.buffer, bytes.byteOffset);
    const tag = (at) => String.fromCharCode(...bytes.slice(at, at + 4));
    return [tag(0), v.getUint32(4, true), tag(8), tag(12), v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true),
      v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true), tag(36), v.getUint32(40, true)];
  };
  const rows = [
    // [channels in the buffer, channels written, rate]
    [1, 1, 48000],
    [2, 2, 44100],
    [6, 2, 48000],
  ];
  for (const [have, wrote, rate] of rows) {
    const chans = Array.from({ length: have }, (_, c) => Float32Array.from({ length: 1000 }, (_, i) => 0.2 * Math.sin(i / (c + 3))));
    const bytes = M.encodeWav(buffer(chans, rate));
    const data = 1000 * wrote * 2;
    assert.equal(bytes.length, 44 + data);
    assert.deepEqual(header(bytes), ['RIFF', 36 + data, 'WAVE', 'fmt ', 16, 1, wrote, rate, rate * wrote * 2, wrote * 2, 16, 'data', data]);
  }
  // An infinite sample makes the chain throw: the raw mix is written, clamped and truncated, and
  // no report is made.
  const raw = Float32Array.of(1.5, -1.5, 0.5, -0.5, 0.25, -1, 1, NaN, Infinity, 0.99999);
  const r = M.encodeWavReport(buffer([raw], 48000));
  assert.equal(r.master, null);
  const pcm = new Int16Array(r.bytes.buffer.slice(44));
  assert.deepEqual([...pcm], [32767, -32768, 16383, -16384, 8191, -32768, 32767, 0, 32767, 32766]);
  for (const bad of [{ numberOfChannels: 0, sampleRate: 48000, getChannelData: () => new Float32Array(1) },
    { numberOfChannels: 1, sampleRate: NaN, getChannelData: () => new Float32Array(1) },
    { numberOfChannels: 1, sampleRate: 44100.5, getChannelData: () => new Float32Array(1) }]) {
    assert.throws(() => M.encodeWav(bad), Error);
  }
});

test('in a page the writer publishes its report, and only when the chain ran', () => {
  const window = {};
  const ctx = vm.createContext({ window, Float32Array, Float64Array, Int32Array, Uint8Array, DataView, Math, Object, Error });
  vm.runInContext(SOURCE, ctx);
  const W = window.MarlowMaster;
  const tone = Float32Array.from({ length: 48000 }, (_, i) => 0.1 * Math.sin(i / 5));
  W.encodeWav(buffer([tone, tone], 48000));
  const rep = window.__marlowLastMaster;
  assert.deepEqual(Object.keys(rep).sort(), ['gainDb', 'inLufs', 'inTpDbtp', 'outLufs', 'outTpDbtp']);
  assert.ok(Math.abs(rep.outLufs + 14) <= 0.3);
  window.__marlowLastMaster = null;
  W.encodeWav(buffer([Float32Array.of(0, Infinity)], 48000));
  assert.equal(window.__marlowLastMaster, null, 'a failed chain reports nothing');
  // The oversampling table is built inside its function, at first use.
  const t = W._osPhases();
  assert.equal(t.phases.length, 4);
  assert.equal(t.phases[0].length, 16);
  assert.equal(W._osPhases(), t);
  for (const h of t.phases) assert.ok(Math.abs(h.reduce((a, b) => a + b, 0) - 1) < 1e-12, 'unity gain at DC');
});
