// The tail of a cut job: the verified length, the choice of the file the editor may upload, the
// smaller copy made by real ffmpeg under small limits (and by a stand-in that gets it wrong,
// stalls or is stopped), and the registry entries of what the job made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/wall_clock.hpp"
#include "jobs/child_run.hpp"
#include "jobs/job_table.hpp"
#include "jobs/outputs.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests steer the script through the environment given to runtime(): FIT_MODE picks how it
// behaves, FIT_SECONDS the length for the length mode, and FIT_RAN names a file whose presence
// shows that it ran.
fs::path fit_fake() { return testkit::source_dir() / "tests/fakes/fit_ffmpeg.sh"; }

using testkit::ffmpeg;

// Hands back standard output and drops the exit code, so a failed probe shows up as text that does
// not match, or as an exception from std::stod where a number is read.
std::string ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_ffprobe(argv).out;
}

// The packets of the first sound stream, hashed as they lie in the file.
std::string audio_packets(const fs::path& file) {
  // With -c copy nothing is decoded or encoded again, so two files give the same hash only when
  // their compressed sound is the same byte for byte. The closing "-" sends the hash to standard
  // output.
  auto r = testkit::run_ffmpeg(
      {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-c", "copy", "-f", "streamhash", "-hash", "sha256", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A 4-second cut made once per test process: 640x360 picture at a rate far above what small
// limits allow, with AAC sound.
const fs::path& big_cut() {
  // The pointer is not deleted, so no destructor runs at process exit and the path returned from
  // here stays good for each test.
  static testkit::TempDir* dir = new testkit::TempDir;
  static const fs::path cut = [] {
    const fs::path p = dir->path() / "cut.mp4";
    // 3 Mbit/s over 4 seconds aims at about 1.5 MB, well past the 400,000 bytes of small_limits().
    ffmpeg({"-f",        "lavfi",   "-i",       "testsrc2=size=640x360:rate=25:duration=4",
            "-f",        "lavfi",   "-i",       "sine=frequency=330:duration=4",
            "-c:v",      "libx264", "-preset",  "ultrafast",
            "-b:v",      "3M",      "-pix_fmt", "yuv420p",
            "-c:a",      "aac",     "-b:a",     "96k",
            "-shortest", p.string()});
    return p;
  }();
  return cut;
}

// A job folder holding a copy of the big cut.
struct JobDir {
  // Members are built in the order they are declared: paths needs both data and job_id, so it has
  // to stay below them.
  testkit::TempDir data;
  std::string job_id = new_id();
  JobPaths paths = job_paths(data.path(), "P", job_id);
  JobDir() {
    // This has to come before the copy, because fs::copy_file does not make the folder it writes
    // into.
    fs::create_directories(paths.tmp);
    fs::copy_file(big_cut(), paths.cut_mp4);
  }
  // The name a copy has while it is being written. It must be gone after every ending, whether the
  // copy was accepted, refused or stopped.
  fs::path partial() const { return paths.dir / PARTIAL_COPY; }
};

Runtime runtime(std::string ffmpeg_program, std::vector<std::pair<std::string, std::string>> env = {}) {
  Runtime rt;
  rt.ffmpeg = std::move(ffmpeg_program);
  rt.ffprobe = "ffprobe";
  rt.env = std::move(env);
  return rt;
}

Json render_answer(double seconds) { return Json{{"ok", true}, {"verify", {{"duration_s", seconds}}}}; }

// Limits a few hundred kilobytes wide, with room for 96 kbit/s of copied sound.
UploadLimits small_limits() {
  // 400,000 bytes are 3,200,000 bits, and 90 % of that is 2,880,000. Over the 4-second cut this
  // gives 720,000 bit/s; less the 160,000 set aside for sound, 560,000 remain for the picture,
  // above the 100,000 floor. The sound share is a reserve, not an encoding rate, since the sound
  // is copied.
  UploadLimits l;
  l.max_bytes = 400'000;
  l.budget_bits = 2'880'000;  // 90 % of the size in bits
  l.audio_bps = 160'000;
  l.min_video_bps = 100'000;
  return l;
}

TEST(UploadFit, VerifiedLengthFromTheRenderAnswer) {
  // A number under verify wins over the outer one: 2700.0 beats 1.0 in the first row. When verify
  // holds no usable number (a string, null, an array) the outer value counts, so 12.3456 s becomes
  // 12,346 ms. Negative lengths, wrong types and answers that are not objects all end as 0, which
  // choose_upload treats as no known length.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json{{"verify", {{"duration_s", 2700.0}}}, {"duration_s", 1.0}}, 2'700'000},
      {Json{{"verify", {{"duration_s", "2700"}}}, {"duration_s", 12.3456}}, 12'346},
      {Json{{"verify", nullptr}, {"duration_s", 0.0005}}, 1},  // halves away from zero
      {Json{{"verify", Json::array()}, {"duration_s", 0.0004}}, 0},
      {Json{{"duration_s", 2.0}}, 2'000},
      {Json{{"duration_s", -3.2}}, 0},
      {Json{{"verify", {{"duration_s", -0.0}}}}, 0},
      {Json{{"duration_s", 1e300}}, ~std::uint64_t{0}},  // saturates: judged too long, never wrapped
      {Json{{"duration_s", true}}, 0},
      {Json{{"duration_s", nullptr}}, 0},
      {Json::object(), 0},
      {Json::array(), 0},
      {Json("duration_s"), 0},
  };
  for (const auto& [answer, ms] : cases) EXPECT_EQ(verified_ms(answer), ms) << answer.dump();
}

TEST(UploadFit, ChoiceByLengthThenSizeThenBudget) {
  const std::uint64_t MiB = 1'048'576;
  struct Case {
    std::uint64_t ms, bytes;
    std::string want;  // "cut", "copy <rate>" or the reason
  };
  // Length is judged first: 3,600,000 ms still passes, and one more is too_long even for a single
  // byte. Size comes next, with 419,430,400 bytes (400 MiB) still allowed. Past that the rate is
  // the bit budget over the time, less the sound's share: 3,019,898,880 bits over 2,700 s are
  // 1,118,481 bit/s, and taking off 320,000 leaves 798,481.
  const Case cases[] = {
      {2'700'000, 380 * MiB, "cut"},
      {2'700'000, 900 * MiB, "copy 798481"},
      {3'600'000, 419'430'400, "cut"},
      {3'600'000, 419'430'401, "copy 518860"},
      {3'600'001, 1, "too_long"},
      {3'660'000, 1, "too_long"},
      {3'660'000, 900 * MiB, "too_long"},
      {~std::uint64_t{0}, 900 * MiB, "too_long"},
      {0, 419'430'400, "cut"},  // no length, small enough: the cut itself
      {0, 419'430'401, "too_big"},
      {1, 900 * MiB, "copy 3019898560000"},
  };
  for (const auto& c : cases) {
    const UploadChoice got = choose_upload(c.ms, c.bytes, UploadLimits{});
    // Starts empty, so a choice that matched none of the three kinds would fail the comparison.
    std::string text;
    if (std::holds_alternative<UseCut>(got)) text = "cut";
    if (const auto* copy = std::get_if<MakeCopy>(&got)) text = fmt::format("copy {}", copy->video_bps);
    if (const auto* none = std::get_if<NoUpload>(&got)) text = none->why;
    EXPECT_EQ(text, c.want) << c.ms << " ms, " << c.bytes << " bytes";
  }
  // Budgets below the sound's share or the lowest picture rate make no copy.
  UploadLimits tight;
  // The calls below pass 11 bytes, one over this limit, so the cut itself is ruled out and the
  // budget alone decides.
  tight.max_bytes = 10;
  tight.budget_bits = 1'000'000;
  tight.audio_bps = 320'000;
  tight.min_video_bps = 400'000;
  // Sound and lowest picture rate need 720,000 bit/s together, and 1,000,000 bits last just under
  // 1,389 ms at that rate. In the last row the sound's share is larger than the whole rate; the
  // difference must count as no copy, not wrap to a huge number.
  const std::pair<std::uint64_t, std::string> budgets[] = {
      {1'388, "copy 400461"},  // 720,461 bit/s: just enough
      {1'389, "too_big"},      // 719,942 bit/s: the picture would get less than 400,000
      {4'000, "too_big"},      // 250,000 bit/s: not even the sound fits
  };
  for (const auto& [ms, want] : budgets) {
    const UploadChoice got = choose_upload(ms, 11, tight);
    std::string text = std::holds_alternative<NoUpload>(got) ? std::get<NoUpload>(got).why
                       : std::holds_alternative<MakeCopy>(got)
                           ? fmt::format("copy {}", std::get<MakeCopy>(got).video_bps)
                           : "cut";
    EXPECT_EQ(text, want) << ms;
  }
}

TEST(UploadFit, CopyArgumentsForA45MinuteCut) {
  const auto choice = choose_upload(2'700'000, 900u * 1'048'576, UploadLimits{});
  // Has to be an ASSERT: std::get throws on any other choice.
  ASSERT_TRUE(std::holds_alternative<MakeCopy>(choice));
  const auto args = fit_args("/jobs/a b/cut.mp4", "/jobs/a b/-x.mp4", std::get<MakeCopy>(choice).video_bps);
  // The peak rate is 1.25 times the average, rounded down (798,481 gives 998,101), and the buffer
  // is twice the average (1,596,962). The question mark in 0:a:0? lets a cut without sound
  // through, and the file: prefix keeps ffmpeg from reading a name as an option or another
  // protocol.
  const std::vector<std::string> want{"-v",        "error",      "-nostdin",
                                      "-y",        "-i",         "file:/jobs/a b/cut.mp4",
                                      "-map",      "0:v:0",      "-map",
                                      "0:a:0?",    "-c:v",       "libx264",
                                      "-preset",   "veryfast",   "-b:v",
                                      "798481",    "-maxrate",   "998101",
                                      "-bufsize",  "1596962",    "-pix_fmt",
                                      "yuv420p",   "-c:a",       "copy",
                                      "-movflags", "+faststart", "file:/jobs/a b/-x.mp4"};
  EXPECT_EQ(args, want);
  // A relative name is made absolute, so a leading dash is never read as an option.
  EXPECT_EQ(fit_args("-i", "out.mp4", 1).front(), "-v");
  // Index 5 is the value that follows -i in the list.
  EXPECT_EQ(fit_args("-i", "out.mp4", 1)[5], "file:" + (fs::current_path() / "-i").string());
}

TEST(UploadFit, RealCopyFitsUnderSmallLimitsWithTheSoundUnchanged) {
  JobDir job;
  const auto ctl = std::make_shared<Controls>();
  Outputs out;
  const auto limits = small_limits();
  // If the cut already fitted, it would be its own upload and the encoder would not be tried.
  ASSERT_GT(fs::file_size(job.paths.cut_mp4), limits.max_bytes);
  // An empty result means the job may go on. A filled one carries the state and the answer the job
  // has to end with.
  auto stop = fit_for_upload(render_answer(4.0), runtime("ffmpeg"), job.paths, job.job_id, ctl,
                             std::chrono::steady_clock::now() + 10min, out, limits);
  ASSERT_FALSE(stop) << stop->second.dump();
  // The copy becomes the upload while the cut stays the render; bytes and duration_ms go on
  // describing the cut, not the copy.
  ASSERT_EQ(out.upload, job.paths.upload_mp4);
  EXPECT_FALSE(out.upload_why);
  EXPECT_EQ(out.render, job.paths.cut_mp4);
  EXPECT_EQ(out.bytes, fs::file_size(job.paths.cut_mp4));
  EXPECT_EQ(out.duration_ms, 4'000u);
  EXPECT_FALSE(fs::exists(job.partial()));

  const fs::path copy = job.paths.upload_mp4;
  EXPECT_LE(fs::file_size(copy), limits.max_bytes);
  EXPECT_EQ(ffprobe({"-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", copy.string()}),
            "h264\n");
  // ffprobe names this container by a list of related formats, so the test searches for mp4
  // instead of comparing the whole text.
  EXPECT_NE(ffprobe({"-show_entries", "format=format_name", "-of", "csv=p=0", copy.string()}).find("mp4"),
            std::string::npos);
  const double seconds = std::stod(ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", copy.string()}));
  EXPECT_NEAR(seconds, 4.0, 0.1);
  EXPECT_EQ(audio_packets(copy), audio_packets(job.paths.cut_mp4));
}

TEST(UploadFit, NoCopyIsTriedWhenTheLengthRulesItOut) {
  struct Case {
    Json answer;
    std::uint64_t max_bytes;
    std::string why;
  };
  // The 10,000,000,000-byte row shows length refusing a cut that is small enough; the 10-byte rows
  // put the cut over the size, so a missing or zero length ends as too_big.
  const Case cases[] = {
      {render_answer(3'660.0), 10'000'000'000, "too_long"},  // 61 minutes, however small
      {render_answer(3'660.0), 10, "too_long"},
      {Json{{"ok", true}}, 10, "too_big"},  // over the size and no length to plan a copy by
      {render_answer(0.0), 10, "too_big"},
  };
  for (const auto& c : cases) {
    JobDir job;
    const fs::path ran = job.data.path() / "ffmpeg-ran";
    // Size alone is changed here. The default length limit stays, and 3,660 s lies a minute above
    // it.
    UploadLimits limits;
    limits.max_bytes = c.max_bytes;
    Outputs out;
    auto stop =
        fit_for_upload(c.answer, runtime(fit_fake().string(), {{"FIT_RAN", ran.string()}}), job.paths, job.job_id,
                       std::make_shared<Controls>(), std::chrono::steady_clock::now() + 1min, out, limits);
    // Having no upload does not end the job: there is no stop, the reason goes to upload_why and
    // the render is still handed on.
    EXPECT_FALSE(stop);
    EXPECT_FALSE(out.upload) << c.answer.dump();
    EXPECT_EQ(out.upload_why, c.why) << c.answer.dump();
    EXPECT_FALSE(fs::exists(ran)) << "ffmpeg ran for " << c.answer.dump();
    EXPECT_EQ(out.render, job.paths.cut_mp4);
  }
}

TEST(UploadFit, ACopyThatIsWrongIsRemovedAndTheCutHasNoUpload) {
  struct Case {
    std::string mode, seconds;
    bool accepted;
  };
  // The answer below claims 2.0 s, so each length is measured against that and not against the 4
  // seconds the copied cut really lasts.
  const Case cases[] = {
      {"length", "1.85", false},  // 150 ms short
      {"length", "2.15", false},  // 150 ms long
      {"length", "1.95", true},   // 50 ms short: within the tolerance
      {"nothing", "", false},    {"fail", "", false},
  };
  for (const auto& c : cases) {
    JobDir job;
    UploadLimits limits = small_limits();
    Outputs out;
    auto stop = fit_for_upload(
        render_answer(2.0), runtime(fit_fake().string(), {{"FIT_MODE", c.mode}, {"FIT_SECONDS", c.seconds}}), job.paths,
        job.job_id, std::make_shared<Controls>(), std::chrono::steady_clock::now() + 5min, out, limits);
    ASSERT_FALSE(stop) << c.mode;
    EXPECT_FALSE(fs::exists(job.partial())) << c.mode << " " << c.seconds;
    if (c.accepted) {
      EXPECT_EQ(out.upload, job.paths.upload_mp4);
      EXPECT_TRUE(fs::is_regular_file(job.paths.upload_mp4));
    } else {
      EXPECT_FALSE(out.upload) << c.mode << " " << c.seconds;
      // A copy that failed or came out wrong is reported like one that could not be planned,
      // because the cut is still over the size.
      EXPECT_EQ(out.upload_why, "too_big") << c.mode << " " << c.seconds;
      EXPECT_FALSE(fs::exists(job.paths.upload_mp4));
    }
  }
  // A copy over the size limit is refused as well: the real encoder's copy is larger than 1,000 bytes.
  JobDir job;
  UploadLimits limits = small_limits();
  // budget_bits is left alone, so the encoder still aims at 560,000 bit/s for the picture. The
  // plan goes through and the refusal has to come from the size of the finished file.
  limits.max_bytes = 1'000;
  Outputs out;
  auto stop = fit_for_upload(render_answer(4.0), runtime("ffmpeg"), job.paths, job.job_id, std::make_shared<Controls>(),
                             std::chrono::steady_clock::now() + 5min, out, limits);
  ASSERT_FALSE(stop);
  EXPECT_EQ(out.upload_why, "too_big");
  EXPECT_FALSE(fs::exists(job.partial()));
  EXPECT_FALSE(fs::exists(job.paths.upload_mp4));
}

TEST(UploadFit, StoppedCopiesEndTheJobAndLeaveNoPartialFile) {
  struct Case {
    std::string how;
    std::string state, code;
  };
  // A cancel is a state of its own; a passed deadline and a program that cannot be found are both
  // failures, told apart by their code.
  const Case cases[] = {
      {"cancel", "cancelled", "cancelled"},
      {"deadline", "failed", "timeout"},
      {"missing", "failed", "engine_missing"},
  };
  for (const auto& c : cases) {
    JobDir job;
    const auto ctl = std::make_shared<Controls>();
    Outputs out;
    const std::string program = c.how == "missing" ? (job.data.path() / "no-ffmpeg").string() : fit_fake().string();
    const auto deadline = std::chrono::steady_clock::now() + (c.how == "deadline" ? 1500ms : 5min);
    std::thread canceller;
    if (c.how == "cancel")
      canceller = std::thread([&] {
        // Waiting for the partial file makes the cancel hit a copy already under way. The wait
        // ends after 2,000 rounds of 10 ms, at least 20 seconds, so a script that writes nothing
        // cannot hold the test.
        for (int i = 0; i < 2000 && !fs::exists(job.partial()); ++i) std::this_thread::sleep_for(10ms);
        ctl->cancel.store(true);
      });
    auto stop = fit_for_upload(render_answer(4.0), runtime(program, {{"FIT_MODE", "hang"}}), job.paths, job.job_id, ctl,
                               deadline, out, small_limits());
    // Joined before the first ASSERT: leaving the loop body with a joinable std::thread would
    // terminate the process, and the thread uses job and ctl by reference.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(stop) << c.how;
    EXPECT_EQ(stop->first, c.state) << c.how;
    EXPECT_EQ(stop->second["code"], c.code) << c.how;
    EXPECT_FALSE(fs::exists(job.partial())) << c.how;
    EXPECT_FALSE(fs::exists(job.paths.upload_mp4)) << c.how;
  }
}

// ---- registration ----

std::vector<Entry> registry_of(const fs::path& data) {
  auto r = read_registry(data, "P");
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded here
  // and callers get an empty list.
  EXPECT_TRUE(r);
  return r ? *r : std::vector<Entry>{};
}

TEST(OutputRegistration, TheCutThatIsItsOwnUploadIsEnteredOnce) {
  JobDir job;
  Outputs out;
  out.render = job.paths.cut_mp4;
  out.upload = job.paths.cut_mp4;
  // Taken before the call, as a lower bound for the entry's creation time.
  const auto before = core::now_ms();
  auto tokens = register_outputs(job.data.path(), "P", job.job_id, out, "ffprobe");
  ASSERT_TRUE(tokens) << tokens.error().sentence;
  ASSERT_EQ(tokens->size(), 2u);
  // Both roles are answered, yet they share one token because they name the same file.
  EXPECT_EQ(tokens->at("render"), tokens->at("upload"));
  const auto entries = registry_of(job.data.path());
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.token, tokens->at("render"));
  EXPECT_EQ(e.kind, "render");
  EXPECT_EQ(e.name, "Multi-camera cut.mp4");
  EXPECT_EQ(e.path, job.paths.cut_mp4.string());
  EXPECT_EQ(e.bytes, fs::file_size(job.paths.cut_mp4));
  EXPECT_EQ(e.job_id, job.job_id);
  EXPECT_GE(e.created_ms, before);
  EXPECT_EQ(e.facts["has_video"], true);
  EXPECT_NEAR(e.facts["duration_ms"].get<double>(), 4000, 100);
}

TEST(OutputRegistration, EachMadeFileByRoleAndMissingOnesLeftOut) {
  JobDir job;
  fs::copy_file(big_cut(), job.paths.upload_mp4);
  const fs::path srt = job.paths.dir / "cut.srt";
  testkit::write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  const fs::path fifo = job.paths.dir / "fifo.xml";
  // Opening a FIFO that has no writer blocks, so probing it would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::optional<fs::path> premiere;
    std::vector<std::string> roles;
  };
  // The last row names the subtitle file in two roles and gets two entries, unlike a cut that is
  // its own upload.
  const Case cases[] = {
      {job.paths.timeline_xml, {"render", "upload", "srt"}},  // the timeline is not there
      {fifo, {"render", "upload", "srt"}},                    // not a regular file: never probed, never entered
      {job.paths.dir, {"render", "upload", "srt"}},           // a folder
      {srt, {"render", "upload", "premiere", "srt"}},
  };
  for (const auto& c : cases) {
    // A fresh data folder per row starts each with an empty registry, while the made files stay in
    // the one job folder.
    testkit::TempDir data;
    Outputs out;
    out.render = job.paths.cut_mp4;
    out.upload = job.paths.upload_mp4;
    out.premiere = c.premiere;
    out.srt = srt;
    auto tokens = register_outputs(data.path(), "P", job.job_id, out, "ffprobe");
    ASSERT_TRUE(tokens);
    const auto entries = registry_of(data.path());
    std::vector<std::string> roles;
    for (const auto& e : entries) roles.push_back(e.kind);
    EXPECT_EQ(roles, c.roles);
    ASSERT_EQ(tokens->size(), c.roles.size());
    // Works as a lookup because no kind occurs twice in a row's entries.
    for (const auto& e : entries) EXPECT_EQ(tokens->at(e.kind), e.token);
    EXPECT_NE(tokens->at("render"), tokens->at("upload"));
    EXPECT_EQ(entries[1].name, "Multi-camera cut (for the editor).mp4");
    EXPECT_EQ(entries[1].facts["has_audio"], true);
    EXPECT_EQ(entries.back().facts, (Json{{"ok", true}}));
    EXPECT_EQ(entries.back().name, "Multi-camera cut.srt");
    // The files of one call share one creation time.
    EXPECT_EQ(entries.front().created_ms, entries.back().created_ms);
  }
}

TEST(OutputRegistration, AFullRegistryTakesNothing) {
  JobDir job;
  const fs::path xml = job.paths.timeline_xml;
  testkit::write_file(xml, "<xmeml/>");
  ASSERT_TRUE(with_registry(job.data.path(), "P", [](std::vector<Entry>& list) {
    // 1,999 entries leave one place. The cut counts once for its two roles and the timeline needs
    // a second place, which would make 2,001.
    for (int i = 0; i < 1999; ++i) {
      Entry e;
      e.token = new_id();
      e.kind = "source";
      e.path = fmt::format("/media/{}.wav", i);
      e.name = "x";
      e.facts = Json{{"ok", true}};
      list.push_back(e);
    }
    return Json(nullptr);
  }));
  const std::string before = testkit::read_file(registry_path(job.data.path(), "P"));
  Outputs out;
  out.render = job.paths.cut_mp4;
  out.upload = job.paths.cut_mp4;
  out.premiere = xml;
  auto tokens = register_outputs(job.data.path(), "P", job.job_id, out, "ffprobe");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), refuse("too_many", std::nullopt, "this project already holds 2000 picked files and cuts"));
  // The file is compared byte for byte: the cut must not slip in alone when the timeline finds no
  // room.
  EXPECT_EQ(testkit::read_file(registry_path(job.data.path(), "P")), before);
  // One file still fits.
  out.premiere.reset();
  EXPECT_TRUE(register_outputs(job.data.path(), "P", job.job_id, out, "ffprobe"));
  EXPECT_EQ(registry_of(job.data.path()).size(), 2000u);
}

TEST(OutputRegistration, NothingMadeIsAnEmptyMapAndNoEntry) {
  testkit::TempDir data;
  auto tokens = register_outputs(data.path(), "P", new_id(), Outputs{}, "ffprobe");
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->empty());
  // Reading must succeed and give no entries, even in a data folder where no file was ever
  // entered.
  EXPECT_TRUE(registry_of(data.path()).empty());
}

}  // namespace
}  // namespace marlow::editor_multicam
