// The ingest verdict: the small readers, the verdict built from ffprobe's description, real
// files made with lavfi reaching each refusal, note and unknown, the picture end check, and the
// inputs an attacker or a broken disk hands over.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "av/frame_rate.hpp"
#include "av/ingest_preflight.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::ingest_preflight;
using core::Json;
namespace fs = std::filesystem;
using media_test::make_clip;
using media_test::make_media;

namespace {

Json J(const char* text) { return Json::parse(text); }

// Leaves `ran` and `code` at their defaults, which the tests below treat as a reader that ran;
// cases for a failed run set `ran` to false afterwards. The million bytes keep a description out
// of the size check unless a test passes its own count.
ProbeMeta meta_for(const std::string& name, std::int64_t bytes = 1'000'000) {
  ProbeMeta m;
  m.name = name;
  m.path = "/media/" + name;
  m.bytes = bytes;
  return m;
}

// A description with one picture stream and one sound stream; `video` and `format` members
// replace the defaults.
Json probe_with(Json video_patch, Json format_patch = Json::object(), bool with_audio = true) {
  // These defaults draw no note and no unknown: both rates agree, the pixel format gives a depth
  // of 8, and the sound states 16 bits. A remark in a test that patches them therefore comes from
  // the patch. Changing a default here can shift the expected lists of many rows.
  Json video = J(R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
                     "r_frame_rate":"25/1","avg_frame_rate":"25/1","pix_fmt":"yuv420p"})");
  // A patch can also add members the defaults lack, such as `tags` or `side_data_list`. To test a
  // member that says nothing, a patch sets it to null, as the `pix_fmt` row does.
  video.update(video_patch);
  Json format = J(R"({"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"10.000000"})");
  format.update(format_patch);
  Json streams = Json::array({video});
  // The sound states its sample size but no `bit_rate`, so it adds neither a depth unknown nor an
  // expected byte count. Leaving the stream out is what brings the `no_audio` note.
  if (with_audio)
    streams.push_back(J(R"({"codec_type":"audio","codec_name":"pcm_s16le","sample_rate":"48000","channels":2,
                            "bits_per_sample":16})"));
  return Json{{"streams", streams}, {"format", format}};
}

// Keeps order and duplicates, so comparing the result with a list checks the sequence in which
// remarks were added as well as which ones are there.
std::vector<std::string> codes(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.code);
  return out;
}

// The bare command name, for tests that want the real reader. Tests that need scripted answers
// pass `media_test::shim()` in its place and steer it through environment variables.
const std::string FFPROBE = "ffprobe";

}  // namespace

// ---------------------------------------------------------------- small readers

TEST(PreflightReaders, IntOfTakesIntegersAndIntegerTextOnly) {
  // Text is trimmed and may carry a sign, but a fraction is refused even when it is whole, as 1.0
  // is. The limits are exact: -9223372036854775808 is the smallest 64-bit value and is taken,
  // while 9223372036854775808 is one past the largest and gives nothing, both as text and as a
  // number, instead of wrapping round.
  struct Row {
    const char* json;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"42", 42},
      {"-7", -7},
      {"\" 12 \"", 12},
      {"\"+5\"", 5},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"9223372036854775808\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"12a\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& r : rows) {
    // `int_of` takes a pointer, so the value needs a name that outlives the call.
    const Json v = J(r.json);
    EXPECT_EQ(int_of(&v), r.want) << r.json;
  }
  // A null pointer stands for a member that is not there, and reads the same as a JSON null: no
  // number.
  EXPECT_EQ(int_of(nullptr), std::nullopt);
}

TEST(PreflightReaders, RationalsNeedDigitsOnBothSidesAndAPositiveRate) {
  // ffprobe writes 0/0 for a rate it does not know, so that must come back empty and not as a
  // fraction. A zero on either side is refused: below, it would mean dividing by zero, and above,
  // a picture that does not move on. Twenty nines do not fit in 64 bits and are refused too.
  struct Row {
    const char* text;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  } rows[] = {
      {"30000/1001", std::pair{30000, 1001}},
      {" 25 / 1 ", std::pair{25, 1}},
      {"0/0", std::nullopt},
      {"25/0", std::nullopt},
      {"0/1", std::nullopt},
      {"-25/1", std::nullopt},
      {"25", std::nullopt},
      {"25/1/2", std::nullopt},
      {"1e3/1", std::nullopt},
      {"99999999999999999999/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = parse_rational(r.text);
    if (!r.want) {
      EXPECT_FALSE(got) << r.text;
    } else {
      // This has to be an ASSERT, because the next two lines read through `got` and doing that on
      // an empty optional is undefined. The price is that a failure here ends the test and skips
      // the remaining rows.
      ASSERT_TRUE(got) << r.text;
      EXPECT_EQ(got->num, r.want->first);
      EXPECT_EQ(got->den, r.want->second);
    }
  }
}

TEST(PreflightReaders, WordsForDurationsDegreesAndCounts) {
  // From one minute on the form is minutes and seconds with the fraction dropped, so 65.3 s reads
  // 1:05. Below that, short times keep a tenth (4.5s) and longer ones do not (12.4 s reads 12s).
  // 9,960 ms lies at the seam: it rounds up to 10 and must not print as 10.0s.
  EXPECT_EQ(ms_words(65'300), "1:05");
  EXPECT_EQ(ms_words(60'000), "1:00");
  EXPECT_EQ(ms_words(4'000), "4s");
  EXPECT_EQ(ms_words(4'500), "4.5s");
  EXPECT_EQ(ms_words(9'960), "10s");
  EXPECT_EQ(ms_words(12'400), "12s");
  EXPECT_EQ(ms_words(30'000), "30s");
  EXPECT_EQ(ms_words(0), "0s");
  // Whole degrees print without a decimal point, and 90000 must not turn into exponent form. NaN
  // needs a fixed spelling because the number ends up in a sentence.
  EXPECT_EQ(fmt_deg(-45), "-45");
  EXPECT_EQ(fmt_deg(-360), "-360");
  EXPECT_EQ(fmt_deg(12.5), "12.5");
  EXPECT_EQ(fmt_deg(90000), "90000");
  EXPECT_EQ(fmt_deg(std::nan("")), "NaN");
  EXPECT_EQ(group(1234567), "1,234,567");
  EXPECT_EQ(group(999), "999");
  EXPECT_EQ(group(-1000), "-1,000");
  // The smallest 64-bit integer has no positive counterpart, so grouping that first negated the
  // value would overflow on exactly this input.
  EXPECT_EQ(group(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(PreflightReaders, PictureBitDepthFromTheRawSampleSizeOrThePixelFormat) {
  // A stated raw sample size wins over the pixel format, so 10 beats yuv420p. Otherwise the digits
  // before an `le` or `be` ending count, as in yuv420p10le. Digits that make no believable depth,
  // such as 999 or a run too long for an integer, fall back to 8. An empty or absent format gives
  // no depth at all, which is different from 8.
  struct Row {
    const char* stream;
    std::optional<std::int64_t> want;
  } rows[] = {
      {R"({"bits_per_raw_sample":"10","pix_fmt":"yuv420p"})", 10},
      {R"({"pix_fmt":"yuv420p10le"})", 10},
      {R"({"pix_fmt":"yuv420p"})", 8},
      {R"({"pix_fmt":"rgb48be"})", 8},
      {R"({"pix_fmt":"yuv444p12be"})", 12},
      {R"({"pix_fmt":"gray16le"})", 16},
      {R"({"pix_fmt":"p010le"})", 10},
      {R"({"pix_fmt":"yuv420p999le"})", 8},
      {R"({"pix_fmt":"yuv420p99999999999999999999999le"})", 8},
      {R"({"pix_fmt":"xle"})", 8},
      {R"({"pix_fmt":""})", std::nullopt},
      {R"({"bits_per_raw_sample":"0"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(video_bit_depth(J(r.stream)), r.want) << r.stream;
}

TEST(PreflightReaders, RotationFromTheDisplayMatrixOrTheLegacyTag) {
  // The matrix value has its sign turned before it is folded into a full turn: 90 becomes -90 and
  // then 270. The tag keeps its sign, so "90" stays 90 and "-90" becomes 270. Anything that is not
  // near a quarter turn ends as 0. The tag's name matches in either case, and an unreadable value
  // under one spelling does not hide a good one under another.
  struct Row {
    const char* stream;
    const char* source;
    std::int64_t rotation;
    // True for a matrix even when its turn came to nothing, and false for a tag or for no
    // rotation. The verdict's effective rotation depends on this flag and not on `rotation` alone.
    bool applied;
    // The turn after the sign change but before rounding and folding: -89.6 gives 89.6 here beside
    // a rotation of 90. It keeps 45 and 360 apart from a true 0, which the off-grid remark needs.
    double raw;
  } rows[] = {
      {R"({"side_data_list":[{"rotation":-90}]})", "display_matrix", 90, true, 90},
      {R"({"side_data_list":[{"rotation":90}]})", "display_matrix", 270, true, -90},
      {R"({"side_data_list":[{"side_data_type":"x"},{"rotation":"-180"}]})", "display_matrix", 180, true, 180},
      {R"({"side_data_list":[{"rotation":45}]})", "display_matrix", 0, true, -45},
      {R"({"side_data_list":[{"rotation":360}]})", "display_matrix", 0, true, -360},
      {R"({"side_data_list":[{"rotation":-89.6}]})", "display_matrix", 90, true, 89.6},
      {R"({"side_data_list":[{"rotation":"inf"}]})", "display_matrix", 0, true, -INFINITY},
      {R"({"tags":{"rotate":"90"}})", "legacy_tag", 90, false, 90},
      {R"({"tags":{"ROTATE":" 270 "}})", "legacy_tag", 270, false, 270},
      {R"({"tags":{"Rotate":"x","rotate":"180"}})", "legacy_tag", 180, false, 180},
      {R"({"tags":{"rotate":"-90"}})", "legacy_tag", 270, false, -90},
      {R"({"tags":{"title":"rotate 90"}})", "none", 0, false, 0},
      {R"({})", "none", 0, false, 0},
  };
  for (const auto& r : rows) {
    const Rotation got = read_rotation(J(r.stream));
    EXPECT_EQ(got.source, r.source) << r.stream;
    EXPECT_EQ(got.rotation, r.rotation) << r.stream;
    EXPECT_EQ(got.applied, r.applied) << r.stream;
    // Exact comparison works for these rows: an infinity equals itself, and 89.6 is only the
    // negated literal. A NaN row could not be checked this way, as NaN is unequal to itself.
    EXPECT_EQ(got.raw, r.raw) << r.stream;
  }
}

TEST(PreflightReaders, FailureReasonKeepsTheMessageAndNamesTheFileBare) {
  // The path has folders and a space in it, so the rows show that the folders are dropped from the
  // message and that the name is not split at the space.
  const std::string path = "/home/ana/Movies/take 1.mp4";
  EXPECT_EQ(failure_reason("[mov,mp4 @ 0x5599] moov atom not found\n\n", path), "moov atom not found");
  EXPECT_EQ(failure_reason("file:/home/ana/Movies/take 1.mp4: Invalid data found when processing input\n", path),
            "take 1.mp4: Invalid data found when processing input");
  EXPECT_EQ(failure_reason("/home/ana/Movies/take 1.mp4: Permission denied", path), "take 1.mp4: Permission denied");
  // A leading bracket is stripped only when it is a reader's context such as `[mov,mp4 @ 0x5599]`.
  // One without the address part belongs to the message and stays.
  EXPECT_EQ(failure_reason("[not a context] kept as is", path), "[not a context] kept as is");
  EXPECT_EQ(failure_reason("", path), "no reason given");
  EXPECT_EQ(failure_reason(" \n\t\n", path), "no reason given");
  // The byte 0xff cannot occur in UTF-8, so it is swapped for U+FFFD, which is the three bytes EF
  // BF BD. The space after each escape matters, since a hex digit straight after it would be read
  // as part of the escape.
  EXPECT_EQ(failure_reason("bad \xff byte", path), "bad \xEF\xBF\xBD byte");
}

// ---------------------------------------------------------------- the verdict from a description

TEST(PreflightVerdict, EveryRefusalInTheOrderTheyAreTested) {
  struct Row {
    const char* what;
    // Empty when there is no description to judge. The verdict then has to be worked out from
    // `meta` alone.
    std::optional<Json> probe;
    ProbeMeta meta;
    const char* code;
    const char* sentence;
  };
  ProbeMeta not_run = meta_for("a.mp4");
  not_run.ran = false;
  // These are copies of `not_run`, so they inherit `ran = false` and differ in the one fact that
  // picks the refusal. `bytes` is cleared here because a file that cannot be found has no size,
  // while the copy would still carry the default million.
  ProbeMeta missing = not_run;
  missing.code = "missing";
  missing.bytes.reset();
  ProbeMeta no_reader = not_run;
  no_reader.code = "probe_missing";
  ProbeMeta failed = not_run;
  failed.reason = "moov atom not found";
  // Each description is otherwise good enough to pass the earlier checks, so only the fault under
  // test can refuse it. The "empty" and "no answer" rows differ only in size, which shows that
  // zero bytes are noticed before the missing description. For "truncated", 200,000 bits a second
  // over 10 s is 250,000 bytes, and 124,999 is just under half. A picture marked `attached_pic`
  // does not count as video, and a stream's own duration does not replace the container's.
  const Row rows[] = {
      {"missing", std::nullopt, missing, "missing", "Marlow cannot find that file any more: a.mp4"},
      {"probe_missing", std::nullopt, no_reader, "probe_missing",
       "The media reader is missing from this install. Reinstall Marlow."},
      {"unreadable", std::nullopt, failed, "unreadable",
       "Marlow could not read a.mp4. The media reader said: moov atom not found."},
      {"unreadable without reason", std::nullopt, not_run, "unreadable",
       "Marlow could not read a.mp4. The media reader said: no reason given."},
      {"empty", std::nullopt, meta_for("a.mp4", 0), "empty",
       "a.mp4 is empty (0 bytes). There is nothing in it to read."},
      {"no answer", std::nullopt, meta_for("a.mp4"), "unreadable",
       "Marlow could not read a.mp4. The media reader said: no reason given."},
      {"no_streams", J(R"({"streams":[{"codec_type":"subtitle"}],"format":{"duration":"3"}})"), meta_for("a.mp4"),
       "no_streams", "a.mp4 has no video and no audio track, so there is nothing to edit."},
      {"cover only, no sound",
       J(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}}],"format":{"duration":"3"}})"),
       meta_for("a.mp4"), "no_streams", "a.mp4 has no video and no audio track, so there is nothing to edit."},
      {"no_duration even when the stream has one",
       J(R"({"streams":[{"codec_type":"audio","duration":"3.0"}],"format":{"duration":"N/A"}})"), meta_for("a.mp4"),
       "no_duration", "a.mp4 does not say how long it is, so Marlow cannot lay it on a timeline."},
      {"no_duration at zero", J(R"({"streams":[{"codec_type":"audio"}],"format":{"duration":0}})"), meta_for("a.mp4"),
       "no_duration", "a.mp4 does not say how long it is, so Marlow cannot lay it on a timeline."},
      {"no_duration at NaN", J(R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"nan"}})"),
       meta_for("a.mp4"), "no_duration", "a.mp4 does not say how long it is, so Marlow cannot lay it on a timeline."},
      {"truncated", J(R"({"streams":[{"codec_type":"audio","bit_rate":"200000"}],"format":{"duration":"10"}})"),
       meta_for("a.mp4", 124'999), "truncated",
       "a.mp4 says it is 10 seconds long, but only 124,999 bytes of the 250,000 that would take are in the file. It "
       "is truncated, which is what an interrupted copy or download leaves behind. Copy it again and re-import."},
      {"no_dimensions", probe_with(J(R"({"width":0,"height":0,"coded_width":0})")), meta_for("a.mp4"), "no_dimensions",
       "a.mp4 has a video track that does not say how big its picture is."},
      {"no_frame_rate", probe_with(J(R"({"r_frame_rate":"0/0","avg_frame_rate":"0/0"})")), meta_for("a.mp4"),
       "no_frame_rate",
       "a.mp4 has a video track that does not state a frame rate, so its time cannot be made frame-exact."},
  };
  for (const auto& r : rows) {
    const IngestVerdict v = verdict_from_probe(r.probe, r.meta);
    EXPECT_FALSE(v.ok) << r.what;
    // The "-" makes an unexpected pass show up as a plain mismatch, with no read through an empty
    // optional.
    EXPECT_EQ(v.refusal_code.value_or("-"), r.code) << r.what;
    EXPECT_EQ(v.refusal.value_or("-"), r.sentence) << r.what;
    // A refusal made from the description carries no facts about the streams, so callers must look
    // at `ok` before reading `video` or `audio`. A refusal for a picture that stops early comes
    // later and does keep what was gathered, as cut60.mp4 shows further down.
    EXPECT_FALSE(v.video) << r.what;
    EXPECT_FALSE(v.audio) << r.what;
    EXPECT_TRUE(v.audio_streams.empty()) << r.what;
  }
}

TEST(PreflightVerdict, TheSizeCheckIsExactAtItsEdges) {
  // 200,000 bits a second for 10 s promises 250,000 bytes. The file is refused below half of that,
  // and exactly half, 125,000, still passes.
  const Json two_fifty = J(R"({"streams":[{"codec_type":"audio","bit_rate":"200000"}],"format":{"duration":"10"}})");
  EXPECT_EQ(verdict_from_probe(two_fifty, meta_for("a.wav", 124'999)).refusal_code, "truncated");
  EXPECT_TRUE(verdict_from_probe(two_fifty, meta_for("a.wav", 125'000)).ok);
  // 249,999 bytes expected is never enough to refuse, however small the file.
  const Json small = J(R"({"streams":[{"codec_type":"audio","bit_rate":"199999"}],"format":{"duration":"10"}})");
  EXPECT_TRUE(verdict_from_probe(small, meta_for("a.wav", 1)).ok);
  // A stream's own shorter duration counts, and hostile rates saturate instead of wrapping.
  const Json shorter = J(R"({"streams":[{"codec_type":"audio","bit_rate":"400000","duration":"5"}],
                              "format":{"duration":"10"}})");
  // 400,000 bits a second over the stream's 5 s is again 250,000 bytes, so 125,000 is just enough.
  // Counted over the container's 10 s it would be 500,000, and this file would be refused.
  EXPECT_TRUE(verdict_from_probe(shorter, meta_for("a.wav", 125'000)).ok);
  const Json huge = J(R"({"streams":[{"codec_type":"audio","bit_rate":"9223372036854775807"},
                                     {"codec_type":"audio","bit_rate":"9223372036854775807"}],
                          "format":{"duration":"1e300"}})");
  // With the expected size held at the 64-bit limit of about 9.22e18, half is about 4.6e18: nine
  // quintillion bytes pass and 1,000 do not. A sum that wrapped round could turn negative or small
  // and let the second file through.
  IngestVerdict v = verdict_from_probe(huge, meta_for("a.wav", 9'000'000'000'000'000'000));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.duration_ms, INT64_MAX);
  v = verdict_from_probe(huge, meta_for("a.wav", 1000));
  EXPECT_EQ(v.refusal_code, "truncated");
  // The length is filled in even though the file is refused.
  EXPECT_EQ(v.duration_ms, INT64_MAX);
}

TEST(PreflightVerdict, RatesRotationsAndTheirRemarks) {
  struct Row {
    const char* what;
    Json probe;
    std::vector<std::string> notes;
    std::vector<std::string> unknowns;
  };
  // 30/1 and 30000/1001 lie a thousandth apart and count as one rate, while 60 against 30 does
  // not. The same close pair in Matroska yields an unknown, because the container decides whether
  // the evidence is enough. Where two unknowns are listed, their order is part of what is checked.
  const Row rows[] = {
      {"30/1 against 30000/1001 is one rate",
       probe_with(J(R"({"r_frame_rate":"30/1","avg_frame_rate":"30000/1001"})")),
       {},
       {}},
      {"the same in matroska cannot be proven",
       probe_with(J(R"({"r_frame_rate":"30/1","avg_frame_rate":"30000/1001"})"),
                  J(R"({"format_name":"matroska,webm"})")),
       {},
       {"rate_unprovable"}},
      {"60 against 30 varies",
       probe_with(J(R"({"r_frame_rate":"60/1","avg_frame_rate":"30/1"})")),
       {"vfr_conformed"},
       {}},
      {"a timebase for a rate",
       probe_with(J(R"({"r_frame_rate":"90000/1","avg_frame_rate":"0/0"})")),
       {},
       {"implausible_frame_rate", "rate_unprovable"}},
      {"legacy tag", probe_with(J(R"({"tags":{"rotate":"90"}})")), {"legacy_rotation_not_applied"}, {}},
      {"off the grid", probe_with(J(R"({"side_data_list":[{"rotation":45}]})")), {}, {"off_grid_rotation"}},
      {"no bit depth", probe_with(J(R"({"pix_fmt":null})")), {}, {"no_video_bit_depth"}},
      {"no sound", probe_with(Json::object(), Json::object(), false), {"no_audio"}, {}},
  };
  for (const auto& r : rows) {
    const IngestVerdict v = verdict_from_probe(r.probe, meta_for("a.mp4"));
    ASSERT_TRUE(v.ok) << r.what << ": " << v.refusal.value_or("");
    EXPECT_EQ(codes(v.notes), r.notes) << r.what;
    EXPECT_EQ(codes(v.unknowns), r.unknowns) << r.what;
  }

  auto v =
      verdict_from_probe(probe_with(J(R"({"r_frame_rate":"30/1","avg_frame_rate":"30000/1001"})")), meta_for("a.mp4"));
  // The two flags are read together: `vfr` false with `vfr_known` true means one rate was
  // established, while both false, as in the 90000/1 case below, means only that nothing could be
  // shown.
  EXPECT_FALSE(v.video->vfr);
  EXPECT_TRUE(v.video->vfr_known);
  // The average is the rate that gets kept, as an exact fraction and not as the rounded 30/1 that
  // stands beside it.
  EXPECT_EQ(v.video->fps_num, 30000);
  EXPECT_EQ(v.video->fps_den, 1001);

  v = verdict_from_probe(probe_with(J(R"({"r_frame_rate":"60/1","avg_frame_rate":"30/1"})")), meta_for("a.mp4"));
  EXPECT_EQ(v.notes[0].text,
            "a.mp4 has a variable frame rate (60/1 at its fastest, 30/1 on average). Marlow works at 30.000 fps and "
            "conforms the picture to it on export.");

  // With an average of 0/0 the stated 90000/1 is all there is. It is still reported as the rate
  // read, but marked implausible.
  v = verdict_from_probe(probe_with(J(R"({"r_frame_rate":"90000/1","avg_frame_rate":"0/0"})")), meta_for("a.mp4"));
  EXPECT_FALSE(v.video->fps_plausible);
  EXPECT_FALSE(v.video->vfr);
  EXPECT_FALSE(v.video->vfr_known);
  EXPECT_EQ(v.unknowns[0].text,
            "a.mp4 states 90000 frames a second, which is a container timebase rather than a rate anything was shot "
            "at. Marlow does not take it as the project rate.");
  EXPECT_EQ(v.unknowns[1].text,
            "mov,mp4,m4a,3gp,3g2,mj2 does not publish enough timing for Marlow to prove a.mp4 holds one frame rate. "
            "It is read as 90000/1.");

  v = verdict_from_probe(probe_with(J(R"({"side_data_list":[{"rotation":-90}]})")), meta_for("a.mp4"));
  EXPECT_EQ(v.video->rotation, 90);
  EXPECT_EQ(v.video->rotation_source, "display_matrix");
  EXPECT_TRUE(v.video->rotation_applied);
  EXPECT_EQ(v.video->effective_rotation, 90);
  // A quarter turn swaps the sides, so 1920x1080 is shown as 1080x1920.
  EXPECT_EQ(v.video->display_width, 1080);
  EXPECT_EQ(v.video->display_height, 1920);

  v = verdict_from_probe(probe_with(J(R"({"tags":{"rotate":"90"}})")), meta_for("a.mp4"));
  // The tag's turn is recorded but has no effect: `effective_rotation` stays 0 and the displayed
  // width stays 1920. Code that lays out the picture must use the effective value, or tagged files
  // would come out sideways.
  EXPECT_EQ(v.video->rotation, 90);
  EXPECT_FALSE(v.video->rotation_applied);
  EXPECT_EQ(v.video->effective_rotation, 0);
  EXPECT_EQ(v.video->display_width, 1920);

  // A full turn folds to 0, yet it is still remarked on, because the test for a quarter turn looks
  // at the raw value. The sentence shows that value after its sign change, hence -360.
  v = verdict_from_probe(probe_with(J(R"({"side_data_list":[{"rotation":360}]})")), meta_for("a.mp4"));
  EXPECT_EQ(v.unknowns[0].text,
            "a.mp4 declares a -360 degree rotation, which is not a quarter turn. Marlow leaves the picture as it is.");
}

TEST(PreflightVerdict, SoundFactsCoverArtAndTheirUnknowns) {
  // The sound streams sit on both sides of the cover picture, so the list has to be gathered by
  // type and not by position. Zero bits per sample means "not stated" here, and the last stream's
  // depth comes from its raw sample size, given as text.
  const Json probe = J(R"({"streams":[
      {"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":2,"channel_layout":"stereo",
       "bits_per_sample":0,"sample_fmt":"fltp"},
      {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":"1"}},
      {"codec_type":"audio","codec_name":"pcm_s24le","sample_rate":"bad","channels":0,"bits_per_raw_sample":"24"}],
    "format":{"format_name":"mp3","duration":12.5}})");
  const IngestVerdict v = verdict_from_probe(probe, meta_for("song.mp3"));
  ASSERT_TRUE(v.ok);
  EXPECT_FALSE(v.has_video);
  EXPECT_FALSE(v.video);
  EXPECT_EQ(v.duration_ms, 12'500);
  EXPECT_EQ(codes(v.notes), std::vector<std::string>{"cover_art_ignored"});
  // The second sound stream has no usable sample rate, yet no `no_audio_sample_rate` appears:
  // these remarks speak of the first sound stream only.
  EXPECT_EQ(codes(v.unknowns), std::vector<std::string>{"no_audio_bit_depth"});
  EXPECT_EQ(v.unknowns[0].text, "aac does not carry a sample bit depth, so Marlow does not print one for song.mp3.");
  // ASSERT, because the lines below index the second element.
  ASSERT_EQ(v.audio_streams.size(), 2u);
  EXPECT_EQ(v.audio_streams[1].bit_depth, 24);
  EXPECT_FALSE(v.audio_streams[1].sample_rate);
  EXPECT_FALSE(v.audio_streams[1].channels);

  // With no codec name the sentence falls back to "that audio codec". The missing sample rate is
  // listed before the missing depth, and the missing channel count draws no remark.
  const Json bare = J(R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"1"}})");
  const IngestVerdict b = verdict_from_probe(bare, meta_for("x.wav"));
  EXPECT_EQ(codes(b.unknowns), (std::vector<std::string>{"no_audio_sample_rate", "no_audio_bit_depth"}));
  EXPECT_EQ(b.unknowns[1].text,
            "that audio codec does not carry a sample bit depth, so Marlow does not print one for x.wav.");
}

TEST(PreflightVerdict, JsonTextHasEveryKeyInOrder) {
  // This verdict is a pass, and still `refusal`, `refusal_code` and `picture_ends_ms` are among
  // the keys: empty fields are written out, not left off. The order is not alphabetical, so the
  // object type has to keep the order of insertion.
  const IngestVerdict v = verdict_from_probe(probe_with(Json::object()), meta_for("a.mp4"));
  const Json j = v.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preflight_version", "ok", "path", "name", "bytes", "refusal",
                                            "refusal_code", "container", "duration_ms", "picture_ends_ms", "has_video",
                                            "has_audio", "video", "audio", "audio_streams", "notes", "unknowns"}));
  // Only the number of members is pinned here, so adding or dropping a field of `video` or `audio`
  // means changing these counts, while a renamed one would slip by.
  EXPECT_EQ(j["video"].size(), 20u);
  EXPECT_EQ(j["audio"].size(), 6u);
  EXPECT_EQ(j["preflight_version"], 1);
}

// ---------------------------------------------------------------- the picture end

TEST(PictureEnd, GapsAroundTheThresholds) {
  struct Row {
    // Both in milliseconds: how long the picture is said to last, and where it was found to stop.
    std::int64_t claimed, found;
    // Whether the claim is the video stream's own or the container's. A container's length may
    // come from its sound, so a short picture is then a remark and not a refusal.
    bool from_stream;
    const char* code;  // "" when the verdict stays ok
    bool note;
    // Empty means no early end worth reporting, while 0 means that no picture was found at all.
    // The last two rows keep these apart.
    std::optional<std::int64_t> ends;
  } rows[] = {
      {5000, 4750, true, "", false, std::nullopt},           // 250 ms: nothing
      {5000, 4749, true, "", true, 4749},                    // 251 ms: a note
      {5000, 4001, true, "", true, 4001},                    // 999 ms: still a note
      {5000, 4000, true, "truncated_picture", false, 4000},  // a second, a fifth of the claim
      {5000, 4000, false, "", true, 4000},                   // the container's claim never refuses
      {20000, 19000, true, "", true, 19000},                 // a second but only a twentieth
      {5000, 0, true, "truncated_picture", false, 0},
      {0, 0, true, "", false, std::nullopt},
  };
  for (const auto& r : rows) {
    // `judge_picture_end` edits the verdict it is given, so each row starts from a fresh passing
    // one. Reusing it would carry a refusal or a note into the next row.
    IngestVerdict v = verdict_from_probe(probe_with(Json::object()), meta_for("a.mp4"));
    judge_picture_end(v, r.claimed, r.found, r.from_stream);
    EXPECT_EQ(v.refusal_code.value_or(""), r.code) << r.claimed << " " << r.found;
    EXPECT_EQ(v.ok, std::string(r.code).empty()) << r.claimed << " " << r.found;
    // The note and the refusal exclude each other: the rows that end refused expect no note,
    // though both kinds report where the picture ends.
    EXPECT_EQ(v.has_note("picture_ends_early"), r.note) << r.claimed << " " << r.found;
    EXPECT_EQ(v.picture_ends_ms, r.ends) << r.claimed << " " << r.found;
  }
  IngestVerdict v = verdict_from_probe(probe_with(Json::object()), meta_for("a.mp4"));
  judge_picture_end(v, 60'000, 30'000, true);
  EXPECT_EQ(v.refusal, "a.mp4 claims 1:00 of picture but it stops at 30s. The rest of the file is missing.");
  v = verdict_from_probe(probe_with(Json::object()), meta_for("a.mp4"));
  // Finding nothing at all has its own sentence, since "it stops at 0s" would mislead.
  judge_picture_end(v, 60'000, 0, true);
  EXPECT_EQ(v.refusal,
            "a.mp4 claims 1:00 of picture and no picture can be decoded out of it at all. The file is incomplete.");
  v = verdict_from_probe(probe_with(Json::object()), meta_for("a.mp4"));
  // The same gap as the first sentence, now measured against the container's claim. The ending
  // changes to "sound only" because the file is not taken to be incomplete.
  judge_picture_end(v, 60'000, 30'000, false);
  EXPECT_EQ(v.notes.back().text,
            "a.mp4 claims 1:00 of picture but it stops at 30s. Everything after that is sound only.");
}

// The bisection end to end: the real file's description, frame answers from a picture that stops
// early, and the probes the check asks for.
TEST(PictureEnd, BisectionFindsWhereThePictureStops) {
  testkit::TempDir dir;
  const fs::path clip = make_clip(dir / "clip.mp4", 10);
  const fs::path log = dir / "calls.log";
  // These variables steer the shim, which has no other channel from the test. Each is scoped so
  // that later tests do not inherit a mode, and the inner blocks give the two runs different
  // picture ends.
  testkit::ScopedEnv mode("FAKE_FFPROBE_MODE", "picture_end");
  testkit::ScopedEnv calls("FAKE_FFPROBE_LOG", log.string());
  {
    testkit::ScopedEnv end("FAKE_PICTURE_END", "4.000");
    const IngestVerdict v = preflight_path(clip.string(), media_test::shim());
    EXPECT_EQ(v.refusal_code, "truncated_picture");
    EXPECT_EQ(v.picture_ends_ms, 4000);
    EXPECT_EQ(v.refusal, "clip.mp4 claims 10s of picture but it stops at 4s. The rest of the file is missing.");
  }
  // Read before the second run, so the log holds the calls of the first one only and the count
  // below stays meaningful.
  const std::string probes = testkit::read_file(log);
  // The clip claims 10 s. The first look opens one second before that end and is two seconds wide,
  // and the look at the start tells a picture that stops early from one that cannot be decoded at
  // all.
  EXPECT_NE(probes.find("-read_intervals 9.000%11.000"), std::string::npos) << probes;
  EXPECT_NE(probes.find("-read_intervals 0.000%2.000"), std::string::npos) << probes;
  EXPECT_NE(probes.find("-show_entries packet=pts_time"), std::string::npos) << probes;
  // One description, the picture's first packets, the probe before the end, the one at the start
  // and at most ceil(log2(4 * 9)) steps.
  const auto lines = std::count(probes.begin(), probes.end(), '\n');
  // The search covers 9 s in quarter seconds, which is 36 steps. Five halvings cover 32 and six
  // cover 64, so six are enough and the limit is ten calls. A search that stopped narrowing would
  // show up here.
  EXPECT_LE(lines, 1 + 1 + 2 + 6);
  {
    // A frame at or after 9.000 answers the first look, so no search follows. The half second
    // missing at the end goes unreported, although `judge_picture_end` on its own would make a
    // note of a gap over 250 ms.
    testkit::ScopedEnv end("FAKE_PICTURE_END", "9.500");
    const IngestVerdict v = preflight_path(clip.string(), media_test::shim());
    EXPECT_TRUE(v.ok);
    EXPECT_FALSE(v.picture_ends_ms);
  }
}

// The variable-rate rule holds the numbers of the shared table the ffmpeg scripts read, and
// makes of every shared case what they make of it.
TEST(FrameRateRule, HoldsTheSharedTableAndItsCases) {
  // The constants live both in C++ and in this file, so a change to one must be made in the other,
  // or exports and verdicts would disagree about the same clip.
  const auto table = core::parse_json(testkit::read_file(testkit::source_dir() / "shared/frame-rate.json"));
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["first_packets"], frame_rate::FIRST_PACKETS);
  EXPECT_EQ((*table)["reordered"], frame_rate::REORDERED);
  EXPECT_EQ((*table)["long_frame"], frame_rate::LONG_FRAME);
  EXPECT_EQ((*table)["long_frames_allowed"], frame_rate::LONG_FRAMES_ALLOWED);
  EXPECT_EQ((*table)["average_departs"], frame_rate::AVERAGE_DEPARTS);
  EXPECT_EQ((*table)["standard_rates"],
            Json(std::vector<int>(frame_rate::STANDARD_RATES.begin(), frame_rate::STANDARD_RATES.end())));
  EXPECT_EQ((*table)["unknown_rate"], frame_rate::UNKNOWN_RATE);

  const auto cases =
      core::parse_json(testkit::read_file(testkit::source_dir() / "tests/fixtures/frame-rate-cases.json"));
  ASSERT_TRUE(cases);
  // Without a minimum, an emptied case file would pass, since the loop would have nothing to
  // check.
  ASSERT_GE((*cases)["rows"].size(), 10u);
  for (const auto& row : (*cases)["rows"]) {
    const auto judged = frame_rate::judge(row["times"].get<std::vector<double>>(), row["per_second"].get<double>(),
                                          row["average"].get<double>(), row["stated"].get<double>());
    EXPECT_EQ(judged.variable, row["variable"].get<bool>()) << row["what"].get<std::string>();
    // Rows without this key test only whether the rate varies.
    if (!row.contains("worked_rate")) continue;
    // The times are ticks of 1/per_second: the grid the picture is laid out on and its rate.
    const auto shortest = static_cast<std::int64_t>(std::llround(judged.shortest));
    const double per_second = row["per_second"].get<double>(), average = row["average"].get<double>();
    const auto rate = frame_rate::worked_rate(judged.variable, average, shortest,
                                              frame_rate::grid_frame(shortest, judged.usual, per_second, average), 1,
                                              static_cast<int>(per_second));
    // A default `Json` is null, so a case can demand that no rate be worked out by holding null.
    const Json got = rate ? Json::array({rate->num, rate->den}) : Json();
    EXPECT_EQ(got, row["worked_rate"]) << row["what"].get<std::string>();
  }
  // The choice leans upwards, with a little slack for an average just over a standard rate: 24.2
  // stays at 24, but 31 goes to 50 although 30 is nearer. Above the top it stays at 60, and 0 or
  // NaN gives 30.
  const std::pair<double, int> standard[] = {{21.834, 24}, {24.2, 24}, {28.8, 30}, {29.97, 30}, {31, 50},
                                             {57, 60},     {120, 60},  {0, 30},    {NAN, 30}};
  for (const auto& [average, rate] : standard) EXPECT_EQ(frame_rate::standard_rate(average), rate) << average;
}

// ---------------------------------------------------------------- real files

class PreflightFiles : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since encoding is slow. The order counts: the matrix and tagged
  // files are stream copies of clip.mp4, and the cut files are copies of full.mp4. Tests share the
  // results, so a test that needs to alter a file makes its own in a separate folder.
  static void SetUpTestSuite() {
    // Held by pointer so that the folder lives exactly from suite setup to teardown, not until the
    // program's static objects are destroyed.
    dir_ = new testkit::TempDir();
    const fs::path d = dir_->path();
    make_clip(d / "clip.mp4");
    // A display matrix: ffmpeg turns the "rotate" request into the track matrix of an MP4.
    make_media(d / "matrix.mp4", {"-i", (d / "clip.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    // A legacy tag: Matroska keeps it as a plain stream tag.
    make_media(d / "tagged.mkv", {"-i", (d / "clip.mp4").string(), "-c", "copy", "-metadata:s:v:0", "ROTATE=90"});
    // Every frame for the first second, then every fourth: 60 at its fastest, about 30 on average.
    make_media(d / "vfr.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=60:d=3", "-vf", "select='lt(t,1)+not(mod(n,4))'",
                               "-fps_mode", "vfr", "-c:v", "libx264"});
    // A phone's: 30 a second, each frame up to 1.5 ms off its place, slowing to 24 a second after
    // 8 s, past the packets read first. 28.9 on average.
    make_media(d / "phone.mp4", {"-f", "lavfi", "-i",
                                 "testsrc=s=64x48:r=30:d=10,settb=1/90000,setpts='(if(lt(N,240),N/30,8+(N-240)/24)+"
                                 "0.0015*sin(N*12.9898))/TB'",
                                 "-frames:v", "288", "-fps_mode", "passthrough", "-enc_time_base:v", "1/90000",
                                 "-video_track_timescale", "90000", "-c:v", "libx264"});
    // A steady rate and no sound, so the missing track is the only thing to remark on.
    make_media(d / "silent.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=1", "-c:v", "libx264"});
    make_media(d / "tone.wav", {"-f", "lavfi", "-i", "sine=d=1"});
    make_media(d / "cover.mp3",
               {"-f",   "lavfi",     "-i", "sine=d=2",  "-f", "lavfi", "-i",    "testsrc=s=64x64:d=1", "-map",
                "0",    "-map",      "1",  "-frames:v", "1",  "-c:v",  "mjpeg", "-disposition:v",      "attached_pic",
                "-c:a", "libmp3lame"});
    testkit::write_file(d / "cue.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    make_media(d / "subtitles.mkv", {"-i", (d / "cue.srt").string()});
    // A bare H.264 stream has no container around it to state a length, which is how a real file
    // reaches `no_duration`.
    make_media(d / "raw.h264", {"-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-c:v", "libx264", "-f", "h264"});
    // Dense enough that its streams' bit rates promise far more than a cut copy holds.
    make_media(d / "full.mp4", {"-f",   "lavfi",   "-i",        "testsrc2=s=320x240:r=25:d=10,noise=alls=60:allf=t",
                                "-f",   "lavfi",   "-i",        "sine=d=10",
                                "-c:v", "libx264", "-preset",   "ultrafast",
                                "-g",   "12",      "-b:v",      "2M",
                                "-c:a", "aac",     "-movflags", "+faststart"});
    const auto size = fs::file_size(d / "full.mp4");
    // The two shares fall on either side of the half that the size check asks for: 30 percent is
    // refused from the byte count alone, while 60 percent passes it and is caught only by looking
    // for the last picture. `+faststart` puts the index at the front, so both cut copies can still
    // describe themselves.
    for (auto [name, share] : {std::pair{"cut30.mp4", 30}, std::pair{"cut60.mp4", 60}}) {
      fs::copy_file(d / "full.mp4", d / name);
      auto r = testkit::run({"truncate", "-s", std::to_string(size * share / 100), (d / name).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Not empty, so it gets past the zero-byte check and has to be turned down by the reader
    // itself.
    testkit::write_file(d / "noise.mp4", std::string(4096, '\x5a'));
    testkit::write_file(d / "empty.mp4", "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between suite setup and teardown, as it reads through `dir_`. It does not check
  // that the file exists, which absent.mp4 relies on.
  static std::string at(const std::string& name) { return (dir_->path() / name).string(); }
  static testkit::TempDir* dir_;
};
testkit::TempDir* PreflightFiles::dir_ = nullptr;

TEST_F(PreflightFiles, EachFileGetsItsVerdict) {
  // Remarks here come from real containers: AAC and MP3 state no sample depth while the WAV does,
  // and tagged.mkv cannot have its rate proven only because it is Matroska, its frames being
  // copied from clip.mp4. cut60.mp4 keeps its unknown despite the refusal, whereas cut30.mp4 is
  // refused before any remark is made.
  struct Row {
    const char* file;
    const char* code;  // "" for ok
    std::vector<std::string> notes;
    std::vector<std::string> unknowns;
  } rows[] = {
      {"clip.mp4", "", {}, {"no_audio_bit_depth"}},
      {"matrix.mp4", "", {}, {"no_audio_bit_depth"}},
      {"tagged.mkv", "", {"legacy_rotation_not_applied"}, {"rate_unprovable", "no_audio_bit_depth"}},
      {"vfr.mp4", "", {"vfr_conformed", "no_audio"}, {}},
      {"phone.mp4", "", {"vfr_conformed", "no_audio"}, {}},
      {"silent.mp4", "", {"no_audio"}, {}},
      {"tone.wav", "", {}, {}},
      {"cover.mp3", "", {"cover_art_ignored"}, {"no_audio_bit_depth"}},
      {"subtitles.mkv", "no_streams", {}, {}},
      {"raw.h264", "no_duration", {}, {}},
      {"cut30.mp4", "truncated", {}, {}},
      {"cut60.mp4", "truncated_picture", {}, {"no_audio_bit_depth"}},
      {"noise.mp4", "unreadable", {}, {}},
      {"empty.mp4", "empty", {}, {}},
      {"absent.mp4", "missing", {}, {}},
  };
  for (const auto& r : rows) {
    const IngestVerdict v = preflight_path(at(r.file), FFPROBE);
    EXPECT_EQ(v.refusal_code.value_or(""), r.code) << r.file << ": " << v.refusal.value_or("");
    EXPECT_EQ(codes(v.notes), r.notes) << r.file;
    EXPECT_EQ(codes(v.unknowns), r.unknowns) << r.file;
    // Name and path are filled in for refusals too, even for the file that does not exist.
    EXPECT_EQ(v.name, r.file);
    EXPECT_EQ(v.path, at(r.file));
  }
}

TEST_F(PreflightFiles, FactsOfRealFiles) {
  IngestVerdict v = preflight_path(at("clip.mp4"), FFPROBE);
  ASSERT_TRUE(v.ok) << v.refusal.value_or("");
  EXPECT_EQ(v.duration_ms, 2000);
  EXPECT_EQ(v.container, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(v.video->display_width, 64);
  EXPECT_EQ(v.video->fps_num, 25);
  EXPECT_EQ(v.video->bit_depth, 8);
  EXPECT_EQ(v.video->rotation_source, "none");
  EXPECT_EQ(v.audio->codec, "aac");
  EXPECT_FALSE(v.picture_ends_ms);

  // ffprobe states the matrix's counter-clockwise turn; the picture is turned the other way.
  v = preflight_path(at("matrix.mp4"), FFPROBE);
  EXPECT_EQ(v.video->rotation_source, "display_matrix");
  EXPECT_EQ(v.video->rotation, 270);
  EXPECT_EQ(v.video->effective_rotation, 270);
  // The 64x48 frame stands on its side after a turn of 270, so the sides swap just as they do for
  // 90.
  EXPECT_EQ(v.video->display_width, 48);
  EXPECT_EQ(v.video->display_height, 64);

  v = preflight_path(at("tagged.mkv"), FFPROBE);
  EXPECT_EQ(v.video->rotation_source, "legacy_tag");
  EXPECT_EQ(v.video->rotation, 90);
  EXPECT_EQ(v.video->effective_rotation, 0);
  EXPECT_EQ(v.video->display_width, 64);
  EXPECT_FALSE(v.video->vfr_known);

  v = preflight_path(at("vfr.mp4"), FFPROBE);
  EXPECT_TRUE(v.video->vfr);
  EXPECT_EQ(v.video->r_frame_rate, "60/1");

  // Steady in the packets read, slower later: variable, and worked at a standard rate.
  v = preflight_path(at("phone.mp4"), FFPROBE);
  EXPECT_TRUE(v.video->vfr);
  EXPECT_TRUE(v.video->vfr_known);
  EXPECT_EQ(v.video->r_frame_rate, "30/1");
  // The frames average a little under 29 a second, which goes up to the standard 30. The fraction
  // is exactly 30/1 and not the measured average.
  EXPECT_EQ(v.video->fps_num, 30);
  EXPECT_EQ(v.video->fps_den, 1);

  v = preflight_path(at("tone.wav"), FFPROBE);
  EXPECT_EQ(v.audio->bit_depth, 16);
  EXPECT_FALSE(v.has_video);

  v = preflight_path(at("cut30.mp4"), FFPROBE);
  EXPECT_NE(v.refusal->find("It is truncated"), std::string::npos) << *v.refusal;
  // The size reported is that of the cut file as it lies on disk, not the size its streams
  // promise.
  EXPECT_EQ(v.bytes, static_cast<std::int64_t>(fs::file_size(at("cut30.mp4"))));

  v = preflight_path(at("cut60.mp4"), FFPROBE);
  ASSERT_TRUE(v.picture_ends_ms);
  EXPECT_LT(*v.picture_ends_ms, 9000);

  v = preflight_path(at("noise.mp4"), FFPROBE);
  EXPECT_EQ(v.refusal,
            "Marlow could not read noise.mp4. The media reader said: noise.mp4: Invalid data found when "
            "processing input.");
}

// Where decodable picture really ends: the last frame's start, from a full decode of the file.
double last_frame_s(const fs::path& file) {
  // Asking for frames and not packets makes ffprobe decode, so data that is present but cannot be
  // decoded does not count. This gives a measure independent of the search under test.
  const auto r = testkit::run_ffprobe(
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Stays at -1 when no frame decodes, which a real first frame at 0 cannot be mistaken for.
  double last = -1;
  std::size_t at = 0;
  while (at < r.out.size()) {
    // The cap handles a last line without a newline: `find` then returns its "not found" value,
    // the line runs to the end of the text, and `at` moves past it and ends the loop.
    const std::size_t nl = std::min(r.out.find('\n', at), r.out.size());
    const std::string line = r.out.substr(at, nl - at);
    // Blank lines are skipped because `std::stod` throws on empty text. Taking the largest time
    // means the result does not depend on the order of the output.
    if (!line.empty()) last = std::max(last, std::stod(line));
    at = nl + 1;
  }
  return last;
}

// ffprobe starts each probe at the keyframe before the time asked for. Frames before that time
// must not count as picture there: with keyframes three seconds apart, a cut file would read as
// ending up to three seconds late, and a picture that stops long before its sound would pass as
// whole. A frame that is still on screen at the time (a slide show) does count.
TEST_F(PreflightFiles, ThePictureEndCountsOnlyFramesShowingFromTheProbePoint) {
  testkit::TempDir d;
  // A keyframe every 75 frames at 25 a second is one every three seconds, far wider than the
  // quarter second the search works to.
  make_media(d / "sparse-keys.mp4",
             {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=10,noise=alls=60:allf=t", "-c:v", "libx264", "-preset",
              "ultrafast", "-g", "75", "-b:v", "1M", "-movflags", "+faststart"});
  fs::copy_file(d / "sparse-keys.mp4", d / "cut.mp4");
  const auto r =
      testkit::run({"truncate", "-s", std::to_string(fs::file_size(d / "cut.mp4") * 6 / 10), (d / "cut.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Five seconds of picture, twenty of sound; Matroska states no length per track, so the claim is
  // the container's and the short picture is a note.
  make_media(d / "early.mkv", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=5", "-f", "lavfi", "-i", "sine=d=20",
                               "-c:v", "libx264", "-c:a", "aac"});
  // One frame every two seconds: each stays on screen until the next.
  make_media(d / "slides.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=0.5:d=10", "-c:v", "libx264"});

  struct Row {
    const char* file;
    const char* code;  // "" for ok
    const char* note;  // "" for none
    // Separate from `note` because both a refusal and a note report an end. In slides.mp4 the
    // frames start at 0, 2, 4, 6 and 8 s, so none starts after the look at 9 s, but the one from 8
    // s is still showing and the picture counts as whole.
    bool ends_early;
  } rows[] = {
      {"cut.mp4", "truncated_picture", "", true},
      {"early.mkv", "", "picture_ends_early", true},
      {"slides.mp4", "", "", false},
      {"sparse-keys.mp4", "", "", false},
  };
  for (const auto& row : rows) {
    const fs::path file = d / row.file;
    const IngestVerdict v = preflight_path(file.string(), FFPROBE);
    EXPECT_EQ(v.refusal_code.value_or(""), row.code) << row.file << ": " << v.refusal.value_or("");
    EXPECT_EQ(v.has_note("picture_ends_early"), std::string(row.note) == "picture_ends_early") << row.file;
    ASSERT_EQ(v.picture_ends_ms.has_value(), row.ends_early) << row.file;
    if (!row.ends_early) continue;
    // Within the bisection's quarter second (and a frame) of the last frame that decodes.
    const double last_ms = last_frame_s(file) * 1000.0;
    // A quarter second from the search plus one 40 ms frame is 290 ms, so 300 leaves a little
    // room. Both sides are checked, as an end reported too late is as wrong as one too early.
    EXPECT_GE(static_cast<double>(*v.picture_ends_ms), last_ms - 300) << row.file;
    EXPECT_LE(static_cast<double>(*v.picture_ends_ms), last_ms + 300) << row.file;
  }
}

// ---------------------------------------------------------------- hostile inputs

TEST_F(PreflightFiles, WhatIsNotARegularFileIsMissingAndNeverProbed) {
  // Opening a pipe with no writer blocks, and /dev/zero has no end, so these have to be turned
  // away by their type before the reader sees them. Links are judged by what they lead to, and a
  // dangling one counts as absent. No size is given for any of them.
  testkit::TempDir d;
  fs::create_directory(d / "folder.mp4");
  fs::create_symlink(d / "nowhere.mp4", d / "broken.mp4");
  ASSERT_EQ(::mkfifo((d / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "device.mp4");
  fs::create_directory(d / "links");
  fs::create_symlink(d / "folder.mp4", d / "links" / "dir");
  for (const auto& p : {d / "folder.mp4", d / "broken.mp4", d / "pipe.mp4", d / "device.mp4", d / "links" / "dir",
                        d / "absent.mp4", fs::path("")}) {
    const IngestVerdict v = preflight_path(p.string(), FFPROBE);
    EXPECT_EQ(v.refusal_code, "missing") << p;
    EXPECT_FALSE(v.bytes) << p;
  }
  // A link through a folder link to a real file is the file.
  fs::create_symlink(dir_->path(), d / "media");
  EXPECT_TRUE(preflight_path((d / "media" / "clip.mp4").string(), FFPROBE).ok);
}

TEST_F(PreflightFiles, NamesThatLookLikeOptionsOrProtocolsAreOnlyFiles) {
  testkit::TempDir d;
  // ffmpeg's tools take a leading dash for an option and a prefix such as `pipe:` or `concat:` for
  // a protocol. Each name here is a copy of clip.mp4, so the right length of 2,000 ms shows that
  // the file itself was read.
  for (const std::string name : {"-i x.mp4", "pipe:0.mp4", "line\nbreak.mp4", "concat:a.mp4", "http:x.mp4"}) {
    fs::copy_file(at("clip.mp4"), d / name);
    const IngestVerdict v = preflight_path((d / name).string(), FFPROBE);
    EXPECT_TRUE(v.ok) << name << ": " << v.refusal.value_or("");
    EXPECT_EQ(v.duration_ms, 2000) << name;
  }
  // A relative path is the file in the working folder.
  const fs::path back = fs::current_path();
  // The working folder belongs to the whole process, so it has to be put back for later tests. The
  // check in between is an EXPECT for that reason: an ASSERT would return before the folder is
  // restored.
  fs::current_path(dir_->path());
  EXPECT_TRUE(preflight_path("clip.mp4", FFPROBE).ok);
  fs::current_path(back);
}

TEST_F(PreflightFiles, APlaylistNamedAsAVideoIsRefusedWithoutOpeningWhatItLists) {
  testkit::TempDir d;
  // A real, playable segment, so a reader that followed the list would succeed and not stop at an
  // error that looks like the refusal wanted here.
  make_media(d / "segment.ts", {"-f", "lavfi", "-i", "testsrc=s=64x48:d=2", "-c:v", "libx264", "-f", "mpegts"});
  testkit::write_file(d / "listed.txt", "not media\n");
  testkit::write_file(d / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                              (d / "segment.ts").string() +
                                              "\n#EXTINF:2,\nfile:" + (d / "listed.txt").string() +
                                              "\n#EXTINF:2,\nhttp://127.0.0.1:9/x.ts\n"
                                              "#EXT-X-ENDLIST\n");
  // Non-blocking, so that a read with nothing waiting returns -1 at once. Without the flag the
  // test would hang in just the case it hopes for.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches go on after the files are written and before the preflight. Inotify reports only
  // what happens once a watch exists, so the setup's own writes do not count, and a watch added
  // later would miss an opening.
  ASSERT_GE(::inotify_add_watch(watch, (d / "segment.ts").c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, (d / "listed.txt").c_str(), IN_OPEN | IN_ACCESS), 0);

  const IngestVerdict v = preflight_path((d / "playlist.mp4").string(), FFPROBE);
  EXPECT_EQ(v.refusal_code, "unreadable");
  EXPECT_EQ(v.refusal,
            "Marlow could not read playlist.mp4. The media reader said: it is not a kind of media file "
            "Marlow reads (a playlist or a list of other files).");
  // Large enough for many events. A buffer too small for the next one would make `read` fail as
  // well, and that would look the same as no event.
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a listed file was opened";
  ::close(watch);
}

TEST(PreflightChildren, AHungReaderIsStoppedAndWordedAsUnreadable) {
  testkit::TempDir d;
  const fs::path clip = make_clip(d / "clip.mp4", 1);
  testkit::ScopedEnv mode("FAKE_FFPROBE_MODE", "hang");
  // The shim does not answer in this mode, so the run lasts as long as the limit. 300 ms keeps the
  // test short and appears in the sentence as 0.3 seconds.
  const IngestVerdict v =
      preflight_path(clip.string(), media_test::shim(), ProbeOptions{std::chrono::milliseconds(300)});
  EXPECT_EQ(v.refusal_code, "unreadable");
  EXPECT_EQ(v.refusal,
            "Marlow could not read clip.mp4. The media reader said: it stopped answering and was stopped after 0.3 "
            "seconds.");
}

TEST(PreflightChildren, AMissingReaderAndAContextLineInItsError) {
  testkit::TempDir d;
  const fs::path clip = make_clip(d / "clip.mp4", 1);
  // The clip exists and only the reader's path leads nowhere, so the refusal has to blame the
  // install and not the file.
  IngestVerdict v = preflight_path(clip.string(), (d / "no-ffprobe").string());
  EXPECT_EQ(v.refusal_code, "probe_missing");
  EXPECT_EQ(v.refusal, "The media reader is missing from this install. Reinstall Marlow.");

  // Set only now, as the first call had no reader to steer. The sentence must come out with the
  // bare file name and without the context line in front.
  testkit::ScopedEnv mode("FAKE_FFPROBE_MODE", "context");
  v = preflight_path(clip.string(), media_test::shim());
  EXPECT_EQ(v.refusal,
            "Marlow could not read clip.mp4. The media reader said: clip.mp4: Invalid data found when "
            "processing input.");
}
