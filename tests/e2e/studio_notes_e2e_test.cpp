// Typed notes in the real Studio window under Xvfb, as a person edits: a brief typed into its
// field, a speech take and a second angle dropped on the window, the take's sound laid under its
// picture as the episode's transcription stage lays it, then three notes typed into the note field
// and sent with Enter. Each acts on the place and the clip it names (not on the selection), a move
// carries the picture's sound with it and closes the gap, Ctrl+Z and Ctrl+Shift+Z from the emptied
// field take the last note back and put it again, and the export, decoded whole, is as long as the
// program with the muted clip silent in it.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

// Each track that holds clips, as [name, [clip name, t0, srcIn, srcOut, muted]...] in time order.
constexpr const char* LANES =
    "JSON.stringify(state.project.tracks.filter(function (t) { return t.clips.length; }).map(function (t) {"
    " return [t.name].concat(t.clips.slice().sort(function (x, y) { return x.t0 - y.t0; }).map(function (c) {"
    "   return [c.name, c.t0, c.srcIn, c.srcOut, c.aud === false]; })); }))";

constexpr const char* TOASTS =
    "JSON.stringify(Array.from(document.getElementById('toasts').childNodes).map(function (n) { return n.textContent; "
    "}))";

// A take that sounds like speech: pink noise in the voice's band in syllables, with the room's
// hiss between them and, where `pause_from` is before its end, a second and more of pause, under a
// moving, noisy picture.
std::filesystem::path make_take(const std::filesystem::path& out, int seconds, double syllable_s, double pause_from) {
  const std::string d = std::to_string(seconds);
  const std::string gate = "volume='if(between(t," + std::to_string(pause_from) + "," +
                           std::to_string(pause_from + 1.3) + "),0.002,if(lt(mod(t," + std::to_string(syllable_s) +
                           ")," + std::to_string(syllable_s * 0.6) + "),1,0.002))':eval=frame";
  return media_test::make_media(
      out, {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=" + d + ",noise=alls=24:allf=t", "-f", "lavfi", "-i",
            "anoisesrc=c=pink:a=0.5:d=" + d + ",bandpass=f=700:t=h:w=900," + gate, "-c:v", "libx264", "-pix_fmt",
            "yuv420p", "-g", "25", "-c:a", "aac", "-ac", "1", "-shortest"});
}

// Waits until the lanes read `expected`; fails with what they, and the toasts, read instead.
void expect_lanes(Harness& h, const core::Json& expected, const std::string& after) {
  const std::string want = expected.dump();
  const core::Json got = h.evaluate_until(
      "(function (s) { return s === " + core::Json(want).dump() + " ? s : null; })(" + LANES + ")", "studio");
  // The page's answer is JSON text, which the harness reads back as JSON.
  EXPECT_EQ(got, expected) << after << "\nlanes: " << h.evaluate(LANES, "studio").dump()
                           << "\ntoasts: " << h.evaluate(TOASTS, "studio").dump();
}

// A note typed into the note field and sent with Enter, as a person does.
void type_note(Harness& h, const std::string& id, const std::string& note) {
  ASSERT_TRUE(h.click_element(id, "studio", "#intentInput"));
  ASSERT_EQ(
      h.evaluate_until("document.activeElement && document.activeElement.id === 'intentInput' ? 1 : null", "studio"),
      1);
  h.type_text(id, note);
  ASSERT_EQ(
      h.evaluate_until("document.getElementById('intentInput').value === " + core::Json(note).dump() + " ? 1 : null",
                       "studio"),
      1);
  h.press_keys(id, {"Return"});
}

// The loudest sample of a stretch of the file's sound, in dB (-91 for digital silence), the file
// decoded from its start.
double max_volume(const std::string& path, double from_s, double len_s) {
  const auto r = testkit::run_ffmpeg(
      {"-i", path, "-vn", "-af",
       "atrim=start=" + std::to_string(from_s) + ":duration=" + std::to_string(len_s) + ",volumedetect", "-f", "null",
       "-"});
  const auto at = r.err.find("max_volume:");
  if (r.exit_code != 0 || at == std::string::npos) return 1000;
  return std::stod(r.err.substr(at + 11));
}

}  // namespace

TEST(E2eStudio, TypedNotesActOnWhatTheyNameUndoFromTheFieldAndTheExportHasTheirEdits) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto take = make_take(h.home() / "Videos/speech take.mp4", 5, 0.4, 2.5);
  const auto angle = make_take(h.home() / "Videos/second angle.mp4", 3, 0.3, 99);
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}, {"EPISODE_RECIPE", "1"}}));
  ASSERT_NO_FATAL_FAILURE(h.open_studio());
  const auto id = h.wait_window("Marlow · Studio");
  ASSERT_TRUE(id) << h.log();
  ASSERT_EQ(h.evaluate_until("typeof bootResumed !== 'undefined' && bootResumed !== null &&"
                             " !document.getElementById('briefInput').classList.contains('hide') ? 1 : null",
                             "studio"),
            1)
      << h.log();

  // The brief, typed into its field and read once typing pauses.
  const std::string brief = "a short calm cut for the feed";
  ASSERT_TRUE(h.click_element(*id, "studio", "#briefInput"));
  ASSERT_EQ(
      h.evaluate_until("document.activeElement && document.activeElement.id === 'briefInput' ? 1 : null", "studio"), 1);
  h.type_text(*id, brief);
  EXPECT_EQ(h.evaluate_until("briefSentence() === " + core::Json(brief).dump() + " ? briefSentence() : null", "studio"),
            brief);

  // Both files dropped on the window, every recipe unticked (this build has no speech model), Start.
  ASSERT_NO_FATAL_FAILURE(e2e::drop_and_start(h, *id, {take, angle}));
  ASSERT_EQ(h.evaluate_until("clipCount() === 2 ? 1 : null", "studio"), 1) << h.log();

  // The take's sound under its picture on A1, its own sound off, as the episode's transcription
  // stage lays a speech take; the second angle plays its own sound.
  const core::Json laid = h.evaluate_until(
      "(function () { var v = track('video', 'V1').clips.slice().sort(function (x, y) { return x.t0 - y.t0; });"
      " if (v.length !== 2) return null;"
      " asOneEdit('Dialogue', function () { var a = state.project.assets[v[0].assetId];"
      "   if (placeDialogueAudio(a, a.dur, 'Dialogue')) v[0].aud = false; });"
      " return JSON.stringify({ names: [v[0].name, v[1].name], take: v[0].srcOut, angle: v[1].srcOut }); })()",
      "studio");
  ASSERT_TRUE(laid.is_object()) << h.log();
  ASSERT_EQ(laid["names"], core::Json::parse(R"(["speech take.mp4", "second angle.mp4"])")) << laid.dump();
  const int d_take = laid["take"].get<int>();
  const int d_angle = laid["angle"].get<int>();
  ASSERT_NEAR(d_take, 5000, 100) << laid.dump();
  ASSERT_NEAR(d_angle, 3000, 100) << laid.dump();
  const auto clip = [](const char* name, int t0, int in, int out, bool muted) {
    return core::Json::array({name, t0, in, out, muted});
  };
  const core::Json start = core::Json::array({core::Json::array({"V1", clip("speech take.mp4", 0, 0, d_take, true),
                                                                 clip("second angle.mp4", d_take, 0, d_angle, false)}),
                                              core::Json::array({"A1", clip("Dialogue", 0, 0, d_take, false)})});
  expect_lanes(h, start, "the import");

  // The take selected on the timeline with a press on its picture.
  const core::Json at = h.evaluate(
      "(function () { var r = document.getElementById('tlc').getBoundingClientRect();"
      " var i = state.project.tracks.indexOf(track('video', 'V1'));"
      " return JSON.stringify({ x: r.left + msToX(1000), y: r.top + trackTops()[i] + track('video', 'V1').hPx / 2 }); "
      "})()",
      "studio");
  ASSERT_TRUE(at.is_object());
  ASSERT_TRUE(h.click_page(*id, "studio", at["x"].get<double>(), at["y"].get<double>()));
  ASSERT_EQ(
      h.evaluate_until(
          "state.ui.sel.clips.size === 1 && findClip(Array.from(state.ui.sel.clips)[0])[1].name === 'speech take.mp4'"
          " ? 1 : null",
          "studio"),
      1)
      << h.evaluate("JSON.stringify(Array.from(state.ui.sel.clips))", "studio").dump();

  // The first two seconds go from the program, picture and sound, not the selected clip whole.
  ASSERT_NO_FATAL_FAILURE(type_note(h, *id, "cut the first two seconds"));
  const int take_left = d_take - 2000;
  expect_lanes(h,
               core::Json::array({core::Json::array({"V1", clip("speech take.mp4", 0, 2000, d_take, true),
                                                     clip("second angle.mp4", take_left, 0, d_angle, false)}),
                                  core::Json::array({"A1", clip("Dialogue", 0, 2000, d_take, false)})}),
               "cut the first two seconds");

  // The second clip is muted; the selected take keeps its own sound off and its sound on A1 plays.
  ASSERT_NO_FATAL_FAILURE(type_note(h, *id, "mute the second clip"));
  const core::Json muted =
      core::Json::array({core::Json::array({"V1", clip("speech take.mp4", 0, 2000, d_take, true),
                                            clip("second angle.mp4", take_left, 0, d_angle, true)}),
                         core::Json::array({"A1", clip("Dialogue", 0, 2000, d_take, false)})});
  expect_lanes(h, muted, "mute the second clip");

  // The selected take goes after the next clip with its sound, and the program starts with no gap.
  ASSERT_NO_FATAL_FAILURE(type_note(h, *id, "move this after the next clip"));
  const core::Json moved =
      core::Json::array({core::Json::array({"V1", clip("second angle.mp4", 0, 0, d_angle, true),
                                            clip("speech take.mp4", d_angle, 2000, d_take, true)}),
                         core::Json::array({"A1", clip("Dialogue", d_angle, 2000, d_take, false)})});
  expect_lanes(h, moved, "move this after the next clip");
  const int program_ms = d_angle + take_left;
  EXPECT_EQ(h.evaluate("projDur()", "studio"), program_ms);

  // Ctrl+Z from the note field, still focused and now empty, takes the move back; Ctrl+Shift+Z
  // puts it again.
  ASSERT_EQ(h.evaluate("document.activeElement && document.activeElement.id === 'intentInput' &&"
                       " document.activeElement.value === '' ? 1 : 0",
                       "studio"),
            1);
  h.press_keys(*id, {"ctrl+z"});
  expect_lanes(h, muted, "Ctrl+Z");
  h.press_keys(*id, {"ctrl+shift+z"});
  expect_lanes(h, moved, "Ctrl+Shift+Z");

  // The export, to the default folder without asking.
  h.evaluate(
      "document.activeElement && document.activeElement.blur(); state.settings.exportAsk = false; window.__out = null;"
      " doExport().then(function (a) { window.__out = JSON.stringify(a && typeof a.out === 'string' ? { out: a.out } : "
      "{ none: true }); },"
      " function (e) { window.__out = JSON.stringify({ threw: String(e) }); }); 1",
      "studio");
  const core::Json out = h.evaluate_until("window.__out", "studio");
  ASSERT_TRUE(out.is_object() && out.contains("out")) << out.dump() << "\n"
                                                      << h.evaluate(TOASTS, "studio").dump() << h.log();
  const std::string path = out["out"].get<std::string>();

  // Decoded whole, picture and sound, with no error on the way: as long as the program.
  const auto decode = testkit::run_ffmpeg({"-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
  EXPECT_EQ(decode.err, "") << decode.err;
  const auto probe =
      testkit::run_ffprobe({"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json", path});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const core::Json p = core::Json::parse(probe.out);
  int videos = 0, audios = 0;
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == "video") ++videos;
    if (s["codec_type"] == "audio") ++audios;
    EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), program_ms / 1000.0, 0.1) << probe.out;
  }
  EXPECT_EQ(videos, 1) << probe.out;
  EXPECT_EQ(audios, 1) << probe.out;
  // The muted angle opens the program with nothing of its own sound: only the room tone the finish
  // lays under the whole program, no louder than in the take's own pause (its source's 2.5 s to
  // 3.8 s, after the angle and the two seconds cut); the take's words follow it, far above.
  const double angle_s = d_angle / 1000.0;
  const double muted_db = max_volume(path, 0.1, angle_s - 0.3);
  const double room_db = max_volume(path, angle_s + 0.6, 1.0);
  const double words_db = max_volume(path, angle_s + 0.05, 0.4);
  EXPECT_LT(muted_db, room_db + 3.0) << "the muted clip is louder than the room: " << muted_db << " dB against "
                                     << room_db << " dB";
  EXPECT_GT(words_db, -20.0) << "the take's words are missing";
  EXPECT_GT(words_db - muted_db, 20.0) << muted_db << " dB against " << words_db << " dB";
  EXPECT_EQ(h.stop(), 0);
}
