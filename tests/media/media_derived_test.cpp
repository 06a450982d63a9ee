// Posters, peaks and film strips of registered files: the reduction to peaks, the child run with
// its deadline, the products made with the real ffmpeg from lavfi media and kept per content,
// the in-flight set, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <limits>

#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "media/editor_local.hpp"
#include "av/ffmpeg_input.hpp"
#include "media/media_derived.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_protocol.hpp"
#include "media/registry_fixtures.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Resolved through PATH. Tests that pass "/nonexistent/ffmpeg" instead use the failure to start as
// proof that an answer came from a kept file, or that a new product was needed.
const std::string FFMPEG = "ffmpeg";

// Writes the low byte first by shifting, so the result is little-endian on any host and matches
// the f32le samples that peaks_args asks ffmpeg for.
std::string f32(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

// Probes and registers a real file, then returns a copy of its entry, so a test can alter the
// facts without touching the store. ADD_FAILURE does not stop the function: after a refused probe,
// std::get throws and ends the test. Registration and lookup share one lock, so nothing can change
// the entry between them.
Entry entry_of(const fs::path& path, const std::string& project = "derived-test") {
  auto probed = probe_one(path.string(), "ffprobe");
  if (auto* n = std::get_if<NotAdded>(&probed)) ADD_FAILURE() << n->code << " " << n->sentence;
  Store& s = global_store();
  std::lock_guard lock(s.lock());
  const std::string token = s.register_file(project, std::get<NewFile>(probed));
  return *s.find_any(token);
}

// Runs the script through a shell, so a test can use pipes, loops and redirections that a plain
// program with arguments does not offer.
core::Command sh(const std::string& script) { return core::Command{.program = "/bin/sh", .args = {"-c", script}}; }

// Undecodable base64 gives an empty string, which then fails the comparison with the real picture.
// EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string jpeg_of(const Json& poster) {
  const std::string url = poster["data_url"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = core::base64_decode(url.substr(prefix.size()));
  return bytes ? *bytes : "";
}

// Gives each test its own temporary folder. dir_ must stay declared before root_, because members
// are initialised in declaration order and root_ is built from it.
class Derived : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  fs::path root_ = dir_ / "cache";
};

}  // namespace

TEST(DerivedRules, TheBucketerKeepsTheLoudestMagnitude) {
  {
    SCOPED_TRACE("mono, four frames over two buckets, out-of-range and NaN samples");
    // One channel, two buckets, four expected frames: frames 0 and 1 fall in the first bucket, 2
    // and 3 in the second. 1.5 and the magnitude of -2.0 are both capped at 1.0, and the NaN
    // leaves its bucket as it was.
    Bucketer b(1, 2, 4);
    b.feed(f32({0.25f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()}));
    EXPECT_EQ(b.frames_seen, 4u);
    EXPECT_EQ(b.peaks, (std::vector<std::vector<float>>{{1.0f, 1.0f}}));
  }
  {
    SCOPED_TRACE("a frame split across chunks");
    // A stereo frame is 8 bytes, so the 16 bytes hold two frames. The first 5 bytes complete none
    // and are carried over; 7 more make 12, which is one frame and 4 bytes carried; the last 4
    // finish the second. The peaks are 0.3 from 0.1 and -0.3, and 0.2 from -0.2 and 0.05.
    Bucketer b(2, 1, 2);
    const std::string bytes = f32({0.1f, -0.2f, -0.3f, 0.05f});
    b.feed(bytes.substr(0, 5));
    EXPECT_EQ(b.frames_seen, 0u);
    EXPECT_EQ(b.carry.size(), 5u);
    b.feed(bytes.substr(5, 7));
    EXPECT_EQ(b.frames_seen, 1u);
    b.feed(bytes.substr(12));
    EXPECT_EQ(b.frames_seen, 2u);
    EXPECT_TRUE(b.carry.empty());
    EXPECT_EQ(b.peaks, (std::vector<std::vector<float>>{{0.3f}, {0.2f}}));
  }
  {
    SCOPED_TRACE("shorter than expected: the last buckets stay 0; longer: the rest piles into the last");
    // Eight frames are expected over four buckets, two per bucket. The three that arrive fill the
    // first bucket and start the second, and the other two keep their initial 0.
    Bucketer shorter(1, 4, 8);
    shorter.feed(f32({0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(shorter.peaks[0], (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
    // Two frames are expected but four arrive. Frames 2 and 3 lie past the end and count towards
    // the last bucket, whose peak is the largest of 0.2, 0.9 and 0.3.
    Bucketer longer(1, 2, 2);
    longer.feed(f32({0.1f, 0.2f, 0.9f, 0.3f}));
    EXPECT_EQ(longer.peaks[0], (std::vector<float>{0.1f, 0.9f}));
  }
  {
    SCOPED_TRACE("infinities skipped, bounds at least 1, huge counts do not wrap");
    // Zero buckets and zero expected frames are both raised to 1, so there is a bucket to write to
    // and a length to divide by. Infinities are dropped, not capped at 1.0, which leaves 0.7 as
    // the peak.
    Bucketer b(1, 0, 0);
    EXPECT_EQ(b.buckets, 1u);
    EXPECT_EQ(b.expected_frames, 1u);
    b.feed(f32({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.7f}));
    EXPECT_EQ(b.peaks[0], std::vector<float>{0.7f});
    Bucketer wide(1, 8192, 1000);
    // Sets the frame count by hand to a value whose product with 8192 buckets no longer fits in 64
    // bits. The sample must still land in the last bucket, index 8191.
    wide.frames_seen = std::numeric_limits<std::uint64_t>::max() / 2;
    wide.feed(f32({0.4f}));
    EXPECT_EQ(wide.peaks[0][8191], 0.4f);
  }
}

TEST(DerivedRules, BoundsSeekPointsAndArguments) {
  // An absent width means 512, and given widths are held between 64 and 1024. Peak counts work the
  // same way, with 1024 when absent and a range of 64 to 8192.
  EXPECT_EQ(clamp_width(std::nullopt), 512u);
  EXPECT_EQ(clamp_width(10u), 64u);
  EXPECT_EQ(clamp_width(5000u), 1024u);
  EXPECT_EQ(clamp_peaks(std::nullopt), 1024u);
  EXPECT_EQ(clamp_peaks(0u), 64u);
  EXPECT_EQ(clamp_peaks(100'000u), 8192u);

  // The first point is a tenth of the length, at most 5 seconds, and second 0 follows as the
  // fallback. 20,000 ms gives 2; 50,000 ms gives exactly 5; 120,000 ms would give 12 and is cut to
  // 5. Zero, null, negative, fractional, text and values beyond a signed 64-bit integer leave just
  // second 0.
  struct Row {
    Json duration;
    std::vector<double> points;
  } rows[] = {{120'000, {5, 0}}, {20'000, {2, 0}},
              {50'000, {5, 0}},  {50'001, {5, 0}},
              {0, {0}},          {nullptr, {0}},
              {-5, {0}},         {1.5, {0}},
              {"100", {0}},      {Json(std::numeric_limits<std::uint64_t>::max()), {0}}};
  for (const auto& r : rows) EXPECT_EQ(seek_points(Json{{"duration_ms", r.duration}}), r.points) << r.duration.dump();
  // Facts without a duration, or that are not an object at all, must give the fallback point and
  // not throw.
  EXPECT_EQ(seek_points(Json::object()), std::vector<double>{0});
  EXPECT_EQ(seek_points(Json::array()), std::vector<double>{0});

  // The space and the dash in the name need no quoting: the path is one argument, and the "file:"
  // in front keeps ffmpeg from reading it as an option or as another protocol.
  const auto args = poster_args("/m/-a b.mp4", 5, 256);
  const std::string wl(ffmpeg_input::CONTAINER_WHITELIST);
  // Order matters to ffmpeg: options before -i apply to the input, so -ss seeks there before
  // decoding and the whitelists govern how the file is opened. The min in the scale filter
  // prevents enlarging, and -2 keeps the proportions with an even height. The picture goes to
  // standard output.
  EXPECT_EQ(args, (std::vector<std::string>{"-v",
                                            "error",
                                            "-nostdin",
                                            "-ss",
                                            "5.000",
                                            "-protocol_whitelist",
                                            "file",
                                            "-format_whitelist",
                                            wl,
                                            "-i",
                                            "file:/m/-a b.mp4",
                                            "-frames:v",
                                            "1",
                                            "-vf",
                                            "scale='min(256,iw)':-2",
                                            "-f",
                                            "image2pipe",
                                            "-c:v",
                                            "mjpeg",
                                            "-q:v",
                                            "4",
                                            "-"}));
  // Index 4 is the seek time, written with three decimals even for whole seconds.
  EXPECT_EQ(poster_args("/m", 2, 64)[4], "2.000");
  // Takes the first audio stream and turns off video, subtitles and data. The output is raw
  // interleaved floats at 16,000 Hz, in the layout Bucketer consumes, so the channel count given
  // here must equal the one its Bucketer is built with.
  EXPECT_EQ(peaks_args("/m/x.wav", 2), (std::vector<std::string>{"-v",
                                                                 "error",
                                                                 "-nostdin",
                                                                 "-protocol_whitelist",
                                                                 "file",
                                                                 "-format_whitelist",
                                                                 wl,
                                                                 "-i",
                                                                 "file:/m/x.wav",
                                                                 "-map",
                                                                 "0:a:0",
                                                                 "-vn",
                                                                 "-sn",
                                                                 "-dn",
                                                                 "-ac",
                                                                 "2",
                                                                 "-ar",
                                                                 "16000",
                                                                 "-f",
                                                                 "f32le",
                                                                 "-"}));
  // The first audio stream decides, capped at two channels: 6 becomes 2, and a mono stream
  // followed by a stereo one gives 1. Null, negative or fractional counts, a stream that is not an
  // object, and a missing list fall back to 1. The "channels" beside the list is ignored.
  struct Ch {
    Json facts;
    std::uint32_t want;
  } chs[] = {{Json::parse(R"({"audio_streams":[{"channels":6}]})"), 2},
             {Json::parse(R"({"audio_streams":[{"channels":1},{"channels":2}]})"), 1},
             {Json::parse(R"({"audio_streams":[{"channels":null}]})"), 1},
             {Json::parse(R"({"audio_streams":[{"channels":-4}]})"), 1},
             {Json::parse(R"({"audio_streams":[{"channels":2.5}]})"), 1},
             {Json::parse(R"({"audio_streams":[], "channels":8})"), 1},
             {Json::parse(R"({"audio_streams":["x"]})"), 1},
             {Json::parse(R"([])"), 1}};
  for (const auto& c : chs) EXPECT_EQ(peaks_channels(c.facts), c.want) << c.facts.dump();

  // A usable poster starts with the bytes FF D8, the JPEG start marker, and is longer than 100
  // bytes. Exactly 100 is refused and 101 accepted; with FF D9 in front, 101 is refused as well.
  std::string small(100, 'x');
  small[0] = '\xff';
  small[1] = '\xd8';
  EXPECT_FALSE(usable_poster(small));
  EXPECT_TRUE(usable_poster(small + "x"));
  small[1] = '\xd9';
  EXPECT_FALSE(usable_poster(small + "x"));
}

TEST(DerivedRules, TheInFlightSetHoldsOneAskPerKey) {
  // begin answers with a guard that holds the key until it is destroyed, or with nothing while
  // another guard holds it. The guards made inside the EXPECT lines are temporaries and let go at
  // the end of their statement.
  auto first = Making::begin("poster|x|512");
  ASSERT_TRUE(first);
  EXPECT_FALSE(Making::begin("poster|x|512"));
  EXPECT_TRUE(Making::begin("poster|x|256"));  // another width, at the same time
  {
    // The move hands the key to the new guard. Destroying the old one must not release it, or a
    // second ask could start while the first is still working.
    Making moved = std::move(*first);
    first.reset();  // the moved-from guard owns nothing
    EXPECT_FALSE(Making::begin("poster|x|512"));
  }
  // The moved guard went out of scope with the block, so the key is free again.
  EXPECT_TRUE(Making::begin("poster|x|512"));
}

TEST(DerivedRules, ChildRunsAndTheirFailureWords) {
  std::string got;
  // The same string collects the output of every run below, so its content is compared right after
  // the first run, before later ones append to it.
  const auto collect = [&got](std::string_view c) { got.append(c); };
  // 200,000 bytes are more than a pipe usually buffers, so the run must read while the child
  // writes; waiting for the exit first would block both. A successful run returns no failure word.
  EXPECT_EQ(run_streaming(sh("head -c 200000 /dev/zero | tr '\\0' a"), std::chrono::seconds(60), collect),
            std::nullopt);
  EXPECT_EQ(got, std::string(200'000, 'a'));
  // A non-zero exit counts as a failure even when output arrived before it.
  EXPECT_EQ(run_streaming(sh("echo out; exit 3"), std::chrono::seconds(60), collect), "failed");
  EXPECT_EQ(run_streaming(core::Command{.program = "/nonexistent/ffmpeg"}, std::chrono::seconds(60), collect),
            "could not start");
  // Killed at the deadline: it still writes, or it closed its output and lingers.
  EXPECT_EQ(run_streaming(sh("while :; do echo x; sleep 0.01; done"), std::chrono::milliseconds(300), collect),
            "ran out of time");
  // The shell closes its output at once, so reading ends long before the child does. The deadline
  // therefore has to cover the wait for the exit too.
  EXPECT_EQ(run_streaming(sh("exec >&-; sleep 30"), std::chrono::milliseconds(300), collect), "ran out of time");
  // A child killed by a signal of its own is a failure, not a time-out.
  EXPECT_EQ(run_streaming(sh("kill -9 $$"), std::chrono::seconds(60), collect), "failed");
}

TEST_F(Derived, PostersAreMadeOnceAndKeptPerContent) {
  const fs::path clip = media_test::make_clip(dir_ / "clip.mp4", 2);
  const Entry e = entry_of(clip);
  auto made = poster_for(root_, e, FFMPEG, 128);
  ASSERT_TRUE(made) << made.error().to_json().dump();
  EXPECT_FALSE(made->hit);
  // The name carries the width and the folder comes from the fingerprint, so different widths of
  // one file lie side by side and equal content leads to the same place.
  EXPECT_EQ(made->path, derived_dir(root_, e.fingerprint) / "poster-128.jpg");
  EXPECT_TRUE(usable_poster(made->jpeg));
  EXPECT_EQ(testkit::read_file(made->path), made->jpeg);
  const Json answer = poster_answer(128, made->jpeg, made->hit);
  EXPECT_EQ(jpeg_of(answer), made->jpeg);
  EXPECT_EQ(answer["bytes"], made->jpeg.size());
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Comparing lists pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "data_url", "hit", "ok", "width"}));
  // The picture is at most that wide, never wider than the source (64 pixels here).
  EXPECT_EQ(media_test::probe(made->path, "v", "width"), "64");

  auto again = poster_for(root_, e, FFMPEG, 128);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hit);
  // Another token of the same content, in another project, shares the file.
  const Entry twin = entry_of(clip, "derived-other");
  EXPECT_NE(twin.token, e.token);
  EXPECT_TRUE(poster_for(root_, twin, FFMPEG, 128)->hit);

  // A kept file that is too short, or not a JPEG, is made again.
  std::string bad(100, 'x');
  bad[0] = '\xff';
  bad[1] = '\xd8';
  testkit::write_file(made->path, bad);
  EXPECT_FALSE(poster_for(root_, e, FFMPEG, 128)->hit);
  testkit::write_file(made->path, std::string(5000, 'x'));
  EXPECT_FALSE(poster_for(root_, e, FFMPEG, 128)->hit);
  EXPECT_TRUE(usable_poster(testkit::read_file(made->path)));

  // Being made by another ask: "busy", not queued.
  {
    // The key must match the one poster_for builds, made of the kind, the fingerprint and the
    // width. Width 256 has not been made yet, so no kept file can answer in its place.
    auto held = Making::begin("poster|" + e.fingerprint + "|256");
    auto refused = poster_for(root_, e, FFMPEG, 256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "busy");
    EXPECT_EQ(refused.error().sentence, "local media: this is already being made for this file; ask again shortly");
  }
  // No ffmpeg: every seek point fails.
  auto no_tool = poster_for(root_, e, "/nonexistent/ffmpeg", 300);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error().to_json(), Json({{"code", "poster_failed"},
                                             {"field", "token"},
                                             {"sentence", "local media: a picture could not be made from this file"}}));
  // The file changed: the kept poster is still answered, a new one is refused.
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(3));
  EXPECT_TRUE(poster_for(root_, e, FFMPEG, 128)->hit);
  auto changed = poster_for(root_, e, FFMPEG, 512);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "file_changed");
}

TEST_F(Derived, PostersOfFilesWithoutPictureOrWithAnUnwritableCache) {
  // A sound-only file passes registration, so it is the poster and the strip themselves that must
  // refuse it.
  const fs::path tone = media_test::make_tone(dir_ / "tone.wav", 1);
  const Entry sound = entry_of(tone);
  EXPECT_EQ(poster_for(root_, sound, FFMPEG, 512).error().code, "no_picture");
  EXPECT_EQ(strip_for(root_, sound, FFMPEG, true).error().code, "no_picture");

  const fs::path clip = media_test::make_clip(dir_ / "clip.mp4", 1);
  const Entry e = entry_of(clip);
  // "videos" is a file: the poster is made but cannot be kept.
  fs::create_directories(root_);
  testkit::write_file(root_ / "videos", "not a folder");
  auto refused = poster_for(root_, e, FFMPEG, 512);
  ASSERT_FALSE(refused);
  // Unlike poster_failed, this error has no "field", as the trouble lies with the cache folder and
  // not with an argument.
  EXPECT_EQ(
      refused.error().to_json(),
      Json({{"code", "save_failed"}, {"sentence", "local media: this computer's cache folder is not available"}}));
  // Peaks that cannot be kept are still answered.
  auto peaks = peaks_for(root_, e, FFMPEG, 64);
  ASSERT_TRUE(peaks) << peaks.error().to_json().dump();
  EXPECT_EQ((*peaks)["peak_count"], 64);
}

TEST_F(Derived, PeaksOfRealSound) {
  // Two seconds at 16,000 Hz are 32,000 frames, or 320 for each of the 100 buckets. That is 20 ms
  // of sound, enough for the sine to reach its crest in each bucket, so the peaks all lie near
  // 0.5.
  const fs::path stereo = media_test::sine(dir_ / "stereo.wav", 2, 48000, 2);
  const Entry e = entry_of(stereo);
  auto made = peaks_for(root_, e, FFMPEG, 100);
  ASSERT_TRUE(made) << made.error().to_json().dump();
  const Json& j = *made;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sample_rate", "channels", "duration_s", "peak_count", "peaks"}));
  // The answer gives the rate after resampling, not the 48,000 Hz of the source.
  EXPECT_EQ(j["sample_rate"], 16000);
  EXPECT_EQ(j["channels"], 2);
  EXPECT_NEAR(j["duration_s"].get<double>(), 2.0, 0.01);
  ASSERT_EQ(j["peaks"].size(), 2u);
  for (const auto& ch : j["peaks"]) {
    ASSERT_EQ(ch.size(), 100u);
    for (const auto& v : ch) EXPECT_NEAR(v.get<double>(), 0.5, 0.02);  // a 0.5 sine everywhere
  }
  const fs::path kept = derived_dir(root_, e.fingerprint) / "peaks-100.json";
  EXPECT_EQ(core::parse_json(testkit::read_file(kept)).value(), j);
  // Answered from the file as stored, even with ffmpeg gone.
  EXPECT_EQ(peaks_for(root_, e, "/nonexistent/ffmpeg", 100).value(), j);
  // A file holding another count is not reused; with no ffmpeg it cannot be made again.
  const Json other_count = {{"sample_rate", 16000},
                            {"channels", 1},
                            {"duration_s", 1.0},
                            {"peak_count", 32},
                            {"peaks", Json::array({Json(std::vector<float>(32, 0.0f))})}};
  // The record is well formed, but its name promises 64 peaks and its content says 32. The name
  // alone must not be enough to reuse it.
  testkit::write_file(derived_dir(root_, e.fingerprint) / "peaks-64.json", other_count.dump());
  auto refused = peaks_for(root_, e, "/nonexistent/ffmpeg", 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_json(), Json({{"code", "peaks_failed"},
                                             {"field", "token"},
                                             {"sentence", "local media: the sound of this file could not be read"}}));
  // With ffmpeg back, the wrong record is replaced, and the file on disk again equals the answer.
  auto remade = peaks_for(root_, e, FFMPEG, 64);
  ASSERT_TRUE(remade);
  EXPECT_EQ((*remade)["peak_count"], 64);
  EXPECT_EQ(core::parse_json(testkit::read_file(derived_dir(root_, e.fingerprint) / "peaks-64.json")).value(), *remade);

  // Mono sound answers one channel.
  const Entry mono = entry_of(media_test::make_tone(dir_ / "mono.wav", 1));
  EXPECT_EQ(peaks_for(root_, mono, FFMPEG, 64).value()["channels"], 1);
}

TEST_F(Derived, PeaksRefusals) {
  // The only input is a test picture, so the file has no audio stream.
  const fs::path silent =
      media_test::make_media(dir_ / "silent.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=1", "-c:v", "libx264"});
  EXPECT_EQ(peaks_for(root_, entry_of(silent), FFMPEG, 64).error().code, "no_sound");
  Entry e = entry_of(media_test::make_tone(dir_ / "tone.wav", 1));
  // Changes the facts in the local copy only. A length must be a positive whole number: null,
  // zero, negative, fractional and text values are refused before a peak is computed.
  for (const Json& d : {Json(nullptr), Json(0), Json(-1), Json(1.5), Json("1000")}) {
    e.facts["duration_ms"] = d;
    EXPECT_EQ(peaks_for(root_, e, FFMPEG, 64).error().code, "no_length") << d.dump();
  }
  // Not a sound at all behind a sound's facts: nothing decodes.
  e = entry_of(media_test::make_tone(dir_ / "tone2.wav", 1));
  e.facts["duration_ms"] = 1000;
  testkit::write_file(dir_ / "junk.wav", std::string(4096, 'j'));
  // Assigning through the NewFile reference replaces only the base part of the entry, which then
  // describes junk.wav. The facts of the real tone are put back afterwards, so the checks for
  // sound and length pass and the failure comes from decoding.
  Entry junk = e;
  static_cast<NewFile&>(junk) = media_test::as_is(dir_ / "junk.wav", "audio/wav", std::string(64, '1'));
  junk.facts = e.facts;
  EXPECT_EQ(peaks_for(root_, junk, FFMPEG, 64).error().code, "peaks_failed");
  {
    // The last part of a peaks key is the peak count, where a poster key has the width.
    auto held = Making::begin("peaks|" + e.fingerprint + "|64");
    EXPECT_EQ(peaks_for(root_, e, FFMPEG, 64).error().code, "busy");
  }
  // The guard is gone by now and no peaks were kept for this content, so the missing source is
  // what stops the ask.
  fs::remove(e.path);
  EXPECT_EQ(peaks_for(root_, e, FFMPEG, 64).error().code, "file_missing");
}

TEST_F(Derived, FilmStripsAreMadeKeptAndServed) {
  const fs::path clip = media_test::make_clip(dir_ / "clip.mp4", 12);
  const Entry e = entry_of(clip);
  auto coarse = strip_for(root_, e, FFMPEG, true);
  ASSERT_TRUE(coarse) << coarse.error().to_json().dump();
  const Json& c = *coarse;
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cell_h", "cell_w", "complete", "hit", "names", "ok", "tiers", "urls"}));
  // Each coarse answer has four tiers. A tier pairs a value, falling here from 30.0 to 5.0, with
  // its number of sheets; "names" and "urls" run parallel to the tiers, one list per tier.
  // "complete" stays false because the finer tiers were not made.
  EXPECT_EQ(c["cell_w"], 300);
  EXPECT_EQ(c["cell_h"], 90);
  EXPECT_EQ(c["complete"], false);
  EXPECT_EQ(c["hit"], false);
  EXPECT_EQ(c["tiers"].size(), 4u);
  EXPECT_EQ(c["tiers"][0][0], 30.0);
  EXPECT_EQ(c["tiers"][3][0], 5.0);
  ASSERT_EQ(c["names"].size(), 4u);
  ASSERT_EQ(c["names"].size(), c["urls"].size());
  for (std::size_t t = 0; t < c["names"].size(); ++t) {
    EXPECT_EQ(c["tiers"][t][1], c["names"][t].size());  // the record counts a tier's sheets
    ASSERT_EQ(c["names"][t].size(), c["urls"][t].size());
    for (std::size_t i = 0; i < c["names"][t].size(); ++i) {
      const std::string name = c["names"][t][i];
      EXPECT_TRUE(valid_strip_name(name)) << name;
      EXPECT_EQ(c["urls"][t][i], "marlow-media://localhost/" + e.token + "/strip/" + name);
      // Each address is served by the scheme as a JPEG sheet.
      const Served s = serve("GET", "localhost", "/" + e.token + "/strip/" + name, std::nullopt, root_);
      EXPECT_EQ(s.status, 200) << name;
      EXPECT_TRUE(usable_poster(s.body)) << name;
    }
  }
  const fs::path strip = strip_dir(root_, e.fingerprint);
  EXPECT_TRUE(fs::is_regular_file(strip / "sprites-coarse.json"));
  EXPECT_EQ(strip_for(root_, e, FFMPEG, true).value()["hit"], true);

  // A full ask with only a coarse record makes a full pass; then it answers coarse asks too.
  auto full = strip_for(root_, e, FFMPEG, false);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["hit"], false);
  EXPECT_EQ((*full)["complete"], true);
  EXPECT_GT((*full)["tiers"].size(), 4u);
  // There is no ffmpeg to fall back on, so a kept record must answer. "complete" being true shows
  // that it was the full one, since a coarse pass reports false.
  auto coarse_again = strip_for(root_, e, "/nonexistent/ffmpeg", true);
  ASSERT_TRUE(coarse_again);
  EXPECT_EQ((*coarse_again)["complete"], true);
  EXPECT_EQ((*coarse_again)["hit"], true);

  // A record naming a sheet that is gone (or became a link) is not reused.
  const std::string first = (*full)["names"][0][0];
  fs::remove(strip / first);
  // The link points to a clip that exists, so a plain existence test that follows links would
  // accept it. The record must be rejected all the same, and without ffmpeg the new pass then
  // fails.
  fs::create_symlink(clip, strip / first);
  auto missing = strip_for(root_, e, "/nonexistent/ffmpeg", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_json(),
            Json({{"code", "strip_failed"},
                  {"field", "token"},
                  {"sentence", "local media: a filmstrip could not be made from this file"}}));
  // The link is removed before the new pass, since writing to that name could follow it to the
  // clip.
  fs::remove(strip / first);
  EXPECT_EQ(strip_for(root_, e, FFMPEG, false).value()["hit"], false);

  {
    // The last part of the key is the coarse flag, so "false" stands for the full strip. Its
    // record is removed while the key is held, because a kept one could answer without any work.
    auto held = Making::begin("strip|" + e.fingerprint + "|false");
    fs::remove(strip / "sprites.json");
    EXPECT_EQ(strip_for(root_, e, FFMPEG, false).error().code, "busy");
  }
  // Works on a copy, leaving the real facts in e. Text is refused even when it spells the true
  // length of 12,000 ms.
  Entry no_length = e;
  for (const Json& d : {Json(nullptr), Json(0), Json(-5), Json("12000")}) {
    no_length.facts["duration_ms"] = d;
    EXPECT_EQ(strip_for(root_, no_length, FFMPEG, true).error().code, "no_length") << d.dump();
  }
}

TEST(DerivedCommands, TheSharedChecksComeFirst) {
  // The commands take neither a cache folder nor a tool path, so the home folder is redirected for
  // the whole test. Declared first, it is restored last, after everything that depends on it.
  testkit::ScopedHome home;
  const std::string target = build_options::WEB_TARGET;
  // Both callers show the same page and differ only in the window label, so the refusal below must
  // come from the label.
  const core::Caller main{"main", target + "/p"}, other{"studio", target + "/p"};
  const fs::path clip = media_test::make_clip(home.home() / "clip.mp4", 1);
  const Entry e = entry_of(clip, "cmd-project");
  // Each of these four calls breaks one condition: the window, the form of the project id (a
  // space), the form of the token, and the project the token belongs to. The last token is real,
  // but another project may not use it.
  EXPECT_EQ(editor_local_poster(other, "cmd-project", e.token, std::nullopt).error().code, "not_main_window");
  EXPECT_EQ(editor_local_peaks(main, "bad id", e.token, std::nullopt).error().code, "bad_id");
  EXPECT_EQ(editor_local_filmstrip(main, "cmd-project", "ZZ", std::nullopt).error().code, "bad_token");
  EXPECT_EQ(editor_local_filmstrip(main, "another", e.token, std::nullopt).error().code, "unknown_token");
  // Out-of-range numbers are raised to the lower bound, not refused: width 10 becomes 64, and so
  // does a peak count of 0 below.
  auto poster = editor_local_poster(main, "cmd-project", e.token, 10u);
  ASSERT_TRUE(poster) << poster.error().to_json().dump();
  EXPECT_EQ((*poster)["width"], 64);
  auto peaks = editor_local_peaks(main, "cmd-project", e.token, 0u);
  ASSERT_TRUE(peaks);
  EXPECT_EQ((*peaks)["peak_count"], 64);
  auto strip = editor_local_filmstrip(main, "cmd-project", e.token, std::nullopt);
  ASSERT_TRUE(strip);
  EXPECT_EQ((*strip)["complete"], false);  // absent means coarse
}
