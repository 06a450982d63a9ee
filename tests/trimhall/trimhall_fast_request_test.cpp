// The fast render's request as the page sends it: what is read, what the reader refuses
// (hostile documents included), the command's checks in their order, and the scratch name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "support/testkit.hpp"
#include "trimhall/trimhall_fast.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The first document leaves out some members on purpose: a canvas with a width alone still gets
// the height 1920, and a track point without focus_y gets 0.5 while its neighbour keeps the 0.1 it
// was given. The unknown "extra" member must not cause a refusal.
TEST(FastClipRequest, DocumentsAreReadWithTheirDefaults) {
  auto full = trimhall_fast::read_request(
      R"({"src_path":"/v.mp4","start_ms":1000,"end_ms":2500.5,"out_filename":"c","canvas":{"width":720},)"
      R"("track":[{"t_ms":0,"focus_x":0.25},{"t_ms":500,"focus_x":0.75,"focus_y":0.1}],"motion":"step","scratch":true,"extra":[1]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->src_path, "/v.mp4");
  EXPECT_EQ(full->start_ms, 1000);
  EXPECT_EQ(full->end_ms, 2500.5);
  EXPECT_EQ(full->canvas_width, 720);
  EXPECT_EQ(full->canvas_height, 1920);
  ASSERT_EQ(full->track.size(), 2u);
  EXPECT_EQ(full->track[0].focus_y, 0.5);
  EXPECT_EQ(full->track[1].focus_y, 0.1);
  EXPECT_EQ(full->motion, "step");
  EXPECT_TRUE(full->scratch);

  // Only the four required members carry a value here. An empty out_filename passes the reader,
  // and a null motion counts as one left out.
  auto bare = trimhall_fast::read_request(R"({"src_path":"/v","start_ms":0,"end_ms":1,"out_filename":"","motion":null})");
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
  // Nesting this deep would exhaust the stack of a parser that recurses without a limit, so the
  // reader has to come back with an error instead of crashing.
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
  for (const auto& text : rows) {
    auto r = trimhall_fast::read_request(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 200);
    EXPECT_TRUE(r.error().starts_with("bad fast-clip request: ")) << r.error().substr(0, 200);
    // The message may not echo the whole input: the deeply nested row alone is over 100,000
    // characters long.
    EXPECT_LT(r.error().size(), 2000u);
  }
}

// Rows with several faults pin the order: source, then span, then canvas. The folder row also has
// a 1x1 canvas, yet the source is what gets reported; the row ending at NaN has the same canvas
// and reports the span.
TEST(FastClipRequest, ChecksComeInTheirOrderAndTheCanvasIsEven) {
  testkit::TempDir dir;
  testkit::write_file(dir / "v.mp4", "x");
  // The folder and the fifo both exist under .mp4 names, so a check for mere existence would let
  // them through. Opening a fifo to read can also block until a writer appears.
  fs::create_directory(dir / "folder.mp4");
  ::mkfifo((dir / "fifo.mp4").c_str(), 0600);
  const std::string v = (dir / "v.mp4").string();
  // Every ordered comparison with NaN is false, so a test such as end <= start would accept it.
  // The checks must be phrased so that NaN fails them.
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Row {
    std::string src;
    double start, end, w, h;
    std::string want;  // the sentence, or "WxH"
  };
  // Sizes are rounded down to even whole numbers: 1081 gives 1080 and 17.9 gives 16. Both limits,
  // 16 and 8192, are themselves allowed, but 8193 is refused rather than rounded down into range.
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
    trimhall_fast::FastClipRequest q;
    q.src_path = r.src;
    q.start_ms = r.start;
    q.end_ms = r.end;
    q.canvas_width = r.w;
    q.canvas_height = r.h;
    auto c = trimhall_fast::check_request(q);
    // Size and error fold into one string, so a single comparison covers both outcomes and a
    // wrongly accepted row shows the size it got.
    const std::string got = c ? std::to_string(c->width) + "x" + std::to_string(c->height) : c.error();
    EXPECT_EQ(got, r.want) << r.src << " " << r.start << ".." << r.end << " " << r.w << "x" << r.h;
  }
}

// Only the part after the last slash or backslash survives, and .mp4 is added unless the name
// already ends in it in either case. So "a/b c.mov" becomes "b c.mov", then "b_c.mov", then
// "b_c.mov.mp4".
TEST(FastClipRequest, ScratchNamesLandInOurOwnFolder) {
  testkit::TempDir temp;
  struct Row {
    std::string requested, want;
  };
  const Row rows[] = {
      {"a/b c.mov", "b_c.mov.mp4"},
      {"", "Trimhall_Quick.mp4"},
      {"...", "Trimhall_Quick.mp4"},
      {"..\\..\\x.MP4", "x.MP4"},
      {"new\nline", "new_line.mp4"},
      {"-dash", "-dash.mp4"},
  };
  for (const auto& r : rows) {
    // All rows share one temp folder, so the calls after the first must accept the marlow-trimhall
    // folder that is already there.
    auto p = trimhall_fast::scratch_path_in(temp.path(), r.requested);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, temp / "marlow-trimhall" / r.want) << r.requested;
  }
  struct stat st{};
  // lstat describes the entry itself, where stat would follow a link and report its target.
  ASSERT_EQ(::lstat((temp / "marlow-trimhall").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under the folder's name is refused.
  testkit::TempDir other;
  fs::create_directory(other / "elsewhere");
  // The link leads to a real directory, so a check that follows links would take it for a proper
  // folder.
  fs::create_directory_symlink(other / "elsewhere", other / "marlow-trimhall");
  auto planted = trimhall_fast::scratch_path_in(other.path(), "x");
  ASSERT_FALSE(planted.ok());
  EXPECT_TRUE(planted.error().starts_with("scratch dir: ")) << planted.error();
}

}  // namespace
}  // namespace marlow
