// A multi-camera cut through the real staged stand-ins (anglecut_edit.mjs, render_program.mjs,
// premiere_xml.mjs under node, with ffmpeg) on media made here: two cameras carrying one noise
// 1.5 s apart and a lav tied to the first. Then a quit in the middle of a cut. The quit stops
// every job of this process, so it runs last, in a binary of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "jobs/cut_fixtures.hpp"
#include "jobs/cut_job.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* PROJECT = "e2e-shoot";

using testkit::ffmpeg;

Json probe(const fs::path& file) {
  auto r = testkit::run_ffprobe({"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  return Json::parse(r.out);
}

class CutEndToEnd : public ::testing::Test {
 protected:
  testkit::TempDir data, shoot;
  std::vector<Entry> entries;

  void SetUp() override {
    const fs::path noise = shoot.path() / "noise.wav";
    // Bursts of pink noise: onsets the envelopes line up by.
    ffmpeg({"-f", "lavfi", "-i",
            "anoisesrc=d=7.5:c=pink:r=48000:a=0.5,volume='if(lt(mod(t*7\\,5.3)\\,1.6)\\,1\\,0.03)':eval=frame",
            noise.string()});
    // Camera 1 starts 1.5 s into the noise; camera 2 with it, so a moment shows 1.5 s later there.
    ffmpeg({"-f",        "lavfi",
            "-i",        "testsrc2=s=160x90:r=15:d=6",
            "-ss",       "1.5",
            "-t",        "6",
            "-i",        noise.string(),
            "-map",      "0:v",
            "-map",      "1:a",
            "-c:v",      "libx264",
            "-preset",   "ultrafast",
            "-c:a",      "aac",
            "-shortest", (shoot.path() / "cam one.mp4").string()});
    ffmpeg({"-f",   "lavfi",   "-i",        "smptebars=s=160x120:r=15:d=6",
            "-t",   "6",       "-i",        noise.string(),
            "-map", "0:v",     "-map",      "1:a",
            "-c:v", "libx264", "-preset",   "ultrafast",
            "-c:a", "aac",     "-shortest", (shoot.path() / "-cam2.mp4").string()});
    ffmpeg({"-ss", "1.5", "-t", "6", "-i", noise.string(), "-af", "volume=0.5", (shoot.path() / "lav.wav").string()});
    add("cam one.mp4", 160, 90);
    add("-cam2.mp4", 160, 120);
    add("lav.wav", 0, 0);
    ASSERT_TRUE(with_registry(data.path(), PROJECT, [&](std::vector<Entry>& list) {
      list = entries;
      return Json(nullptr);
    }));
  }

  void add(const std::string& name, std::uint32_t w, std::uint32_t h) {
    Json facts{{"ok", true}, {"has_audio", true}, {"has_video", w > 0}, {"duration_ms", 6000}};
    if (w) {
      facts["width"] = w;
      facts["height"] = h;
    }
    entries.push_back(cut_fixtures::picked(shoot.path() / name, name, std::move(facts)));
  }

  CutPlan plan() { return cut_fixtures::two_cameras_and_a_lav(entries, PROJECT); }

  Runtime runtime() {
    Runtime rt;
    rt.node = "node";
    rt.ffmpeg = "ffmpeg";
    rt.ffprobe = "ffprobe";
    rt.sidecar_dir = testkit::stage_dir() / "lib/marlow/resources/trimhall/sidecar";
    rt.data_dir = data.path();
    rt.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
              {"TRIMHALL_FFMPEG_BIN", "ffmpeg"},
              {"TRIMHALL_FFPROBE_BIN", "ffprobe"},
              {"TRIMHALL_CAMWATCH_BIN", (shoot.path() / "no-camwatch").string()},
              {"TRIMHALL_WHISPER_MODEL", ""}};
    return rt;
  }
};

TEST_F(CutEndToEnd, ACutOfTwoCamerasAndALav) {
  const std::string job_id = new_id();
  const auto ctl = std::make_shared<Controls>();
  const auto [state, result] = run_job(runtime(), plan(), job_id, ctl);
  ASSERT_EQ(state, "done") << result.dump();
  const JobPaths paths = job_paths(data.path(), PROJECT, job_id);

  // The sync: camera 2 is 1.5 s later, the lav with camera 1.
  std::map<std::string, Json> offsets;
  for (const auto& row : result["sync"]) offsets[row["token"].get<std::string>()] = row["offset_ms"];
  ASSERT_TRUE(offsets[entries[1].token].is_number()) << result["sync"].dump();
  EXPECT_NEAR(offsets[entries[1].token].get<double>(), 1500, 40);
  EXPECT_NEAR(offsets[entries[2].token].get<double>(), 0, 40);

  // The film: H.264 at the canvas with AAC, within a frame of the verified length.
  const Json p = probe(paths.cut_mp4);
  bool video = false, audio = false;
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == "video") {
      video = true;
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["width"], 160);
      EXPECT_EQ(s["height"], 120);
    }
    if (s["codec_type"] == "audio") {
      audio = true;
      EXPECT_EQ(s["codec_name"], "aac");
    }
  }
  EXPECT_TRUE(video && audio);
  EXPECT_EQ(result["width"], 160);
  EXPECT_EQ(result["height"], 120);
  const double seconds = std::stod(p["format"]["duration"].get<std::string>());
  EXPECT_NEAR(seconds * 1000, result["duration_ms"].get<double>(), 1000.0 / 30 + 1);
  EXPECT_GT(seconds, 3.0);

  // The edit names the picked files themselves.
  const Json doc = Json::parse(testkit::read_file(paths.program_json));
  std::set<std::string> picked{entries[0].path, entries[1].path, entries[2].path};
  ASSERT_EQ(doc["sources"].size(), 3u);
  for (const auto& s : doc["sources"]) EXPECT_TRUE(picked.contains(s["localPath"].get<std::string>())) << s.dump();

  // The timeline parses, and each clip names a picked file.
  auto xml = testkit::run({"python3", "-c",
                           "import sys,urllib.parse,xml.etree.ElementTree as E\n"
                           "t=E.parse(sys.argv[1])\n"
                           "for f in t.iter('pathurl'): print(urllib.parse.unquote(f.text[len('file://localhost'):]))\n"
                           "print('clips', len(list(t.iter('clipitem'))))",
                           paths.timeline_xml.string()});
  ASSERT_EQ(xml.exit_code, 0) << xml.err;
  EXPECT_NE(xml.out.find("clips "), std::string::npos);
  std::istringstream lines(xml.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("clips ")) {
      EXPECT_TRUE(picked.contains(line)) << line;
    }

  // The made files are known by the tokens the result gives.
  const auto reg = read_registry(data.path(), PROJECT);
  ASSERT_TRUE(reg);
  std::map<std::string, std::string> by_token;
  for (const auto& e : *reg) by_token[e.token] = e.kind;
  EXPECT_EQ(by_token[result["render"].get<std::string>()], "render");
  EXPECT_EQ(by_token[result["premiere"].get<std::string>()], "premiere");
  EXPECT_EQ(result["speaker_follow"], "mics_and_map");
  EXPECT_FALSE(fs::exists(paths.tmp));
}

// A picked file replaced after the plan was made: the engine refuses it by its name, no path shown.
TEST_F(CutEndToEnd, APickedFileReplacedAfterThePlanIsRefusedByTheEngine) {
  const CutPlan p = plan();
  const fs::path cam2 = entries[1].path;
  const std::vector<std::pair<std::string, std::function<void()>>> rows{
      {"a FIFO",
       [&] {
         fs::remove(cam2);
         ASSERT_EQ(::mkfifo(cam2.c_str(), 0600), 0);
       }},
      {"a folder",
       [&] {
         fs::remove(cam2);
         fs::create_directory(cam2);
       }},
      {"a link to a device",
       [&] {
         fs::remove_all(cam2);
         fs::create_symlink("/dev/zero", cam2);
       }},
  };
  for (const auto& [what, replace] : rows) {
    replace();
    const std::string job_id = new_id();
    const auto [state, result] = run_job(runtime(), p, job_id, std::make_shared<Controls>());
    EXPECT_EQ(state, "failed") << what;
    EXPECT_EQ(result["code"], "engine_failed") << what;
    EXPECT_EQ(result["sentence"], "The multi-camera cut stopped: angle not found: camera 2.") << what;
    EXPECT_EQ(result.dump().find(shoot.path().string()), std::string::npos) << what;
  }
}

// Processes still running whose command line names the folder.
int processes_naming(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(p.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(dir.string()) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(CutEndToEnd, ZZAQuitDuringACutLeavesNothingRunning) {
  std::mutex mu;
  bool rendering = false;  // the engine or the render is at work
  auto rt = runtime();
  rt.emit = [&](const Json& e) {
    std::lock_guard lock(mu);
    if (e.value("step", "") == "edit" || e.value("step", "") == "render") rendering = true;
  };
  auto job = start_job(rt, plan());
  ASSERT_TRUE(job) << job.error().sentence;
  const JobPaths paths = job_paths(data.path(), PROJECT, *job);
  for (int i = 0; i < 2400; ++i) {
    {
      std::lock_guard lock(mu);
      if (rendering) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop_all_on_quit();
  auto status = status_of(data.path(), PROJECT, *job, 30s);
  for (int i = 0; i < 8 && status && (*status)["state"] == "running"; ++i)
    status = status_of(data.path(), PROJECT, *job, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "cancelled") << status->dump();
  EXPECT_EQ(processes_naming(paths.dir), 0);
  // What the next start of the program reads from the folder.
  const auto record = read_job_record(data.path(), PROJECT, *job);
  ASSERT_TRUE(record);
  const std::string after = (*record)["state"].get<std::string>();
  EXPECT_TRUE(after == "cancelled" || after == "interrupted") << after;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(paths.dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"job.json"});
}

}  // namespace
}  // namespace marlow::editor_multicam
