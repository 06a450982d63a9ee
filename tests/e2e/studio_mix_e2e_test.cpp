// The Studio's sound arithmetic in the real window under Xvfb: the master chain reads the same
// numbers in WebKitGTK (the file decoded by its own audio engine) as under node on the same WAV,
// and an export of a short program mixes in the page and hands its WAV to the native chunk writer.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

constexpr const char* BOOTED = "typeof bootResumed === 'undefined' || bootResumed === null ? null : 1";

// The numbers the chain gives on a 16-bit WAV under node, one JSON line.
constexpr const char* NODE_NUMBERS = R"JS(
const fs = require('fs');
const M = require(process.argv[1]);
const b = fs.readFileSync(process.argv[2]);
let at = 12, fmt = null, data = null;
while (at + 8 <= b.length) {
  const id = b.toString('latin1', at, at + 4), n = b.readUInt32LE(at + 4);
  if (id === 'fmt ') fmt = { ch: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12) };
  if (id === 'data') { data = b.subarray(at + 8, at + 8 + n); break; }
  at += 8 + n + (n & 1);
}
const frames = data.length / 2 / fmt.ch;
const chans = Array.from({ length: fmt.ch }, () => new Float32Array(frames));
for (let i = 0; i < frames; i++) for (let c = 0; c < fmt.ch; c++) chans[c][i] = data.readInt16LE((i * fmt.ch + c) * 2) / 32768;
const m = M.masterChain(chans, fmt.rate, { ceilingDbtp: M.deliveryCeilingDbtp(M.MASTER) });
console.log(JSON.stringify({ lufs: M.integratedLufs(chans, fmt.rate), tp: M.truePeakDbtp(chans, fmt.rate), gain: m.gainDb,
  out: m.outLufs, outTp: m.outTpDbtp, passes: m.passes, frames }));
)JS";

// The same numbers in the page: the file fetched through its asset address and decoded at its own
// rate by an offline context (no resampling).
constexpr const char* PAGE_NUMBERS =
    "window.__nums = null; (function () {"
    " var a = Object.values(state.project.assets).filter(function (x) { return /\\.wav$/.test(x.path); })[0];"
    " fetch(a.url).then(function (r) { return r.arrayBuffer(); }).then(function (ab) {"
    "  return new OfflineAudioContext(2, 1, 48000).decodeAudioData(ab); }).then(function (buf) {"
    "  var M = window.MarlowMaster; var ch = [buf.getChannelData(0), buf.getChannelData(1)];"
    "  var m = M.masterChain(ch, buf.sampleRate, { ceilingDbtp: M.deliveryCeilingDbtp(M.MASTER) });"
    "  window.__nums = JSON.stringify({ lufs: M.integratedLufs(ch, buf.sampleRate), tp: M.truePeakDbtp(ch, "
    "buf.sampleRate),"
    "   gain: m.gainDb, out: m.outLufs, outTp: m.outTpDbtp, passes: m.passes, frames: buf.length, rate: buf.sampleRate "
    "});"
    " }).catch(function (e) { window.__nums = JSON.stringify({ error: String(e && e.message || e) }); }); })(); 1";

// Holds the export at the native call after the mix, so the chunk writer's file can be read
// before anything else touches it; records every chunk call. The page calls every command through
// the command list (page-commands.js), read afresh on each call.
constexpr const char* HOLD_EXPORT =
    "window.__chunks = []; window.__held = null; window.__go = false; var listOnce = window.MarlowCommands;"
    " var callOnce = function (s, c, a) { return listOnce.call(s, c, a); };"
    " window.MarlowCommands = { commands: listOnce.commands, refusal: listOnce.refusal, call: function (s, c, a) {"
    "  if (c === 'studio_write_audio_chunk') { window.__chunks.push({ token: a.token, append: a.append, n: "
    "a.b64.length });"
    "   return callOnce(s, c, a).then(function (p) { window.__chunks[window.__chunks.length - 1].path = p; return p; "
    "}); }"
    "  if (c === 'studio_export') { window.__held = a; return new Promise(function (res) {"
    "   (function wait() { if (window.__go) res(callOnce(s, c, a)); else setTimeout(wait, 100); })(); }); }"
    "  return callOnce(s, c, a); } }; 1";

}  // namespace

TEST(E2eStudio, TheMasterChainReadsTheSameInTheWindowAsUnderNodeAndAShortExportReachesTheChunkWriter) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto program = media_test::make_media(
      h.home() / "Videos/program.mp4",
      {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=30", "-f", "lavfi", "-i", "sine=f=330:d=30", "-c:v", "libx264",
       "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest"});
  const auto wav = media_test::make_media(
      h.home() / "Videos/pink.wav",
      {"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.08:seed=5:r=48000:d=3", "-ac", "2", "-c:a", "pcm_s16le"});
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}}));
  ASSERT_NO_FATAL_FAILURE(h.open_studio());
  ASSERT_TRUE(h.wait_window("Marlow · Studio")) << h.log();
  ASSERT_EQ(h.evaluate_until(BOOTED, "studio"), 1) << h.log();
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id);
  const auto g = h.geometry_of(*id);
  ASSERT_TRUE(g);
  const auto drop = e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {program, wav}, 60s);
  ASSERT_EQ(drop.error, "");
  ASSERT_EQ(h.evaluate_until("pendingIngest.length === 2 ? 1 : null", "studio"), 1) << h.log();
  h.evaluate("Object.keys(ingestRecipes).forEach(function (k) { ingestRecipes[k] = false; }); ingestStart(); 1",
             "studio");
  ASSERT_EQ(h.evaluate_until("clipCount() === 2 ? 1 : null", "studio"), 1) << h.log();

  // The chain's numbers: the window's against node's on the same file.
  h.evaluate(PAGE_NUMBERS, "studio");
  const core::Json page = h.evaluate_until("window.__nums", "studio");
  ASSERT_TRUE(page.is_object()) << h.log();
  ASSERT_FALSE(page.contains("error")) << page.dump();
  const auto node = testkit::run(
      {"node", "-e", NODE_NUMBERS, (testkit::source_dir() / "shared/master-chain.js").string(), wav.string()});
  ASSERT_EQ(node.exit_code, 0) << node.err;
  const core::Json want = core::Json::parse(node.out);
  EXPECT_EQ(page["rate"], 48000) << page.dump();
  EXPECT_EQ(page["frames"], want["frames"]) << page.dump();
  for (const char* k : {"lufs", "tp", "gain", "out", "outTp"}) {
    EXPECT_NEAR(page[k].get<double>(), want[k].get<double>(), 1e-6)
        << k << ": " << page.dump() << " against " << want.dump();
  }
  EXPECT_EQ(page["passes"], want["passes"]) << page.dump();

  // A 30 s program mixes in the page and its WAV reaches the chunk writer under one token.
  h.evaluate(
      std::string(HOLD_EXPORT) +
          "; state.settings = { exportAsk: false, finish: false };"
          " window.__done = null; doExport().then(function (a) { window.__done = JSON.stringify({ ok: !!a }); }); 1",
      "studio");
  const core::Json held = h.evaluate_until("window.__held ? JSON.stringify(window.__chunks) : null", "studio");
  ASSERT_TRUE(held.is_array()) << h.evaluate(
                                       "JSON.stringify(Array.from(document.getElementById('toasts').childNodes)"
                                       ".map(function (n) { return n.textContent; }))",
                                       "studio")
                                      .dump()
                               << h.log();
  ASSERT_GE(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["append"], false) << held.dump();
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(held[i]["token"], held[0]["token"]) << held.dump();
    EXPECT_EQ(held[i]["append"], true) << held.dump();
  }
  const std::string mixed = held.back()["path"].get<std::string>();
  const auto probe = testkit::run_ffprobe(
      {"-v", "error", "-show_entries", "stream=sample_rate,channels,duration", "-of", "json", mixed});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const auto stream = core::Json::parse(probe.out)["streams"][0];
  EXPECT_EQ(stream["sample_rate"], "48000") << probe.out;
  EXPECT_EQ(stream["channels"], 2) << probe.out;
  EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 30.0, 0.05) << probe.out;
  const auto meter = testkit::run_ffmpeg({"-i", mixed, "-af", "ebur128", "-f", "null", "-"});
  const auto at = meter.err.rfind("I:");
  ASSERT_NE(at, std::string::npos) << meter.err;
  EXPECT_NEAR(std::stod(meter.err.substr(at + 2)), -14.0, 0.3) << meter.err.substr(at);
  // The harness reads a JSON text answer as JSON.
  const core::Json edl = h.evaluate("window.__held.edlJson", "studio");
  ASSERT_TRUE(edl.is_object()) << edl.dump();
  EXPECT_EQ(edl["audio_wav"], mixed);

  // Let the export run on: it ends on its toast either way, never silently.
  h.evaluate("window.__go = true; 1", "studio");
  const core::Json done = h.evaluate_until("window.__done", "studio");
  ASSERT_TRUE(done.is_object()) << h.log();
  // The export's own toast; a desktop without a file manager (as here) adds the reveal's own after it.
  const core::Json said = h.evaluate(
      "(function () { var t = document.getElementById('toasts').childNodes, out = [];"
      " for (var i = 0; i < t.length; i++) out.push(t[i].textContent); return JSON.stringify(out); })()",
      "studio");
  bool ended = false;
  for (const auto& toast : said) {
    const std::string text = toast.get<std::string>();
    ended = ended || text.find("Exported \u00b7 ") != std::string::npos ||
            text.find("Export failed: ") != std::string::npos;
  }
  EXPECT_TRUE(ended) << said.dump();
  EXPECT_EQ(h.stop(), 0);
}
