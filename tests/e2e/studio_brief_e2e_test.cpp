// The typed brief in the real Studio window under Xvfb, as a person works: a brief typed into its
// field reads back as its line, a picture-and-tone file dropped on the window lands on the timeline,
// a typed note splits it, the episode's stages that need no model (clean, the brief's selection,
// captions, mix, master) run on words as a finished transcription lands them, and the export's file
// is read back by ffprobe and decoded whole by ffmpeg.
#include <chrono>
#include <filesystem>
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

// Eighteen seconds of words, a sentence every six: the brief-independent beats are two of nine
// seconds each, so a nine second brief keeps one of them.
constexpr const char* WORDS =
    "(function () { var w = []; for (var i = 0; i < 36; i++) {"
    "  w.push({ text: 'word' + i + (i % 6 === 5 ? '.' : ''), start_ms: 100 + 500 * i, end_ms: 500 + 500 * i }); }"
    "  return { words: w }; })()";

// The stages of the episode recipe that run without a model, in the recipe's order, each ending in
// its note or its failure.
constexpr const char* STAGES =
    "window.__stages = null; (function () {"
    " var a = Object.values(state.project.assets)[0]; var read = { videos: [a], assets: [a] };"
    " var notes = {}; var say = function () {};"
    " var step = function (id, fn) { return function () { return Promise.resolve(fn()).then(function (n) { notes[id] = "
    "String(n); }); }; };"
    " Promise.resolve()"
    "  .then(step('clean', function () { return epClean(say, read); }))"
    "  .then(step('select', function () { return epSelect(say); }))"
    "  .then(step('captions', function () { return epCaptions(say); }))"
    "  .then(step('mix', function () { return autoMix({ a: 0, b: projDur() }, { quiet: true }); }))"
    "  .then(step('master', function () { return epMaster(); }))"
    "  .then(function () { window.__stages = JSON.stringify({ notes: notes, dur: projDur(), preset: capPreset(),"
    "    captions: (captionTrack() || { clips: [] }).clips.length, target: state.project.briefSelection.target_ms }); "
    "},"
    "   function (e) { window.__stages = JSON.stringify({ failed: String(e && e.message || e), notes: notes }); });"
    "})(); 1";

}  // namespace

TEST(E2eStudio, ABriefTypedANoteAndTheModelFreeStagesEndInAnExportThatDecodes) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto file = media_test::make_media(
      h.home() / "Videos/brief take.mp4",
      {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=18", "-f", "lavfi", "-i", "sine=f=440:d=18", "-c:v", "libx264",
       "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest"});
  // The episode recipe's flag shows the brief row on the empty stage.
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}, {"EPISODE_RECIPE", "1"}}));
  ASSERT_NO_FATAL_FAILURE(h.open_studio());
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id) << h.log();
  ASSERT_EQ(h.evaluate_until("typeof bootResumed !== 'undefined' && bootResumed !== null &&"
                             " !document.getElementById('briefInput').classList.contains('hide') ? 1 : null",
                             "studio"),
            1)
      << h.log();

  // The brief, typed into its field: its line once typing pauses.
  ASSERT_TRUE(h.click_element(*id, "studio", "#briefInput"));
  ASSERT_EQ(
      h.evaluate_until("document.activeElement && document.activeElement.id === 'briefInput' ? 1 : null", "studio"), 1);
  h.type_text(*id, "a nine second cut, keep it funny");
  EXPECT_EQ(h.evaluate_until("(function (t) { return t === 'aim 9 seconds \\u00b7 funny' ? t : null; })"
                             "(document.getElementById('briefRead').textContent)",
                             "studio"),
            "aim 9 seconds \u00b7 funny")
      << h.evaluate("document.getElementById('briefRead').textContent", "studio").dump();
  EXPECT_EQ(h.evaluate("briefSentence()", "studio"), "a nine second cut, keep it funny");

  // The file dropped on the window, Transcribe unticked (this build has no speech model), Start.
  const auto g = h.geometry_of(*id);
  ASSERT_TRUE(g);
  ASSERT_EQ(e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {file}, 60s).error, "");
  ASSERT_EQ(
      h.evaluate_until(
          "pendingIngest.length && !document.getElementById('ingest').classList.contains('hide') ? 1 : null", "studio"),
      1)
      << h.log();
  ASSERT_TRUE(h.click_element(*id, "studio", "#recipes [data-recipe=transcribe]"));
  ASSERT_EQ(h.evaluate_until("ingestRecipes.transcribe === false ? 1 : null", "studio"), 1);
  ASSERT_TRUE(h.click_element(*id, "studio", "#ingestGo"));
  ASSERT_EQ(h.evaluate_until("clipCount() === 1 ? 1 : null", "studio"), 1) << h.log();
  // The brief is saved with the project now that it has one.
  EXPECT_EQ(h.evaluate("JSON.parse(serializeSession()).project.briefLedger.constraints.target_length_ms", "studio"),
            9000);

  // Words as a finished transcription lands them.
  h.evaluate(std::string("setTranscript(readWords(") + WORDS + ", Object.keys(state.project.assets)[0]), 1); 1",
             "studio");

  // A typed note: split at the playhead.
  h.evaluate("seek(4000); document.getElementById('intentInput').focus(); 1", "studio");
  h.type_text(*id, "split");
  h.press_keys(*id, {"Return"});
  ASSERT_EQ(h.evaluate_until("track('video', 'V1').clips.length === 2 ? 1 : null", "studio"), 1)
      << h.evaluate(
              "JSON.stringify(Array.from(document.getElementById('toasts').childNodes).map(function (n) { return "
              "n.textContent; }))",
              "studio")
             .dump();
  h.evaluate("document.activeElement && document.activeElement.blur(); 1", "studio");

  // The stages that need no model, on the brief: nine seconds kept, funny's captions.
  h.evaluate(STAGES, "studio");
  const core::Json stages = h.evaluate_until("window.__stages", "studio");
  ASSERT_TRUE(stages.is_object()) << h.log();
  ASSERT_FALSE(stages.contains("failed")) << stages.dump();
  EXPECT_EQ(stages["target"], 9000) << stages.dump();
  EXPECT_NEAR(stages["dur"].get<double>(), 8900, 200) << stages.dump();
  EXPECT_EQ(stages["preset"], "bounce") << stages.dump();
  EXPECT_GT(stages["captions"].get<int>(), 0) << stages.dump();
  EXPECT_EQ(stages["notes"]["select"].get<std::string>().rfind("1 of 2 beats", 0), 0u) << stages.dump();
  const double program_s = stages["dur"].get<double>() / 1000;

  // The export, to the default folder without asking.
  h.evaluate(
      "state.settings.exportAsk = false; window.__out = null; doExport().then(function (a) {"
      " window.__out = JSON.stringify(a && typeof a.out === 'string' ? { out: a.out, burned: a.captions_burned } : { "
      "none: true }); },"
      " function (e) { window.__out = JSON.stringify({ threw: String(e) }); }); 1",
      "studio");
  const core::Json out = h.evaluate_until("window.__out", "studio");
  ASSERT_TRUE(out.is_object() && out.contains("out"))
      << out.dump() << "\n"
      << h.evaluate(
              "JSON.stringify(Array.from(document.getElementById('toasts').childNodes).map(function (n) { return "
              "n.textContent; }))",
              "studio")
             .dump()
      << h.log();
  const std::string path = out["out"].get<std::string>();

  // Read back by ffprobe: the file's picture in the project's size and its sound, as long as the program.
  const auto probe = testkit::run_ffprobe(
      {"-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration", "-of", "json", path});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const core::Json p = core::Json::parse(probe.out);
  int videos = 0, audios = 0;
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == "video") {
      ++videos;
      EXPECT_EQ(s["width"], 320) << probe.out;
      EXPECT_EQ(s["height"], 240) << probe.out;
    }
    if (s["codec_type"] == "audio") ++audios;
  }
  EXPECT_EQ(videos, 1) << probe.out;
  EXPECT_EQ(audios, 1) << probe.out;
  EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), program_s, 0.2) << probe.out;
  // Decoded whole: no error on the way, and the tone is there at a delivered level.
  const auto decode = testkit::run_ffmpeg({"-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "") << decode.err;
  const auto meter = testkit::run_ffmpeg({"-i", path, "-vn", "-af", "ebur128", "-f", "null", "-"});
  const auto at = meter.err.rfind("I:");
  ASSERT_NE(at, std::string::npos) << meter.err;
  EXPECT_GT(std::stod(meter.err.substr(at + 2)), -24.0) << meter.err.substr(at);
  EXPECT_EQ(h.stop(), 0);
}
