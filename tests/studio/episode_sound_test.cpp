// The Studio's sound scripts (mix_timeline.mjs, finish_studio.mjs, master_measure.mjs) run by
// node on media the test makes with ffmpeg's lavfi sources, their answers held against ffmpeg's
// own EBU R128 meter and level statistics on what they wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sys/stat.h>

#include "core/json.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

fs::path script(const std::string& name) { return testkit::source_dir() / "sidecar" / name; }

using testkit::ffmpeg;

// A stereo 48 kHz WAV of a lavfi source.
fs::path make(const fs::path& dir, const std::string& name, const std::string& source) {
  const fs::path p = dir / name;
  ffmpeg({"-f", "lavfi", "-i", source, "-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le", p.string()});
  return p;
}

// NaN stands until a value is read. Comparisons with NaN are false, so a figure that was not found
// fails the EXPECT_NEAR or EXPECT_LE made on it.
struct Reading {
  double lufs = NAN, tp = NAN;
};
// ffmpeg's meter on a file, or on a graph over several inputs.
Reading ebur128(const std::vector<std::string>& inputs_and_graph) {
  std::vector<std::string> argv = inputs_and_graph;
  argv.insert(argv.end(), {"-f", "null", "-"});
  auto r = testkit::run_ffmpeg(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Reading out;
  const std::string text = r.err;
  // The summary's lines: the last "I:" and "Peak:" that open a line.
  static const std::regex i_line(R"(\n\s*I:\s+(-?[\d.]+) LUFS)"), peak_line(R"(\n\s*Peak:\s+(-?[\d.]+) dBFS)");
  // Each match overwrites the one before, so the last one stays. A peak line is printed only with
  // peak=true; for the graphs measured without it, tp stays NaN and must not be compared.
  for (std::sregex_iterator it(text.begin(), text.end(), i_line), end; it != end; ++it) out.lufs = std::stod((*it)[1]);
  for (std::sregex_iterator it(text.begin(), text.end(), peak_line), end; it != end; ++it) out.tp = std::stod((*it)[1]);
  return out;
}
Reading ebur128_of(const fs::path& file) { return ebur128({"-i", file.string(), "-af", "ebur128=peak=true"}); }

// The RMS level (dB) of a stretch of a file.
double rms_db(const fs::path& file, double from, double len) {
  // -ss and -t stand before -i, so they limit what is read from the file. With the per-channel
  // figures turned off, the first RMS line found is the overall one.
  auto r = testkit::run_ffmpeg({"-ss", std::to_string(from), "-t", std::to_string(len), "-i", file.string(), "-af",
                                "astats=measure_perchannel=none", "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex(R"(RMS level dB:\s+(-?[\d.]+|-inf))"))) return NAN;
  // Digital silence is printed as -inf and kept as a real infinity, so a lower limit such as -90
  // fails on it.
  return m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
}

// csv=p=0 drops the section name and leaves a bare number for std::stod, which throws when ffprobe
// printed none.
double seconds_of(const fs::path& file) {
  auto r = testkit::run_ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  return std::stod(r.out);
}

// Runs a script; the answer after its marker, or the failure answer.
Json run_script(const std::string& name, const std::vector<std::string>& args, const std::string& marker) {
  std::vector<std::string> argv = {"node", script(name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::run(argv);
  const auto at = r.out.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " gave no answer: " << r.err;
    return Json::object();
  }
  auto end = r.out.find('\n', at);
  // The answer runs to the end of the marker's line. If no line feed follows, end is npos and the
  // count far exceeds the text; substr then takes all that remains.
  auto parsed = core::parse_json(r.out.substr(at + marker.size(), end - at - marker.size()));
  EXPECT_TRUE(parsed) << r.out;
  // The exit code has to agree with the answer, 0 when ok is true and 1 otherwise, so refused
  // plans are held to a failing exit as well.
  EXPECT_EQ(r.exit_code, parsed && (*parsed)["ok"] == true ? 0 : 1) << r.err;
  return parsed ? *parsed : Json::object();
}

// One stretch of a source on the timeline: dur_s seconds read from src_in_s on and placed at t0_s.
// Times in env count from the clip's start, not the timeline's.
Json clip(const fs::path& p, double src_in, double t0, double dur, Json env = Json::array()) {
  return Json{{"path", p.string()}, {"src_in_s", src_in}, {"t0_s", t0}, {"dur_s", dur}, {"env", env}};
}

// A plan with the optional parts left empty, for tests to fill in. The assertions repeat the
// target, tolerance and ceiling as plain numbers, so a change to them here must be made there too.
Json base_plan(double duration, Json tracks) {
  return Json{{"rate", 48000},
              {"ch", 2},
              {"duration_s", duration},
              {"tracks", tracks},
              {"voices", 1},
              {"target_lufs", -14},
              {"ceiling_dbtp", -1.7},
              {"tolerance_lu", 0.3},
              {"max_passes", 4},
              {"seams_s", Json::array()},
              {"room_tone", nullptr},
              {"duck", nullptr}};
}

fs::path write_plan(const fs::path& dir, const Json& plan, const std::string& name = "plan.json") {
  testkit::write_file(dir / name, plan.dump());
  return dir / name;
}

}  // namespace

// Two clips of one tone, the second at half gain, a gap with room tone under the seam between
// them: levels, loudness, true peak and length of the written mix.
TEST(EpisodeSound, TheMixLaysEachClipAndMastersTheWhole) {
  testkit::TempDir dir;
  const auto tone = make(dir.path(), "tone.wav", "sine=f=440:d=12:r=48000");
  const auto room = make(dir.path(), "room.wav", "anoisesrc=c=pink:a=0.003:d=12:r=48000");
  // The clips cover 0 to 4 s and 5 to 9 s, so the seam at 4.5 s falls in the middle of the gap.
  Json plan = base_plan(
      9, Json::array(
             {Json{{"gain_db", -2},
                   {"kind", "video"},
                   {"name", "A"},
                   {"dialogue", true},
                   {"clips", Json::array({clip(tone, 0, 0, 4),
                                          clip(tone, 2, 5, 4, Json::array({Json{{"t_s", 0}, {"gain", 0.5}}}))})}}}));
  plan["seams_s"] = Json::array({4.5});
  plan["room_tone"] = Json{{"source_path", room.string()}};
  plan["out_path"] = (dir.path() / "mix.wav").string();
  const Json a = run_script("mix_timeline.mjs", {"--plan", write_plan(dir.path(), plan).string()}, "__TRIMHALL_MIX__");
  ASSERT_EQ(a["ok"], true) << a.dump();
  const fs::path out = a["wav_path"].get<std::string>();
  EXPECT_EQ(out, dir.path() / "mix.wav");
  // The working files beside the output must be gone once the mix is done.
  EXPECT_FALSE(fs::exists(dir.path() / "mix.wav.raw"));
  EXPECT_FALSE(fs::exists(dir.path() / "mix.wav.raw.lim"));

  const Reading written = ebur128_of(out);
  EXPECT_NEAR(a["out_lufs"].get<double>(), written.lufs, 0.1);
  EXPECT_NEAR(written.lufs, -14, 0.3);
  EXPECT_LE(written.tp, -1.7 + 0.2);
  EXPECT_NEAR(seconds_of(out), 9.0, 1.0 / 30);

  // The same layout by hand: amix without normalisation of the delayed, gained clips.
  const Reading by_hand = ebur128(
      {"-ss", "0", "-t", "4", "-i", tone.string(), "-ss", "2", "-t", "4", "-i", tone.string(), "-filter_complex",
       "[0:a]volume=-2dB[a];[1:a]volume=-2dB,volume=0.5,adelay=5000:all=1[b];"
       "[a][b]amix=inputs=2:normalize=0:duration=longest,apad=whole_dur=9,atrim=end=9,ebur128"});
  // in_lufs is the loudness before mastering, hence the comparison with a plain mix. There
  // adelay=5000 puts the second clip at 5 s, and normalize=0 keeps amix from scaling its inputs.
  EXPECT_NEAR(a["in_lufs"].get<double>(), by_hand.lufs, 0.2) << "room tone sits far under the tone";

  // Gain 0.5 is 6.02 dB under its neighbour; the gap between them holds room tone, not silence.
  EXPECT_NEAR(rms_db(out, 0.5, 3) - rms_db(out, 5.5, 3), 6.02, 0.1);
  // Reads 4.3 to 4.7 s, inside the gap. The lower limit fails on silence, the upper one on tone
  // reaching into the gap.
  const double seam = rms_db(out, 4.3, 0.4);
  EXPECT_GT(seam, -90);
  EXPECT_LT(seam, -40);
  ASSERT_EQ(a["seam_tone"].size(), 1u);
  EXPECT_GT(a["seam_tone"][0]["dbfs"].get<double>(), -90);
  EXPECT_EQ(a["room_tone"]["placed"], true);
}

// The dialogue dips under a sound pick by the dip's depth, or follows the server's own envelope;
// the sound track itself never dips.
TEST(EpisodeSound, TheDialogueDipsUnderASoundPick) {
  testkit::TempDir dir;
  const auto tone = make(dir.path(), "tone.wav", "sine=f=300:d=10:r=48000");
  // A silent source for the sound pick, so that the level measured in the mix comes from the
  // dialogue alone.
  const auto quiet = make(dir.path(), "quiet.wav", "anullsrc=r=48000:cl=stereo,atrim=end=10");
  struct Row {
    std::string label;
    Json duck;
    double depth_db;
  };
  // The first row gives picks without a depth and expects 6 dB. The second gives the envelope
  // outright: down from 3.5 to 4 s, held at -10 dB until 7 s, back up by 7.5 s.
  const std::vector<Row> rows = {
      {"picks at the default depth",
       Json{{"picks", Json::array({Json{{"start", 4}, {"end", 7}, {"is_ambient", false}}})}}, 6},
      {"the server's envelope",
       Json{{"envelope", Json::array({Json{{"t_s", 3.5}, {"gain_db", 0}}, Json{{"t_s", 4}, {"gain_db", -10}},
                                      Json{{"t_s", 7}, {"gain_db", -10}}, Json{{"t_s", 7.5}, {"gain_db", 0}}})}},
       10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Json plan = base_plan(10, Json::array({
                                  Json{{"gain_db", 0},
                                       {"kind", "video"},
                                       {"name", "A"},
                                       {"dialogue", true},
                                       {"clips", Json::array({clip(tone, 0, 0, 10)})}},
                                  Json{{"gain_db", 0},
                                       {"kind", "sound"},
                                       {"name", "Sound"},
                                       {"dialogue", false},
                                       {"duck_exempt", true},
                                       {"clips", Json::array({clip(quiet, 0, 4, 3)})}},
                              }));
    plan["duck"] = row.duck;
    plan["out_path"] = (dir.path() / "mix.wav").string();
    // Only a difference of levels is asserted here, not the loudness, so a single pass will do.
    plan["max_passes"] = 1;
    const Json a =
        run_script("mix_timeline.mjs", {"--plan", write_plan(dir.path(), plan).string()}, "__TRIMHALL_MIX__");
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["duck"]["applied"], true);
    EXPECT_EQ(a["duck"]["depth_db"], row.depth_db);
    const fs::path out = a["wav_path"].get<std::string>();
    // Compares 1 to 3 s, before the dip, with 4.5 to 6.5 s, inside it and clear of the ramps.
    EXPECT_NEAR(rms_db(out, 1, 2) - rms_db(out, 4.5, 2), row.depth_db, 0.5);
  }
}

TEST(EpisodeSound, TheFinishWritesTheMasterAndItsABLegsMatch) {
  testkit::TempDir dir;
  const auto voice = make(dir.path(), "voice.wav", "sine=f=220:d=30:r=48000,volume=0.6");
  // The clips meet at 10 s on the timeline while the source jumps from 10 to 12 s, so the seam is
  // a real cut.
  Json plan =
      base_plan(20, Json::array({Json{{"gain_db", 0},
                                      {"kind", "video"},
                                      {"name", "A"},
                                      {"dialogue", true},
                                      {"clips", Json::array({clip(voice, 0, 0, 10), clip(voice, 12, 10, 10)})}}}));
  plan["seams_s"] = Json::array({10});
  const fs::path p = write_plan(dir.path(), plan);
  const fs::path wav = dir.path() / "fin.wav";
  const Json f = run_script("finish_studio.mjs", {"--plan", p.string(), "--mode", "finish", "--out-wav", wav.string()},
                            "__MARLOW_FINISH_STUDIO__");
  ASSERT_EQ(f["ok"], true) << f.dump();
  const Reading r = ebur128_of(wav);
  EXPECT_NEAR(f["out_lufs"].get<double>(), r.lufs, 0.1);
  EXPECT_NEAR(r.lufs, -14, 0.3);
  EXPECT_LE(r.tp, -1.7 + 0.2);
  EXPECT_NE(f["finish"]["chain"].get<std::string>().find("same fixed chain"), std::string::npos);
  EXPECT_EQ(f["load"]["seams"], 1);

  const fs::path ab = dir.path() / "ab";
  // The same plan file serves again. The region from 5 to 15 s takes in the seam at 10 s.
  const Json c = run_script(
      "finish_studio.mjs",
      {"--plan", p.string(), "--mode", "ab", "--out", ab.string(), "--region-start", "5", "--region-s", "10"},
      "__MARLOW_FINISH_STUDIO__");
  ASSERT_EQ(c["ok"], true) << c.dump();
  const Reading raw = ebur128_of(c["files"]["raw_wav"].get<std::string>());
  const Reading fin = ebur128_of(c["files"]["finished_wav"].get<std::string>());
  // The two legs must be equally loud, or a listener would be judging the level instead of the
  // finish.
  EXPECT_NEAR(raw.lufs, fin.lufs, 0.1);
  EXPECT_NEAR(seconds_of(c["files"]["finished_wav"].get<std::string>()), 10.0, 1.0 / 30);
  EXPECT_EQ(c["region"]["start_s"], 5);
}

// Without a region the A/B takes the forty seconds holding the most seams; a region moves the
// plan's clips, envelopes, picks and seams into its own time.
TEST(EpisodeSound, TheABRegionIsChosenAndCutFromThePlan) {
  // The script's path travels in the environment, so it needs no quoting inside the JavaScript.
  // regionPlan is asked for the 10 s that begin at 15 s.
  const std::string code = R"JS(
    import(process.env.FINISH_SCRIPT).then((m) => {
      const rows = [
        m.busiestRegion([], 100), m.busiestRegion([50, 52, 54, 90], 100), m.busiestRegion([5, 6], 20),
        m.busiestRegion([99], 100),
      ];
      const cut = m.regionPlan({ duration_s: 100, seams_s: [12, 20, 30], duck: { picks: [{ start: 14, end: 18 }, { start: 1, end: 2 }] },
        tracks: [{ clips: [{ path: "/a", src_in_s: 5, t0_s: 10, dur_s: 20, env: [{ t_s: 7, gain: 0.5 }] },
                           { path: "/b", src_in_s: 0, t0_s: 40, dur_s: 5, env: [] }] }] }, 15, 10);
      console.log(JSON.stringify({ rows, cut }));
    });)JS";
  auto r = testkit::run({"node", "--input-type=module", "-e", code},
                        {{"FINISH_SCRIPT", script("finish_studio.mjs").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole of stdout is parsed as JSON, so importing the script must print nothing of its own.
  auto got = core::parse_json(r.out);
  ASSERT_TRUE(got) << r.out;
  const Json& rows = (*got)["rows"];
  EXPECT_EQ(rows[0], (Json{{"start", 0}, {"len", 40}, {"seams", 0}}));
  // The stretch from 30 to 70 s holds the seams at 50, 52 and 54 and leaves out the one at 90.
  EXPECT_EQ(rows[1], (Json{{"start", 30}, {"len", 40}, {"seams", 3}}));
  EXPECT_EQ(rows[2], (Json{{"start", 0}, {"len", 20}, {"seams", 2}}));
  // A region of 40 s in a sound of 100 s can start no later than 60, however late its seam.
  EXPECT_EQ(rows[3], (Json{{"start", 60}, {"len", 40}, {"seams", 1}}));
  const Json& cut = (*got)["cut"];
  EXPECT_EQ(cut["duration_s"], 10);
  // Of the seams at 12, 20 and 30 only 20 lies between 15 and 25, and it becomes 5.
  EXPECT_EQ(cut["seams_s"], Json::array({5}));
  ASSERT_EQ(cut["tracks"][0]["clips"].size(), 1u);
  // The clip at 40 s is dropped. This one spans 10 to 30 s and the region begins 5 s into it: the
  // source start moves from 5 to 10, the length shrinks to 10, and the envelope point at 7 becomes
  // 2.
  const Json& c = cut["tracks"][0]["clips"][0];
  EXPECT_EQ(c["t0_s"], 0);
  EXPECT_EQ(c["src_in_s"], 10);
  EXPECT_EQ(c["dur_s"], 10);
  EXPECT_EQ(c["env"][0]["t_s"], 2);
  // The pick from 14 to 18 is cut to start at 15 and then moved to 0 to 3; the one from 1 to 2 is
  // gone.
  EXPECT_EQ(cut["duck"]["picks"], Json::array({Json{{"start", 0}, {"end", 3}}}));
}

TEST(EpisodeSound, TheMeasureReadsTheSegmentsAsOneProgramme) {
  testkit::TempDir dir;
  const auto a = make(dir.path(), "a.wav", "sine=f=330:d=8:r=48000");
  const auto b = make(dir.path(), "b.wav", "anoisesrc=c=pink:a=0.05:d=60:r=48000");
  // Four seconds of tone and six of noise make 10 s, far below max_analyze_s, so the programme
  // should be read whole.
  Json program{{"rate", 48000},
               {"target_lufs", -14},
               {"ceiling_dbtp", -1.7},
               {"max_analyze_s", 600},
               {"window_s", 20},
               {"segments", Json::array({Json{{"path", a.string()}, {"in_s", 1}, {"out_s", 5}, {"gain_db", -3}},
                                         Json{{"path", b.string()}, {"in_s", 10}, {"out_s", 16}, {"gain_db", 4}}})}};
  const Json m = run_script("master_measure.mjs", {"--program", write_plan(dir.path(), program).string()},
                            "__TRIMHALL_MASTER_MEASURE__");
  ASSERT_EQ(m["ok"], true) << m.dump();
  const Reading by_hand =
      ebur128({"-ss", "1", "-t", "4", "-i", a.string(), "-ss", "10", "-t", "6", "-i", b.string(), "-filter_complex",
               "[0:a]volume=-3dB[x];[1:a]volume=4dB[y];[x][y]concat=n=2:v=0:a=1,ebur128"});
  EXPECT_NEAR(m["in_lufs"].get<double>(), by_hand.lufs, 0.1);
  // The gain is the distance from the measured loudness to the target, held between -24 and 12 dB;
  // a programme at -20 LUFS would get 6 dB.
  EXPECT_NEAR(m["gain_db"].get<double>(), std::clamp(-14 - by_hand.lufs, -24.0, 12.0), 0.1);
  EXPECT_EQ(m["sampled"], false);

  // An hour of programme (one minute of source sixty times) is read in windows.
  program["segments"] = Json::array();
  for (int i = 0; i < 60; ++i)
    program["segments"].push_back(Json{{"path", b.string()}, {"in_s", 0}, {"out_s", 60}, {"gain_db", 0}});
  const Json hour =
      run_script("master_measure.mjs", {"--program", write_plan(dir.path(), program, "hour.json").string()},
                 "__TRIMHALL_MASTER_MEASURE__");
  ASSERT_EQ(hour["ok"], true) << hour.dump();
  EXPECT_EQ(hour["sampled"], true);
  // The hour is 3600 s against a max_analyze_s of 600, and 600 s in windows of 20 s make 30.
  EXPECT_EQ(hour["windows"], 30);
  EXPECT_NEAR(hour["analyzed_s"].get<double>(), 600, 0.5);
  // Each segment is the same whole minute at 0 dB, so the sampled loudness should come close to
  // that of the one file.
  EXPECT_NEAR(hour["in_lufs"].get<double>(), ebur128_of(b).lufs, 0.3);
}

// Hostile plans and sources are refused with a sentence, and nothing is written.
TEST(EpisodeSound, HostilePlansAreRefusedAndWriteNothing) {
  testkit::TempDir dir;
  const auto tone = make(dir.path(), "tone.wav", "sine=f=440:d=2:r=48000");
  // Opening a FIFO that has no writer blocks, so a script that opened it before checking its kind
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.wav");
  fs::create_symlink("/dev/zero", dir.path() / "zero.wav");
  // Leads back to the folder itself, so linked/tone.wav is the same tone reached through a linked
  // folder.
  fs::create_directory_symlink(dir.path(), dir.path() / "linked");
  const fs::path odd = dir.path() / "-line\nfeed.wav";
  fs::copy_file(tone, odd);
  struct Row {
    std::string label;
    std::string plan;   // "{OUT}" stands for the output path
    std::string error;  // "" : accepted
  };
  // Plans are put together as text because a row such as 1e400 could not be carried by a Json
  // number. dump quotes and escapes the path, which the name with a line feed needs.
  auto with_clip = [&](const std::string& path, const std::string& extra = "") {
    return R"({"duration_s":2,"out_path":"{OUT}","tracks":[{"clips":[{"path":)" + Json(path).dump() +
           R"(,"t0_s":0,"dur_s":1}]}])" + extra + "}";
  };
  // 1e400 is valid JSON but overflows a double, and the deep nesting could exhaust code that
  // recurses for each level. The NaN row inserts an env in front of t0_s, at the offset found in
  // an identical string. The last two rows must be accepted: a linked folder on the way is
  // allowed, while a link that ends at a device is not.
  const std::vector<Row> rows = {
      {"a FIFO as source", with_clip((dir.path() / "fifo.wav").string()), "is not a regular file"},
      {"a folder as source", with_clip((dir.path() / "folder.wav").string()), "is not a regular file"},
      {"a link to a device", with_clip((dir.path() / "zero.wav").string()), "is not a regular file"},
      {"a relative path", with_clip("tone.wav"), "is not an absolute path"},
      {"a missing file", with_clip((dir.path() / "none.wav").string()), "cannot be read: ENOENT"},
      {"duration 1e400", R"({"duration_s":1e400,"out_path":"{OUT}","tracks":[]})", "duration_s is not a finite number"},
      {"a huge duration", R"({"duration_s":1e12,"out_path":"{OUT}","tracks":[]})", "outside 0 to 86400"},
      {"100,000 deep",
       R"({"duration_s":2,"out_path":"{OUT}","tracks":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "track 1 is not an object"},
      {"NaN envelope",
       with_clip(tone.string())
           .replace(with_clip(tone.string()).find("\"t0_s\""), 0, R"("env":[{"t_s":0,"gain":"NaN"}],)"),
       "gain is not a finite number"},
      {"a link in the path's folders", with_clip((dir.path() / "linked" / "tone.wav").string()), ""},
      {"a name with a line feed and a leading dash", with_clip(odd.string()), ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    // Each row has its own output path, so a file left by an accepted row cannot be taken for one
    // written by another.
    const fs::path out = dir.path() / ("out" + std::to_string(i) + ".wav");
    std::string text = rows[i].plan;
    text.replace(text.find("{OUT}"), 5, out.string());
    testkit::write_file(dir.path() / "p.json", text);
    const Json a = run_script("mix_timeline.mjs", {"--plan", (dir.path() / "p.json").string()}, "__TRIMHALL_MIX__");
    if (rows[i].error.empty()) {
      EXPECT_EQ(a["ok"], true) << a.dump();
      EXPECT_TRUE(fs::exists(out));
    } else {
      EXPECT_EQ(a["ok"], false);
      EXPECT_NE(a.value("error", "").find(rows[i].error), std::string::npos) << a.dump();
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // A finish plan without voices is refused.
  testkit::write_file(dir.path() / "novoice.json",
                      R"({"duration_s":2,"tracks":[{"kind":"sound","duck_exempt":true,"clips":[{"path":")" +
                          tone.string() + R"(","t0_s":0,"dur_s":1}]}]})");
  // The plan's one track is a sound track, so the finish has no voice to work on and must stop
  // before nv.wav is written.
  const Json nv = run_script("finish_studio.mjs",
                             {"--plan", (dir.path() / "novoice.json").string(), "--mode", "finish", "--out-wav",
                              (dir.path() / "nv.wav").string()},
                             "__MARLOW_FINISH_STUDIO__");
  EXPECT_EQ(nv["ok"], false);
  EXPECT_NE(nv.value("error", "").find("no voices"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "nv.wav"));
}
