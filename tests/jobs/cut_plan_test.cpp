// The checking of a multi-camera request against the project's registry: every refusal in its
// order, the ties and their order, the render canvas, and picked files that were replaced on
// disk by something that is not a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "jobs/cut_fixtures.hpp"
#include "jobs/cut_plan.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
namespace fs = std::filesystem;

struct Shoot {
  testkit::TempDir dir;
  std::vector<Entry> entries;

  // A picked file on disk whose entry matches it.
  const Entry& add(const std::string& name, Json facts, std::string kind = "source") {
    const fs::path path = dir.path() / name;
    // Written before the entry is made, because the entry has to describe the file as it stands on
    // disk.
    testkit::write_file(path, "media bytes of " + name);
    entries.push_back(cut_fixtures::picked(path, name, std::move(facts), std::move(kind)));
    // The reference points into the vector and the next add() may move its elements, so callers
    // copy the token out in the same statement.
    return entries.back();
  }
};

Json cam_facts(std::uint64_t w = 1920, std::uint64_t h = 1080, std::uint64_t ms = 1000) {
  return Json{{"ok", true}, {"has_video", true}, {"has_audio", true}, {"width", w}, {"height", h}, {"duration_ms", ms}};
}
// There is no has_video key, so such a file cannot pass as a camera. The duration is a Json so
// that a test can hand in a negative one.
Json mic_facts(Json ms = 1000) { return Json{{"ok", true}, {"has_audio", true}, {"duration_ms", std::move(ms)}}; }

// The order of the checks shows in requests with more than one fault: bad_mode also has just one
// camera, yet a bad project id is reported first, then the mode, and not the camera count.
TEST(PlanCut, RefusalsInTheirOrder) {
  Shoot s;
  const std::string c1 = s.add("a.mov", cam_facts()).token;
  const std::string c2 = s.add("b.mov", cam_facts()).token;
  const std::string m1 = s.add("a.wav", mic_facts()).token;
  const std::string m2 = s.add("b.wav", mic_facts()).token;
  const std::string render = s.add("cut.mp4", cam_facts(), "render").token;
  // The picture is there, so a refusal of this entry can only come from ok being false.
  const std::string unread = s.add("bad.mov", Json{{"ok", false}, {"has_video", true}}).token;
  // has_audio is the text "true" and not a boolean; as a mic this file must be refused as having
  // no sound.
  const std::string silent = s.add("silent.mov", Json{{"ok", true}, {"has_video", true}, {"has_audio", "true"}}).token;
  const std::string blind = s.add("blind.wav", Json{{"ok", true}, {"has_audio", true}}).token;
  const std::string gone = s.add("gone.mov", cam_facts()).token;
  // Only the file goes; its entry stays, so the token is still known and the refusal has to come
  // from looking at the disk.
  fs::remove(s.entries.back().path);
  const std::string touched = s.add("touched.mov", cam_facts()).token;
  {
    const auto& e = s.entries.back();
    // The access time is left alone and the modification time moves to a whole second 4 to 5 s
    // later: 10,900 ms becomes 15 s. The bytes and the size stay as they were, so they cannot be
    // what gives the change away.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.mtime_ms / 1000 + 5), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path.c_str(), times, 0), 0);
  }
  // Sets the project and the two lists and leaves all else at the defaults of CutRequest, so a
  // row's fault is the one thing changed after this call.
  const auto req = [&](std::vector<std::string> cams, std::vector<std::string> mics = {}) {
    CutRequest r;
    r.project_id = "P";
    r.cameras = std::move(cams);
    r.mics = std::move(mics);
    return r;
  };
  // project is the id handed to plan_cut beside the request. The first row makes it bad while the
  // request still says "P", so it is this argument that is checked. sentence is kept without
  // PREFIX, which the loop adds.
  struct Row {
    const char* what;
    std::string project;
    CutRequest request;
    const char* code;
    const char* field;
    std::string sentence;
  };
  // One past each limit, 12 and 16. The lists repeat a single token, so they also hold duplicates;
  // the expected too_many shows that the count is checked before the tokens are compared.
  std::vector<std::string> thirteen(13, c1), seventeen(17, m1);
  CutRequest bad_mode = req({c1}), upper_mode = req({c1, c2}), tighten = req({c1, c2}), wide = req({c1, c2});
  bad_mode.mode = "nope";
  upper_mode.mode = "Cut";
  tighten.tighten = "loose";
  // A known token with a sound file behind it, but not one of this request's cameras.
  wide.wide_camera = m1;
  CutRequest sync_one = req({c1});
  sync_one.mode = "sync";
  // The cameras and mics here are in order, so whatever is refused has to be in the map.
  const auto map = [&](Json m) {
    CutRequest r = req({c1, c2}, {m1, m2});
    r.mic_cameras = std::move(m);
    return r;
  };
  // Positions in field and sentence count from 0, and no sentence quotes the refused value back,
  // only where it stood. new_id() gives a token of the right form that no entry has, which sets
  // "unknown" apart from "malformed". The finished cut has the facts of a good camera, so its kind
  // alone refuses it. A channel number has at most two digits: C123 is refused here, while C12 and
  // C99 pass in the tests below.
  const std::vector<Row> rows{
      {"project id first", "bad id!", bad_mode, "bad_id", "project_id",
       "project_id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"mode before cameras", "P", bad_mode, "bad_param", "mode", "mode is not sync or cut"},
      {"mode is case-sensitive", "P", upper_mode, "bad_param", "mode", "mode is not sync or cut"},
      {"one camera", "P", req({c1}), "too_few_cameras", "cameras", "a multi-camera cut needs at least 2 cameras"},
      {"one camera for a sync", "P", sync_one, "too_few_cameras", "cameras",
       "a multi-camera cut needs at least 2 cameras"},
      {"thirteen cameras", "P", req(thirteen), "too_many", "cameras", "a cut takes at most 12 cameras"},
      {"seventeen mics", "P", req({c1, c2}, seventeen), "too_many", "mics", "a cut takes at most 16 mics"},
      {"tighten", "P", tighten, "bad_param", "tighten", "tighten is not off, gentle, natural or tight"},
      {"malformed token", "P", req({c1, "-rf\n"}), "bad_token", "cameras[1]",
       "cameras[1] is not a token this computer gave out"},
      {"unknown token", "P", req({c1, new_id()}), "unknown_token", "cameras[1]",
       "cameras[1] is not a file picked or made for this project"},
      {"same file in both lists", "P", req({c1, c2}, {c2}), "duplicate", "mics[0]",
       "mics[0] is the same file as cameras[1]"},
      {"a finished cut", "P", req({c1, render}), "wrong_kind", "cameras[1]",
       "cameras[1] is a finished cut, not a camera or mic file"},
      {"unreadable", "P", req({unread, c1}), "unreadable", "cameras[0]",
       "cameras[0] could not be read when it was picked"},
      {"camera without picture", "P", req({c1, blind}), "wrong_role", "cameras[1]",
       "cameras[1] has no picture, so it cannot be a camera"},
      {"mic without sound", "P", req({c1, c2}, {m1, silent}), "wrong_role", "mics[1]",
       "mics[1] has no sound, so it cannot be a mic"},
      {"file gone", "P", req({c1, gone}), "file_missing", "cameras[1]",
       "cameras[1] is not where it was picked (moved, renamed, or its drive is not connected); pick it again"},
      {"file touched", "P", req({touched, c1}), "file_changed", "cameras[0]",
       "cameras[0] changed on disk since it was picked; pick it again"},
      {"micCameras a list", "P", map(Json::array({m1})), "bad_map", "mic_cameras",
       "mic_cameras is not an object of mic token to camera token"},
      {"micCameras names a camera as mic", "P", map(Json{{c1, c2}}), "bad_map", "mic_cameras",
       "mic_cameras names a mic that is not in mics"},
      {"bare #", "P", map(Json{{m1 + "#", c1}}), "bad_map", "mic_cameras",
       "a mic_cameras channel is not L, R or C and a number"},
      {"channel C123", "P", map(Json{{m1 + "#C123", c1}}), "bad_map", "mic_cameras",
       "a mic_cameras channel is not L, R or C and a number"},
      {"tied to a mic", "P", map(Json{{m1, m2}}), "bad_map", "mic_cameras",
       "mic_cameras ties a mic to something that is not in cameras"},
      {"tied to a number", "P", map(Json{{m1, 1}}), "bad_map", "mic_cameras",
       "mic_cameras ties a mic to something that is not in cameras"},
      {"wide camera", "P", wide, "bad_param", "wide_camera", "wide_camera is not one of the cameras"},
  };
  for (const auto& row : rows) {
    const auto got = plan_cut(s.entries, row.project, row.request);
    // An ASSERT, because the lines below read error(), which needs a refusal to be there.
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().code, row.code) << row.what;
    EXPECT_EQ(got.error().field, std::optional<std::string>(row.field)) << row.what;
    EXPECT_EQ(got.error().sentence, std::string(PREFIX) + row.sentence) << row.what;
  }
}

TEST(PlanCut, APlanWithItsTiesInOrder) {
  Shoot s;
  const std::string c1 = s.add("a.mov", cam_facts(1920, 1080, 600'000)).token;
  const std::string c2 = s.add("b.mov", cam_facts(3840, 2160, 5)).token;
  const std::string m1 = s.add("a.wav", mic_facts(1'800'000)).token;
  // Read as an unsigned number, -5 would turn into a huge length and win as the longest.
  const std::string m2 = s.add("b.wav", mic_facts(-5)).token;
  CutRequest r;
  r.project_id = "P";
  r.cameras = {c1, c2};
  r.mics = {m1, m2};
  // Written out of order on purpose of the check below: the ties have to come back by the mic's
  // place in the request, then the bare tie, then the channels by name, whatever order the keys
  // had.
  r.mic_cameras = Json{{m2 + "#R", c1}, {m2 + "#L", c2}, {m1, c2}, {m2, c1}, {m1 + "#C12", c1}};
  r.wide_camera = c2;
  r.tighten = "off";
  const auto plan = plan_cut(s.entries, "P", r);
  ASSERT_TRUE(plan) << plan.error().sentence;
  EXPECT_EQ(plan->mode, CutMode::Cut);
  // "off" leaves the plan's tighten empty, while the second plan below keeps "tight" as its text.
  EXPECT_FALSE(plan->tighten);
  // The token has become a place in cameras, counted from 0.
  EXPECT_EQ(plan->wide_camera, std::optional<std::size_t>(1));
  EXPECT_EQ(plan->longest_ms, 1'800'000u);  // a negative duration counts for nothing
  EXPECT_EQ(plan->canvas, (Canvas{1920, 1080}));
  // Each tie is mic place, camera place, channel. {1, 1, "L"} is the key m2#L with the value c2.
  const std::vector<Tie> want{{0, 1, std::nullopt}, {0, 0, "C12"}, {1, 0, std::nullopt}, {1, 1, "L"}, {1, 0, "R"}};
  EXPECT_EQ(plan->ties, want);
  EXPECT_EQ(plan->cameras[1].token, c2);

  // Without a duration or micCameras: no ties, longest 0.
  Shoot t;
  const std::string a = t.add("a.mov", Json{{"ok", true}, {"has_video", true}}).token;
  // A duration given as text counts as none, so the longest stays 0 and not 9.
  const std::string b = t.add("b.mov", Json{{"ok", true}, {"has_video", true}, {"duration_ms", "9"}}).token;
  CutRequest q;
  q.project_id = "P";
  q.cameras = {a, b};
  q.mode = "sync";
  q.tighten = "tight";
  const auto p2 = plan_cut(t.entries, "P", q);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->mode, CutMode::Sync);
  EXPECT_TRUE(p2->ties.empty());
  EXPECT_EQ(p2->longest_ms, 0u);
  EXPECT_EQ(p2->tighten, std::optional<std::string>("tight"));
}

TEST(PlanCut, MicCamerasOfTenThousandKeysAndDeepValues) {
  Shoot s;
  const std::string c1 = s.add("a.mov", cam_facts()).token;
  const std::string c2 = s.add("b.mov", cam_facts()).token;
  const std::string m1 = s.add("a.wav", mic_facts()).token;
  CutRequest r;
  r.project_id = "P";
  r.cameras = {c1, c2};
  r.mics = {m1};
  Json many = Json::object();
  // i % 100 lands the 10,000 writes on 100 keys, since an object keeps one value per key: i = 105
  // writes C5 again.
  for (int i = 0; i < 10'000; ++i) many[fmt::format("{}#C{}", m1, i % 100)] = c1;
  r.mic_cameras = many;
  auto got = plan_cut(s.entries, "P", r);  // C0..C99 valid, one tie per channel kept
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ties.size(), 100u);
  Json deep = c1;
  // Each pass wraps the value once more. Json::array is spelled out because a brace list around a
  // single Json can be taken as a plain copy, depending on the compiler.
  for (std::size_t i = 0; i < core::MAX_JSON_DEPTH; ++i) deep = Json::array({std::move(deep)});
  r.mic_cameras = Json{{m1, std::move(deep)}};
  got = plan_cut(s.entries, "P", r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "bad_map");
}

// The entry still describes the ordinary file that was picked. Whatever now stands at its path has
// to be reported as file_missing, also when the path exists or leads to something that does.
// Opening a FIFO to read can wait for a writer without end, so the check must not get stuck on it.
TEST(PlanCut, APickedFileReplacedByWhatIsNotAFile) {
  struct Row {
    const char* what;
    void (*replace)(const fs::path&);
  };
  const std::vector<Row> rows{
      {"a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         // A failed ASSERT leaves just this lambda, not the test: the loop goes on with nothing at
         // the path, but the failure is recorded.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"a link to a device",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/dev/null", p);
       }},
      {"a dangling link",
       [](const fs::path& p) {
         fs::remove(p);
         // The target is not created, so following the link finds nothing although the link itself
         // exists.
         fs::create_symlink(p.string() + ".none", p);
       }},
  };
  for (const auto& row : rows) {
    // A new folder for each row, because the replacement destroys the picked file.
    Shoot s;
    const std::string c1 = s.add("a.mov", cam_facts()).token;
    // A line break and a leading dash after it are legal in a POSIX file name and must not upset
    // the check.
    const std::string c2 = s.add("b\n-rf.mov", cam_facts()).token;
    row.replace(s.entries.back().path);
    CutRequest r;
    r.project_id = "P";
    r.cameras = {c1, c2};
    const auto got = plan_cut(s.entries, "P", r);
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().code, "file_missing") << row.what;
  }
}

// The expected sizes fix the rule: take the picture with the largest area, the later one on a tie,
// shrink it until its longer side is at most 1920, and make both sides even and at least 2.
// 3840x2160 is halved to 1920x1080; 100,000x1 would shrink to a height of 0.02 and is held at 2.
TEST(CanvasFor, LargestPictureEvenAndWithinTheLimit) {
  const auto cams = [](std::vector<Json> facts) {
    std::vector<Entry> out;
    for (auto& f : facts) {
      Entry e;
      e.facts = std::move(f);
      out.push_back(std::move(e));
    }
    return out;
  };
  // Takes Json and not numbers, so that a row can give a side as a negative, a fraction or a text.
  const auto wh = [](Json w, Json h) { return Json{{"width", std::move(w)}, {"height", std::move(h)}}; };
  struct Row {
    const char* what;
    std::vector<Json> facts;
    Canvas want;
  };
  // A side counts only as a positive integer: 1920.0 is refused although it is whole, and with no
  // usable size the canvas is 1920x1080. In the last row the area needs more than 64 bits;
  // wrapped, it would come to 1, and 640x480 with 307,200 would win.
  const std::vector<Row> rows{
      {"none has a size",
       {Json::object(), wh(0, 1080), wh(-1920, 1080), wh(1920.0, 1080), wh("1920", 1080)},
       {1920, 1080}},
      {"the larger wins", {wh(1920, 1080), wh(3840, 2160)}, {1920, 1080}},
      {"equal areas: the later", {wh(1080, 1920), wh(1920, 1080)}, {1920, 1080}},
      {"equal areas, other order", {wh(1920, 1080), wh(1080, 1920)}, {1080, 1920}},
      {"odd sides rounded to even", {wh(1919, 1079)}, {1920, 1080}},
      {"small odd", {wh(3, 1)}, {4, 2}},
      {"a sliver keeps 2", {wh(100'000, 1)}, {1920, 2}},
      {"absurd sizes do not wrap", {wh(UINT64_MAX, UINT64_MAX), wh(640, 480)}, {1920, 1920}},
  };
  for (const auto& row : rows) EXPECT_EQ(canvas_for(cams(row.facts)), row.want) << row.what;
}

}  // namespace
}  // namespace marlow::editor_multicam
