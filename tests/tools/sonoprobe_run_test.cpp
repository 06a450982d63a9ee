/*
 * Synthesises media whose properties follow from a formula, runs sonoprobe on it and compares the
 * JSON answer and exit code with what the formula implies. Each test works in its own temporary
 * directory; expect_failure pins a whole failure answer, and expect_heard_as judges the sound
 * classes by summing segment lengths with label_time. Two tests put a shell script in ffmpeg's
 * place to see how the decoder child is called and how it ends, and one calls cuts_from directly.
 * The real ffmpeg has to be installed, at /usr/bin for the script that passes its work on.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <unistd.h>
#include <sys/stat.h>

#include "av/ffmpeg_input.hpp"
#include "sonoprobe/sonoprobe.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
using fixtures::plain;
namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture object for each test, so files of the same name in different tests
// never meet.
class Sonoprobe : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  testkit::TempDir dir;
};

// Milliseconds of the time line that carry each label.
std::map<std::string, std::int64_t> label_time(const Json& answer) {
  std::map<std::string, std::int64_t> out;
  // Segments of one label add up: speech at 0-1000 and 1500-2000 gives 1500. A label with no
  // segment gets no entry.
  for (const auto& s : answer["classes"]["segments"])
    out[s["label"].get<std::string>()] += s["t1_ms"].get<std::int64_t>() - s["t0_ms"].get<std::int64_t>();
  return out;
}

// Compares the whole answer, so an extra key fails as well as a wrong sentence. The raw output is
// returned for a caller that also checks the exact bytes.
std::string expect_failure(const fixtures::Run& run, std::string_view sentence) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(plain(run.answer), plain(Json{{"error", sentence}, {"ok", false}})) << run.out;
  return run.out;
}

std::string chord(std::initializer_list<double> notes) {
  std::string e;
  for (double f : notes) {
    const std::string hz = std::to_string(f);
    if (!e.empty()) e += "+";
    e += "sin(2*PI*" + hz + "*t)+0.5*sin(4*PI*" + hz + "*t)+0.3*sin(6*PI*" + hz + "*t)+0.2*sin(8*PI*" + hz + "*t)";
  }
  // A note peaks at no more than 1 + 0.5 + 0.3 + 0.2 = 2, so three notes stay within 0.06 * 6 =
  // 0.36, and within 0.86 with the 0.5 of kick() added: the mix stays below full scale.
  return "0.06*(" + e + ")";
}
std::string kick(double period) { return "0.5*sin(2*PI*55*t)*exp(-20*mod(t," + std::to_string(period) + "))"; }

}  // namespace

TEST_F(Sonoprobe, MissingInputAndMissingFfmpegAreFailureAnswers) {
  const auto none = fixtures::run_sonoprobe({});
  // The raw text is pinned here, with its leading newline and marker, because the parsed answer
  // would not show a change in either.
  EXPECT_EQ(
      expect_failure(none, sonoprobe::USAGE),
      "\n__TRIMHALL_SONOPROBE__ {\"error\":\"usage: --in <media> [--ffmpeg bin] [--cuts-ms a,b]\",\"ok\":false}\n");
  expect_failure(fixtures::run_sonoprobe({"--ffmpeg", "ffmpeg", "--in"}), sonoprobe::USAGE);
  fixtures::tone(dir / "a.wav", "0.1*sin(2*PI*440*t)", 1);
  // The input is a good file, so the missing program is the only thing that can fail.
  expect_failure(fixtures::run_sonoprobe({"--in", (dir / "a.wav").string(), "--ffmpeg", (dir / "no-ffmpeg").string()}),
                 sonoprobe::NO_FFMPEG);
}

// A playlist under a sound's name: no sound is read from the file it names, which is never opened.
TEST_F(Sonoprobe, APlaylistNamedAsSoundOpensNothingItNames) {
  fixtures::tone(dir / "secret.wav", "0.25*sin(2*PI*440*t)", 2);
  testkit::write_file(dir / "song.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                            (dir / "secret.wav").string() + "\n#EXT-X-ENDLIST\n");
  // The watch is added after secret.wav was written, so only what happens during the run is
  // reported. Non-blocking mode matters for the read below, which would otherwise wait for ever in
  // the good case.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "secret.wav").c_str(), IN_OPEN | IN_ACCESS), 0);
  const auto run = fixtures::run_sonoprobe({"--in", (dir / "song.mp4").string()});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_EQ(run.answer["ok"], false) << run.out;
  char events[4096];
  // With no event queued the read returns -1; an open of the listed sound would leave an event and
  // a positive byte count.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the listed sound was opened";
  ::close(watch);
}

TEST_F(Sonoprobe, TheDecoderIsTheOnlyFfmpegChildAndTakesTheAbsolutePath) {
  // A path that starts with a dash would be an option to ffmpeg if handed over bare.
  const std::string name = "-odd name.wav";
  fixtures::tone(dir / name, "0.25*sin(2*PI*1000*t)", 2);
  const auto fake = dir / "ffmpeg";
  // The script notes its arguments, one a line, in decoder.args or meter.args, then hands over to
  // the real ffmpeg. In the modes cut and killed it passes on only 96000 bytes, which is 24000
  // float samples or 0.5 s of the 2 s, and then ends with status 3 or by SIGKILL.
  testkit::write_file(fake,
                      "#!/bin/sh\n"
                      "case \"$*\" in *ebur128*) role=meter ;; *) role=decoder ;; esac\n"
                      "printf '%s\\n' \"$@\" > \"" +
                          dir.path().string() +
                          "/$role.args\"\n"
                          "case \"$FAKE_MODE:$role\" in\n"
                          "  cut:decoder) /usr/bin/ffmpeg \"$@\" | head -c 96000; exit 3 ;;\n"
                          "  killed:decoder) /usr/bin/ffmpeg \"$@\" | head -c 96000; kill -9 $$ ;;\n"
                          "esac\n"
                          "exec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod(fake.c_str(), 0755);

  const auto run = fixtures::run_sonoprobe({"--in", name, "--ffmpeg", fake.string()}, {}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.answer["duration_ms"], 2000);
  const std::string url = "file:" + (dir.path() / name).string();
  // File protocol and media containers only: a playlist under a sound's name opens nothing else.
  const std::string only =
      "-protocol_whitelist\nfile\n-format_whitelist\n" + std::string(ffmpeg_input::CONTAINER_WHITELIST) + "\n";
  // The order is part of the check: ffmpeg applies options to the file that follows them, so both
  // whitelists have to stand before -i to bind the input.
  EXPECT_EQ(
      testkit::read_file(dir / "decoder.args"),
      "-nostdin\n-v\nerror\n" + only + "-i\n" + url + "\n-vn\n-map\n0:a:0\n-ac\n1\n-ar\n48000\n-f\nf32le\npipe:1\n");
  // The loudness is read in process, from the same relative path, with no meter child: a 1 kHz
  // sine at -12 dBFS reads -15.0 LUFS.
  EXPECT_FALSE(fs::exists(dir / "meter.args"));
  // An amplitude of 0.25 peaks at -12.04 dB and a sine's mean power lies 3.01 dB below its peak,
  // hence about -15; at 1 kHz the loudness weighting and the formula's constant offset nearly
  // cancel.
  EXPECT_EQ(run.answer["loudness"]["integrated_lufs"], -15.0) << run.answer["loudness"];
  EXPECT_EQ(run.answer["loudness"]["short_term"]["lufs"].size(), 2u);

  // Sound decoded only in part is a failure even though samples arrived.
  for (const char* mode : {"cut", "killed"})
    expect_failure(
        fixtures::run_sonoprobe({"--in", name, "--ffmpeg", fake.string()}, {{"FAKE_MODE", mode}}, dir.path()),
        sonoprobe::NOT_DECODED);
}

TEST_F(Sonoprobe, CleanSineAndClippedSine) {
  const auto clean = dir / "clean.wav";
  // 997 shares no factor with 48000, so the samples fall on ever new phases of the wave and come
  // close to its real peak.
  fixtures::tone(clean, "0.5*sin(2*PI*997*t)", 5);  // -6 dBFS
  const auto run = fixtures::run_sonoprobe({"--in", clean.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json& a = run.answer;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["sonoprobe"], 1);
  EXPECT_EQ(a["duration_ms"], 5000);
  EXPECT_EQ(a["sample_rate"], 48000);
  EXPECT_NEAR(a["loudness"]["true_peak_dbtp"].get<double>(), -6.0, 0.3);
  EXPECT_EQ(a["clipping"]["spans"], Json::array());
  EXPECT_EQ(a["dead_air"]["spans"], Json::array());
  // Without cuts the whole file is one segment.
  EXPECT_EQ(a["room_tone"]["segments"].size(), 1u);
  EXPECT_EQ(plain(a["by"]),
            plain(Json{{"classifier", "marlow.features.v1"}, {"engine", "libebur128+fftw3+marlow-features"}}));
  EXPECT_FALSE(a.contains("debug"));
  // Five seconds are too short for a progress line; the 60 s file in the song boundary test gets
  // one, at 60000.
  EXPECT_TRUE(run.progress.empty());

  // Quiet sine, then 4 s driven hard into the rails, then quiet again.
  const auto clipped = dir / "clipped.wav";
  // The driven sine passes 0.99 wherever the plain sine exceeds 0.33, so some 79% of every cycle
  // is flat.
  fixtures::tone(clipped, "if(between(t,4,8),max(-0.99,min(0.99,3*sin(2*PI*441*t))),0.03*sin(2*PI*441*t))", 10);
  const auto hot = fixtures::run_sonoprobe({"--in", clipped.string()});
  ASSERT_EQ(hot.exit_code, 0) << hot.out;
  // The rails at 0.99 are -0.09 dB, well above this bound.
  EXPECT_GE(hot.answer["loudness"]["true_peak_dbtp"].get<double>(), -1.0);
  ASSERT_EQ(hot.answer["clipping"]["spans"].size(), 1u) << hot.answer["clipping"];
  // The edges can be exact because clipping is scored in 2 s blocks (5 s give two scores in the
  // debug answer below), and 4 s and 8 s both fall on block borders.
  EXPECT_EQ(hot.answer["clipping"]["spans"][0]["t0_ms"], 4000);
  EXPECT_EQ(hot.answer["clipping"]["spans"][0]["t1_ms"], 8000);
}

TEST_F(Sonoprobe, SilenceGapsAreFoundToTheFrame) {
  const auto file = dir / "gaps.wav";
  // Tone, 1.5 s of silence, tone, 0.4 s of silence (too short), tone.
  fixtures::tone(file, "if(between(t,2,3.5)+between(t,5,5.4),0,0.2*sin(2*PI*300*t))", 7);
  const auto run = fixtures::run_sonoprobe({"--in", file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json spans = run.answer["dead_air"]["spans"];
  ASSERT_EQ(spans.size(), 1u) << spans;
  // The tolerance is one frame: the debug answer has 100 rms_db values for 5 s, so a frame lasts
  // 50 ms.
  EXPECT_NEAR(spans[0]["t0_ms"].get<double>(), 2000, 50);
  EXPECT_NEAR(spans[0]["t1_ms"].get<double>(), 3500, 50);
}

TEST_F(Sonoprobe, HumIsMainsWithHarmonicsNotAPureTone) {
  const auto hum = dir / "hum.wav";
  // normalize=0 keeps both inputs at the levels given; by default amix would scale them down. The
  // noise gives the 60, 120 and 180 Hz lines a floor to stand out from.
  fixtures::ffmpeg({"-f", "lavfi", "-i",
                    "aevalsrc='0.1*sin(2*PI*60*t)+0.03*sin(2*PI*120*t)+0.02*sin(2*PI*180*t)':s=48000:d=8", "-f",
                    "lavfi", "-i", "anoisesrc=c=pink:a=0.002:d=8:r=48000", "-filter_complex",
                    "amix=inputs=2:normalize=0", hum.string()});
  const auto run = fixtures::run_sonoprobe({"--in", hum.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json spans = run.answer["hum"]["spans"];
  ASSERT_EQ(spans.size(), 1u) << spans;
  EXPECT_EQ(spans[0]["hz"], 60);
  EXPECT_EQ(spans[0]["t0_ms"], 0);
  EXPECT_EQ(spans[0]["t1_ms"], 8000);
  EXPECT_GE(spans[0]["k1_db"].get<double>(), 18.0);

  const auto pure = dir / "pure.wav";
  // 50 Hz is a mains frequency too, but this tone has nothing at 100 or 150 Hz, so the frequency
  // alone must not make a span.
  fixtures::tone(pure, "0.1*sin(2*PI*50*t)", 8);
  EXPECT_EQ(fixtures::run_sonoprobe({"--in", pure.string()}).answer["hum"]["spans"], Json::array());
}

// Most of the time line carries the label, and no other class is named anywhere.
void expect_heard_as(const fs::path& file, const std::string& label) {
  const auto run = fixtures::run_sonoprobe({"--in", file.string()});
  // An ASSERT in a helper ends only the helper, not the test that called it, so callers should
  // have nothing after this call that relies on its success.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Not const, because operator[] is used to look labels up: it adds a missing label with 0, which
  // is the right time for a class that was not heard.
  auto time = label_time(run.answer);
  const auto duration = run.answer["duration_ms"].get<std::int64_t>();
  // The share is taken from the measured duration, since the length of spoken text is not known
  // beforehand. For the 6 s of music the label needs at least 4200 ms; the rest may only go
  // unlabelled or to a class not in the list below.
  EXPECT_GE(time[label], duration * 7 / 10) << label << ": " << run.answer["classes"];
  for (const std::string other : {"speech", "music", "applause"}) {
    if (other != label) {
      EXPECT_EQ(time[other], 0) << label << " heard as " << other << ": " << run.answer["classes"];
    }
  }
}

TEST_F(Sonoprobe, SpeechIsSpeech) {
  const auto speech = dir / "speech.wav";
  fixtures::speech(speech,
                   "The committee met on Tuesday to discuss the budget for next year. Several members raised "
                   "concerns about the cost of maintenance.");
  expect_heard_as(speech, "speech");
}

TEST_F(Sonoprobe, ChordsAndABeatAreMusic) {
  const auto music = dir / "music.wav";
  // mod(t,4) swaps the chord every 2 s, C major then A minor then C major over the 6 s, while the
  // kick keeps its beat of 0.5 s throughout.
  fixtures::tone(
      music,
      "if(lt(mod(t,4),2)," + chord({261.63, 329.63, 392.0}) + "," + chord({220.0, 261.63, 329.63}) + ")+" + kick(0.5),
      6);
  expect_heard_as(music, "music");
}

TEST_F(Sonoprobe, NoiseBurstsAreApplause) {
  const auto applause = dir / "applause.wav";
  std::string claps;
  // Six clap trains with different periods and phases drift against each other instead of forming
  // a beat. Together they make about 25 claps a second, and each falls to about 1% within 0.05 s.
  for (auto [period, phase] :
       {std::pair{0.23, 0.0}, {0.19, 0.07}, {0.29, 0.13}, {0.31, 0.05}, {0.21, 0.17}, {0.27, 0.11}}) {
    if (!claps.empty()) claps += "+";
    claps += "exp(-90*mod(t+" + std::to_string(phase) + "," + std::to_string(period) + "))";
  }
  // The claps are only an envelope: multiplying white noise by it turns each one into a burst of
  // noise, and the high-pass then takes out the low end.
  fixtures::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=white:a=0.8:d=5:r=48000", "-f", "lavfi", "-i",
                    "aevalsrc='0.3*(" + claps + ")':s=48000:d=5", "-filter_complex", "[0][1]amultiply,highpass=f=300",
                    applause.string()});
  expect_heard_as(applause, "applause");
}

TEST_F(Sonoprobe, SteadyNoiseAndATestToneAreNoneOfTheClasses) {
  const auto hiss = dir / "hiss.wav";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:d=4:r=48000", hiss.string()});
  const auto beep = dir / "beep.wav";
  fixtures::tone(beep, "0.3*sin(2*PI*1000*t)", 4);
  // Both files are loud all the way through, so an empty list shows that sound fitting no class is
  // left out rather than given the nearest label.
  for (const auto& f : {hiss, beep}) {
    const auto run = fixtures::run_sonoprobe({"--in", f.string()});
    EXPECT_EQ(run.answer["classes"]["segments"], Json::array()) << f;
  }
}

TEST_F(Sonoprobe, SongBoundaryWhereHarmonyAndTempoChange) {
  const auto file = dir / "two-songs.wav";
  // Both things change at 30 s: C major at 120 beats a minute becomes F sharp minor at about 90.
  // The kick itself sounds the same in both halves.
  fixtures::tone(file,
                 "if(lt(t,30)," + chord({261.63, 329.63, 392.0}) + "+" + kick(0.5) + "," +
                     chord({185.0, 220.0, 277.18}) + "+" + kick(0.667) + ")",
                 60);
  const auto run = fixtures::run_sonoprobe({"--in", file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json candidates = run.answer["song_boundaries"]["candidates"];
  // Exactly one candidate: the steady beats inside each half must not count as boundaries.
  ASSERT_EQ(candidates.size(), 1u) << candidates;
  EXPECT_NEAR(candidates[0]["t_ms"].get<double>(), 30000, 2100);
  EXPECT_GE(candidates[0]["novelty"].get<double>(), 0.5);
  ASSERT_EQ(run.progress.size(), 1u);
  EXPECT_EQ(plain(run.progress[0]), plain(Json{{"phase", "progress"}, {"t_ms", 60000}}));
}

TEST_F(Sonoprobe, VideoWithoutSoundHasNoAudio) {
  const auto video = dir / "video.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=10", "-c:v", "libx264", video.string()});
  // The file itself is readable, which sets this answer apart from NOT_DECODED in the tests that
  // follow.
  expect_failure(fixtures::run_sonoprobe({"--in", video.string()}), sonoprobe::NO_AUDIO);
}

TEST_F(Sonoprobe, Mp4CutBeforeItsIndexIsNotDecodedRatherThanSilent) {
  // A file with sound, cut short before its index (moov) was written: whether it has audio cannot
  // be read, which is not the same as having none.
  const auto full = dir / "full.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=4", "-f", "lavfi", "-i", "testsrc=d=4:s=160x120:r=10", "-c:a",
                    "aac", "-c:v", "libx264", "-shortest", full.string()});
  const std::string bytes = testkit::read_file(full);
  // The cut at half the size removes the index only if it lies in the second half, so this is
  // checked before the cut file is made.
  ASSERT_GT(bytes.rfind("moov"), bytes.size() / 2) << "the index is expected at the end";
  testkit::write_file(dir / "cut.mp4", bytes.substr(0, bytes.size() / 2));
  expect_failure(fixtures::run_sonoprobe({"--in", (dir / "cut.mp4").string()}), sonoprobe::NOT_DECODED);
  // A path that does not exist gets the same answer as a file that cannot be read.
  expect_failure(fixtures::run_sonoprobe({"--in", (dir / "missing.wav").string()}), sonoprobe::NOT_DECODED);
}

TEST_F(Sonoprobe, AudioStreamOfGarbageIsNotDecoded) {
  const auto aac = dir / "aac.mp4";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=3", "-c:a", "aac", aac.string()});
  std::string garbage = testkit::read_file(aac);
  const auto mdat = garbage.find("mdat"), moov = garbage.rfind("moov");
  // The loop below overwrites what lies between the two tags and needs them in this order.
  ASSERT_LT(mdat, moov);
  // A fixed seed gives the same garbage on every run. The product wraps at 32 bits, as unsigned
  // arithmetic does, and the shift takes higher bits because the low bits of such a generator
  // repeat after a short period.
  std::uint32_t x = 12345;
  // Stops 8 bytes short of the moov tag, since the 4 bytes before a tag hold its box's size. The
  // index thus stays intact and still announces an audio stream; only the sound data is ruined.
  for (std::size_t i = mdat + 20; i + 8 < moov; ++i)
    garbage[i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  testkit::write_file(dir / "garbage.mp4", garbage);
  expect_failure(fixtures::run_sonoprobe({"--in", (dir / "garbage.mp4").string()}), sonoprobe::NOT_DECODED);
}

TEST_F(Sonoprobe, WavCutShortIsMeasuredAsFarAsItGoes) {
  fixtures::tone(dir / "long.wav", "0.2*sin(2*PI*440*t)", 4);
  const std::string wav = testkit::read_file(dir / "long.wav");
  testkit::write_file(dir / "short.wav", wav.substr(0, wav.size() / 2));
  const auto run = fixtures::run_sonoprobe({"--in", (dir / "short.wav").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The header still announces 4 s, so 2000 has to come from the samples present. Half the file is
  // slightly less than half the samples, as the header takes its share; the tolerance covers that.
  EXPECT_NEAR(run.answer["duration_ms"].get<double>(), 2000, 20);
}

TEST_F(Sonoprobe, CutsDebugAndShortFiles) {
  const auto file = dir / "five.wav";
  fixtures::tone(file, "0.1*sin(2*PI*440*t)", 5);
  // Commas, spaces and the newline all separate cuts, while "x" and "-5" are skipped without
  // failing the run. That leaves 1000, 2000, 3000 and 4000, hence five segments starting at 0.
  const auto five =
      fixtures::run_sonoprobe({"--in", file.string(), "--cuts-ms", "1000,2000 x,3000 -5\n4000", "--debug"});
  ASSERT_EQ(five.exit_code, 0) << five.out;
  std::vector<std::int64_t> starts;
  for (const auto& s : five.answer["room_tone"]["segments"]) starts.push_back(s["t0_ms"].get<std::int64_t>());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000}));
  // A jump belongs to a pair of neighbouring segments, so five segments give four.
  EXPECT_EQ(five.answer["room_tone"]["jumps"].size(), 4u);

  const Json debug = five.answer["debug"];
  EXPECT_EQ(debug["rms_db"].size(), 100u);
  EXPECT_EQ(debug["band_db"].size(), 100u);
  EXPECT_EQ(debug["clip"].size(), 2u);  // two full blocks; the last second gives no score
  EXPECT_EQ(debug["hum50"].size(), 2u);
  EXPECT_EQ(debug["hum60"][1].size(), 6u);
  EXPECT_EQ(debug["novelty"].size(), 4u);
  EXPECT_EQ(debug["sa"][1][0], 0.75);

  const auto half = dir / "half.wav";
  fixtures::tone(half, "0.1*sin(2*PI*440*t)", 0.5);
  const auto run = fixtures::run_sonoprobe({"--in", half.string(), "--debug"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.answer["duration_ms"], 500);
  EXPECT_EQ(run.answer["debug"]["rms_db"].size(), 10u);
  // Half a second does not fill one 2 s block, so the list is there but empty, while the 50 ms
  // frames still give ten values above.
  EXPECT_EQ(run.answer["debug"]["clip"], Json::array());
  EXPECT_EQ(run.answer["song_boundaries"]["candidates"], Json::array());
  ASSERT_EQ(run.answer["room_tone"]["segments"].size(), 1u);
  EXPECT_EQ(run.answer["room_tone"]["segments"][0]["t1_ms"], 500);
}

TEST_F(Sonoprobe, CutsComeFromTheFlagElseTheFile) {
  testkit::write_file(dir / "cuts.txt", "2500\n");
  // The byte FF cannot occur in UTF-8. It spoils the whole file: the readable 1000 before it is
  // not used either.
  testkit::write_file(dir / "bad-cuts.txt", "1000\xFF");
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::int64_t> cuts;
  } cases[] = {
      {{"--cuts-file", (dir / "cuts.txt").string()}, {2500}},
      {{"--cuts-file", (dir / "cuts.txt").string(), "--cuts-ms", "1000"}, {1000}},  // the file is not read
      {{"--cuts-file", (dir / "bad-cuts.txt").string()}, {}},                       // not UTF-8
      {{"--cuts-file", (dir / "none.txt").string()}, {}},
      {{}, {}},
  };
  // A cuts file that is missing or unreadable means no cuts, not an error.
  for (const auto& c : cases) {
    std::vector<std::string> argv{"sonoprobe", "--in", "x.wav"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(sonoprobe::cuts_from(frame::Frame(frame::SONOPROBE, argv, frame::process_output())), c.cuts)
        << argv.size();
  }
}

TEST_F(Sonoprobe, EdgeFilesGetAWholeAnswerOrAClearFailureAtOnce) {
  fixtures::tone(dir / "tone.wav", "0.2*sin(2*PI*440*t)+0.05*sin(2*PI*3000*t)", 5);
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  // Non-finite samples in the first block, in a middle one, and as the very last sample (the last,
  // shorter block, whose filter state the novelty curve is read from).
  const std::map<std::size_t, float> poison{{1000, NaN}, {48000 * 2 + 7, INF}, {48000 * 3, -INF}, {48000 * 5 - 1, NaN}};
  // The same four indices set to zero, so the two patched files differ in nothing else. The last
  // index, 239999, is the final sample of 5 * 48000.
  std::map<std::size_t, float> zeros;
  for (auto [index, value] : poison) zeros[index] = 0.0f;
  fixtures::patch_samples(dir / "tone.wav", dir / "poisoned.wav", poison);
  fixtures::patch_samples(dir / "tone.wav", dir / "zeroed.wav", zeros);
  // Nothing ever writes to this FIFO, so a plain open for reading would hang; the kind of file has
  // to be known before that.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");
  // A link is judged by what it points to: this one is accepted, the one to the FIFO is refused
  // with the FIFO's own sentence.
  fs::create_symlink(dir / "tone.wav", dir / "link.wav");
  fs::create_symlink(dir / "fifo.wav", dir / "link-to-fifo.wav");
  fs::create_directory(dir / "sub");
  // Points back at the parent, so sub/up/tone.wav reaches tone.wav through a linked folder.
  fs::create_directory_symlink(dir.path(), dir / "sub" / "up");
  fixtures::pcm16_wav(dir / "wide.wav", 300, 48000 * 1);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: a success answer
  } cases[] = {
      {"non-finite samples", {"--in", (dir / "poisoned.wav").string()}, ""},
      {"FIFO", {"--in", (dir / "fifo.wav").string()}, "the media is not a regular file: a FIFO"},
      {"link to a FIFO", {"--in", (dir / "link-to-fifo.wav").string()}, "the media is not a regular file: a FIFO"},
      {"folder", {"--in", (dir / "folder.wav").string()}, "the media is not a regular file: a folder"},
      {"device", {"--in", "/dev/zero"}, "the media is not a regular file: a device"},
      {"link to a regular file", {"--in", (dir / "link.wav").string()}, ""},
      {"link in the middle of the path", {"--in", (dir / "sub" / "up" / "tone.wav").string()}, ""},
      {"cuts file that is a FIFO",
       {"--in", (dir / "tone.wav").string(), "--cuts-file", (dir / "fifo.wav").string()},
       ""},
      // No layout to mix 300 channels down by: the decoder gives up, the meter never starts.
      {"300 channels", {"--in", (dir / "wide.wav").string()}, std::string(sonoprobe::NOT_DECODED)},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // The novelty and rms_db lists read below are only in the answer when this flag is given.
    args.push_back("--debug");
    const auto run = fixtures::run_sonoprobe(args);
    if (!c.error.empty()) {
      EXPECT_EQ(run.exit_code, 1) << c.name;
      EXPECT_EQ(plain(run.answer), plain(Json{{"error", c.error}, {"ok", false}})) << c.name << ": " << run.out;
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out;
    EXPECT_EQ(run.answer["duration_ms"], 5000) << c.name;
    // One segment means no cuts, so the FIFO given as a cuts file was passed over without a hang
    // or a failure.
    EXPECT_EQ(run.answer["room_tone"]["segments"].size(), 1u) << c.name;
    // JSON has no number for NaN or infinity, so a value spoiled by the bad samples could not pass
    // as one.
    for (const auto& v : run.answer["debug"]["novelty"]) EXPECT_TRUE(v.is_number()) << c.name;
    for (const auto& v : run.answer["debug"]["rms_db"]) EXPECT_TRUE(v.is_number()) << c.name;
  }

  // Non-finite samples are measured as the silence they stand for: every fact, the loudness
  // included, is what the same file with zeros in their place gives.
  const auto poisoned = fixtures::run_sonoprobe({"--in", (dir / "poisoned.wav").string(), "--debug"});
  const auto zeroed = fixtures::run_sonoprobe({"--in", (dir / "zeroed.wav").string(), "--debug"});
  ASSERT_EQ(poisoned.exit_code, 0);
  ASSERT_EQ(zeroed.exit_code, 0);
  for (const char* key :
       {"loudness", "dead_air", "hum", "clipping", "room_tone", "classes", "song_boundaries", "debug"})
    EXPECT_EQ(plain(poisoned.answer[key]), plain(zeroed.answer[key])) << key;
}

TEST_F(Sonoprobe, StoppedBySignalItKillsAndReapsItsFfmpegChild) {
  fixtures::tone(dir / "tone.wav", "0.2*sin(2*PI*440*t)", 1);
  // The child notes its id and then waits for ever, as ffmpeg does on a slow source.
  const auto fake = dir / "ffmpeg";
  // The id is written to a temporary name and then renamed, so the polling test never finds a pid
  // file that is still empty. exec keeps the process id, so the noted id is that of the sleep
  // itself.
  testkit::write_file(fake,
                      "#!/bin/sh\n"
                      "case \"$*\" in *ebur128*) role=meter ;; *) role=decoder ;; esac\n"
                      "echo $$ > \"" +
                          dir.path().string() +
                          "/$role.tmp\"\n"
                          "mv \"" +
                          dir.path().string() + "/$role.tmp\" \"" + dir.path().string() +
                          "/$role.pid\"\n"
                          "exec sleep 600\n");
  ::chmod(fake.c_str(), 0755);

  for (int sig : {SIGTERM, SIGINT}) {
    // Without this the second round would find the first round's file at once and look at a child
    // that is long gone.
    fs::remove(dir / "decoder.pid");
    // Spawned directly, because the test has to go on and send the signal while the program is
    // still running.
    core::Command cmd{.program = fixtures::sonoprobe_exe().string(),
                      .args = {"--in", (dir / "tone.wav").string(), "--ffmpeg", fake.string()}};
    cmd.stdout_mode = core::Stdio::Null;
    cmd.stderr_mode = core::Stdio::Null;
    auto probe = core::spawn(cmd);
    ASSERT_TRUE(probe.ok()) << probe.error();
    // The child is up once its id is written (bounded: a broken start fails the test, not the
    // suite).
    for (int i = 0; i < 6000 && !fs::exists(dir / "decoder.pid"); ++i) ::usleep(10000);
    // The loop above allows 6000 waits of 10 ms, about a minute.
    ASSERT_TRUE(fs::exists(dir / "decoder.pid")) << sig;
    const pid_t child = std::stoi(testkit::read_file(dir / "decoder.pid"));

    ::kill(probe->pid(), sig);
    // The child is looked at only after sonoprobe has ended, since it cleans up before it dies.
    auto status = probe->wait();
    ASSERT_TRUE(status.ok());
    // It has to die by the signal itself rather than exit with a code, so that its parent sees the
    // real cause.
    EXPECT_FALSE(status->exited) << sig;
    EXPECT_EQ(status->signal, sig);
    // Reaped by sonoprobe: the id names no process any more (left running, it would live on under
    // init).
    const bool gone = ::kill(child, 0) != 0 && errno == ESRCH;
    // Signal 0 only asks whether the process exists. A killed child that nobody has reaped still
    // does, so ESRCH needs both steps.
    EXPECT_TRUE(gone) << "child " << child << " outlived sonoprobe stopped by signal " << sig;
    // Keeps a failed test from leaving a ten-minute sleep behind.
    if (!gone) ::kill(child, SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "meter.pid")) << "the loudness is read in process, by no child";
  }
}
