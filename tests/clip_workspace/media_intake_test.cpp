// Bringing media into the clip workspace: the probe record of files ffmpeg makes here (a rotated
// picture, sound only, a file the preflight refuses) and of paths that are no file at all, and
// the two pickers through the headless shell's Open panel.
#include "clip_workspace/media_intake.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "av/av_module.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/numbered_media.hpp"
#include "support/recorded_answers.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testkit::ffmpeg;

// Made once for the whole program: a rotated 64x36 picture at 30 fps with a tone, and a tone alone.
class ProbeMedia : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=30", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-shortest", (*dir_ / "flat.mp4").string()});
    // The name has a newline and a leading dash: it is handed over whole, never as an option.
    ffmpeg({"-i", (*dir_ / "flat.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
            (*dir_ / "-turned\n.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1.5", "-c:a", "aac",
            (*dir_ / "tone.m4a").string()});
    testkit::write_file(*dir_ / "notes.mp4", "these are words, not a movie\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testkit::TempDir* dir_;
};
testkit::TempDir* ProbeMedia::dir_ = nullptr;

TEST_F(ProbeMedia, RecordsComeFromThePreflightVerdict) {
  struct Row {
    std::string name;
    std::int64_t width, height, rotation, fps_num, fps_den;
    bool has_audio, fps_plausible;
    std::int64_t min_ms, max_ms;
  };
  const Row rows[] = {
      {"flat.mp4", 64, 36, 0, 30, 1, true, true, 1900, 2100},
      // the "rotate=90" tag is stored as a display matrix that ffprobe states as -90 degrees
      {"-turned\n.mp4", 36, 64, 270, 30, 1, true, true, 1900, 2100},
      {"tone.m4a", 0, 0, 0, 0, 0, true, false, 1400, 1600},
  };
  for (const auto& r : rows) {
    auto got = clip_workspace::trimhall_probe_media((*dir_ / r.name).string());
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error();
    const Json& j = *got;
    EXPECT_EQ(j["width"], r.width) << r.name;
    EXPECT_EQ(j["height"], r.height) << r.name;
    EXPECT_EQ(j["rotation"], r.rotation) << r.name;
    EXPECT_EQ(j["fps_num"], r.fps_num) << r.name;
    EXPECT_EQ(j["fps_den"], r.fps_den) << r.name;
    EXPECT_EQ(j["has_audio"], r.has_audio) << r.name;
    EXPECT_EQ(j["fps_plausible"], r.fps_plausible) << r.name;
    EXPECT_EQ(j["vfr"], false) << r.name;
    EXPECT_GE(j["duration_ms"].get<std::int64_t>(), r.min_ms) << r.name;
    EXPECT_LE(j["duration_ms"].get<std::int64_t>(), r.max_ms) << r.name;
    ASSERT_TRUE(j["notes"].is_array()) << r.name;
    // The page reads the record by its keys in this order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "width", "height", "has_audio", "rotation", "fps_num",
                                              "fps_den", "vfr", "fps_plausible", "notes"}));
  }
}

// A phone held upright: a landscape picture turned a quarter by its display matrix, its frames
// scattered around 1/30 s and slower late on. The record says the picture as shown, the turn,
// and a standard rate for its variable one; the native renderer's probe judges the rate the same
// way. The Studio's page test is fed this very answer (recorded).
TEST_F(ProbeMedia, APhoneHeldUprightIsAnsweredAsShownAtAStandardRate) {
  numbered_media::Spec spec;
  spec.phone = true;
  spec.seconds = 10;
  const auto phone = numbered_media::make(*dir_ / "phone.mp4", spec);
  ASSERT_FALSE(phone.frame_s.empty());
  const fs::path portrait = *dir_ / "portrait.mp4";
  ffmpeg({"-i", phone.file.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270", "-video_track_timescale", "90000",
          portrait.string()});
  auto got = clip_workspace::trimhall_probe_media(portrait.string());
  ASSERT_TRUE(got.ok()) << got.error();
  const Json& j = *got;
  EXPECT_EQ(j["width"], 32) << j.dump();
  EXPECT_EQ(j["height"], 128) << j.dump();
  EXPECT_EQ(j["rotation"], 90) << j.dump();
  EXPECT_EQ(j["vfr"], true) << j.dump();
  EXPECT_EQ(j["fps_num"], 30) << j.dump();
  EXPECT_EQ(j["fps_den"], 1) << j.dump();
  auto av = av_module::table();
  ASSERT_TRUE(av.ok()) << av.error();
  auto native = (*av)->probe_media(portrait);
  ASSERT_TRUE(native.ok()) << native.error();
  EXPECT_TRUE(native->variable_rate);

  testkit::expect_recorded_shape("trimhall_probe_media.portrait", j.dump(), {dir_->path().string()});
  // The page test reads the recording's values too: they are this answer's.
  const auto recorded =
      core::parse_json(testkit::read_file(testkit::recorded_answer_path("trimhall_probe_media.portrait")));
  ASSERT_TRUE(recorded);
  for (const char* key : {"width", "height", "rotation", "fps_num", "fps_den", "vfr", "fps_plausible", "has_audio"})
    EXPECT_EQ((*recorded)[key], j[key]) << key;
}

// The edge of what counts as variable-rate: a phone's frames scattered up to 1.5 ms about 1/30 s
// that never slow are constant-rate to the import's probe and to the native renderer's alike, both
// work them at 30 frames a second (not their average's 29.999), and the native renderer lays them
// out on frames of 1/30 s (not on their shortest, which would run fast); with a slower stretch
// past the packets read, both call the same file variable and work it at 30. A steady 29.97
// stays 29.97.
TEST_F(ProbeMedia, BothProbesJudgeAPhonesScatteredFramesAlike) {
  auto av = av_module::table();
  ASSERT_TRUE(av.ok()) << av.error();
  for (const double seconds : {8.0, 10.0}) {
    SCOPED_TRACE(seconds);
    numbered_media::Spec spec;
    spec.phone = true;
    spec.seconds = seconds;
    const auto phone = numbered_media::make(*dir_ / fmt::format("scattered-{}.mp4", seconds), spec);
    ASSERT_FALSE(phone.frame_s.empty());
    const bool slows = seconds > 8;
    auto got = clip_workspace::trimhall_probe_media(phone.file.string());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ((*got)["vfr"], slows) << got->dump();
    auto native = (*av)->probe_media(phone.file);
    ASSERT_TRUE(native.ok()) << native.error();
    EXPECT_EQ(native->variable_rate, slows);
    // Worked at 30 either way: the standard rate, or the grid's (not the average's 29.999).
    EXPECT_EQ((*got)["fps_num"], 30) << got->dump();
    EXPECT_EQ((*got)["fps_den"], 1) << got->dump();
    const auto worked = av_compose::worked_rate(*native);
    ASSERT_TRUE(worked.has_value());
    EXPECT_EQ(worked->num, 30);
    EXPECT_EQ(worked->den, 1);
    if (slows) continue;
    ASSERT_GT(native->tb_num, 0);
    EXPECT_EQ(native->grid_frame_ticks * 30 * native->tb_num, native->tb_den)
        << native->grid_frame_ticks << " ticks of " << native->tb_num << "/" << native->tb_den;
  }
  // A steady 29.97 keeps its own rate.
  numbered_media::Spec ntsc;
  ntsc.rate = "30000/1001";
  ntsc.seconds = 2;
  ntsc.channels = 0;
  const auto steady = numbered_media::make(*dir_ / "ntsc.mp4", ntsc);
  ASSERT_FALSE(steady.frame_s.empty());
  auto got = clip_workspace::trimhall_probe_media(steady.file.string());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["fps_num"], 30000) << got->dump();
  EXPECT_EQ((*got)["fps_den"], 1001) << got->dump();
  auto native = (*av)->probe_media(steady.file);
  ASSERT_TRUE(native.ok()) << native.error();
  EXPECT_FALSE(av_compose::worked_rate(*native).has_value());
}

TEST_F(ProbeMedia, NotesKeepTheirTextsInOrderAndMissingVideoFactsStayZero) {
  ingest_preflight::IngestVerdict v;
  v.ok = true;
  v.duration_ms = 1234;
  v.has_audio = false;
  v.notes = {ingest_preflight::Note::make("b", "second code first"), ingest_preflight::Note::make("a", "then this")};
  ingest_preflight::VideoFacts video;
  video.display_width = 1080;
  video.display_height = 1920;
  video.coded_width = 1920;
  video.coded_height = 1080;
  video.rotation = -90;
  video.effective_rotation = 270;
  v.video = video;  // no frame rate
  auto r = clip_workspace::probe_result_of(v, "/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->to_json().dump(),
            R"({"duration_ms":1234,"width":1080,"height":1920,"has_audio":false,"rotation":270,"fps_num":0,)"
            R"("fps_den":0,"vfr":false,"fps_plausible":false,"notes":["second code first","then this"]})");
  v.ok = false;
  EXPECT_EQ(clip_workspace::probe_result_of(v, "/x\n").error(), "could not read /x\n");
  v.refusal = "This file has no picture or sound";
  EXPECT_EQ(clip_workspace::probe_result_of(v, "/x").error(), "This file has no picture or sound");
}

TEST_F(ProbeMedia, WhatIsNoMediaFileIsRefused) {
  fs::create_directory(*dir_ / "folder.mp4");
  ASSERT_EQ(::mkfifo((*dir_ / "fifo.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((*dir_ / "gone.mp4").c_str(), (*dir_ / "dangling.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((*dir_ / "flat.mp4").c_str(), (*dir_ / "linkdir").c_str()), 0);
  const std::string huge = "/" + std::string(2u << 20, 'p');
  struct Row {
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {(*dir_ / "folder.mp4").string(), "file not found: " + (*dir_ / "folder.mp4").string()},
      {(*dir_ / "fifo.mp4").string(), "file not found: " + (*dir_ / "fifo.mp4").string()},
      {"/dev/zero", "file not found: /dev/zero"},
      {(*dir_ / "dangling.mp4").string(), "file not found: " + (*dir_ / "dangling.mp4").string()},
      {(*dir_ / "linkdir" / "x.mp4").string(), "file not found: " + (*dir_ / "linkdir" / "x.mp4").string()},
      {"", "file not found: "},
      {"-h", "file not found: -h"},
  };
  for (const auto& r : rows) {
    auto got = clip_workspace::trimhall_probe_media(r.path);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error(), r.want);
  }
  auto big = clip_workspace::trimhall_probe_media(huge);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().starts_with("file not found: /ppp"));
  EXPECT_LT(big.error().size(), 5000u);

  // A file the preflight reads and refuses answers the refusal, not a record.
  auto words = clip_workspace::trimhall_probe_media((*dir_ / "notes.mp4").string());
  ASSERT_FALSE(words.ok());
  EXPECT_FALSE(words.error().starts_with("file not found")) << words.error();
  EXPECT_FALSE(words.error().empty());
}

// The pickers wait on a blocking thread while the panel runs on the shell's main loop.
template <typename Pick>
core::Result<Json> pick(platform::HeadlessShell& shell, Pick&& what) {
  auto pending = std::async(std::launch::async, [&] { return what(shell); });
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shell.pump();
  return pending.get();
}

TEST(PickMedia, PickersAnswerThePathsOrNothingWhenCancelled) {
  platform::HeadlessShell shell;
  const std::vector<std::string> three{"/media/a.mp4", "/media/-b\n.mov", "/media/c.wav"};
  shell.script_panel_answer(three);
  auto many = pick(shell, [](platform::HeadlessShell& s) { return clip_workspace::trimhall_pick_media_multi(s); });
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(*many, Json(three));
  shell.script_panel_answer({});
  auto none = pick(shell, [](platform::HeadlessShell& s) { return clip_workspace::trimhall_pick_media_multi(s); });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Json::array());

  shell.script_panel_answer({"/media/one.mp4"});
  auto one = pick(shell, clip_workspace::trimhall_pick_media);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, Json("/media/one.mp4"));
  shell.script_panel_answer({});
  auto cancelled = pick(shell, clip_workspace::trimhall_pick_media);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, Json(""));

  const auto panels = shell.panels();
  ASSERT_EQ(panels.size(), 4u);
  EXPECT_EQ(panels[0].mode, platform::FilePanelSpec::Mode::OpenMany);
  EXPECT_EQ(panels[0].title, "Choose the camera angles for your pod");
  EXPECT_EQ(panels[2].mode, platform::FilePanelSpec::Mode::Open);
  EXPECT_EQ(panels[2].title, "Choose a video or podcast for Trimhall");

  // Each caller's panel says what it is for; a purpose the program does not know opens none.
  const std::vector<std::pair<std::optional<std::string>, std::string>> titles{
      {std::nullopt, "Choose the camera angles for your pod"},
      {"angles", "Choose the camera angles for your pod"},
      {"import", "Choose the videos and recordings to import"},
  };
  for (const auto& [purpose, title] : titles) {
    shell.script_panel_answer({"/media/a.mp4"});
    auto got =
        pick(shell, [&](platform::HeadlessShell& s) { return clip_workspace::trimhall_pick_media_multi(s, purpose); });
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_FALSE(shell.panels().empty());
    EXPECT_EQ(shell.panels().back().title, title) << purpose.value_or("(none)");
  }
  const auto panels_before = shell.panels().size();
  for (const std::string& odd :
       std::vector<std::string>{"", "Import", "import\n", "../angles", std::string(5000, 'x')}) {
    auto refused =
        pick(shell, [&](platform::HeadlessShell& s) { return clip_workspace::trimhall_pick_media_multi(s, odd); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no Open panel is made for that purpose");
  }
  EXPECT_EQ(shell.panels().size(), panels_before);
}

}  // namespace
}  // namespace marlow
