/*
 * Checks two things: the pure rules that turn sound labels and the window flag into values, called
 * in-process, and the whole tool, run on sound files that ffmpeg writes into a temporary folder.
 * The whole-tool tests go through run_prosody and then look at the exit code, the raw output, the
 * error lines and the JSON answer. That answer joins two separate results, the energy curve and
 * the reactions, and the failure table relies on one being able to fail while the other still
 * stands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "prosody/prosody.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* MARKER = "__TRIMHALL_PROSODY__";

fixtures::Run run_prosody(const std::vector<std::string>& args) {
  return fixtures::run_tool(fixtures::sidecar("prosody"), MARKER, args);
}

// A WAV at the given rate and channel count from aevalsrc expressions (one per channel, "|").
void wav(const fs::path& out, const std::string& expressions, int rate, double seconds) {
  // The quotes around the expressions keep ffmpeg's filter parser from taking a comma inside a
  // call such as lt(t,1) for the end of the filter.
  fixtures::ffmpeg({"-f", "lavfi", "-i",
                    "aevalsrc='" + expressions + "':s=" + std::to_string(rate) + ":d=" + std::to_string(seconds),
                    "-c:a", "pcm_s16le", out.string()});
}

std::vector<std::int64_t> energy_times(const Json& answer) {
  std::vector<std::int64_t> out;
  for (const auto& e : answer["energy"]) out.push_back(e["t_ms"].get<std::int64_t>());
  return out;
}

}  // namespace

// Labels match by a piece of text in any letter case, so "taboo" counts as booing because it
// contains "boo". A label that fits two kinds, such as "crowd_cheer", shows that the order of the
// kinds matters.
TEST(ProsodyRules, ReactionKindsByLabel) {
  struct Case {
    std::string identifier;
    std::optional<std::string_view> kind;
  } cases[] = {
      {"laughter", "laughter"},
      {"Baby_Laughter", "laughter"},
      {"GIGGLE", "laughter"},
      {"chuckle_chortle", "laughter"},
      {"snicker", "laughter"},
      {"applause", "applause"},
      {"Clapping", "applause"},
      {"cheering", "cheering"},
      {"crowd_cheer", "cheering"},  // the earlier row wins
      {"crowd", "crowd"},
      {"chatter", "crowd"},
      {"booing", "booing"},
      {"taboo", "booing"},
      {"gasp", "gasp"},
      {"speech", std::nullopt},
      {"music", std::nullopt},
      {"", std::nullopt},
      {"laugh\0ter", "laughter"},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prosody::reaction_kind(c.identifier), c.kind) << c.identifier;
}

// A confidence must be above 0.3: 0.30 gives nothing, 0.31 a reaction. Labels without a kind are
// passed over however confident they are, and a NaN must not block the labels after it.
TEST(ProsodyRules, BestReactionOfOneWindow) {
  using prosody::Label;
  const double nan = std::nan("");
  struct Case {
    std::vector<Label> labels;
    std::optional<std::string> kind;
    double conf;
  } cases[] = {
      {{{"laughter", 0.30}}, std::nullopt, 0},
      {{{"laughter", 0.31}}, "laughter", 0.31},
      {{{"applause", 0.6}, {"cheering", 0.8}}, "cheering", 0.8},
      {{{"applause", 0.6}, {"cheering", 0.6}}, "applause", 0.6},  // a tie keeps the earlier label
      {{{"speech", 0.99}, {"applause", 0.42}}, "applause", 0.42},
      {{{"applause", nan}, {"gasp", 0.5}}, "gasp", 0.5},
      {{{"applause", 0.12345}, {"gasp", 0.7777}}, "gasp", 0.778},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto r = prosody::best_reaction(1500, c.labels);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.labels.size();
    // Both sides are empty here, so the row's conf of 0 is only a filler and is not compared.
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind);
    // Compared exactly, because the confidence is rounded to three decimals: 0.7777 must come out
    // as 0.778.
    EXPECT_EQ(r->conf, c.conf);
    EXPECT_EQ(r->t_ms, 1500);
  }
}

// The value must be a number from its first character to its last, hexadecimal floats included; a
// leading space, a trailing unit or a missing value gives the default of 1.0. A negative number is
// still a number and passes through unchanged, so this function does no range check.
TEST(ProsodyRules, WindowFlag) {
  struct Case {
    std::vector<std::string> args;
    double win;
  } cases[] = {{{}, 1.0},
               {{"--win", "2"}, 2.0},
               {{"--win", "0x1p1"}, 2.0},
               {{"--win", "abc"}, 1.0},
               {{"--win", " 2"}, 1.0},
               {{"--win", "2s"}, 1.0},
               {{"--win"}, 1.0},
               {{"--win", "-3"}, -3.0}};
  for (const auto& c : cases) {
    std::vector<std::string> argv{"prosody", "--in", "x.wav"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(prosody::window_seconds(frame::Frame(frame::PROSODY, argv, frame::process_output())), c.win);
  }
}

class Prosody : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

TEST_F(Prosody, EnergyIsOneValuePerHalfSecondScaledToTheLoudest) {
  // Louder every second; the last 0.2 s is a chunk of its own.
  wav(dir / "a.wav", "0.05*(1+floor(t))*sin(2*PI*440*t)", 16000, 10.2);
  const auto run = run_prosody({"--in", (dir / "a.wav").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json& a = run.answer;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["duration_ms"], 10200);
  // 10.2 s is twenty full half seconds and a rest of 0.2 s, which gets a value of its own at 10000
  // ms.
  ASSERT_EQ(a["energy"].size(), 21u);
  std::vector<std::int64_t> times;
  for (int i = 0; i <= 20; ++i) times.push_back(i * 500);
  EXPECT_EQ(energy_times(a), times);
  double top = 0;
  for (const auto& e : a["energy"]) top = std::max(top, e["rms"].get<double>());
  EXPECT_EQ(top, 1.0);
  EXPECT_EQ(a["energy"][20]["rms"], 1.0);  // the loudest second, measured over its 3200 frames
  // The amplitude is 0.05 in the first second and 0.05 * 11 = 0.55 after the tenth, so the first
  // value is 1/11 of the loudest.
  EXPECT_NEAR(a["energy"][0]["rms"].get<double>(), 1.0 / 11, 0.002);
  EXPECT_EQ(a["reaction_count"], a["reactions"].size());
  // Position 0 means that nothing is printed before the marker line; the text also pins the key
  // order, "ok" and then "reactions".
  EXPECT_EQ(run.out.find("\n__TRIMHALL_PROSODY__ {\"ok\":true,\"reactions\":"), 0u) << run.out;

  wav(dir / "ten.wav", "0.1*sin(2*PI*440*t)", 16000, 10);
  const auto ten = run_prosody({"--in", (dir / "ten.wav").string()});
  EXPECT_EQ(ten.answer["duration_ms"], 10000);
  // A length that divides evenly must not leave an empty chunk at the end.
  EXPECT_EQ(ten.answer["energy"].size(), 20u);

  wav(dir / "silent.wav", "0", 16000, 2);
  const auto silent = run_prosody({"--in", (dir / "silent.wav").string()});
  ASSERT_EQ(silent.answer["energy"].size(), 4u);
  // With no loudest value to scale by, silence must give 0 and not the result of 0 / 0.
  for (const auto& e : silent.answer["energy"]) EXPECT_EQ(e["rms"], 0);
  EXPECT_EQ(silent.answer["reactions"], Json::array());

  // Only the first channel is measured: loud in the second half on the left, steady on the right.
  wav(dir / "stereo.wav", "if(lt(t,1),0.01,0.5)*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 48000, 2);
  const auto stereo = run_prosody({"--in", (dir / "stereo.wav").string()});
  ASSERT_EQ(stereo.answer["energy"].size(), 4u);
  // 0.01 / 0.5 = 0.02 on the left channel. Mixing in the steady right channel would raise this to
  // about a half.
  EXPECT_NEAR(stereo.answer["energy"][0]["rms"].get<double>(), 0.02, 0.002);
  EXPECT_EQ(stereo.answer["energy"][3]["rms"], 1.0);
}

// The claps are white noise shaped by six pulse trains. Their differing periods and phases keep
// the pulses from falling together into one regular beat.
TEST_F(Prosody, ApplauseIsAReactionAtEveryHalfWindow) {
  std::string claps;
  for (auto [period, phase] :
       {std::pair{0.23, 0.0}, {0.19, 0.07}, {0.29, 0.13}, {0.31, 0.05}, {0.21, 0.17}, {0.27, 0.11}}) {
    if (!claps.empty()) claps += "+";
    // A pulse starts at 1 and falls to about a third within 11 ms, then starts again at the next
    // period.
    claps += "exp(-90*mod(t+" + std::to_string(phase) + "," + std::to_string(period) + "))";
  }
  const auto file = dir / "prosody.wav";
  fixtures::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=white:a=0.8:d=6:r=48000", "-f", "lavfi", "-i",
                    "aevalsrc='0.3*(" + claps + ")':s=48000:d=6", "-filter_complex", "[0][1]amultiply,highpass=f=300",
                    "-ar", "16000", "-ac", "1", file.string()});
  for (auto [win, step] : {std::pair{"1.0", 500}, {"2", 1000}}) {
    const auto run = run_prosody({"--in", file.string(), "--win", win});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const Json& reactions = run.answer["reactions"];
    // Asks for about six in ten of the steps, in whole numbers: 6000 / 500 = 12 steps need 7
    // reactions, and 6000 / 1000 = 6 steps need 3.
    EXPECT_GE(reactions.size(), 6000u / step * 6 / 10) << win << ": " << reactions;
    EXPECT_EQ(run.answer["reaction_count"], reactions.size());
    for (const auto& r : reactions) {
      EXPECT_EQ(r["kind"], "applause");
      EXPECT_EQ(r["t_ms"].get<std::int64_t>() % step, 0) << win;
      EXPECT_GT(r["conf"].get<double>(), 0.3);
      EXPECT_LE(r["conf"].get<double>(), 1.0);
    }
  }

  // Speech is heard, and is no reaction.
  fixtures::speech(dir / "speech.wav", "The committee met on Tuesday to discuss the budget for next year.");
  const auto speech = run_prosody({"--in", (dir / "speech.wav").string()});
  ASSERT_EQ(speech.exit_code, 0);
  EXPECT_EQ(speech.answer["reactions"], Json::array());
  // An unreadable file also exits with 0 and no reactions; the energy values show that this one
  // was really decoded.
  EXPECT_FALSE(speech.answer["energy"].empty());
}

TEST_F(Prosody, FailuresAndHostileInputs) {
  testkit::write_file(dir / "text.wav", "this is no sound file\n");
  // Asserted because without the FIFO its row would test a missing file instead.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.wav");
  wav(dir / "ok.wav", "0.1*sin(2*PI*440*t)", 16000, 1);
  // A float WAV with NaN and infinite samples.
  fixtures::ffmpeg({"-f", "lavfi", "-i", "aevalsrc='0.1*sin(2*PI*440*t)':s=16000:d=1", "-c:a", "pcm_f32le",
                    (dir / "f.wav").string()});
  std::string f = testkit::read_file(dir / "f.wav");
  // The samples start 8 bytes after the chunk name: four for the name and four for the chunk's
  // size.
  const std::size_t data = f.find("data") + 8;
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY};
  // Samples 100, 5100 and 10100 of 16000 are overwritten, so both half-second chunks of 8000 hold
  // at least one bad value.
  for (int i = 0; i < 3; ++i) std::memcpy(f.data() + data + (100 + i * 5000) * 4, &bad[i], 4);
  testkit::write_file(dir / "nan.wav", f);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string error;   // the failure answer's sentence, when exit_code is 1
    std::size_t energy;  // energy objects of a success answer
    std::vector<std::string> stderr_starts;
  } cases[] = {
      {"no --in", {}, 1, "--in audio.wav required", 0, {}},
      {"--in last", {"--win", "1", "--in"}, 1, "--in audio.wav required", 0, {}},
      {"FIFO", {"--in", (dir / "fifo.wav").string()}, 1, "the media is not a regular file: a FIFO", 0, {}},
      {"folder", {"--in", (dir / "folder.wav").string()}, 1, "the media is not a regular file: a folder", 0, {}},
      {"device", {"--in", "/dev/zero"}, 1, "the media is not a regular file: a device", 0, {}},
      {"not sound",
       {"--in", (dir / "text.wav").string()},
       0,
       "",
       0,
       {"sound analysis failed: ", "energy read failed: "}},
      {"missing", {"--in", (dir / "none.wav").string()}, 0, "", 0, {"sound analysis failed: ", "energy read failed: "}},
      {"zero window", {"--in", (dir / "ok.wav").string(), "--win", "0"}, 0, "", 2, {"sound analysis failed: "}},
      {"NaN window", {"--in", (dir / "ok.wav").string(), "--win", "nan"}, 0, "", 2, {"sound analysis failed: "}},
      {"huge window", {"--in", (dir / "ok.wav").string(), "--win", "1e300"}, 0, "", 2, {"sound analysis failed: "}},
      {"non-finite samples", {"--in", (dir / "nan.wav").string()}, 0, "", 2, {}},
  };
  for (const auto& c : cases) {
    const auto run = run_prosody(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.out;
    if (c.exit_code == 1) {
      // The whole output is compared, so a failing run may print nothing besides this one line.
      EXPECT_EQ(run.out, "\n__TRIMHALL_PROSODY__ {\"ok\":false,\"error\":" +
                             frame::json_text(c.error, frame::Keys::AsBuilt) + "}\n")
          << c.name;
      continue;
    }
    EXPECT_EQ(run.answer["energy"].size(), c.energy) << c.name << ": " << run.out;
    // A NaN or infinite level has no JSON number, so this catches bad samples that leak into the
    // energy.
    for (const auto& e : run.answer["energy"]) EXPECT_TRUE(e["rms"].is_number()) << c.name;
    if (c.energy == 0) {
      EXPECT_EQ(run.answer.dump(), R"({"ok":true,"reactions":[],"energy":[],"duration_ms":0,"reaction_count":0})")
          << c.name;
    }
    std::vector<std::string> lines;
    // Splits the error output into lines. A final newline adds no empty line, and a last line
    // without one is still kept.
    for (std::size_t at = 0; at < run.err.size();) {
      const std::size_t end = run.err.find('\n', at);
      lines.push_back(run.err.substr(at, end - at));
      at = end == std::string::npos ? run.err.size() : end + 1;
    }
    // Must stop the test on a mismatch, since the loop below indexes stderr_starts by line. A row
    // with an empty list demands a silent error output.
    ASSERT_EQ(lines.size(), c.stderr_starts.size()) << c.name << ": " << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.stderr_starts[i])) << c.name << ": " << lines[i];
  }
}
