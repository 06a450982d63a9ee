#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "frame/frame.hpp"
#include "picture/video_source.hpp"
#include "pixelprobe/pixelprobe.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::pixelprobe;
using core::Json;
namespace fs = std::filesystem;

namespace {

picture::TextLine line(std::string s, double conf, picture::TextBox box = {0.1, 0.2, 0.5, 0.3}) {
  return picture::TextLine{{std::move(s)}, conf, box};
}
Facts facts(std::vector<std::string> texts, int faces, std::vector<std::string> labels = {}) {
  Facts f;
  for (auto& s : texts) f.text.push_back({s, 0.9, {0, 0, 0.1, 0.1}});
  f.faces = faces;
  for (auto& l : labels) f.labels.push_back({l, 0.9});
  return f;
}

// Standard output kept in memory.
class Captured final : public frame::Output {
 public:
  void unbuffered(std::string_view b) override { out += b; }
  void buffered(std::string_view b) override { out += b; }
  void error_text(std::string_view) override {}
  [[noreturn]] void exit(int status) override { throw status; }
  std::vector<Json> progress() const {
    std::vector<Json> lines;
    const std::string marker = "\n__MARLOW_PROGRESS__ ";
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      const auto start = at + marker.size();
      lines.push_back(*core::parse_json(out.substr(start, out.find('\n', start) - start)));
    }
    return lines;
  }
  std::string out;
};

// The text of a picture is the name of its colour, its face count the green byte / 100.
class ColourText final : public picture::TextRecognizer {
 public:
  std::vector<picture::TextLine> read(const picture::Image& img) override {
    const auto* p = img.at(img.width / 2, img.height / 2);
    return {line(p[0] > 128 ? "RED" : "DARK", 0.9)};
  }
  std::string engine() const override { return "colour-text"; }
};
class GreenFaces final : public picture::FaceFinder {
 public:
  std::vector<picture::FaceBox> find(const picture::Image& img) override {
    return std::vector<picture::FaceBox>(img.at(0, 0)[1] / 100);
  }
  std::string engine() const override { return "green-faces"; }
};
core::Result<Engines> scripted() { return Engines{std::make_unique<ColourText>(), std::make_unique<GreenFaces>()}; }

struct Outcome {
  core::Result<Json> answer;
  std::vector<Json> progress;
};
Outcome run_scripted(std::vector<std::string> args, const EngineFactory& engines = scripted,
                     std::size_t readers = reader_count(), std::size_t grabbers = grabber_count()) {
  Captured out;
  args.insert(args.begin(), "pixelprobe");
  const frame::Frame frame(frame::PIXELPROBE, args, out);
  auto answer = run(frame, engines, readers, grabbers);
  return {std::move(answer), out.progress()};
}

// Readers side by side: red frames are read slowly, so the dark frames after them are done
// first. Every engine notes the threads it was used on; `throw_on` makes the reading of that
// colour throw.
struct Uses {
  std::mutex m;
  std::vector<std::set<std::thread::id>> threads;  // per engine made
  std::atomic<int> made{0};
  int reads_wait_for = 0;  // readings wait (a minute at most) until this many engines were asked for
};
class SlowRedText final : public picture::TextRecognizer {
 public:
  SlowRedText(Uses& uses, std::size_t index, std::string throw_on)
      : uses_(uses), index_(index), throw_on_(std::move(throw_on)) {}
  std::vector<picture::TextLine> read(const picture::Image& img) override {
    {
      std::lock_guard hold(uses_.m);
      uses_.threads[index_].insert(std::this_thread::get_id());
    }
    for (int i = 0; i < 6000 && uses_.made.load() < uses_.reads_wait_for; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool red = img.at(img.width / 2, img.height / 2)[0] > 128;
    if (red) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (throw_on_ == (red ? "RED" : "DARK")) throw std::runtime_error("the reader broke");
    return {line(red ? "RED" : "DARK", 0.9)};
  }
  std::string engine() const override { return "slow-red-text"; }

 private:
  Uses& uses_;
  std::size_t index_;
  std::string throw_on_;
};
EngineFactory slow_red(Uses& uses, int fail_at = -1, std::string throw_on = {}) {
  return [&uses, fail_at, throw_on]() -> core::Result<Engines> {
    std::lock_guard hold(uses.m);
    const int n = uses.made++;
    if (n == fail_at) return core::err("the engines could not be loaded");
    uses.threads.emplace_back();
    return Engines{std::make_unique<SlowRedText>(uses, uses.threads.size() - 1, throw_on),
                   std::make_unique<GreenFaces>()};
  };
}

class PixelprobeScripted : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path still(const std::string& name, const std::string& colour) {
    const auto p = dir / name;
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=64x48:d=0.1", "-frames:v", "1", p.string()});
    return p;
  }
  // Red and black by turns, a second each.
  fs::path blinking(const std::string& name, double seconds) {
    const auto p = dir / name;
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=" + std::to_string(seconds), "-vf",
                      "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='gte(mod(t,2),1)'", "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
  // The same with a key frame every `keyint` frames (10 a second).
  fs::path blinking_keyed(const std::string& name, double seconds, int keyint) {
    const auto p = dir / name;
    const auto k = std::to_string(keyint);
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=" + std::to_string(seconds), "-vf",
                      "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='gte(mod(t,2),1)'", "-c:v", "libx264",
                      "-x264-params", "scenecut=0:keyint=" + k + ":min-keyint=" + k, "-pix_fmt", "yuv420p",
                      p.string()});
    return p;
  }
  fs::path clip(const std::string& name, double seconds) {
    const auto p = dir / name;
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=" + std::to_string(seconds), "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", p.string()});
    return p;
  }
};

}  // namespace

TEST(PixelprobeFacts, OnlyConfidentNonBlankLinesCountAndBoxesTurnTopLeft) {
  const std::vector<picture::TextLine> lines = {line("  kept \n", 0.5, {0.1, 0.2, 0.5, 0.3}), line("unsure", 0.49),
                                                line(" \t\n", 0.99), line("nan", std::nan("")),
                                                line("second", 0.97654, {0.0, 0.0, 1.0, 1.0})};
  const Facts f = facts_of(lines, 2, {});
  ASSERT_EQ(f.text.size(), 2u);
  EXPECT_EQ(f.text[0].s, "kept");
  EXPECT_EQ(f.text[0].c, 0.5);
  EXPECT_EQ(f.text[0].b, (std::vector<double>{0.1, 0.7, 0.4, 0.1}));
  EXPECT_EQ(f.text[1].c, 0.977);
  EXPECT_EQ(f.text[1].b, (std::vector<double>{0, 0, 1, 1}));
  EXPECT_EQ(f.faces, 2);

  // Labels: at least 0.5, the three most confident, equal confidences in the classifier's order.
  const Facts l = facts_of({}, 0, {{"a", 0.6}, {"b", 0.9}, {"c", 0.5}, {"d", 0.49}, {"e", 0.6}, {"f", std::nan("")}});
  ASSERT_EQ(l.labels.size(), 3u);
  EXPECT_EQ(l.labels[0].l, "b");
  EXPECT_EQ(l.labels[1].l, "a");
  EXPECT_EQ(l.labels[2].l, "e");
}

TEST(PixelprobeFacts, EqualityIsTextInOrderFacesAndTheLabelSet) {
  struct Row {
    Facts a, b;
    bool equal;
  };
  Facts confident = facts({"A", "B"}, 1);
  confident.text[0].c = 0.51;
  confident.text[0].b = {0.5, 0.5, 0.2, 0.2};
  const Row rows[] = {
      {facts({"A", "B"}, 1), confident, true},
      {facts({"A", "B"}, 1), facts({"B", "A"}, 1), false},
      {facts({"A"}, 1), facts({"A"}, 2), false},
      {facts({"A"}, 0), facts({"A", "A"}, 0), false},
      {facts({}, 0, {"cat", "dog"}), facts({}, 0, {"dog", "cat"}), true},
      {facts({}, 0, {"cat"}), facts({}, 0, {"cat", "dog"}), false},
      {facts({}, 0), facts({}, 0), true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(same_facts(rows[i].a, rows[i].b), rows[i].equal) << "row " << i;
}

TEST(PixelprobeFacts, EqualFramesJoinOneSpanThatKeepsItsFirstFrame) {
  Spans spans;
  Facts first = facts({"A"}, 1);
  first.text[0].c = 0.6;
  spans.take(first, 500);
  spans.take(facts({"A"}, 1), 1500);
  spans.take(facts({"A"}, 1), 2500);
  spans.close();  // a frame that did not decode
  spans.take(facts({"A"}, 1), 3500);
  spans.take(facts({"B"}, 0), 4500);
  spans.close();
  spans.close();
  const Json& s = spans.closed();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["t0_ms"], 500);
  EXPECT_EQ(s[0]["t1_ms"], 2500);
  EXPECT_EQ(s[0]["n"], 3);
  EXPECT_EQ(s[0]["text"][0]["c"], 0.6);
  EXPECT_EQ(s[0]["faces_min"], 1);
  EXPECT_EQ(s[0]["labels"], Json::array());
  EXPECT_EQ(s[1]["n"], 1);
  EXPECT_EQ(s[2]["text"][0]["s"], "B");
}

TEST(PixelprobeFlags, RateAndSizeFallBackAndClamp) {
  struct Row {
    std::optional<std::string> text;
    double hz, px;
  };
  const Row rows[] = {
      {std::nullopt, 1, 1280}, {"0", 0.05, 64},  {"25", 10, 64},         {"99999", 10, 4096},
      {"abc", 1, 1280},        {"20", 10, 64},   {"1000.7", 10, 1000.7}, {" 2", 1, 1280},
      {"2x", 1, 1280},         {"nan", 1, 1280}, {"inf", 1, 1280},       {"-inf", 1, 1280},
      {"1e-300", 0.05, 64},    {"0x10", 10, 64}, {"", 1, 1280},          {"0.5", 0.5, 64},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rate_from(r.text), r.hz) << r.text.value_or("(none)");
    EXPECT_EQ(max_px_from(r.text), r.px) << r.text.value_or("(none)");
  }
}

TEST(PixelprobeFlags, ProgressLinesAtEachFivePercentStep) {
  auto lines = [](std::int64_t n, std::vector<std::int64_t> steps) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    Progress p(n, [&](const Json& j) {
      EXPECT_EQ(j["phase"], "progress");
      EXPECT_EQ(j["n"], n);
      seen.emplace_back(j["i"].get<std::int64_t>(), j["pct"].get<std::int64_t>());
    });
    for (auto s : steps) p.advance_to(s);
    return seen;
  };
  using Seen = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(lines(40, {1}), Seen{});
  EXPECT_EQ(lines(40, {1, 2, 3}), (Seen{{2, 5}}));
  EXPECT_EQ(lines(3, {1, 2, 3}), (Seen{{1, 33}, {2, 66}, {3, 100}}));
  const Seen ten = lines(11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(ten.back(), (std::pair<std::int64_t, std::int64_t>{10, 90}));
  // Counted in one go, the lines are the ones counting one by one would have written.
  std::vector<std::int64_t> one_by_one(200);
  for (int i = 0; i < 200; ++i) one_by_one[i] = i + 1;
  EXPECT_EQ(lines(200, {200}), lines(200, one_by_one));
  EXPECT_EQ(lines(200, {7, 150, 200}), lines(200, one_by_one));
  // A length of centuries: twenty lines, at once.
  const Seen huge = lines(1'000'000'000'000'000LL, {1'000'000'000'000'000LL});
  ASSERT_EQ(huge.size(), 20u);
  EXPECT_EQ(huge.front(), (std::pair<std::int64_t, std::int64_t>{50'000'000'000'000LL, 5}));
  EXPECT_EQ(huge.back().second, 100);
}

TEST(PixelprobeFlags, TheSystemVersionIsMajorPointMinor) {
  const std::string v = os_version();
  ASSERT_NE(v.find('.'), std::string::npos) << v;
  EXPECT_EQ(v.find('.', v.find('.') + 1), std::string::npos) << v;
}

TEST_F(PixelprobeScripted, ImagesTakeASlotEachEvenWhenUnreadable) {
  const auto a = still("a.png", "red"), c = still("c.png", "red"), d = still("d.png", "black");
  auto r = run_scripted({"--images", a.string(), (dir / "missing.png").string(), c.string(), d.string()});
  ASSERT_TRUE(r.answer.ok()) << r.answer.error();
  const Json& j = *r.answer;
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(j["frames"], 3);
  EXPECT_EQ(j["duration_ms"], 3000);
  EXPECT_EQ(j["w"], 64);
  EXPECT_EQ(j["h"], 48);
  ASSERT_EQ(j["spans"].size(), 2u) << j["spans"];
  EXPECT_EQ(j["spans"][0]["t0_ms"], 0);
  EXPECT_EQ(j["spans"][0]["t1_ms"], 2000);
  EXPECT_EQ(j["spans"][0]["n"], 2);
  EXPECT_EQ(j["spans"][1]["t0_ms"], 3000);
  EXPECT_EQ(j["spans"][1]["text"][0]["s"], "DARK");
  EXPECT_EQ(j["by"]["engine"], "colour-text+green-faces");

  // Flags after --images are read as flags and also tried as images.
  auto flags = run_scripted({"--images", a.string(), "--hz", "2", c.string()});
  ASSERT_TRUE(flags.answer.ok());
  EXPECT_EQ((*flags.answer)["hz"], 2.0);
  EXPECT_EQ((*flags.answer)["spans"][0]["t1_ms"], 1500);
  EXPECT_EQ((*flags.answer)["duration_ms"], 1000);
  // Nothing after --images; --in is not even read.
  auto none = run_scripted({"--in", a.string(), "--images"});
  ASSERT_TRUE(none.answer.ok());
  EXPECT_EQ((*none.answer)["frames"], 0);
  EXPECT_EQ((*none.answer)["duration_ms"], 0);
  EXPECT_EQ((*none.answer)["spans"], Json::array());
}

TEST_F(PixelprobeScripted, VideoSamplesMidSlotAndReportsProgress) {
  const auto ten = clip("ten.mp4", 10), longer = clip("longer.mp4", 10.3), tiny = clip("tiny.mp4", 0.4);
  auto r = run_scripted({"--in", ten.string()});
  ASSERT_TRUE(r.answer.ok()) << r.answer.error();
  EXPECT_EQ((*r.answer)["frames"], 10);
  EXPECT_EQ((*r.answer)["duration_ms"], 10000);
  ASSERT_EQ((*r.answer)["spans"].size(), 1u);
  EXPECT_EQ((*r.answer)["spans"][0]["t0_ms"], 500);
  EXPECT_EQ((*r.answer)["spans"][0]["t1_ms"], 9500);
  EXPECT_EQ((*r.answer)["px"], 1280);
  ASSERT_EQ(r.progress.size(), 10u);
  EXPECT_EQ(r.progress.back()["pct"], 100);

  auto l = run_scripted({"--in", longer.string()});
  ASSERT_TRUE(l.answer.ok());
  EXPECT_EQ((*l.answer)["frames"], 10);
  EXPECT_EQ(l.progress.back()["n"], 11);
  EXPECT_EQ(l.progress.back()["pct"], 90);

  // Shorter than the first sample time: nothing read, and that is an answer.
  auto t = run_scripted({"--in", tiny.string()});
  ASSERT_TRUE(t.answer.ok()) << t.answer.error();
  EXPECT_EQ((*t.answer)["frames"], 0);
  EXPECT_EQ((*t.answer)["w"], 0);
  EXPECT_EQ((*t.answer)["duration_ms"], 400);
  EXPECT_EQ((*t.answer)["spans"], Json::array());
  // At 2 Hz the first sample is at 0.25 s, inside it.
  auto t2 = run_scripted({"--in", tiny.string(), "--hz", "2"});
  ASSERT_TRUE(t2.answer.ok());
  EXPECT_EQ((*t2.answer)["frames"], 1);
}

TEST_F(PixelprobeScripted, FramesReadSideBySideAnswerAsOneReaderDoes) {
  const auto video = blinking("blink.mp4", 8);
  const auto a = still("a.png", "red"), d = still("d.png", "black");
  const std::vector<std::vector<std::string>> runs = {
      {"--in", video.string(), "--hz", "2"},
      {"--images", a.string(), d.string(), (dir / "missing.png").string(), a.string(), a.string(), d.string(),
       d.string(), a.string()}};
  for (const auto& args : runs) {
    Uses one_uses, many_uses;
    const auto one = run_scripted(args, slow_red(one_uses), 1);
    const auto many = run_scripted(args, slow_red(many_uses), 3);
    ASSERT_TRUE(one.answer.ok()) << one.answer.error();
    ASSERT_TRUE(many.answer.ok()) << many.answer.error();
    EXPECT_EQ(many.answer->dump(), one.answer->dump());
    EXPECT_EQ(Json(many.progress).dump(), Json(one.progress).dump());
    // Each reader's engines were made once and used on one thread only.
    EXPECT_EQ(many_uses.made.load(), 3);
    for (const auto& used : many_uses.threads) EXPECT_LE(used.size(), 1u);
  }
  // The video's spans by turns, each of its colour's two frames; the progress to the end.
  Uses uses;
  const auto r = run_scripted(runs[0], slow_red(uses), 3);
  ASSERT_TRUE(r.answer.ok());
  const Json& spans = (*r.answer)["spans"];
  ASSERT_EQ(spans.size(), 8u) << spans;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i]["text"][0]["s"], i % 2 == 0 ? "RED" : "DARK") << i;
    EXPECT_EQ(spans[i]["n"], 2) << i;
  }
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back()["i"], 16);
  EXPECT_EQ(r.progress.back()["pct"], 100);
}

TEST_F(PixelprobeScripted, ReadersThatCannotStartOrBreak) {
  const auto video = blinking("blink.mp4", 3);
  // The first reader's engines do not load: the run fails with their sentence, as one reader's would.
  Uses failing;
  const auto r = run_scripted({"--in", video.string()}, slow_red(failing, 0), 3);
  ASSERT_FALSE(r.answer.ok());
  EXPECT_EQ(r.answer.error(), "the engines could not be loaded");
  // A later reader's do not: the others read every frame, and the answer is the same.
  Uses one_uses, later;
  later.reads_wait_for = 3;
  const auto one = run_scripted({"--in", video.string()}, slow_red(one_uses), 1);
  const auto fewer = run_scripted({"--in", video.string()}, slow_red(later, 1), 3);
  ASSERT_TRUE(one.answer.ok() && fewer.answer.ok());
  EXPECT_EQ(fewer.answer->dump(), one.answer->dump());
  EXPECT_EQ(Json(fewer.progress).dump(), Json(one.progress).dump());
  EXPECT_EQ(later.made.load(), 3);
  // A reading that throws comes out of the run, whichever reader it was on, after the frames
  // before it were taken.
  Uses breaking;
  EXPECT_THROW(run_scripted({"--in", video.string()}, slow_red(breaking, -1, "DARK"), 3), std::runtime_error);
}

// Told its coming sample times, the grabber leaves out the frames between them that nothing refers
// to: decoding costs the reference frames and the sampled ones, nothing more, however many of the
// decoder's threads read ahead. The answers are a reading of every frame's: red and black by turns
// each second, sampled at 1 Hz (one sample a colour) and at 10 Hz (past several renewals of the
// plan). Noisy frames, so that B-frames carry real pictures: three B-frames between references,
// none of them referred to, or the middle one referred to by the other two (x264's default).
TEST_F(PixelprobeScripted, SamplingDecodesOnlyTheFramesItNeeds) {
  struct Clip {
    std::string pyramid;
    long most_refs;  // of 900 frames: the clip has frames a decoder may leave out
  };
  for (const Clip& clip : {Clip{"none", 300}, Clip{"normal", 500}}) {
    const auto file = dir / ("blink-" + clip.pyramid + ".mp4");
    fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=30:d=30", "-vf",
                      "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='gte(mod(t,2),1)',noise=alls=12:allf=t",
                      "-c:v", "libx264", "-x264-params",
                      "bframes=3:b-adapt=0:b-pyramid=" + clip.pyramid + ":scenecut=0:keyint=300", "-pix_fmt", "yuv420p",
                      file.string()});
    const auto kept = dir / ("kept-" + clip.pyramid + ".framecrc");
    fixtures::ffmpeg({"-skip_frame", "noref", "-i", file.string(), "-f", "framecrc", kept.string()});
    const std::string crc = testkit::read_file(kept);
    const auto refs = std::count(crc.begin(), crc.end(), '\n') - std::count(crc.begin(), crc.end(), '#');
    ASSERT_LT(refs, clip.most_refs) << clip.pyramid << ": the clip has no frames a decoder may leave out";

    struct Row {
      std::string hz;
      int samples, per_span;
      std::int64_t first_t0, first_t1;  // the frames at or after the first and last sample of a second
    };
    const Row rows[] = {{"1", 30, 1, 500, 500}, {"10", 300, 10, 67, 967}};
    for (const auto& row : rows) {
      const std::string what = "pyramid " + clip.pyramid + ", " + row.hz + " Hz";
      const auto before = picture::frames_decoded();
      auto r = run_scripted({"--in", file.string(), "--hz", row.hz});
      const auto decoded = picture::frames_decoded() - before;
      ASSERT_TRUE(r.answer.ok()) << r.answer.error();
      const Json& a = *r.answer;
      EXPECT_EQ(a["frames"], row.samples) << what;
      ASSERT_EQ(a["spans"].size(), 30u) << what;
      for (std::size_t k = 0; k < 30; ++k) {
        const Json& s = a["spans"][k];
        const auto at = static_cast<std::int64_t>(k) * 1000;
        EXPECT_EQ(s["n"], row.per_span) << what << " span " << k;
        EXPECT_EQ(s["t0_ms"], at + row.first_t0) << what << " span " << k;
        EXPECT_EQ(s["t1_ms"], at + row.first_t1) << what << " span " << k;
        EXPECT_EQ(s["text"][0]["s"], k % 2 == 0 ? "RED" : "DARK") << what << " span " << k;
      }
      EXPECT_LE(decoded, static_cast<std::uint64_t>(refs + row.samples)) << what << ": " << refs << " reference frames";
    }
  }
}

// Grabbers side by side, each decoding its own runs of whole key-frame intervals, answer as one
// grabber does: the same spans, frames and progress lines, on a clip with a key frame every three
// seconds (cut into runs) and on one whose only key frame is its first, at slow and fast rates.
TEST_F(PixelprobeScripted, GrabbersSideBySideAnswerAsOneGrabberDoes) {
  const auto keyed = blinking_keyed("keyed.mp4", 40, 30);
  const auto one_key = blinking_keyed("one-key.mp4", 40, 1000);
  for (const auto& file : {keyed, one_key}) {
    for (const std::string hz : {"0.3", "1", "4", "10"}) {
      const std::vector<std::string> args = {"--in", file.string(), "--hz", hz};
      const auto one = run_scripted(args, scripted, 2, 1);
      const auto three = run_scripted(args, scripted, 2, 3);
      ASSERT_TRUE(one.answer.ok()) << one.answer.error();
      ASSERT_TRUE(three.answer.ok()) << three.answer.error();
      EXPECT_EQ(three.answer->dump(), one.answer->dump()) << file.filename() << " at " << hz << " Hz";
      EXPECT_EQ(Json(three.progress).dump(), Json(one.progress).dump()) << file.filename() << " at " << hz << " Hz";
      if (hz != "0.3") {
        EXPECT_EQ((*one.answer)["spans"].size(), 40u) << file.filename() << " at " << hz << " Hz";
      }
    }
  }
}
