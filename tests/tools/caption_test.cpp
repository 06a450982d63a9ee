/*
 * Checks two caption-drawing tools and the small rules behind them. The CaptionRules tests call
 * the parsing, sizing and text functions directly, while the Captions tests run titlepaint or
 * wordpaint with arguments and compare the exit code, the exact output text and the files left in
 * a temporary folder. Drawn PNGs go through read_png and then find, which reduces a colour to a
 * bounding box and a pixel count, so layout is judged by measurement. Where two runs should draw
 * the same thing, the file bytes are compared instead, which needs the tools to write identical
 * PNGs for identical input.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "caption/caption.hpp"
#include "frame/frame.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A PNG read back, unpremultiplied, 0..255 per channel.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};
struct Image {
  int w = 0, h = 0;
  // Row by row from the top, w entries to a row, so it holds w * h pixels after a successful read.
  std::vector<Pixel> px;
  // There is no bounds check: x must be below w and y below h, and an empty image has no valid
  // position. With w 1920, pixel (2, 1) is entry 1922.
  const Pixel& at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

// A file that does not load records a failure without stopping the test and comes back as an empty
// image, so callers that go on to index pixels assert the size first or search with find, which
// copes with no pixels.
Image read_png(const fs::path& file) {
  Image img;
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "not a PNG: " << file;
    // Cairo returns an error surface rather than null on failure, so it is destroyed like any
    // other.
    cairo_surface_destroy(s);
    return img;
  }
  img.w = cairo_image_surface_get_width(s);
  img.h = cairo_image_surface_get_height(s);
  // Rows may be padded, so a row starts at y * stride and not at y * w * 4.
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      std::uint32_t v;
      // Copying the four bytes avoids reading them through a pointer of another type; the value is
      // then a native-endian word with alpha in the top byte, then red, green and blue.
      std::memcpy(&v, data + y * stride + x * 4, 4);
      Pixel p{static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255),
              static_cast<int>(v >> 24)};
      // Cairo stores colours multiplied by alpha. Dividing restores them: a stored 64 at alpha 128
      // becomes 64 * 255 / 128 = 127. Alpha 0 has no colour to restore and would divide by zero.
      if (p.a > 0) {
        p.r = p.r * 255 / p.a;
        p.g = p.g * 255 / p.a;
        p.b = p.b * 255 / p.a;
      }
      img.px.push_back(p);
    }
  // The data pointer belongs to the surface, so this has to wait until every pixel is copied.
  cairo_surface_destroy(s);
  return img;
}

// The box of the opaque pixels within `tolerance` of a colour; empty (w 0) when none.
struct Found {
  // The starting corners are inverted so that the first match replaces all four through min and
  // max. Without a match they keep these values, so check count before using them.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive
  int count = 0;
  // Both edges are inside the box, hence the + 1: x0 3 and x1 5 make a width of 3.
  int width() const { return count ? x1 - x0 + 1 : 0; }
  int height() const { return count ? y1 - y0 + 1 : 0; }
};
// The tolerance applies to each channel separately: white with tolerance 10 accepts 245 to 255 in
// red, green and blue.
Found find(const Image& img, int r, int g, int b, int tolerance = 40) {
  Found f;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const Pixel& p = img.at(x, y);
      // The alpha limit leaves out the soft edges of letters and the see-through shadow, so the
      // box follows solid ink only.
      if (p.a < 250 || std::abs(p.r - r) > tolerance || std::abs(p.g - g) > tolerance || std::abs(p.b - b) > tolerance)
        continue;
      f.x0 = std::min(f.x0, x), f.y0 = std::min(f.y0, y), f.x1 = std::max(f.x1, x), f.y1 = std::max(f.y1, y);
      ++f.count;
    }
  return f;
}

// The second argument is the marker that starts this tool's answer line; wordpaint has its own.
fixtures::Run titlepaint(const std::vector<std::string>& args) {
  return fixtures::run_tool(fixtures::sidecar("titlepaint"), "__TRIMHALL_CAPTION__", args);
}
fixtures::Run wordpaint(const std::vector<std::string>& args) {
  return fixtures::run_tool(fixtures::sidecar("wordpaint"), "__TRIMHALL_WORDPAINT__", args);
}

// Fits titlepaint only, whose failures appear twice: as JSON on standard output and as the bare
// message on standard error. Both are compared whole, so any extra output fails too. The message
// is escaped by json_text because manifest errors carry file paths.
void expect_failure_line(const fixtures::Run& run, const std::string& message, const std::string& label) {
  EXPECT_EQ(run.exit_code, 1) << label;
  EXPECT_EQ(run.out,
            "__TRIMHALL_CAPTION__ {\"ok\":false,\"error\":" + frame::json_text(message, frame::Keys::AsBuilt) + "}\n")
      << label;
  EXPECT_EQ(run.err, message + "\n") << label;
}

}  // namespace

TEST(CaptionRules, ColoursFromHexText) {
  using caption::Rgb;
  // The text is cut into pairs by bytes, not characters: the last row starts with a two-byte
  // letter that fills the red pair, does not read and so counts full, leaving 00 for green and 00
  // for blue.
  struct Case {
    std::string hex;
    Rgb colour;
  } cases[] = {
      {"96f4d1", {0x96 / 255.0, 0xf4 / 255.0, 0xd1 / 255.0}},
      {"FF00ff", {1, 0, 1}},
      {"ff00", {1, 0, 1}},            // the missing blue pair counts as full
      {"f00", {0xf0 / 255.0, 1, 1}},  // only the first pair reads
      {"", {1, 1, 1}},
      {"zz0000", {1, 0, 0}},  // a pair that does not read counts full
      {"+f0000", {1, 0, 0}},
      {"000000ffffff", {0, 0, 0}},  // characters after the sixth are ignored
      {"\xc3\xa9\x30\x30\x30\x30", {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(caption::hex_colour(c.hex), c.colour) << c.hex;
  // This is stricter than hex_colour, which makes some colour out of any text. It demands exactly
  // six digits, so "fff" and "fffffff" both fail.
  for (auto [text, six] : {std::pair{"ffffff", true},
                           {"FfFf00", true},
                           {"fff", false},
                           {"fffffff", false},
                           {"gggggg", false},
                           {"ffff f", false},
                           {"", false}})
    EXPECT_EQ(caption::is_six_hex_digits(text), six) << text;
}

TEST(CaptionRules, NumbersWordsAndSizes) {
  struct Int {
    std::string text;
    std::optional<std::int64_t> v;
  } ints[] = {{"1920", 1920},
              {"+7", 7},
              {"-1", -1},
              {"", std::nullopt},
              {"+-1", std::nullopt},
              {" 1", std::nullopt},
              {"1 ", std::nullopt},
              {"1e3", std::nullopt},
              {"99999999999999999999", std::nullopt},
              {"0x10", std::nullopt}};
  // One sign is allowed and the whole text must be digits after it. A value beyond 64 bits gives
  // nothing instead of being clamped to the limit.
  for (const auto& c : ints) EXPECT_EQ(caption::decimal_integer(c.text), c.v) << c.text;
  // Exponents are accepted here, unlike for integers, but the result must be finite and the whole
  // text must be used.
  for (auto [text, v] : {std::pair<std::string, std::optional<double>>{"0.030", 0.03},
                         {"1e-1", 0.1},
                         {"nan", std::nullopt},
                         {"inf", std::nullopt},
                         {"0.1x", std::nullopt},
                         {"", std::nullopt}})
    EXPECT_EQ(caption::decimal_number(text), v) << text;

  // Two limits apply: 16384 per side and 67108864 pixels in all, which 16384 x 4096 meets exactly
  // and one more row exceeds. The INT64_MAX pair needs the sides checked before they are
  // multiplied, as the product would overflow.
  EXPECT_TRUE(caption::raster_size_allowed(1920, 1080));
  EXPECT_TRUE(caption::raster_size_allowed(16384, 4096));  // 64 Mpx
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{16385, 1},
                      {1, 16385},
                      {16384, 4097},
                      {0, 1080},
                      {1920, -1},
                      {INT64_MAX, INT64_MAX}})
    EXPECT_FALSE(caption::raster_size_allowed(w, h)) << w << "x" << h;

  // Upper-casing can lengthen the text, since one sharp s becomes two letters. A byte that is not
  // UTF-8 turns into the replacement character, EF BF BD.
  EXPECT_EQ(caption::upper("straße été"), "STRASSE ÉTÉ");
  EXPECT_EQ(caption::upper("a\xff"), "A\xef\xbf\xbd");
  // Brackets inside a string do not count: the object, two arrays and inner object make 4, and the
  // six brackets in the value add nothing.
  EXPECT_TRUE(caption::json_depth_within(R"({"a":[[{"b":"[[[[[["}]]]})", 4));
  EXPECT_FALSE(caption::json_depth_within(std::string(33, '[') + std::string(33, ']'), 32));
  // The escaped quotation mark must not end the string, or the brackets after it would count as
  // depth.
  EXPECT_TRUE(caption::json_depth_within(R"({"s":"\"[[[["})", 1));
  EXPECT_EQ(frame::text_string("/tmp/a \"b\"\\\n.png"), R"("/tmp/a \"b\"\\\n.png")");
}

class Captions : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so file names can repeat between tests
  // without meeting.
  testkit::TempDir dir;
};

TEST_F(Captions, ThreeWordsWithTheMiddleOneHot) {
  const auto out = dir / "t.png";
  // The hot index counts from zero, so 1 marks TWO. No size or colour is given, so the checks
  // below also pin the defaults: 1920 x 1080, white text and 96f4d1 for the hot word.
  const auto run = titlepaint({"--words", "ONE|TWO|THREE", "--hot", "1", "--out", out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "__TRIMHALL_CAPTION__ {\"ok\":true,\"out\":\"" + out.string() + "\",\"w\":1920,\"h\":1080}\n");
  const Image img = read_png(out);
  ASSERT_EQ(img.w, 1920);
  ASSERT_EQ(img.h, 1080);
  for (auto [x, y] : {std::pair{0, 0}, {1919, 0}, {0, 1079}, {1919, 1079}}) EXPECT_EQ(img.at(x, y).a, 0);

  const Found hot = find(img, 0x96, 0xf4, 0xd1);
  const Found white = find(img, 255, 255, 255, 10);
  // These stop the test when a colour is absent; otherwise the measurements below would use the
  // inverted starting box and divide by a height of 0.
  ASSERT_GT(hot.count, 200);
  ASSERT_GT(white.count, 200);
  // The fill's ink bottom sits 10 % of the height above the bottom; capitals have no descender.
  EXPECT_NEAR(std::max(hot.y1, white.y1) + 1, 1080 - 108, 2);
  // Centred: the whole line's fill spans evenly around the middle.
  const int left = std::min(hot.x0, white.x0), right = std::max(hot.x1, white.x1);
  // The + 1 turns inclusive pixel numbers into edges: a line filling columns 0 to 1919 has its
  // middle at 1920 / 2 = 960.
  EXPECT_NEAR((left + right + 1) / 2.0, 960, 3);
  // White ink on both sides of the hot box shows that the middle word, not the first or last, got
  // the colour.
  EXPECT_GT(hot.x0, white.x0);
  EXPECT_LT(hot.x1, white.x1);
  // The hot word is 8 % larger: its capitals stand 8 % taller.
  EXPECT_NEAR(double(hot.height()) / white.height(), 1.08, 0.04);
  // The outline: opaque black around the letters; the shadow alone is never opaque.
  EXPECT_GT(find(img, 0, 0, 0, 30).count, 100);

  const auto plain_out = dir / "plain.png";
  ASSERT_EQ(
      titlepaint({"--words", "ONE|TWO|THREE", "--hot", "1", "--out", plain_out.string(), "--stroke", "0"}).exit_code,
      0);
  const Image plain = read_png(plain_out);
  EXPECT_EQ(find(plain, 0, 0, 0, 30).count, 0);
  // Without an outline the fill casts the shadow: darkened pixels below the letters.
  int shadowed = 0;
  // The fill ends near row 971, so row 973 lies just under the letters, where with no outline only
  // the shadow can leave any alpha.
  for (int x = 0; x < plain.w; ++x) shadowed += plain.at(x, 1080 - 108 + 1).a > 20;
  EXPECT_GT(shadowed, 50);
}

TEST_F(Captions, CaseHotIndexColoursAndWidth) {
  // Appends the output path, runs the tool and reads the image back. The run is checked with
  // EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in a
  // lambda that returns an image.
  auto draw = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--out", (dir / name).string()});
    const auto run = titlepaint(args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.out << run.err;
    return read_png(dir / name);
  };
  // The comma operator makes the draw finish first, drops its image and passes on the path, so the
  // file exists by the time it is read.
  const std::string upper = testkit::read_file((draw("upper.png", {"--words", "one|two"}), dir / "upper.png"));
  draw("lower.png", {"--words", "one|two", "--case", "lower"});
  draw("as-said.png", {"--words", "one|two", "--case", "as_said"});
  draw("given-upper.png", {"--words", "ONE|TWO"});
  EXPECT_EQ(testkit::read_file(dir / "lower.png"), upper);  // any other value upper-cases
  EXPECT_EQ(testkit::read_file(dir / "given-upper.png"), upper);
  EXPECT_NE(testkit::read_file(dir / "as-said.png"), upper);

  // An index past the last word is no error: draw still expects exit code 0, and no word takes the
  // hot colour.
  EXPECT_EQ(find(draw("hot7.png", {"--words", "A|B|C", "--hot", "7"}), 0x96, 0xf4, 0xd1).count, 0);
  // A text colour that is not six hex digits is white; a three-digit hot colour reads one pair.
  const Image odd = draw("odd.png", {"--words", "A|B", "--hot", "1", "--textcolor", "f00", "--hotcolor", "f00"});
  EXPECT_GT(find(odd, 255, 255, 255, 8).count, 100);
  // Tolerance 8 keeps the two words apart: this search accepts red 232 to 248, while the white one
  // above needs at least 247, and the hot word's red is 240.
  EXPECT_GT(find(odd, 0xf0, 255, 255, 8).count, 100);
  // Red ink would mean that f00 had been read as a three-digit short form for one of the two
  // colours.
  EXPECT_EQ(find(odd, 255, 0, 0, 60).count, 0);

  // Wider than the space inside the margins: starts at 6 % of the width and runs past the right.
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i ? "|" : "") + std::string("CAPTION");
  const Image wide = draw("wide.png", {"--words", many, "--stroke", "0"});
  const Found fill = find(wide, 255, 255, 255, 10);
  // 6 % of 1920 is 115.2. The right edge is exactly the last column because the line is cut off
  // there, neither shrunk nor wrapped.
  EXPECT_NEAR(fill.x0, 115.2, 3);
  EXPECT_EQ(fill.x1, 1919);
}

TEST_F(Captions, ManifestBatches) {
  // Writes the text into the test folder and returns its path, so the table further down creates
  // its manifests while it is being initialised.
  auto manifest = [&](const std::string& name, const std::string& text) {
    testkit::write_file(dir / name, text);
    return (dir / name).string();
  };
  const std::string a = (dir / "a.png").string(), b = (dir / "b.png").string();
  const auto ok =
      titlepaint({"--manifest",
                  manifest("m.json", R"({"w":1280,"h":720,"states":[{"words":["HI","THERE"],"hot":0,"out":")" + a +
                                         R"("},{"words":["AGAIN"],"out":")" + b + R"("}]})"),
                  "--w", "640", "--h", "360"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // The size in the manifest wins over --w 640 and --h 360, and a batch answers with a count of
  // drawn states instead of an output path.
  EXPECT_EQ(ok.out, "__TRIMHALL_CAPTION__ {\"ok\":true,\"rendered\":2,\"w\":1280,\"h\":720}\n");
  EXPECT_EQ(read_png(a).w, 1280);
  EXPECT_EQ(read_png(b).h, 720);
  EXPECT_GT(find(read_png(a), 0x96, 0xf4, 0xd1).count, 50);

  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the run instead of
  // giving the expected error.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  // Far deeper than any real manifest, to show that nesting ends in an ordinary error and not in
  // an exhausted stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string c = (dir / "c.png").string();
  // A manifest that cannot be read or has the wrong shape gives one message with its path; later
  // errors name the state, counting from 0. In out-number.json the failed write of state 0 is
  // reported although state 1 has a bad out, so outputs are checked in drawing order. The last two
  // rows break the size limits, by side (100000) and by area (16384 x 16384).
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {manifest("no-states.json", R"({"w":1280})"), "manifest unreadable: " + (dir / "no-states.json").string()},
      {manifest("array.json", R"([{"states":[]}])"), "manifest unreadable: " + (dir / "array.json").string()},
      {manifest("bad-state.json", R"({"states":[1]})"), "manifest unreadable: " + (dir / "bad-state.json").string()},
      {manifest("broken.json", R"({"states":[)"), "manifest unreadable: " + (dir / "broken.json").string()},
      {manifest("deep.json", R"({"states":[],"x":)" + deep + "}"),
       "manifest unreadable: " + (dir / "deep.json").string()},
      {(dir / "fifo.json").string(), "manifest unreadable: " + (dir / "fifo.json").string()},
      {(dir / "folder.json").string(), "manifest unreadable: " + (dir / "folder.json").string()},
      {(dir / "none.json").string(), "manifest unreadable: " + (dir / "none.json").string()},
      {manifest("no-out.json", R"({"states":[{"words":["A"]}]})"), "manifest state 0 has no out"},
      {manifest("out-number.json", R"({"states":[{"words":["A"],"out":"/dev/null/x"},{"words":["A"],"out":7}]})"),
       "state 0: img/dest fail"},
      {manifest("no-words.json", R"({"states":[{"words":["A"],"out":")" + c + R"("},{"out":")" + c + R"("}]})"),
       "state 1: no words"},
      {manifest("huge.json", R"({"w":100000,"states":[{"words":["A"],"out":")" + c + R"("}]})"), "state 0: ctx fail"},
      {manifest("too-many-px.json", R"({"w":16384,"h":16384,"states":[{"words":["A"],"out":")" + c + R"("}]})"),
       "state 0: ctx fail"},
  };
  for (const auto& k : cases) expect_failure_line(titlepaint({"--manifest", k.manifest}), k.error, k.manifest);
  // The file comes from state 0 of no-words.json, the one case here that draws to this path before
  // failing.
  EXPECT_TRUE(fs::exists(c));  // states drawn before a failure keep their files
}

TEST_F(Captions, FailuresSizesAndHostileTargets) {
  const std::string out = (dir / "x.png").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--words", ""}, "no words"},
      {{}, "no words"},
      {{"--words", "A", "--w", "16385"}, "ctx fail"},
      {{"--words", "A", "--w", "16384", "--h", "4097"}, "ctx fail"},
      {{"--words", "A", "--w", "0"}, "ctx fail"},
      {{"--words", "A", "--h", "-1080"}, "ctx fail"},
      {{"--words", std::string(70000, 'W')}, "words too long"},
      {{"--words", "A", "--out", (dir / "missing" / "x.png").string()}, "img/dest fail"},
      {{"--words", "A", "--out", ""}, "img/dest fail"},
      {{"--words", "A", "--out", dir.path().string() + "/"}, "img/dest fail"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // Cases about the target bring their own --out; the others get the shared path, which must
    // still not exist after the loop.
    if (std::find(args.begin(), args.end(), "--out") == args.end()) args.insert(args.end(), {"--out", out});
    expect_failure_line(titlepaint(args), c.error,
                        c.args.empty() ? "none" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
  }
  // Has to come before the successful runs below, which write to this same path.
  EXPECT_FALSE(fs::exists(out));

  // Unreadable sizes fall back to the defaults; sizes far out stay finite and draw nothing odd.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--w", "abc", "--h", ""}, {"--size", "1e300", "--ybottom", "-1e300", "--pad", "nan"}}) {
    auto all = args;
    all.insert(all.end(), {"--words", "A|B", "--out", out});
    const auto run = titlepaint(all);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  // The image is the one from the last run, which gave no size, so its width is the default.
  EXPECT_EQ(read_png(out).w, 1920);

  // A link planted at the target is replaced by the image, and what it pointed at is untouched.
  testkit::write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "planted.png");
  // Renaming onto a link replaces the link itself, whereas opening the path for writing would have
  // followed it and overwritten the victim.
  ASSERT_EQ(titlepaint({"--words", "A", "--out", (dir / "planted.png").string()}).exit_code, 0);
  EXPECT_FALSE(fs::is_symlink(dir / "planted.png"));
  EXPECT_EQ(read_png(dir / "planted.png").w, 1920);
  EXPECT_EQ(testkit::read_file(dir / "victim"), "keep me");
  // A folder at the target is never replaced; nothing is left behind.
  fs::create_directory(dir / "folder.png");
  // The message differs from the FIFO's below: a folder is noticed only when the finished image is
  // moved into place, while the FIFO is refused as a destination.
  expect_failure_line(titlepaint({"--words", "A", "--out", (dir / "folder.png").string()}), "finalize fail", "folder");
  // Nor is a FIFO: the rename would swap it for the image.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  expect_failure_line(titlepaint({"--words", "A", "--out", (dir / "fifo.png").string()}), "img/dest fail", "fifo");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.png"));
  // Looks for temporary files from all the runs above, successful or not, so it belongs after the
  // last of them.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".caption-")) << e.path();

  // An out path with a quotation mark, a line feed and a slash: the answer still parses.
  fs::create_directory(dir / "sub");
  const std::string odd = (dir / "sub" / "a \"b\"\n.png").string();
  const auto run = titlepaint({"--words", "A", "--out", odd});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Compares the parsed path with the original, so the quotation mark and the line feed must
  // survive escaping and reading back.
  EXPECT_EQ(run.answer["out"], odd);
  // The C++ literal is a backslash followed by a slash: slashes in paths are written bare in the
  // JSON.
  EXPECT_EQ(run.out.find("\\/"), std::string::npos);
}

TEST_F(Captions, FontsByNameOrFile) {
  // Returns the PNG's bytes, so two fonts count as the same face when their images match byte for
  // byte.
  auto bytes = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--words", "ONE|TWO", "--out", (dir / name).string()});
    const auto run = titlepaint(args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return testkit::read_file(dir / name);
  };
  ASSERT_EQ(::mkfifo((dir / "fifo.ttf").c_str(), 0600), 0);
  testkit::write_file(dir / "junk.ttf", "not a font");
  const std::string standard = bytes("default.png", {});
  // Naming this face gives the same image as naming none; the next check shows that another name
  // does change it.
  EXPECT_EQ(bytes("named.png", {"--font", "HelveticaNeue-CondensedBlack"}), standard);
  EXPECT_NE(bytes("bold.png", {"--font", "Helvetica-Bold"}), standard);
  // Needs the DejaVu fonts installed at this path, or the comparisons below fail.
  const std::string serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";
  const std::string from_file = bytes("file.png", {"--fontfile", serif});
  EXPECT_NE(from_file, standard);
  // A path given to --font is treated as a font file and draws the same as --fontfile.
  EXPECT_EQ(bytes("font-as-file.png", {"--font", serif}), from_file);
  // A font file that cannot be loaded falls back to the name; a FIFO is never opened.
  for (const std::string& file :
       {(dir / "fifo.ttf").string(), (dir / "junk.ttf").string(), (dir / "none.ttf").string()})
    EXPECT_EQ(bytes("fallback.png", {"--fontfile", file}), standard) << file;
  // An unknown name draws with the fallback face rather than failing.
  EXPECT_FALSE(bytes("unknown.png", {"--font", "No Such Face\n--x"}).empty());
}

TEST_F(Captions, WordpaintCentresOneUpperCasedWord) {
  const auto out = dir / "w.png";
  // No text is given, so this image also serves as the reference for the default word, which the
  // "hook" run below must match.
  const auto run = wordpaint({"--out", out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "__TRIMHALL_WORDPAINT__ {\"ok\":true,\"out\":\"" + out.string() + "\"}\n");
  const Image img = read_png(out);
  const Found ink = find(img, 255, 255, 255, 10);
  ASSERT_GT(ink.count, 1000);
  // The word is centred at 45 % of the height, row 486, a little above the middle, and at the true
  // middle horizontally.
  EXPECT_NEAR((ink.y0 + ink.y1 + 1) / 2.0, 0.45 * 1080, 2);
  EXPECT_NEAR((ink.x0 + ink.x1 + 1) / 2.0, 960, 2);
  // Capitals of a face at 14 % of the height stand about 70 % of that size.
  EXPECT_NEAR(ink.height(), 0.14 * 1080 * 0.72, 12);
  EXPECT_EQ(img.at(0, 0).a, 0);

  // "hook" is drawn upper-cased: the same image.
  ASSERT_EQ(wordpaint({"--text", "hook", "--out", (dir / "lower.png").string()}).exit_code, 0);
  EXPECT_EQ(testkit::read_file(dir / "lower.png"), testkit::read_file(out));
  // Four characters: full red, no green, and the missing blue pair full: magenta.
  ASSERT_EQ(wordpaint({"--color", "ff00", "--out", (dir / "m.png").string()}).exit_code, 0);
  EXPECT_GT(find(read_png(dir / "m.png"), 255, 0, 255, 8).count, 1000);

  // Failures: no raster and no destination are lines on standard error only; a PNG that cannot be
  // finished is the bare failure answer.
  struct Case {
    // Each row holds one flag and its value, since the loop uses the second entry as its label. A
    // folder as --out gets as far as finishing the PNG, so it alone gives an answer line and an
    // empty standard error.
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"--w", "0"}, "", "ctx fail\n"},
      {{"--w", "20000"}, "", "ctx fail\n"},
      {{"--out", (dir / "missing" / "w.png").string()}, "", "img/dest fail\n"},
      {{"--out", dir.path().string()}, "__TRIMHALL_WORDPAINT__ {\"ok\":false}\n", ""},
      {{"--out", (dir / "fifo.png").string()}, "", "img/dest fail\n"},
  };
  // The table above holds only the path; the FIFO itself must exist before the loop runs the tool
  // on it.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  for (const auto& c : cases) {
    const auto failed = wordpaint(c.args);
    EXPECT_EQ(failed.exit_code, 1) << c.args[1];
    EXPECT_EQ(failed.out, c.out) << c.args[1];
    EXPECT_EQ(failed.err, c.err) << c.args[1];
  }
}
