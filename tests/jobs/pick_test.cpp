// Picking recordings: real ffprobe and ffmpeg on media made here from lavfi sources, the poster
// and duration probes against a stand-in, the registry rows a pick leaves, the list, and the
// command through marlow-ipc with its scripted Open panel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/build_options.hpp"
#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "jobs/job_table.hpp"
#include "jobs/pick.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
namespace fs = std::filesystem;

fs::path fake_ffmpeg() { return testkit::source_dir() / "tests/fakes/poster_ffmpeg.sh"; }

// Media made once per test process.
class Media {
 public:
  static Media& get() {
    static Media m;
    return m;
  }
  fs::path video, sound, text;

 private:
  Media() {
    video = dir_.path() / "camera one.mp4";
    sound = dir_.path() / "mic.wav";
    text = dir_.path() / "notes.txt";
    make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
          video.string()});
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", sound.string()});
    testkit::write_file(text, "not media at all\n");
  }
  void make(const std::vector<std::string>& args) { testkit::ffmpeg(args); }
  testkit::TempDir dir_;
};

core::Result<Json, Refusal> pick(const fs::path& data, const std::vector<std::string>& paths,
                                 const std::string& project = "P") {
  return register_picked(data, project, paths, "ffprobe", "ffmpeg");
}

TEST(Pick, RowsForVideoSoundAndText) {
  auto& m = Media::get();
  testkit::TempDir data;
  auto r = pick(data.path(), {m.video.string(), m.sound.string(), m.text.string()});
  ASSERT_TRUE(r) << r.error().sentence;
  EXPECT_EQ((*r)["cancelled"], false);
  EXPECT_EQ((*r)["ok"], true);
  const Json& files = (*r)["files"];
  ASSERT_EQ(files.size(), 3u);
  // A video with sound: a camera with a poster.
  EXPECT_EQ(files[0]["ok"], true);
  EXPECT_EQ(files[0]["role"], "camera");
  EXPECT_EQ(files[0]["name"], "camera one.mp4");
  EXPECT_TRUE(valid_token(files[0]["token"].get<std::string>()));
  EXPECT_EQ(files[0]["bytes"], fs::file_size(m.video));
  EXPECT_TRUE(files[0]["poster"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(files[0]["facts"]["has_video"], true);
  EXPECT_EQ(files[0]["facts"]["width"], 160);
  EXPECT_EQ(files[0]["facts"]["channels"], 1);
  // Sound only: a microphone, no poster.
  EXPECT_EQ(files[1]["role"], "mic");
  EXPECT_FALSE(files[1].contains("poster"));
  EXPECT_TRUE(files[1]["facts"]["width"].is_null());
  // Text: refused, with the path replaced by the name.
  EXPECT_EQ(files[2]["ok"], false);
  EXPECT_TRUE(files[2]["token"].is_null());
  EXPECT_TRUE(files[2]["role"].is_null());
  const std::string why = files[2]["refusal"].get<std::string>();
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find(m.text.parent_path().string()), std::string::npos) << why;
  // Keys in alphabetical order, and no path anywhere in the answer.
  EXPECT_EQ(core::dump_compact(files[1]).substr(0, 9), R"({"bytes":)");
  EXPECT_EQ(core::dump_compact(*r).find(m.video.parent_path().string()), std::string::npos);

  auto entries = read_registry(data.path(), "P");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, m.video.string());
  EXPECT_EQ((*entries)[0].kind, "source");
  EXPECT_FALSE((*entries)[0].job_id);
}

TEST(Pick, TheSamePathKeepsItsTokenAndIsRefreshed) {
  auto& m = Media::get();
  testkit::TempDir data, copies;
  const fs::path copy = copies / "copy.wav";
  fs::copy_file(m.sound, copy);
  auto first = pick(data.path(), {copy.string(), copy.string()});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["files"][0]["token"], (*first)["files"][1]["token"]);
  // Touched and picked again: same token, fresh time. A copy elsewhere is another file.
  struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimes(copy.c_str(), tv), 0);
  auto again = pick(data.path(), {copy.string(), m.sound.string()});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["files"][0]["token"], (*first)["files"][0]["token"]);
  EXPECT_NE((*again)["files"][1]["token"], (*first)["files"][0]["token"]);
  auto entries = read_registry(data.path(), "P");
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].mtime_ms, 1600000000000u);
}

TEST(Pick, CancelledAndTooManyWriteNothing) {
  auto& m = Media::get();
  testkit::TempDir data;
  auto cancelled = pick(data.path(), {});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(core::dump_compact(*cancelled), R"({"cancelled":true,"files":[],"ok":true})");
  std::vector<std::string> many(33, m.sound.string());
  auto too_many = pick(data.path(), many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "too_many");
  EXPECT_EQ(too_many.error().sentence, "multicam: pick at most 32 files at once");
  auto bad = pick(data.path(), {m.sound.string()}, "bad id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_id");
  EXPECT_FALSE(fs::exists(data.path() / "projects"));
}

TEST(Pick, TheRegistryBoundCountsOnlyNewFiles) {
  auto& m = Media::get();
  testkit::TempDir data, copies;
  const fs::path a = copies / "a.wav", b = copies / "b.wav";
  fs::copy_file(m.sound, a);
  fs::copy_file(m.sound, b);
  auto first = pick(data.path(), {a.string()});
  ASSERT_TRUE(first);
  std::vector<Entry> entries = *read_registry(data.path(), "P");
  for (int i = 0; entries.size() < 1999; ++i) {
    Entry e = entries.front();
    e.token = new_id();
    e.path = "/gone/" + std::to_string(i);
    entries.push_back(e);
  }
  {
    std::lock_guard lock(REGISTRY_LOCK);
    ASSERT_TRUE(write_registry(data.path(), "P", entries));
  }
  auto two_new = pick(data.path(), {b.string(), (copies / "c.wav").string(), m.sound.string()});
  ASSERT_FALSE(two_new);
  EXPECT_EQ(two_new.error().code, "too_many");
  EXPECT_EQ(read_registry(data.path(), "P")->size(), 1999u);
  auto refresh = pick(data.path(), {a.string()});
  ASSERT_TRUE(refresh);
  EXPECT_EQ((*refresh)["files"][0]["token"], (*first)["files"][0]["token"]);
}

// Whatever the panel hands over: each is a row, refused when it is no media file; nothing hangs.
TEST(Pick, HostileChoices) {
  auto& m = Media::get();
  testkit::TempDir data, dir;
  const fs::path fifo = dir / "pipe.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.mov";
  fs::create_directories(folder);
  const fs::path broken = dir / "broken.mov";
  fs::create_symlink(dir / "missing.mov", broken);
  const fs::path newline = dir / "two\nlines.wav", dash = dir / "-dash.wav", colon = dir / "a:b.wav";
  for (const auto& p : {newline, dash, colon}) fs::copy_file(m.sound, p);
  fs::create_directories(dir / "real");
  fs::copy_file(m.sound, dir / "real" / "linked.wav");
  fs::create_symlink(dir / "real", dir / "via");
  struct Row {
    fs::path path;
    bool ok;
    const char* name;
  };
  const Row rows[] = {
      {fifo, false, "pipe.mov"},
      {"/dev/zero", false, "zero"},
      {folder, false, "folder.mov"},
      {broken, false, "broken.mov"},
      {newline, true, "two\nlines.wav"},
      {dash, true, "-dash.wav"},
      {colon, true, "a:b.wav"},
      {dir / "via" / "linked.wav", true, "linked.wav"},
      {dir / "missing.wav", false, "missing.wav"},
  };
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back(row.path.string());
  auto r = pick(data.path(), paths);
  ASSERT_TRUE(r) << r.error().sentence;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path.string());
    const Json& row = (*r)["files"][i];
    EXPECT_EQ(row["ok"], rows[i].ok);
    EXPECT_EQ(row["name"], rows[i].name);
    if (rows[i].ok) {
      EXPECT_EQ(row["role"], "mic");
    } else {
      EXPECT_EQ(row["refusal"], std::string(rows[i].name) + " could not be read");
      EXPECT_TRUE(row["token"].is_null());
    }
  }
  EXPECT_EQ(read_registry(data.path(), "P")->size(), 4u);
}

// A name whose bytes are not UTF-8 cannot be kept as the text the registry holds: it is refused
// at the pick, by a sentence that says why, and nothing with stand-in characters is stored.
TEST(Pick, ANameThatIsNotUtf8IsRefusedAtThePickNotStoredMangled) {
  auto& m = Media::get();
  testkit::TempDir data, dir;
  const fs::path odd_name = dir / std::string("take\xff\xfe.mp4");
  fs::copy_file(m.video, odd_name);
  const fs::path odd_folder = dir / std::string("caf\xe9") / "cam.mp4";
  fs::create_directories(odd_folder.parent_path());
  fs::copy_file(m.video, odd_folder);
  const fs::path fine = dir / "caf\u00e9.mp4";
  fs::copy_file(m.video, fine);
  for (int round = 0; round < 2; ++round) {  // picking again changes nothing
    auto r = pick(data.path(), {odd_name.string(), odd_folder.string(), fine.string()});
    ASSERT_TRUE(r) << r.error().sentence;
    const Json& files = (*r)["files"];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(files[i]["ok"], false) << i;
      EXPECT_TRUE(files[i]["token"].is_null()) << i;
      ASSERT_TRUE(files[i].contains("refusal") && files[i]["refusal"].is_string()) << files[i].dump();
      const std::string why = files[i]["refusal"].get<std::string>();
      EXPECT_NE(why.find("not valid UTF-8"), std::string::npos) << why;
      EXPECT_TRUE(core::is_valid_utf8(why)) << why;
    }
    EXPECT_EQ(files[2]["ok"], true) << "a UTF-8 name outside ASCII is kept";
    auto entries = read_registry(data.path(), "P");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].path, fine.string());
    const std::string stored = testkit::read_file(registry_path(data.path(), "P"));
    EXPECT_EQ(stored.find("\xef\xbf\xbd"), std::string::npos) << "no stand-in character is stored";
  }
}

TEST(Poster, OnlyASmallJpeg) {
  auto& m = Media::get();
  testkit::TempDir tmp;
  struct Row {
    const char* out;
    std::optional<std::int64_t> duration_ms;
    bool poster;
    const char* seek;
  };
  const Row rows[] = {
      {"jpeg-100", 120000, true, "5.000"}, {"jpeg-98304", 20000, true, "2.000"},
      {"jpeg-98305", 500, false, "0.050"}, {"jpeg-99", std::nullopt, false, "0.000"},
      {"empty", -40, false, "0.000"},      {"png", 999, false, "0.100"},
      {"endless", 25000, false, "2.500"},  {"fail-after-jpeg", 1, true, "0.000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    testkit::ScopedEnv out("FAKE_OUT", row.out);
    testkit::ScopedEnv args("FAKE_ARGS", (tmp / "args").string());
    auto got = poster(fake_ffmpeg().string(), "-x:y.mov", row.duration_ms);
    EXPECT_EQ(got.has_value(), row.poster);
    if (got) {
      EXPECT_TRUE(got->starts_with("data:image/jpeg;base64,/9gA"));
    }
    const std::string abs = fs::absolute("-x:y.mov").string();
    EXPECT_EQ(testkit::read_file(tmp / "args"),
              fmt::format("-v\nerror\n-nostdin\n-ss\n{}\n-i\nfile:{}\n-frames:v\n1\n-vf\nscale=240:-2\n-f\nimage2pipe\n"
                          "-c:v\nmjpeg\n-q:v\n6\n-\n",
                          row.seek, abs));
  }
  // The real ffmpeg on a real video.
  auto real = poster("ffmpeg", m.video.string(), 2000);
  ASSERT_TRUE(real);
}

TEST(ProbeMs, ReadsSecondsIntoWholeMilliseconds) {
  auto& m = Media::get();
  struct Row {
    const char* out;
    std::optional<std::uint64_t> ms;
  };
  const Row rows[] = {{"12.3455\n", 12346},
                      {" 2.0005 \n", 2001},
                      {"-1.5", 0},
                      {"0", 0},
                      {"abc", std::nullopt},
                      {"", std::nullopt},
                      {"N/A\n", std::nullopt},
                      {"inf", std::nullopt},
                      {"nan", std::nullopt},
                      {"1e400", std::nullopt},
                      {"12.5 extra", std::nullopt},
                      {"1e30", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    testkit::ScopedEnv out("FAKE_OUT", row.out);
    testkit::ScopedEnv args("FAKE_ARGS", std::nullopt);
    EXPECT_EQ(probe_ms(fake_ffmpeg().string(), "/media/x.mov"), row.ms);
  }
  auto real = probe_ms("ffprobe", m.sound.string());
  ASSERT_TRUE(real);
  EXPECT_NEAR(static_cast<double>(*real), 1000.0, 50.0);
}

TEST(List, SourcesCutsAndJobs) {
  auto& m = Media::get();
  testkit::TempDir data, copies;
  auto empty = list_of(data.path(), "L");
  ASSERT_TRUE(empty);
  EXPECT_EQ(core::dump_compact(*empty), R"({"cuts":[],"jobs":[],"ok":true,"sources":[]})");
  const fs::path a = copies / "a.wav";
  fs::copy_file(m.sound, a);
  ASSERT_TRUE(pick(data.path(), {a.string(), m.video.string()}, "L"));
  auto job = begin_job("L", "cut");
  ASSERT_TRUE(job);
  auto upload = begin_upload("L");
  ASSERT_TRUE(upload);
  ASSERT_TRUE(with_registry(data.path(), "L", [&](std::vector<Entry>& l) {
    Entry e = l.front();
    e.token = new_id();
    e.kind = "render";
    e.name = "Multi-camera cut.mp4";
    e.job_id = job->first;
    e.facts = Json{{"duration_ms", 1234}};
    l.push_back(e);
    return Json(nullptr);
  }));
  auto before = list_of(data.path(), "L");
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)["sources"].size(), 2u);
  EXPECT_EQ((*before)["sources"][0]["present"], true);
  EXPECT_EQ((*before)["sources"][0]["role"], "mic");
  EXPECT_EQ((*before)["sources"][1]["role"], "camera");
  ASSERT_EQ((*before)["cuts"].size(), 1u);
  EXPECT_EQ(core::dump_compact((*before)["cuts"][0]).substr(0, 9), R"({"bytes":)");
  EXPECT_EQ((*before)["cuts"][0]["duration_ms"], 1234);
  EXPECT_EQ((*before)["cuts"][0]["job_id"], job->first);
  EXPECT_EQ((*before)["jobs"].size(), 2u);
  // The picked file is touched: still listed, no longer present.
  struct timeval tv[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimes(a.c_str(), tv), 0);
  auto after = list_of(data.path(), "L");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["sources"][0]["present"], false);
  EXPECT_EQ((*after)["sources"][1]["present"], true);
  finish(job->first, "done", Json::object());
  finish(upload->first, "done", Json::object());
  auto ended = list_of(data.path(), "L");
  for (const auto& j : (*ended)["jobs"]) EXPECT_EQ(j["state"], "done");
  EXPECT_EQ(list_of(data.path(), "other")->at("jobs").size(), 0u);
}

// The command as a page reaches it, through marlow-ipc and its scripted Open panel.
testkit::IpcAnswer from_editor(std::vector<std::string> args) {
  args.push_back("--url");
  args.push_back(std::string(build_options::WEB_TARGET) + "/project/1");
  return testkit::ipc(args);
}

TEST(PickThroughIpc, PanelPickAndList) {
  auto& m = Media::get();
  testkit::ScopedHome home;
  const fs::path registry = registry_path(*cache::app_data_dir(), "ipc");

  auto cancelled = from_editor({"editor_multicam_pick", R"({"projectId":"ipc"})"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  EXPECT_EQ(cancelled.out, "{\"cancelled\":true,\"files\":[],\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(registry));

  auto picked = from_editor({"editor_multicam_pick", R"({"projectId":"ipc"})", "--panel", m.video.string(), "--panel",
                             m.sound.string(), "--panel", m.text.string()});
  ASSERT_EQ(picked.exit_code, 0) << picked.out << picked.err;
  auto answer = core::parse_json(picked.out);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["files"].size(), 3u);
  EXPECT_EQ((*answer)["files"][0]["role"], "camera");
  EXPECT_TRUE((*answer)["files"][0].contains("poster"));
  EXPECT_EQ((*answer)["files"][1]["role"], "mic");
  EXPECT_EQ((*answer)["files"][2]["ok"], false);
  EXPECT_EQ(picked.out.find(m.video.parent_path().string()), std::string::npos);

  auto again = from_editor({"editor_multicam_pick", R"({"projectId":"ipc"})", "--panel", m.sound.string()});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(core::parse_json(again.out)->at("files")[0]["token"], (*answer)["files"][1]["token"]);

  std::vector<std::string> many{"editor_multicam_pick", R"({"projectId":"ipc"})"};
  for (int i = 0; i < 33; ++i) {
    many.push_back("--panel");
    many.push_back(m.sound.string());
  }
  auto too_many = from_editor(many);
  EXPECT_EQ(too_many.exit_code, 1);
  EXPECT_NE(too_many.out.find("pick at most 32 files at once"), std::string::npos) << too_many.out;

  auto listed = from_editor({"editor_multicam_list", R"({"projectId":"ipc"})", "--settle", "5"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto list = core::parse_json(listed.out);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["sources"].size(), 2u);
  EXPECT_EQ(listed.out.find(m.video.parent_path().string()), std::string::npos);

  // Another window, or another origin, is refused.
  auto elsewhere =
      testkit::ipc("editor_multicam_list", R"({"projectId":"ipc"})", {"main", "https://elsewhere.example/"});
  EXPECT_EQ(elsewhere.exit_code, 1);
}

TEST(PickThroughIpc, SwitchesAreChecked) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"editor_multicam_list", "{}", "--settle"},
        std::vector<std::string>{"editor_multicam_list", "{}", "--settle", "nan"},
        std::vector<std::string>{"editor_multicam_list", "{}", "--settle", "-1"},
        std::vector<std::string>{"editor_multicam_list", "{}", "--settle", "5s"},
        std::vector<std::string>{"editor_multicam_list", "{}", "--panel"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(testkit::ipc(args).exit_code, 2);
  }
}

}  // namespace
}  // namespace marlow::editor_multicam
