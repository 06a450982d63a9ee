// The fast render's request as the page sends it: what is read, what the reader refuses
// (hostile documents included), the command's checks in their order, and the scratch name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "support/testkit.hpp"
#include "clip_workspace/native_clip.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The first document sets almost every field, the second little beyond the four keys that both
// carry. Defaults fill in per member, not per object: a canvas with just a width of 720 still gets
// the height 1920, and a track point without focus_y gets 0.5. An unknown key is passed over, a
// null motion counts as absent, and an empty out_filename is accepted at this stage.
TEST(FastClipRequest, DocumentsAreReadWithTheirDefaults) {
  auto full = native_clip::read_request(
      R"({"src_path":"/v.mp4","start_ms":1000,"end_ms":2500.5,"out_filename":"c","canvas":{"width":720},)"
      R"("track":[{"t_ms":0,"focus_x":0.25},{"t_ms":500,"focus_x":0.75,"focus_y":0.1}],"motion":"step","scratch":true,"extra":[1]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->src_path, "/v.mp4");
  EXPECT_EQ(full->start_ms, 1000);
  EXPECT_EQ(full->end_ms, 2500.5);
  EXPECT_EQ(full->canvas_width, 720);
  EXPECT_EQ(full->canvas_height, 1920);
  // Has to stop the test on a mismatch, because the next lines index both points.
  ASSERT_EQ(full->track.size(), 2u);
  EXPECT_EQ(full->track[0].focus_y, 0.5);
  EXPECT_EQ(full->track[1].focus_y, 0.1);
  EXPECT_EQ(full->motion, "step");
  EXPECT_TRUE(full->scratch);

  auto bare = native_clip::read_request(R"({"src_path":"/v","start_ms":0,"end_ms":1,"out_filename":"","motion":null})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->canvas_width, 1080);
  EXPECT_EQ(bare->canvas_height, 1920);
  EXPECT_TRUE(bare->track.empty());
  EXPECT_FALSE(bare->motion);
  EXPECT_FALSE(bare->scratch);
}

TEST(FastClipRequest, TextThatIsNoRequestIsRefused) {
  // The four required members without their braces, so that a row can append one more member and
  // close the object itself.
  const std::string base = R"("src_path":"/v","start_ms":0,"end_ms":1,"out_filename":"x")";
  std::string deep;
  // 100000 open brackets that never close. A parser that recurses once per level could run out of
  // stack here; the row demands an ordinary error instead.
  for (int i = 0; i < 100000; ++i) deep += "[";
  const std::string rows[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "{" + base + ",\"start_ms\":5}",  // a key twice
      R"({"start_ms":0,"end_ms":1,"out_filename":"x"})",
      R"({"src_path":7,"start_ms":0,"end_ms":1,"out_filename":"x"})",
      R"({"src_path":"/v","start_ms":"0","end_ms":1,"out_filename":"x"})",
      R"({"src_path":"/v","start_ms":0,"end_ms":null,"out_filename":"x"})",
      "{" + base + R"(,"canvas":[1080,1920]})",
      "{" + base + R"(,"canvas":{"width":"wide"}})",
      "{" + base + R"(,"canvas":{"width":1,"width":2}})",
      "{" + base + R"(,"track":{"t_ms":0}})",
      "{" + base + R"(,"track":[{"focus_x":0.5}]})",
      "{" + base + R"(,"track":[{"t_ms":0}]})",
      "{" + base + R"(,"track":[5]})",
      "{" + base + R"(,"motion":3})",
      "{" + base + R"(,"scratch":"yes"})",
      "{" + base + R"(,"start_ms":1e400})",
      "{" + base + ",\"x\":" + deep + "}",
      "{" + base + "} trailing",
  };
  // The length limit matters for the deeply nested row: its text is over 100000 characters, so an
  // error that echoed the input whole would break the 2000 limit. The substr calls likewise keep a
  // failing run's output short.
  for (const auto& text : rows) {
    auto r = native_clip::read_request(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 200);
    EXPECT_TRUE(r.error().starts_with("bad fast-clip request: ")) << r.error().substr(0, 200);
    EXPECT_LT(r.error().size(), 2000u);
  }
}

// Several rows are wrong in more than one way, and that pins the order: source first, then the
// time range, then the canvas. The folder row also has a 1x1 canvas yet reports the source, and
// the row with a NaN end and a 1x1 canvas reports the clip end.
TEST(FastClipRequest, ChecksComeInTheirOrderAndTheCanvasIsEven) {
  testkit::TempDir dir;
  testkit::write_file(dir / "v.mp4", "x");
  // The folder and the fifo exist under .mp4 names, so a check for mere existence would let them
  // pass. Opening a fifo for reading normally blocks until a writer appears, so it has to be
  // refused without such an open.
  fs::create_directory(dir / "folder.mp4");
  ::mkfifo((dir / "fifo.mp4").c_str(), 0600);
  const std::string v = (dir / "v.mp4").string();
  // NaN compares false with everything, so a test written as end <= start would let it through.
  // The rows require a NaN time to fail the range check and a NaN width to count as too small.
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Row {
    std::string src;
    double start, end, w, h;
    std::string want;  // the sentence, or "WxH"
  };
  // Both limits are inclusive, 16 and 8192, and apply to the size as given, before it is rounded
  // down to an even whole number. So 17.9 becomes 16 and 1081 becomes 1080, but 15.99 is too small
  // and 8193 is too large although it would round down to 8192.
  const Row rows[] = {
      {v, 0, 1000, 1080, 1920, "1080x1920"},
      {v, 0, 1000, 1081, 1921, "1080x1920"},
      {v, 0, 1000, 16, 17.9, "16x16"},
      {v, 0, 1000, 8192, 8192, "8192x8192"},
      {v, 0, 1000, 15, 1920, "canvas is too small to render"},
      {v, 0, 1000, 1080, 15.99, "canvas is too small to render"},
      {v, 0, 1000, 100000, 100000, "canvas is too large to render"},
      {v, 0, 1000, 8193, 1920, "canvas is too large to render"},
      {v, 0, 1000, nan, 1920, "canvas is too small to render"},
      {v, 0, 1000, inf, 1920, "canvas is too large to render"},
      {v, 0, 1000, -inf, 1920, "canvas is too small to render"},
      {v, 500, 500, 1080, 1920, "clip end must be after clip start"},
      {v, 600, 500, 1080, 1920, "clip end must be after clip start"},
      {v, nan, 500, 1080, 1920, "clip end must be after clip start"},
      {v, 0, nan, 1, 1, "clip end must be after clip start"},
      {(dir / "folder.mp4").string(), 0, 1000, 1, 1, "source video not found: " + (dir / "folder.mp4").string()},
      {(dir / "fifo.mp4").string(), 0, 1000, 1080, 1920, "source video not found: " + (dir / "fifo.mp4").string()},
      {"/dev/zero", 0, 1000, 1080, 1920, "source video not found: /dev/zero"},
      {"-x\n", 0, 0, 1, 1, "source video not found: -x\n"},
  };
  for (const auto& r : rows) {
    native_clip::FastClipRequest q;
    q.src_path = r.src;
    q.start_ms = r.start;
    q.end_ms = r.end;
    q.canvas_width = r.w;
    q.canvas_height = r.h;
    auto c = native_clip::check_request(q);
    // Success and failure fold into one string, so a single comparison covers both kinds of row.
    const std::string got = c ? std::to_string(c->width) + "x" + std::to_string(c->height) : c.error();
    EXPECT_EQ(got, r.want) << r.src << " " << r.start << ".." << r.end << " " << r.w << "x" << r.h;
  }
}

TEST(FastClipRequest, ScratchNamesLandInOurOwnFolder) {
  testkit::TempDir temp;
  struct Row {
    std::string requested, want;
  };
  // What precedes the last slash or backslash is dropped, so "a/b c.mov" leaves "b c.mov". The
  // space and the newline become underscores, and .mp4 is appended unless the name already ends so
  // in either case: "b_c.mov.mp4", but "x.MP4" stays. A name that is empty or just dots falls back
  // to the default.
  const Row rows[] = {
      {"a/b c.mov", "b_c.mov.mp4"}, {"", "Trimhall_Quick.mp4"},    {"...", "Trimhall_Quick.mp4"},
      {"..\\..\\x.MP4", "x.MP4"},   {"new\nline", "new_line.mp4"}, {"-dash", "-dash.mp4"},
  };
  for (const auto& r : rows) {
    // The first call has to create the folder; the later rows show that finding it already there
    // is no error.
    auto p = native_clip::scratch_path_in(temp.path(), r.requested);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, temp / "marlow-trimhall" / r.want) << r.requested;
  }
  struct stat st {};
  // lstat describes the entry itself and would not follow a link. The mask drops the file type
  // bits, leaving the permissions: access for the owner alone.
  ASSERT_EQ(::lstat((temp / "marlow-trimhall").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under the folder's name is refused.
  testkit::TempDir other;
  fs::create_directory(other / "elsewhere");
  // The link leads to a real directory, so a check that follows links would find nothing odd. The
  // refusal depends on examining the link itself.
  fs::create_directory_symlink(other / "elsewhere", other / "marlow-trimhall");
  auto planted = native_clip::scratch_path_in(other.path(), "x");
  ASSERT_FALSE(planted.ok());
  EXPECT_TRUE(planted.error().starts_with("scratch dir: ")) << planted.error();
}

}  // namespace
}  // namespace marlow

namespace marlow {
namespace {

TEST(FastClipCommandLine, FlagsAreReadAsTheRenderModeTakesThem) {
  testkit::TempDir dir;
  // Four elements, two of them malformed. Unlike read_request, which refuses a bad track point,
  // the command line keeps each element and fills what it can't use with defaults, hence the 4
  // points expected below.
  testkit::write_file(
      dir / "track.json",
      R"({"keyframes":[{"t_ms":0,"focus_x":0.2},{"t_ms":"late","focus_y":0.9},7,{"t_ms":400,"focus_x":0.8,"focus_y":0.3}]})");
  struct Row {
    std::vector<std::string> args;
    std::string want;  // the sentence, or "src|out|start|end|motion|points"
  };
  const std::string t = (dir / "track.json").string();
  // A flag takes the argument right after it, so one in last place counts as missing. In the row
  // with repeated flags, --src at index 1 takes "--out" from index 2; the search for --out also
  // stops at index 2 and takes the second "--out" from index 3. Numbers that don't parse whole,
  // overflow or aren't finite become 0, a leading space included. The range 0 to 0 passes here;
  // check_request is what refuses an end equal to the start.
  const Row rows[] = {
      {{"m", "--render-clip", "--src", "/a.mp4", "--out", "/b.mp4", "--start-ms", "1500", "--end-ms", "4000.5"},
       "/a.mp4|/b.mp4|1500|4000.5|-|0"},
      {{"m", "--render-clip", "--out", "/b.mp4", "--src"}, "--src is required"},
      {{"m", "--src", "/a.mp4", "--render-clip", "--out"}, "--out is required"},
      {{"m", "--src", "/a.mp4", "--out", "/b.mp4"}, "/a.mp4|/b.mp4|0|0|-|0"},
      {{"m", "--src", "/a.mp4", "--out", "/b.mp4", "--start-ms", "x", "--end-ms", "1e400"}, "/a.mp4|/b.mp4|0|0|-|0"},
      {{"m", "--src", "/a.mp4", "--out", "/b.mp4", "--end-ms", "nan", "--start-ms", "-inf"}, "/a.mp4|/b.mp4|0|0|-|0"},
      {{"m", "--src", "/a.mp4", "--out", "/b.mp4", "--end-ms", " 5"}, "/a.mp4|/b.mp4|0|0|-|0"},
      // the first occurrence counts, even when the value looks like a flag
      {{"m", "--src", "--out", "--out", "/b.mp4", "--src", "/c.mp4"}, "--out|--out|0|0|-|0"},
      {{"m", "--src", "-\n", "--out", "/b.mp4", "--motion", "step", "--track", t}, "-\n|/b.mp4|0|0|step|4"},
      {{"m", "--src", "/a", "--out", "/b", "--track", (dir / "none.json").string()}, "track file unusable: "},
      {{"m", "--src", "/a", "--out", "/b", "--track", dir.path().string()}, "track file unusable: "},
  };
  for (const auto& r : rows) {
    auto got = native_clip::read_cli_args(r.args);
    std::string text;
    if (!got) {
      text = got.error();
    } else {
      const auto& q = got->request;
      // fmt prints the shortest form, "1500" and "4000.5", where std::to_string would add six
      // decimals.
      auto n = [](double v) { return fmt::format("{}", v); };
      text = q.src_path + "|" + got->out + "|" + n(q.start_ms) + "|" + n(q.end_ms) + "|" + q.motion.value_or("-") +
             "|" + std::to_string(q.track.size());
      EXPECT_EQ(q.canvas_width, 1080);
      EXPECT_EQ(q.canvas_height, 1920);
      EXPECT_FALSE(q.scratch);
    }
    EXPECT_TRUE(text.starts_with(r.want)) << text << " / " << r.want;
    // A wanted text ending in ": " is just the prefix of an error whose remainder isn't pinned;
    // the other rows must match exactly.
    if (!r.want.ends_with(": ")) {
      EXPECT_EQ(text, r.want);
    }
  }
  auto points = native_clip::read_cli_args({"m", "--src", "/a", "--out", "/b", "--track", t});
  ASSERT_TRUE(points.ok());
  const auto& k = points->request.track;
  // Malformed elements hold their place, so the indexes below match the positions in the file.
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].focus_y, 0.5);  // missing focus_y
  EXPECT_EQ(k[1].t_ms, 0);       // a time that is text
  EXPECT_EQ(k[1].focus_x, 0.5);
  EXPECT_EQ(k[2].focus_x, 0.5);  // an element that is no object
  EXPECT_EQ(k[3].t_ms, 400);
  EXPECT_EQ(k[3].focus_y, 0.3);
}

TEST(FastClipCommandLine, HostileTrackFilesAreRefusedWithoutReadingThemWhole) {
  testkit::TempDir dir;
  // No writer ever opens this fifo, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // A sparse file of 1 GiB: refused by its size before it is read.
  {
    const int fd = ::open((dir / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 2^30 bytes without writing any data.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  std::string deep = "{\"keyframes\":";
  for (int i = 0; i < 5000; ++i) deep += "[";
  testkit::write_file(dir / "deep.json", deep);
  testkit::write_file(dir / "notjson.json", "keyframes: yes");
  // The target is never created, so the entry exists but can't be opened.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling.json").c_str()), 0);
  // This file and the next are valid JSON without a keyframes array. They count as usable and give
  // an empty track, whereas read_request refuses a track that is an object.
  testkit::write_file(dir / "list.json", "[1,2]");
  testkit::write_file(dir / "nolist.json", R"({"keyframes":{"t_ms":1}})");
  struct Row {
    std::string file;
    bool usable;
  };
  const Row rows[] = {{"fifo.json", false},     {"huge.json", false}, {"deep.json", false}, {"notjson.json", false},
                      {"dangling.json", false}, {"list.json", true},  {"nolist.json", true}};
  for (const auto& r : rows) {
    auto got = native_clip::read_cli_args({"m", "--src", "/a", "--out", "/b", "--track", (dir / r.file).string()});
    EXPECT_EQ(got.ok(), r.usable) << r.file;
    if (got.ok()) {
      EXPECT_TRUE(got->request.track.empty()) << r.file;
    } else {
      EXPECT_TRUE(got.error().starts_with("track file unusable: ")) << got.error();
    }
  }
}

}  // namespace
}  // namespace marlow
