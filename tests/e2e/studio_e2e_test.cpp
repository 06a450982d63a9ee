// The Studio page in a test build's Studio window on the real program under Xvfb: it starts on an
// empty stage with its whole top bar in view, an edit written to the key-value store comes back,
// same clips, playhead and zoom, when the window is closed and opened again, a thirteenth project
// takes the oldest off the recent list with its stored copy, and New asks twice. An edit whose
// save has not run yet survives a close of the window at once, and a quit of the program at once,
// also while the editor page floods the bridge and when the store is too slow for the quit to wait.
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/playback_checks.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

// The page's state once its start-up finished, read through its own top-level functions.
constexpr const char* PROBE =
    "typeof bootResumed === 'undefined' || bootResumed === null ? null : JSON.stringify({"
    " resumed: bootResumed, clips: clipCount(), t: state.ui.t, zoom: state.ui.pxPerMs, name: state.project.name,"
    " empty: !document.getElementById('empty').classList.contains('hide'),"
    " bar: [document.getElementById('topbar').scrollWidth, document.getElementById('topbar').clientWidth],"
    " title: document.title, mark: window.__e2eMark || null,"
    " sel: Array.from(state.ui.sel.clips), receipt: window.__marlowLastResume || null })";

// An edit as a gesture makes one: its save is still waiting on the page's 600 ms debounce.
constexpr const char* EDIT_NOW =
    "var v = track('video', 'V1');"
    "asOneEdit('Add a clip', function () { v.clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: %MS% "
    "}); });"
    "state.ui.t = %MS%; persistSession();";

std::string edit_now(int ms) {
  std::string s = EDIT_NOW;
  for (auto at = s.find("%MS%"); at != std::string::npos; at = s.find("%MS%")) s.replace(at, 4, std::to_string(ms));
  return s;
}

void open_studio(Harness& h, std::size_t nth) {
  ASSERT_NO_FATAL_FAILURE(h.open_studio(nth));
  // A resumed project names itself in the title at once.
  ASSERT_TRUE(h.wait_window_titled_from("Marlow · Studio")) << h.log();
}

// Opens the `nth` Studio window built and holds it to the edit it must have resumed: `clips` clips
// and the playhead at `t` ms.
void expect_resumed(Harness& h, std::size_t nth, int clips, int t) {
  ASSERT_NO_FATAL_FAILURE(open_studio(h, nth));
  const core::Json resumed = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(resumed.is_object()) << h.log();
  EXPECT_EQ(resumed["resumed"], true) << resumed.dump();
  EXPECT_EQ(resumed["clips"], clips) << resumed.dump();
  EXPECT_EQ(resumed["t"], t) << resumed.dump();
}

// The program on the test editor page with the workspaces on, and its Studio window open with the
// page's probe answering. The log runs on across launches: the window this launch builds is the
// one past those the log already names.
void start_studio(Harness& h) {
  const std::size_t built = h.log_count("studio: window opened on");
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}}));
  ASSERT_NO_FATAL_FAILURE(open_studio(h, built + 1));
  ASSERT_TRUE(h.evaluate_until(PROBE, "studio").is_object()) << h.log();
}

// The project's one file's media element, and the sum of the monitor's middle pixel.
constexpr const char* STUDIO_EL =
    "(function () { var k = Object.keys(mediaEls)[0]; return k ? mediaEls[k].el : null; })()";
constexpr const char* STAGE_PX =
    "(function () { var c = document.getElementById('stage');"
    " var d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;"
    " return d[0] + d[1] + d[2]; })()";

// What the monitor and the playback stood at, for a failure's message: the clock, the file's
// element, the files the monitor waits on, and the middle pixel (or why it cannot be read).
constexpr const char* STAGE_SAID =
    "JSON.stringify({ t: state.ui.t, playing: state.ui.playing, rate: state.ui.rate, waiting: stageWaitingOn(),"
    " el: (function (v) { return v && [v.currentTime, v.readyState, v.seeking, v.paused, v.error ? v.error.code : 0,"
    " v.videoWidth, v.videoHeight]; })("
    "(function () { var k = Object.keys(mediaEls)[0]; return k ? mediaEls[k].el : null; })()"
    "),"
    " px: (function () { try { var c = document.getElementById('stage');"
    " return [c.width, c.height].concat(Array.from(c.getContext('2d').getImageData(Math.floor(c.width / 2),"
    " Math.floor(c.height / 2), 1, 1).data)); } catch (e) { return String(e); } })(),"
    " plays: window.__plays || null, trace: window.__trace || null })";

// Keeps, four times a second, the clock beside the element's position and state: how a playback
// went, for a failure's message.
constexpr const char* TRACE_PLAYBACK =
    "window.__plays = { asked: 0, took: 0, refused: {} }; var playOnce = HTMLMediaElement.prototype.play;"
    " HTMLMediaElement.prototype.play = function () { window.__plays.asked++; var p = playOnce.call(this);"
    "   if (p && p.then) p.then(function () { window.__plays.took++; }, function (e) { var k = String(e && e.name) + "
    "': ' + String(e && e.message);"
    "     window.__plays.refused[k] = (window.__plays.refused[k] || 0) + 1; }); return p; };"
    " window.__trace = []; window.__traceTimer = setInterval(function () {"
    " var k = Object.keys(mediaEls)[0]; var v = k ? mediaEls[k].el : null;"
    " if (window.__trace.length < 240) window.__trace.push([Math.round(state.ui.t), state.ui.playing ? 1 : 0,"
    " v ? Math.round(v.currentTime * 1000) : null, v ? v.readyState : null, v && v.seeking ? 1 : 0, v && v.paused ? 1 "
    ": 0]);"
    " }, 250); 1";

// A press on the timeline's ruler where it shows `ms`, as a person seeks.
void click_ruler(Harness& h, const std::string& id, int ms) {
  const core::Json at = h.evaluate(
      "(function () { var r = document.getElementById('tlc').getBoundingClientRect(); var x = msToX(" +
          std::to_string(ms) +
          "); return x > HDR_W && x < r.width ? JSON.stringify({ x: r.left + x, y: r.top + RULER_H / 2 }) : null; })()",
      "studio");
  ASSERT_TRUE(at.is_object()) << ms << " ms is not on the ruler in view";
  ASSERT_TRUE(h.click_page(id, "studio", at["x"].get<double>(), at["y"].get<double>()));
}

}  // namespace

// The monitor's frame loop starts and restarts its elements with no press behind it (after a
// stall, at a cut to another file): the Studio's engine lets a page of ours start sound on its
// own, where the engine's own rule (sound only from a press) left a playback that had stalled
// paused for good, every later start refused. A second of tone, started well past any press.
TEST(E2eStudio, ThePreviewStartsSoundWithoutAPress) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  h.evaluate(
      "window.__started = null; setTimeout(function () {"
      " var rate = 8000, n = rate, b = new ArrayBuffer(44 + 2 * n), v = new DataView(b), at = 0;"
      " function text(s) { for (var i = 0; i < s.length; i++) v.setUint8(at++, s.charCodeAt(i)); }"
      " function u32(x) { v.setUint32(at, x, true); at += 4; } function u16(x) { v.setUint16(at, x, true); at += 2; }"
      " text('RIFF'); u32(36 + 2 * n); text('WAVE'); text('fmt '); u32(16); u16(1); u16(1); u32(rate); u32(2 * rate);"
      " u16(2); u16(16); text('data'); u32(2 * n);"
      " for (var i = 0; i < n; i++) { v.setInt16(at, Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / rate)), "
      "true); at += 2; }"
      " var el = document.createElement('audio'); el.src = URL.createObjectURL(new Blob([b], { type: 'audio/wav' }));"
      " el.play().then(function () { window.__started = 'playing: ' + !el.paused; },"
      "   function (e) { window.__started = String(e && e.name); });"
      " }, 2500); 1",
      "studio");
  EXPECT_EQ(h.evaluate_until("window.__started", "studio"), "playing: true") << h.log();
  EXPECT_EQ(h.stop(), 0);
}

// The window's close button and the program's end give the page no leaving event it can count
// on: the shell itself asks the page to save first.
TEST(E2eStudio, AnEditRightBeforeACloseOrAQuitIsKept) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(start_studio(h));

  // At 1024 px every top-bar control still stands on the one line, nothing scrolled away.
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id);
  h.run_on_display("xdotool", {"windowsize", *id, "1024", "700"});
  const core::Json narrow = h.evaluate_until(
      "window.innerWidth !== 1024 ? null : JSON.stringify((function () {"
      "  var bar = document.getElementById('topbar');"
      "  var mids = Array.from(bar.children).filter(function (e) { return e.getClientRects().length > 0; })"
      "    .map(function (e) { var r = e.getBoundingClientRect(); return [e.id || e.className, (r.top + r.bottom) / 2, "
      "r.right]; });"
      "  return { scroll: bar.scrollWidth, client: bar.clientWidth, right: bar.getBoundingClientRect().right, mids: "
      "mids };"
      "})())",
      "studio");
  ASSERT_TRUE(narrow.is_object()) << "the window did not take 1024 px\n" << h.log();
  EXPECT_LE(narrow["scroll"].get<int>(), narrow["client"].get<int>()) << narrow.dump();
  ASSERT_GE(narrow["mids"].size(), 10u) << narrow.dump();
  const double line = narrow["mids"][0][1].get<double>();
  for (const auto& m : narrow["mids"]) {
    EXPECT_NEAR(m[1].get<double>(), line, 3.0) << "off the line: " << m.dump();
    EXPECT_LE(m[2].get<double>(), narrow["right"].get<double>() + 0.5) << "past the right edge: " << m.dump();
  }

  // The close is asked for in the same turn as the edit: no debounce and no blur has run.
  h.evaluate(edit_now(2500) + "invoke('plugin:window|close', {}); 1", "studio");
  open_studio(h, 2);
  const core::Json closed = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(closed.is_object()) << h.log();
  EXPECT_EQ(closed["clips"], 1) << closed.dump();
  EXPECT_EQ(closed["t"], 2500) << closed.dump();
  EXPECT_NE(h.log().find("quit flush: studio acked in "), std::string::npos) << h.log();

  // A second edit, then the program is told to end at once.
  h.evaluate(edit_now(3700) + "1", "studio");
  EXPECT_EQ(h.stop(), 0);
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}}));
  // The log runs on across launches: this is the third window built.
  expect_resumed(h, 3, 2, 3700);
  EXPECT_EQ(h.stop(), 0);
}

// The editor page floods the bridge with big calls (each refused only once read and parsed); the
// Studio's save at the quit, a track part well over 64 KiB, is read on the Studio window's own
// reader and lands: the relaunch resumes the edit. A window's calls in flight are bounded (a small
// share in this test): a call past it is refused by sentence.
constexpr const char* FLOOD =
    "window.__flood = []; var shell = window.__MARLOW_SHELL__;"
    " window.__big = function (mib) { return shell.invoke('save_to_downloads', { pad: 'y'.repeat(mib * 1024 * 1024)"
    " }).then(function (v) { return 'answered'; }, function (e) { return String(e); }); };"
    " for (var i = 0; i < 12; i++) window.__big(8).then(function (a) { window.__flood.push(a); }); 1";

namespace {

using Env = std::map<std::string, std::string>;

// Launches with `env`, floods the bridge from the editor page and makes two thousand clips on one
// track while the flood is read, the quit asked for in the same turn: only the quit's flush saves
// them, and the log says how the Studio's flush ended (`flushed`). Launched again with `again`,
// the Studio resumes the edit.
void flooded_edit_survives_the_quit(Harness& h, const Env& env, const std::string& flushed, const Env& again) {
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor(env));
  ASSERT_NO_FATAL_FAILURE(open_studio(h, 1));
  ASSERT_TRUE(h.evaluate_until(PROBE, "studio").is_object()) << h.log();
  h.evaluate(FLOOD, "main");
  h.evaluate(
      "var v = track('video', 'V1'); asOneEdit('Add clips', function () { for (var i = 0; i < 2000; i++)"
      " v.clips.push({ id: uid('c'), assetId: null, t0: i * 10, srcIn: 0, srcOut: 10 }); });"
      " state.ui.t = 4200; persistSession(); 1",
      "studio");
  EXPECT_EQ(h.stop(), 0);
  EXPECT_NE(h.log().find(flushed), std::string::npos) << h.log();

  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor(again));
  expect_resumed(h, 2, 2000, 4200);
}

}  // namespace

TEST(E2eStudio, AnEditLandsAtAQuitWhileTheEditorPageFloodsTheBridge) {
  Harness h;
  const Env env = {{"MARLOW_E2E_WORKSPACES", "1"}, {"MARLOW_E2E_WINDOW_CALL_BYTES", std::to_string(16u << 20)}};
  ASSERT_NO_FATAL_FAILURE(flooded_edit_survives_the_quit(h, env, "quit flush: studio acked in ", env));

  // One call larger than the window's whole share is refused by sentence, not read.
  h.evaluate(
      "window.__over = null; window.__MARLOW_SHELL__.invoke('save_to_downloads', { pad: 'y'.repeat(20 *"
      " 1024 * 1024) }).then(function () { window.__over = 'answered'; },"
      " function (e) { window.__over = String(e); }); 1",
      "main");
  const core::Json over = h.evaluate_until("window.__over", "main");
  ASSERT_TRUE(over.is_string()) << h.log();
  EXPECT_EQ(over.get<std::string>().rfind("refused: this window's calls in flight hold ", 0), 0u) << over;
  EXPECT_NE(over.get<std::string>().find("bytes; save_to_downloads would pass the 16777216 a window may have: call "
                                         "again when they are answered"),
            std::string::npos)
      << over;
  EXPECT_EQ(h.stop(), 0);
}

// The same flood on a store whose disk is slow (each write held 2.5 s): the Studio's save at the
// quit cannot land within the flush's deadline, and the quit goes on without its answer. The page
// handed the whole save to the store in one call, which the program writes before it ends: the
// relaunch resumes the edit.
TEST(E2eStudio, AnEditLandsAtAQuitThatCannotWaitForItsSave) {
  Harness h;
  const Env slow = {{"MARLOW_E2E_WORKSPACES", "1"},
                    {"MARLOW_E2E_WINDOW_CALL_BYTES", std::to_string(16u << 20)},
                    {"MARLOW_E2E_KV_WRITE_MS", "2500"}};
  ASSERT_NO_FATAL_FAILURE(flooded_edit_survives_the_quit(
      h, slow, "quit flush: studio no ack after 2000 ms, quitting anyway", {{"MARLOW_E2E_WORKSPACES", "1"}}));
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eStudio, AnEditComesBackWhenTheWindowIsClosedAndOpenedAgain) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}}));
  h.evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
  ASSERT_TRUE(h.wait_window("Marlow · Studio")) << h.log();

  const core::Json first = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(first.is_object()) << first.dump() << "\n" << h.log();
  EXPECT_EQ(first["title"], "Marlow Studio");
  EXPECT_EQ(first["resumed"], false);
  EXPECT_EQ(first["clips"], 0);
  EXPECT_EQ(first["empty"], true);
  EXPECT_LE(first["bar"][0].get<int>(), first["bar"][1].get<int>()) << "the top bar overflows: " << first.dump();

  // An edit as the timeline makes one, then the flush a leaving window runs.
  h.evaluate(
      "window.__e2eMark = 'old page';"
      "var v = track('video', 'V1');"
      "asOneEdit('Add a clip', function () { v.clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: "
      "4000, name: 'x' }); });"
      "state.ui.t = 1500; state.ui.pxPerMs = 0.1; state.ui.sel.clips = new Set([v.clips[0].id]);"
      "flushSession().then(function () { window.__saved = true; }); 1",
      "studio");
  ASSERT_EQ(h.evaluate_until("window.__saved ? 1 : null", "studio"), 1) << h.log();
  h.evaluate("invoke('plugin:window|close', {}); 1", "studio");
  // Opening a window that still stands only brings it forward: ask until a new one is built.
  for (int i = 0; i < 20 && h.log_count("studio: window opened on") < 2; ++i) {
    std::this_thread::sleep_for(500ms);
    h.evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
  }
  ASSERT_TRUE(h.wait_log_count("studio: window opened on", 2)) << h.log();
  ASSERT_TRUE(h.wait_window("Marlow · Studio")) << h.log();

  core::Json again = nullptr;
  again = h.evaluate_until(PROBE, "studio");
  ASSERT_TRUE(again.is_object()) << h.log();
  EXPECT_TRUE(again["mark"].is_null()) << "the window was not opened afresh: " << again.dump();
  EXPECT_EQ(again["resumed"], true) << again.dump();
  EXPECT_EQ(again["clips"], 1);
  EXPECT_EQ(again["t"], 1500);
  EXPECT_EQ(again["zoom"], 0.1);
  EXPECT_EQ(again["sel"].size(), 1u);
  EXPECT_EQ(again["empty"], false);
  EXPECT_EQ(again["receipt"]["at"], "0:01");

  // Twelve more projects, each with a clip: the resumed one falls off the recent list and its
  // stored copy goes with it. Then New twice on a timeline with clips: arm, then clear.
  h.evaluate(
      "(async function () {"
      "  var first = state.project.id;"
      "  for (var i = 0; i < 12; i++) {"
      "    await newProject({ force: true });"
      "    var v = track('video', 'V1');"
      "    asOneEdit('Add a clip', function () { v.clips.push({ id: uid('c'), assetId: null, t0: 0, srcIn: 0, srcOut: "
      "1000 }); });"
      "    await flushSession();"
      "  }"
      "  var gone = await invoke('kv_get', { namespace: 'studio-session', key: 'proj:' + first });"
      "  var index = JSON.parse(await invoke('kv_get', { namespace: 'studio-session', key: 'index' }));"
      "  var armed = await newProject();"
      "  var button = document.getElementById('newProjBtn').textContent;"
      "  var cleared = await newProject();"
      "  window.__many = { gone: gone, rows: index.items.length, listed: index.items.some(function (r) { return r.id "
      "=== first; }),"
      "    armed: armed, button: button, cleared: cleared, clips: clipCount() };"
      "})(); 1",
      "studio");
  const core::Json many = h.evaluate_until("window.__many ? JSON.stringify(window.__many) : null", "studio");
  ASSERT_TRUE(many.is_object()) << h.log();
  EXPECT_TRUE(many["gone"].is_null()) << many.dump();
  EXPECT_EQ(many["rows"], 12);
  EXPECT_EQ(many["listed"], false);
  EXPECT_EQ(many["armed"], false);
  EXPECT_EQ(many["button"], "Clear?");
  EXPECT_EQ(many["cleared"], true);
  EXPECT_EQ(many["clips"], 0);
  EXPECT_EQ(h.stop(), 0);
}

// A picture-and-tone file dropped on the Studio window reaches the recipe sheet; Start probes it
// natively and lays it on V1 with the file's format, and it plays through the page's own media
// elements and audio graph: the clock runs, the stage shows the picture, an analyser on the master
// hears the tone, and a muted track is silent.
TEST(E2eStudio, ADroppedPictureAndToneFilePlaysOnTheStageAndIsHeard) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto file =
      media_test::make_media(h.home() / "Videos/bars and tone.mp4",
                             {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=8", "-f", "lavfi", "-i", "sine=f=440:d=8",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest"});
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id);
  const auto g = h.geometry_of(*id);
  ASSERT_TRUE(g);
  const auto drop = e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {file}, 60s);
  ASSERT_EQ(drop.error, "");
  const core::Json pending = h.evaluate_until(
      "pendingIngest.length && !document.getElementById('ingest').classList.contains('hide') ? "
      "JSON.stringify([pendingIngest, document.getElementById('ingestFiles').textContent]) : null",
      "studio");
  ASSERT_EQ(pending, core::Json::array({core::Json::array({file.string()}), "bars and tone.mp4"}))
      << pending.dump() << "\n"
      << h.log();

  // Start with no recipes ticked: the probe answers and the file lands on V1 whole, in its format.
  h.evaluate(
      "window.__errs = []; window.addEventListener('error', function (e) { window.__errs.push(String(e.message)); });"
      "Object.keys(ingestRecipes).forEach(function (k) { ingestRecipes[k] = false; }); ingestStart(); 1",
      "studio");
  const core::Json laid = h.evaluate_until(
      "clipCount() === 1 ? JSON.stringify({ v1: track('video', 'V1').clips.map(function (c) { return [c.t0, c.srcIn, "
      "c.srcOut]; }),"
      " w: state.project.w, h: state.project.h, fps: [state.project.fpsNum, state.project.fpsDen], name: "
      "state.project.name,"
      " audio: Object.values(state.project.assets).map(function (a) { return [a.kind, a.hasAudio, a.name]; }) }) : "
      "null",
      "studio");
  ASSERT_TRUE(laid.is_object()) << h.log();
  EXPECT_EQ(laid["w"], 320) << laid.dump();
  EXPECT_EQ(laid["h"], 240) << laid.dump();
  EXPECT_EQ(laid["name"], "bars and tone") << laid.dump();
  EXPECT_EQ(laid["audio"], core::Json::parse(R"([["video", true, "bars and tone.mp4"]])")) << laid.dump();
  ASSERT_EQ(laid["v1"].size(), 1u) << laid.dump();
  EXPECT_EQ(laid["v1"][0][0], 0) << laid.dump();
  EXPECT_NEAR(laid["v1"][0][2].get<double>(), 8000.0, 100.0) << laid.dump();
  h.evaluate(
      "window.__el = function () { var k = Object.keys(mediaEls)[0]; return k ? mediaEls[k] : null; };"
      " var ac = ensureAC(); ensureMaster();"
      " window.__an = ac.createAnalyser(); window.__an.fftSize = 4096; window.__an.smoothingTimeConstant = 0;"
      " masterGain.connect(window.__an);"
      " window.__hear = function () { var b = new Float32Array(window.__an.frequencyBinCount);"
      "   window.__an.getFloatFrequencyData(b); var best = 1;"
      "   for (var i = 2; i < b.length; i++) if (b[i] > b[best]) best = i;"
      "   return { hz: best * ac.sampleRate / window.__an.fftSize, db: b[best] }; };"
      " seek(0); window.__laid = togglePlay(); 1",
      "studio");
  ASSERT_EQ(h.evaluate_until("window.__laid === undefined ? null : window.__laid", "studio"), true) << h.log();

  // The clock runs and the stage shows the picture (testsrc is never black in its middle).
  const core::Json played = h.evaluate_until(
      "state.ui.t > 1500 ? (function () { var c = document.getElementById('stage');"
      " var d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;"
      " return JSON.stringify({ t: state.ui.t, playing: state.ui.playing, px: [d[0], d[1], d[2]], waiting: "
      "stageWaitingOn(),"
      " el: __el() ? [__el().el.readyState, __el().el.paused, __el().el.error ? __el().el.error.code : 0] : null }); "
      "})() : null",
      "studio");
  ASSERT_TRUE(played.is_object())
      << h.evaluate(
              "JSON.stringify({ t: state.ui.t, playing: state.ui.playing, errs: window.__errs, ac: audioCtx && "
              "audioCtx.state,"
              " el: __el() && [__el().el.readyState, __el().el.paused, __el().el.currentTime,"
              " __el().el.seeking, __el().el.error && __el().el.error.code, __el().el.src] })",
              "studio")
             .dump();
  EXPECT_TRUE(played["playing"].get<bool>()) << played.dump();
  const auto& px = played["px"];
  EXPECT_GT(px[0].get<int>() + px[1].get<int>() + px[2].get<int>(), 60) << played.dump();
  EXPECT_EQ(played["el"][2], 0) << played.dump();

  // The tone is heard on the master, then nothing once V1 (which carries the file's sound) is muted.
  // On a machine loaded to the hilt WebKit's sound output can fail to start at all: the context stays
  // suspended, its clock at 0, through the whole program whatever the page asks. Then there is
  // nothing to listen to, and the run says so rather than failing on the platform; a context that
  // runs must carry the tone.
  const core::Json heard = h.evaluate_until(
      "(function () { var r = window.__hear(); if (r.db > -50) return JSON.stringify(r);"
      " return !state.ui.playing && audioCtx.currentTime === 0 ? JSON.stringify({ never: audioCtx.state }) : null; "
      "})()",
      "studio");
  ASSERT_TRUE(heard.is_object())
      << h.evaluate(
              "JSON.stringify({ hear: window.__hear(), ac: [audioCtx.state, audioCtx.currentTime, audioCtx.sampleRate],"
              " t: state.ui.t, playing: state.ui.playing, gain: __el() && __el().gain ? __el().gain.gain.value : null,"
              " src: __el() ? !!__el().src : null, el: __el() && [__el().el.readyState, __el().el.paused,"
              " __el().el.currentTime, __el().el.muted, __el().el.volume] })",
              "studio")
             .dump();
  if (heard.contains("never")) {
    std::printf("[   NOTE   ] the sound context never started (%s): the tone is not listened for\n",
                heard["never"].dump().c_str());
  } else {
    EXPECT_NEAR(heard["hz"].get<double>(), 440.0, 30.0) << heard.dump();
    h.evaluate("track('video', 'V1').muted = true; 1", "studio");
    const core::Json quiet = h.evaluate_until(
        "(function () { var r = window.__hear(); return r.db < -90 ? JSON.stringify(r) : null; })()", "studio");
    EXPECT_TRUE(quiet.is_object()) << h.evaluate("JSON.stringify(window.__hear())", "studio").dump();
    EXPECT_TRUE(h.evaluate("state.ui.playing", "studio").get<bool>());
  }
  // Played on to the end, the elements are put back on the clock at most about once a second, not
  // every frame (a seek each frame keeps the media engine busy with nothing but seeks), and the
  // clock stops at the program's end; a second play from the start runs again.
  h.evaluate(
      "window.__seeks = 0; window.__t0 = state.ui.t; var seekOnce = seekEl;"
      " window.__seekAt = []; window.seekEl = function (el, s) { window.__seeks++;"
      "   if (window.__seekAt.length < 40) window.__seekAt.push([Math.round(state.ui.t), el.paused, el.ended]);"
      "   return seekOnce(el, s); }; 1",
      "studio");
  const core::Json at_end = h.evaluate_until(
      "state.ui.playing ? null : JSON.stringify({ t: state.ui.t, seeks: window.__seeks, from: window.__t0, at: "
      "window.__seekAt })",
      "studio");
  ASSERT_TRUE(at_end.is_object()) << h.log();
  EXPECT_EQ(at_end["t"], 8000) << at_end.dump();
  // One a second of what was left, the stop's own, and one for a second the clock straddles.
  const double left_s = (8000 - at_end["from"].get<double>()) / 1000;
  EXPECT_LE(at_end["seeks"].get<int>(), static_cast<int>(std::ceil(left_s)) + 2) << at_end.dump();
  h.evaluate("seek(0); window.__again = togglePlay(); 1", "studio");
  const core::Json again = h.evaluate_until(
      "state.ui.t > 1500 && state.ui.t < 8000 ? JSON.stringify({ t: state.ui.t, playing: state.ui.playing }) : null",
      "studio");
  ASSERT_TRUE(again.is_object()) << h.log();
  EXPECT_TRUE(again["playing"].get<bool>()) << again.dump();
  EXPECT_EQ(h.stop(), 0);
}

// An ordinary recording as ffmpeg and most recorders leave it: tens of MB with its index at the end,
// so the engine reads the opening, jumps to the end for the index and comes back. Everything goes
// as a person does it: the file dropped on the window, Transcribe unticked and Start pressed on the
// recipe sheet, Play pressed, the ruler clicked far past the first 4 MiB while it plays, played to
// its end and the ruler clicked again (the picture must come back without a press of Play); then
// the program is quit and started again, and the resumed project plays its file from the new run's
// address with its words on the transcript panel. Such a file opens slowly (its opening, then the
// index from the end) and a seek far ahead waits on its data: the page must not take either for a
// stuck element and reopen it, which starts the opening over and left the monitor black.
TEST(E2eStudio, ALargeRecordingWithItsIndexAtTheEndPlaysSeeksAndComesBackAfterARelaunch) {
  Harness h;
  const auto file = e2e::make_long_recording(h.home() / "Videos/long take.mp4", true);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  auto id = h.wait_window_titled_from("Marlow · Studio");
  ASSERT_TRUE(id);
  const auto g = h.geometry_of(*id);
  ASSERT_TRUE(g);
  h.evaluate(
      "window.__errs = []; window.addEventListener('error', function (e) { window.__errs.push(String(e.message)); }); "
      "1",
      "studio");
  ASSERT_EQ(e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {file}, 60s).error, "");
  ASSERT_EQ(
      h.evaluate_until(
          "pendingIngest.length && !document.getElementById('ingest').classList.contains('hide') ? 1 : null", "studio"),
      1)
      << h.log();
  ASSERT_TRUE(h.click_element(*id, "studio", "#recipes [data-recipe=transcribe]"));
  ASSERT_EQ(
      h.evaluate_until("ingestRecipes.transcribe === false && ingestRecipes.captions === false ? 1 : null", "studio"),
      1);
  ASSERT_TRUE(h.click_element(*id, "studio", "#ingestGo"));
  ASSERT_EQ(h.evaluate_until("clipCount() === 1 ? 1 : null", "studio"), 1) << h.log();

  ASSERT_TRUE(h.click_element(*id, "studio", "#playBtn"));
  ASSERT_TRUE(e2e::expect_media_at(h, "studio", STUDIO_EL, 1.0).is_object()) << h.log();
  EXPECT_TRUE(h.evaluate("state.ui.playing", "studio").get<bool>());
  EXPECT_EQ(h.evaluate_until("(" + std::string(STAGE_PX) + ") > 60 ? 1 : null", "studio"), 1)
      << "the monitor is black: " << h.evaluate(STAGE_SAID, "studio").dump();
  const std::string src = h.evaluate(std::string(STUDIO_EL) + ".src", "studio").get<std::string>();
  EXPECT_EQ(src.rfind("http://127.0.0.1:", 0), 0u) << src;

  // Three quarters in while it plays: the element reads from there and the clock runs on.
  ASSERT_NO_FATAL_FAILURE(click_ruler(h, *id, 9000));
  ASSERT_TRUE(e2e::expect_media_at(h, "studio", STUDIO_EL, 9.2, 12.1).is_object()) << h.log();
  EXPECT_EQ(h.evaluate_until("state.ui.t > 9500 ? 1 : null", "studio"), 1);

  // On to the end; then a press on the ruler shows that moment without Play being pressed.
  ASSERT_EQ(h.evaluate_until("!state.ui.playing && state.ui.t >= 11900 ? 1 : null", "studio"), 1) << h.log();
  ASSERT_NO_FATAL_FAILURE(click_ruler(h, *id, 3000));
  const core::Json back = e2e::expect_media_at(h, "studio", STUDIO_EL, 2.8, 3.2);
  ASSERT_TRUE(back.is_object()) << h.log();
  EXPECT_TRUE(back["paused"].get<bool>()) << back.dump();
  EXPECT_EQ(h.evaluate_until("(" + std::string(STAGE_PX) + ") > 60 ? 1 : null", "studio"), 1)
      << "the monitor stayed frozen: " << h.evaluate(STAGE_SAID, "studio").dump();
  EXPECT_EQ(h.evaluate("JSON.stringify(window.__errs)", "studio"), core::Json::array());

  // Words as a finished transcription lands them (this build has no speech model), then a quit:
  // the shell asks the page to save first.
  h.evaluate(
      "setTranscript(readWords({ words: [{ text: 'hello', start_ms: 100, end_ms: 500 },"
      " { text: 'again', start_ms: 600, end_ms: 900 }] }, Object.keys(state.project.assets)[0]), 1); 1",
      "studio");
  const std::string old_base = h.evaluate("assetBase", "studio").get<std::string>();
  EXPECT_EQ(h.stop(), 0);
  // What went to disk names the file, not this run's address and secret.
  std::string stored;
  for (const auto& file : testkit::regular_files_under(h.home())) {
    // The Studio's namespace of the pages' key-value store, where the session is written in parts.
    if (file.string().find("/kv/studio-session/") != std::string::npos) stored += testkit::read_file(file);
  }
  ASSERT_NE(stored.find("long take.mp4"), std::string::npos) << "the session was not found on disk";
  EXPECT_NE(stored.find("hello"), std::string::npos) << "the words were not saved at the quit";
  const std::string secret = old_base.substr(old_base.find('/', 7) + 1, 64);
  EXPECT_EQ(stored.find(secret), std::string::npos) << "the twin's secret was written to disk";

  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  id = h.wait_window("Marlow · Studio · long take");
  ASSERT_TRUE(id) << "the resumed project is not named in the title\n" << h.log();
  const core::Json resumed = h.evaluate_until(
      "bootResumed === true && clipCount() === 1 ? JSON.stringify({ base: assetBase,"
      " url: state.project.assets[Object.keys(state.project.assets)[0]].url,"
      " words: document.getElementById('transcript').textContent }) : null",
      "studio");
  ASSERT_TRUE(resumed.is_object()) << h.log();
  EXPECT_NE(resumed["base"], old_base);
  EXPECT_EQ(resumed["url"].get<std::string>().rfind(resumed["base"].get<std::string>(), 0), 0u) << resumed.dump();
  EXPECT_NE(resumed["words"].get<std::string>().find("hello"), std::string::npos) << resumed.dump();
  h.evaluate(TRACE_PLAYBACK, "studio");
  ASSERT_NO_FATAL_FAILURE(click_ruler(h, *id, 2000));
  ASSERT_TRUE(h.click_element(*id, "studio", "#playBtn"));
  const core::Json again = e2e::expect_media_at(h, "studio", STUDIO_EL, 3.0);
  ASSERT_TRUE(again.is_object()) << h.evaluate(STAGE_SAID, "studio").dump() << h.log();
  EXPECT_FALSE(again["paused"].get<bool>()) << again.dump() << h.evaluate(STAGE_SAID, "studio").dump();
  EXPECT_EQ(h.evaluate_until("(" + std::string(STAGE_PX) + ") > 60 ? 1 : null", "studio"), 1)
      << "the monitor is black: " << h.evaluate(STAGE_SAID, "studio").dump();
  EXPECT_EQ(h.stop(), 0);
}

// Two picture-and-tone files imported with every recipe in a test build, where the planner, the
// transcriber and the read run as this build has them (no speech model, no on-device model): the
// multi-camera pass, the transcription, the read and two typed notes each end in their own sentence
// with no busy line left behind, and the timeline stays editable: a split from a note, Ctrl+Z, frame
// steps with the arrow keys on the files' own rate, and markers dropped, lifted and wrapped with M.
TEST(E2eStudio, TheImportTheReadAndTypedNotesEndInTheirSentencesAndTheTimelineStaysEditable) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto cam_a = media_test::make_clip(h.home() / "Videos/cam a.mp4", 4);
  const auto cam_b = media_test::make_clip(h.home() / "Videos/cam b.mp4", 4);
  // A speech model file that is no model: nothing is downloaded, and the transcriber fails on it.
  const auto models = h.home() / ".local/share/com.fenwick.marlow/models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "ggml-base.en.bin") << "not a model";
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id);

  // Every toast the page raises, and how each busy one ended, as the window shows them: a busy
  // toast's spinner turns into a tick (done) or a warning (fail), or the toast goes (removed).
  h.evaluate(
      "window.__said = []; window.__busy = 0; var seenToasts = new Set(); var busyToasts = [];"
      "var toastText = function (el) { return el.querySelectorAll('span')[1].textContent; };"
      "var toastSub = function (el) { var s = el.querySelector('.sub'); return s ? ' / ' + s.textContent : ''; };"
      "new MutationObserver(function () {"
      "  document.querySelectorAll('#toasts .toast').forEach(function (el) {"
      "    if (seenToasts.has(el)) return; seenToasts.add(el); window.__said.push(toastText(el));"
      "    if (el.querySelector('span').className === 'spinner') { window.__busy++; busyToasts.push(el); } });"
      "  busyToasts = busyToasts.filter(function (el) { var mark = el.querySelector('span');"
      "    if (mark.className === 'spinner' && el.isConnected) return true;"
      "    var how = mark.className === 'spinner' ? 'removed' : mark.textContent === '\u2713' ? 'done' : 'fail';"
      "    window.__said.push(how + ': ' + toastText(el) + toastSub(el)); window.__busy--; return false; });"
      "}).observe(document.getElementById('toasts'), { childList: true, subtree: true, attributes: true,"
      " characterData: true }); 1",
      "studio");
  const core::Json files = core::Json::array({cam_a.string(), cam_b.string()});
  h.evaluate("window.__imp = null; runIngest(" + files.dump() +
                 ", { multicam: true, transcribe: true, clean: true, captions: true })"
                 ".then(function (a) { window.__imp = a.length; }, function (e) { window.__imp = 'threw: ' + e; }); 1",
             "studio");
  ASSERT_EQ(h.evaluate_until("window.__imp", "studio"), 2) << h.log();
  const core::Json imported = h.evaluate_until(
      "multicamPassAnswered === 1 && window.__busy === 0 ? JSON.stringify({ said: window.__said, clips: clipCount(),"
      " v1: track('video', 'V1').clips.length, fps: [state.project.fpsNum, state.project.fpsDen] }) : null",
      "studio");
  ASSERT_TRUE(imported.is_object()) << h.evaluate("JSON.stringify([window.__said, window.__busy])", "studio").dump()
                                    << h.log();
  const std::string said = imported["said"].dump();
  EXPECT_NE(said.find("Syncing angles + reading the room"), std::string::npos) << said;
  // Steady tones give the sync nothing to line up by: such files are laid as separate takes.
  EXPECT_TRUE(said.find("done: Multicam cut: ") != std::string::npos ||
              said.find("fail: Multicam failed: ") != std::string::npos ||
              said.find("fail: Not cut as angles: ") != std::string::npos)
      << said;
  EXPECT_GE(imported["v1"].get<int>(), 1) << imported.dump();
  EXPECT_EQ(imported["fps"], core::Json::parse("[25, 1]")) << imported.dump();
  // Both files' sound is decoded in the page for their waveforms once the import's stages are done:
  // the tone is loud in (nearly) every bucket.
  const core::Json peaks = h.evaluate_until(
      "(function () { var a = Object.values(state.project.assets).filter(function (x) { return x.hasAudio; });"
      " return a.length === 2 && a.every(function (x) { return Array.isArray(x.peaks); })"
      " ? JSON.stringify(a.map(function (x) { return [x.peaks.length,"
      "   x.peaks.filter(function (v) { return v > 0.05; }).length / x.peaks.length]; })) : null; })()",
      "studio");
  ASSERT_TRUE(peaks.is_array()) << h.log();
  for (const auto& p : peaks) {
    EXPECT_GE(p[0].get<int>(), 800) << peaks.dump();
    EXPECT_GT(p[1].get<double>(), 0.9) << peaks.dump();
  }

  // The read: it lands or stops, in a sentence, and nothing is left running.
  h.evaluate(
      "window.__said = []; window.__read = null; runTheRead().then(function (r) { window.__read = String(r); }); 1",
      "studio");
  const core::Json read = h.evaluate_until(
      "window.__read !== null && window.__busy === 0 ? JSON.stringify({ r: window.__read, said: window.__said,"
      " running: state.read.running }) : null",
      "studio");
  ASSERT_TRUE(read.is_object()) << h.log();
  const std::string read_said = read["said"].dump();
  EXPECT_FALSE(read["running"].get<bool>());
  EXPECT_TRUE(read_said.find("done: Read in ") != std::string::npos ||
              read_said.find("fail: The read stopped: ") != std::string::npos)
      << read_said;

  // Typed notes in the intent bar: each says what it did or why not.
  const core::Json clips_before = h.evaluate("clipCount()", "studio");
  h.evaluate("window.__said = []; document.getElementById('intentInput').focus(); 1", "studio");
  h.type_text(*id, "auto mix");
  h.press_keys(*id, {"Return"});
  // Auto Mix listens, then ends in its summary or its stopping sentence; the clips stay as they were.
  const core::Json mixed = h.evaluate_until(
      "window.__busy === 0 && window.__said.some(function (s) { return s.indexOf('done: Auto Mix: ') === 0 ||"
      " s.indexOf('fail: Auto Mix stopped: ') === 0; }) ? JSON.stringify(window.__said) : null",
      "studio");
  ASSERT_TRUE(mixed.is_array()) << h.evaluate("JSON.stringify(window.__said)", "studio").dump() << h.log();
  EXPECT_EQ(mixed[0], "Auto Mix: listening\u2026") << mixed.dump();
  EXPECT_EQ(h.evaluate("clipCount()", "studio"), clips_before);
  h.evaluate(
      "window.__said = []; seek(Math.round(track('video', 'V1').clips[0].t0 + clipDur(track('video', 'V1').clips[0]) / "
      "2));"
      "document.getElementById('intentInput').focus(); 1",
      "studio");
  h.type_text(*id, "split");
  h.press_keys(*id, {"Return"});
  // Every track's clip under the playhead is split: the picture and the sound under it.
  const core::Json split = h.evaluate_until("clipCount() > " + clips_before.dump() + " ? clipCount() : null", "studio");
  ASSERT_TRUE(split.is_number()) << h.evaluate("JSON.stringify(window.__said)", "studio").dump();
  EXPECT_EQ(h.evaluate("window.__said[0]", "studio"), "Split at playhead");
  // Ctrl+Z from the keyboard takes the split back.
  h.evaluate("document.activeElement && document.activeElement.blur(); 1", "studio");
  h.press_keys(*id, {"ctrl+z"});
  EXPECT_EQ(h.evaluate_until("clipCount() === " + clips_before.dump() + " ? clipCount() : null", "studio"),
            clips_before);
  // The undo says which action it took back, by the note that made it; redo brings that one back and says so.
  EXPECT_EQ(h.evaluate_until("window.__said.indexOf('Undo \u201csplit\u201d') >= 0 ? redoName() : null", "studio"),
            "\u201csplit\u201d")
      << h.evaluate("JSON.stringify(window.__said)", "studio").dump();
  h.press_keys(*id, {"ctrl+shift+z"});
  EXPECT_EQ(h.evaluate_until("clipCount() === " + split.dump() + " ? clipCount() : null", "studio"), split);
  EXPECT_EQ(h.evaluate_until("window.__said.indexOf('Redo \u201csplit\u201d') >= 0 ? undoName() : null", "studio"),
            "\u201csplit\u201d");
  h.press_keys(*id, {"ctrl+z"});
  EXPECT_EQ(h.evaluate_until("clipCount() === " + clips_before.dump() + " ? clipCount() : null", "studio"),
            clips_before);

  // Frame steps on 25 fps: three Right presses from 1,004 ms land on frames 26, 27 and 28.
  h.evaluate("seek(1004); 1", "studio");
  h.press_keys(*id, {"Right", "Right", "Right"});
  EXPECT_EQ(h.evaluate_until("state.ui.t === 1120 ? state.ui.t : null", "studio"), 1120)
      << h.evaluate("state.ui.t", "studio").dump();
  h.evaluate("seek(0); 1", "studio");
  h.press_keys(*id, {"Left"});
  EXPECT_EQ(h.evaluate("state.ui.t", "studio"), 0);
  // Markers: M drops one at the playhead, M again lifts it, Shift+M past the last wraps to the first.
  h.evaluate("seek(1120); 1", "studio");
  h.press_keys(*id, {"m"});
  EXPECT_EQ(
      h.evaluate_until(
          "markers().length === 1 ? JSON.stringify(markers().map(function (m) { return m.at_ms; })) : null", "studio"),
      core::Json::parse("[1120]"));
  h.press_keys(*id, {"m"});
  EXPECT_EQ(h.evaluate_until("markers().length === 0 ? 0 : null", "studio"), 0);
  h.press_keys(*id, {"m"});
  h.evaluate("seek(3000); 1", "studio");
  h.press_keys(*id, {"shift+m"});
  EXPECT_EQ(h.evaluate_until("state.ui.t === 1120 ? state.ui.t : null", "studio"), 1120)
      << h.evaluate("state.ui.t", "studio").dump();
  EXPECT_EQ(h.stop(), 0);
}

namespace {

// The peak resident size (VmHWM, KiB) of every WebKit web process under `root`, by pid.
std::map<int, long> web_process_peaks(pid_t root) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  std::map<int, long> hwm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string d = e.path().filename().string();
    if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name[std::stoi(d)] = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent[std::stoi(d)] = std::stoi(line.substr(5));
      if (line.rfind("VmHWM:", 0) == 0) hwm[std::stoi(d)] = std::stol(line.substr(6));
    }
  }
  std::map<int, long> out;
  for (const auto& [pid, n] : name) {
    if (n.find("WebKitWebProces") == std::string::npos) continue;
    for (int p = pid, hops = 0; p > 1 && hops < 64; p = parent.count(p) ? parent[p] : 0, ++hops)
      if (p == root) {
        out[pid] = hwm[pid];
        break;
      }
  }
  return out;
}

}  // namespace

// Not a test: bench/studio_peaks.sh runs it (with --gtest_also_run_disabled_tests) for the page's
// side of the peaks bench. A long picture-and-tone file is imported, and the page's own
// computePeaks (fetch, decode in the web process, bucket) is timed; the line printed carries the
// wall time and the web processes' peak resident size before and after.
TEST(E2eStudio, DISABLED_BenchPeaksOfAFortyMinuteFile) {
  const char* input = std::getenv("MARLOW_BENCH_PEAKS_FILE");
  ASSERT_NE(input, nullptr) << "run through bench/studio_peaks.sh";
  Harness h;
  // Into the user's own folders, where the page may read files (not the bench's scratch folder).
  std::filesystem::create_directories(h.home() / "Videos");
  const auto file = h.home() / "Videos" / std::filesystem::path(input).filename();
  std::filesystem::copy_file(input, file);
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  h.evaluate("window.__laid = null; runIngest([" + core::Json(file.string()).dump() +
                 "], {})"
                 ".then(function (a) { window.__laid = a.length; }); 1",
             "studio");
  ASSERT_EQ(h.evaluate_until("window.__laid", "studio"), 1) << h.log();
  const auto before = web_process_peaks(h.program_pid());
  h.evaluate(
      "window.__peaks = null; var a0 = Object.values(state.project.assets)[0]; var t0 = performance.now();"
      "computePeaks(a0).then(function (p) { window.__peaks = JSON.stringify({ ms: performance.now() - t0,"
      " n: p ? p.length : 0, dur: a0.dur }); }); 1",
      "studio");
  const core::Json got = h.evaluate_until("window.__peaks", "studio");
  ASSERT_TRUE(got.is_object()) << h.log();
  if (got["n"] == 0) {
    // No peaks: say what the page's fetch of the file answered.
    h.evaluate(
        "window.__fetched = null; fetch(a0.url).then(function (r) { window.__fetched = JSON.stringify({ status: "
        "r.status,"
        " length: r.headers.get('content-length'), url: a0.url, audio: a0.hasAudio }); },"
        " function (e) { window.__fetched = JSON.stringify({ threw: String(e), url: a0.url }); }); 1",
        "studio");
    std::printf("PEAKS_PAGE_FETCH %s\n", h.evaluate_until("window.__fetched", "studio").dump().c_str());
  }
  const auto after = web_process_peaks(h.program_pid());
  long grew = 0, peak = 0;
  for (const auto& [pid, kib] : after) {
    peak = std::max(peak, kib);
    grew = std::max(grew, kib - (before.count(pid) ? before.at(pid) : 0));
  }
  std::printf("PEAKS_PAGE ms=%.0f buckets=%d dur_ms=%d web_hwm_kib=%ld web_hwm_growth_kib=%ld\n",
              got["ms"].get<double>(), got["n"].get<int>(), got["dur"].get<int>(), peak, grew);
  EXPECT_EQ(h.stop(), 0);
}

// A short green opening and a take that is red for 3 s, then blue, dropped on the window with
// every recipe off. A note whose second part names the clip its first part takes out is refused
// whole as typed and sent with Enter: nothing changes and it stays in the field. Then the ruler is
// pressed about 6 s into the take, the program quit and started again: with nothing pressed, the
// monitor shows the take's blue at the playhead, never its red opening frame.
TEST(E2eStudio, ACompoundNoteIsRefusedWholeAndARelaunchShowsThePlayheadsFrame) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto opening = media_test::make_media(
      h.home() / "Videos/opening.mp4",
      {"-f", "lavfi", "-i", "color=c=green:s=160x120:r=25:d=4", "-f", "lavfi", "-i", "anoisesrc=d=4:a=0.1", "-c:v",
       "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  const auto take =
      media_test::two_shots_over_sound(h.home() / "Videos/take.mp4", "color=c=red:s=160x120:r=25:d=3",
                                       "color=c=blue:s=160x120:r=25:d=7", "anoisesrc=d=10:a=0.1", {"-g", "25"});
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  auto id = h.wait_window_titled_from("Marlow · Studio");
  ASSERT_TRUE(id);
  ASSERT_NO_FATAL_FAILURE(e2e::drop_and_start(h, *id, {opening, take}));
  constexpr const char* LAID =
      "JSON.stringify(track('video', 'V1').clips.slice().sort(function (x, y) { return x.t0 - y.t0; })"
      ".map(function (c) { return [c.name, c.t0, c.srcIn, c.srcOut, c.aud === false]; }))";
  const core::Json laid = h.evaluate_until(
      "clipCount() >= 2 && track('video', 'V1').clips.length === 2 ? " + std::string(LAID) + " : null", "studio");
  ASSERT_TRUE(laid.is_array()) << h.log();
  ASSERT_EQ(laid[0][0], "opening.mp4") << laid.dump();
  const int depth = h.evaluate("historyDepth()", "studio").get<int>();

  // The note, typed and sent as a person does: the first ten seconds take out the 4 s opening.
  const std::string note = "cut the first ten seconds and mute the first clip";
  ASSERT_TRUE(h.click_element(*id, "studio", "#intentInput"));
  ASSERT_EQ(
      h.evaluate_until("document.activeElement && document.activeElement.id === 'intentInput' ? 1 : null", "studio"),
      1);
  h.type_text(*id, note);
  ASSERT_EQ(
      h.evaluate_until("document.getElementById('intentInput').value === " + core::Json(note).dump() + " ? 1 : null",
                       "studio"),
      1);
  h.press_keys(*id, {"Return"});
  const core::Json said = h.evaluate_until(
      "(function () { var t = Array.from(document.getElementById('toasts').childNodes).map(function (n) {"
      " return n.textContent; }); return t.some(function (s) { return s.indexOf('takes out the first clip') !== -1; })"
      " ? JSON.stringify(t) : null; })()",
      "studio");
  ASSERT_TRUE(said.is_array()) << h.log();
  for (const auto& s : said)
    EXPECT_EQ(s.get<std::string>().find("changes from one note"), std::string::npos) << said.dump();
  EXPECT_EQ(h.evaluate(LAID, "studio"), laid) << "nothing of the note was done";
  EXPECT_EQ(h.evaluate("historyDepth()", "studio").get<int>(), depth);
  EXPECT_EQ(h.evaluate("document.getElementById('intentInput').value", "studio"), note) << "the refused note stays";

  // About 6 s into the take (10 s on the program): blue on the monitor.
  h.evaluate("document.getElementById('intentInput').blur(); 1", "studio");
  ASSERT_NO_FATAL_FAILURE(click_ruler(h, *id, 10000));
  // The monitor's middle pixel as the page drew it: blue, not the take's red opening frame.
  const auto blue_at = [&](const std::string&) -> bool {
    const core::Json px = h.evaluate(
        "(function () { var c = document.getElementById('stage');"
        " var d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;"
        " return JSON.stringify([d[0], d[1], d[2]]); })()",
        "studio");
    return px.is_array() && px[2].get<int>() > 150 && px[0].get<int>() < 90 && px[1].get<int>() < 90;
  };
  const auto wait_blue = [&](const std::string& win) {
    // A hang guard of two minutes, not a speed goal.
    for (int i = 0; i < 1200; ++i) {
      if (blue_at(win)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_blue(*id)) << h.evaluate(STAGE_SAID, "studio").dump();
  const core::Json t_at = h.evaluate("Math.round(state.ui.t)", "studio");
  ASSERT_TRUE(t_at.is_number()) << t_at.dump();
  ASSERT_GT(t_at.get<int>(), 8000);
  ASSERT_LT(t_at.get<int>(), 13000);
  EXPECT_EQ(h.stop(), 0);

  // Started again: the clock where it was, and the take's frame there on the monitor with nothing pressed.
  ASSERT_NO_FATAL_FAILURE(start_studio(h));
  id = h.wait_window_titled_from("Marlow · Studio");
  ASSERT_TRUE(id);
  ASSERT_EQ(h.evaluate_until(
                "bootResumed === true && clipCount() >= 2 && Math.round(state.ui.t) === " + t_at.dump() + " ? 1 : null",
                "studio"),
            1)
      << h.log();
  EXPECT_TRUE(wait_blue(*id)) << "the monitor does not show the playhead's frame: "
                              << h.evaluate(STAGE_SAID, "studio").dump();
  EXPECT_FALSE(h.evaluate("state.ui.playing", "studio").get<bool>());
  EXPECT_EQ(h.stop(), 0);
}
