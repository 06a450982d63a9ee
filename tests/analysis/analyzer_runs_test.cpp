/*
 * Runs the analyzers against a recording fake program and checks what was started, with which
 * arguments, environment and scratch files, and how the printed answer is judged. `Bench` carries
 * most tests: `answer()` scripts the next child, `run()` starts it, and `args()`, `env()`,
 * `started()` and `scratch_files()` read back what it left. Those files outlive a run, so
 * `answer()` has to reset them before a run that expects something else. `READS`, `LOWERED` and
 * the registered process groups are shared by the whole process, so tests compare or restore them.
 * Two later tests run the real shot and read scripts instead.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "analysis/analyzer_runs.hpp"
#include "analysis/facts_child.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception_spine;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Takes only pieces that end in a NUL: "a\0b\0" gives a and b, while text after the last NUL is
// dropped. Empty pieces are kept, so an empty argument still counts as one.
std::vector<std::string> nul_split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t z; (z = text.find('\0', start)) != std::string::npos; start = z + 1)
    out.push_back(text.substr(start, z - start));
  return out;
}

// Makes the test clips and is also the value expected after sonoprobe's `--ffmpeg`, so both sides
// go through one lookup.
std::string ffmpeg_program() { return runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"); }

// A resources root whose sidecar folder holds the recording stand-in under every name, node
// pointed at the same stand-in, and a short real clip to analyse.
struct Bench {
  // The folders are declared before the members that use their paths: construction needs them
  // first, and destruction runs the other way, so the environment members go before the folders
  // they point at.
  testkit::TempDir res, fake, scratch, media;
  fs::path fake_program = testkit::source_dir() / "tests" / "fakes" / "fake_analyzer.sh";
  testkit::ScopedEnv dir_env{"FAKE_DIR", fake.path().string()};
  testkit::ScopedEnv node_env{"TRIMHALL_NODE_BIN", (fake.path() / "node").string()};
  fs::path source = media.path() / "clip.mp4";
  fs::path model = media.path() / "ggml-base.en.bin";

  // Each Bench gets its own copies, so a test may rename or delete a sidecar file without touching
  // the source tree or another test.
  Bench() {
    fs::create_directories(res.path() / "sidecar");
    for (const char* name :
         {"prosody", "semantics", "camwatch", "figurefollow", "pixelprobe", "sonoprobe", "transcribe.mjs", "read.mjs",
          "shot_boundaries.mjs", "picture_facts.mjs", "motion_facts.mjs", "conform_facts.mjs"})
      fs::copy_file(fake_program, res.path() / "sidecar" / name);
    // The `.mjs` analyzers are started through node, so for them the fake records itself as `node`
    // and the script's path shows up as the first argument.
    fs::copy_file(fake_program, fake.path() / "node");
    // One second of a 440 Hz tone with a red 64x48 picture. It has to be real media because
    // prosody takes a WAV out of it with the real ffmpeg before the fake program is started.
    auto made = testkit::run({ffmpeg_program(), "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                              "-f", "lavfi", "-i", "color=c=red:s=64x48:d=1", "-shortest", source.string()});
    // A constructor cannot use ASSERT, which returns from the function, so a failed ffmpeg is
    // recorded here and the test goes on.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    testkit::write_file(model, "model");
  }
  // Rewrites all four files on each call, so the defaults also wipe an earlier exit code, stderr
  // text or mode; otherwise a "hang" set for one run would carry over into the next.
  void answer(const std::string& out, int code = 0, const std::string& err = "", const std::string& mode = "") const {
    testkit::write_file(fake.path() / "out", out);
    testkit::write_file(fake.path() / "err", err);
    testkit::write_file(fake.path() / "code", std::to_string(code));
    testkit::write_file(fake.path() / "mode", mode);
    std::error_code ec;
    // Without this, `started()` would still be true from an earlier run. `args` and `env` are not
    // cleared: they speak of the last child that did start, so read them only after a run that
    // started one.
    fs::remove(fake.path() / "started", ec);
  }
  bool started() const { return fs::exists(fake.path() / "started"); }
  // The arguments are recorded with NUL ends, which keeps blanks and newlines inside an argument
  // intact.
  std::vector<std::string> args() const { return nul_split(testkit::read_file(fake.path() / "args")); }
  // Tells an unset variable from an empty one: a bare `NAME` maps to nullopt, `NAME=` to an empty
  // string. The split is at the first equals sign, so `A=b=c` gives the value `b=c`.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& entry : nul_split(testkit::read_file(fake.path() / "env"))) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) out[entry] = std::nullopt;
      else out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
  }
  // Fills in what stays the same between calls: the model, the resources root, the scratch folder
  // and a progress callback that ignores its input. `shots` travels inside the source context
  // rather than as an argument of its own, and `src` replaces the generated clip when given.
  core::Result<std::string> run(const std::string& name, const Params& params = {},
                                std::optional<std::string> transcript = std::nullopt,
                                std::optional<std::string> energy = std::nullopt,
                                std::optional<std::string> shots = std::nullopt, RunOptions options = {},
                                std::optional<fs::path> src = std::nullopt) const {
    return run_analyzer_while(
        model.string(), res.path(), name, src.value_or(source), scratch.path(), params, transcript, energy,
        SourceContext{std::string(64, 'a'), media.path(), shots}, [](const Json&) {}, options);
  }
  // A directory listing comes in no set order, so the names are sorted before they are compared;
  // the expected lists in the tables must therefore be alphabetical.
  std::vector<std::string> scratch_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string TRANSCRIPT = R"({"words":[{"w":"hello","s":0,"e":0.4}],"word_count":1})";
// Gives the cut list "1200,2001": 0 is dropped, 2000.5 rounds up to 2001, and 1200 moves to the
// front although it is listed last.
const std::string SHOTS = R"({"boundaries":[{"t_ms":0},{"t_ms":2000.5},{"t_ms":1200}]})";

struct Marker {
  std::string name, marker, good;
};
// `good` is a small answer that the analyzer's own checks accept. Lexicon and semantics share a
// marker because both start the `semantics` program, with a different `--mode`; the analyzer name
// decides how the answer is then judged.
const Marker MARKERS[] = {
    {"transcribe", "__TRIMHALL_TRANSCRIBE__", R"({"ok":true,"words":[]})"},
    {"prosody", "__TRIMHALL_PROSODY__", R"({"frames":[1,2]})"},
    {"semantics", "__TRIMHALL_SEMANTICS__", R"({"segments":[]})"},
    {"camwatch", "__TRIMHALL_ACTIVITY__", R"({"activity":[]})"},
    {"figurefollow", "__TRIMHALL_TRACK__", R"({"track":[]})"},
    {"read", "__TRIMHALL_READ__", R"({"ok":true,"windows":[]})"},
    {"shots", "__TRIMHALL_SHOTS__", R"({"ok":true,"boundaries":[]})"},
    {"lexicon", "__TRIMHALL_SEMANTICS__", R"({"ok":true,"sentences":null})"},
    {"pixelprobe", "__TRIMHALL_PIXELPROBE__", R"({"ok":true,"spans":[],"frames":3})"},
    {"sonoprobe", "__TRIMHALL_SONOPROBE__", R"({"ok":true,"dead_air":{"spans":[]}})"},
    {"picture_facts", "__TRIMHALL_PICTURE_FACTS__", R"({"ok":true,"black":{"spans":[]}})"},
    {"motion_facts", "__TRIMHALL_MOTION_FACTS__", R"({"ok":true,"shots":[]})"},
    {"conform_facts", "__TRIMHALL_CONFORM_FACTS__", R"({"ok":true,"offsets":{"streams":[]}})"},
};
// Throws on an unknown name, so a misspelt row fails the test at once. The reference points into
// the static table and stays valid.
const Marker& marker_of(const std::string& name) {
  for (const auto& m : MARKERS)
    if (m.name == name) return m;
  throw std::runtime_error(name);
}

// Inputs every child row needs to get as far as its child.
Params params_for(const std::string& name) {
  // Only these two refuse to start without a time range. The fractional start shows up unchanged
  // on the command line, as the text it was given.
  if (name == "camwatch" || name == "figurefollow") return {{"start_ms", "1000.5"}, {"end_ms", "4000"}};
  return {};
}

}  // namespace

// Each row: the program started, its arguments with the placeholders {src}, {scratch}, {side}
// (the sidecar folder) and {ffmpeg}, which variables are set, and the scratch files written.
TEST(AnalyzerRuns, EachAnalyzerStartsItsProgramWithItsArgumentsAndEnvironment) {
  Bench b;
  // A row leaves `params` empty to pin the defaults and fills it to show an override. Absent
  // optionals mean that no such payload reached the run, which differs from a payload that is
  // there but holds nothing useful.
  struct Row {
    std::string name;
    Params params;
    std::optional<std::string> transcript, energy, shots;
    std::string program;  // "node" or the tool's name
    std::vector<std::string> args;
    std::vector<std::string> env_set;  // the rest of the recorded variables must be unset
    std::vector<std::string> files;
  };
  const std::vector<std::string> FF = {"PATH", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_FFPROBE_BIN"};
  // Defaults and overrides sit side by side: transcribe without params passes `--lang en` and with
  // `lang` set passes `de`; figurefollow's `hz` of 2 is passed on while its width stays 480.
  // Argument order is part of what is compared, so a new option must be added at its exact place
  // in the row.
  const std::vector<Row> rows = {
      {"transcribe",
       {},
       {},
       {},
       {},
       "node",
       {"{side}/transcribe.mjs", "--in", "{src}", "--lang", "en"},
       {"PATH", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_WHISPER_BIN", "TRIMHALL_WHISPER_MODEL"},
       {}},
      {"transcribe",
       {{"lang", "de"}},
       {},
       {},
       {},
       "node",
       {"{side}/transcribe.mjs", "--in", "{src}", "--lang", "de"},
       {"PATH", "TRIMHALL_FFMPEG_BIN", "TRIMHALL_WHISPER_BIN", "TRIMHALL_WHISPER_MODEL"},
       {}},
      {"prosody", {}, {}, {}, {}, "prosody", {"--in", "{scratch}/prosody.wav", "--win", "1.0"}, {}, {"prosody.wav"}},
      {"semantics",
       {},
       TRANSCRIPT,
       {},
       {},
       "semantics",
       {"--mode", "segment", "--in", "{scratch}/words.json"},
       {},
       {"words.json"}},
      {"camwatch",
       {{"start_ms", "1000.5"}, {"end_ms", "4000"}},
       {},
       {},
       {},
       "camwatch",
       {"--in", "{src}", "--start-ms", "1000.5", "--end-ms", "4000", "--hz", "4", "--offset-ms", "0"},
       {},
       {}},
      {"figurefollow",
       {{"start_ms", "0"}, {"end_ms", "9"}, {"hz", "2"}},
       {},
       {},
       {},
       "figurefollow",
       {"--in", "{src}", "--start-ms", "0", "--end-ms", "9", "--hz", "2", "--width", "480"},
       {},
       {}},
      {"read",
       {},
       TRANSCRIPT,
       {},
       {},
       "node",
       {"{side}/read.mjs", "--words", "{scratch}/read-words.json", "--backend", "afm", "--words-per-window", "450",
        "--max-windows", "24", "--seed", "7"},
       {"PATH"},
       {"read-words.json"}},
      {"read",
       {{"energy", "1"}, {"angles", "[\"a\"]"}, {"backend", "deterministic"}},
       TRANSCRIPT,
       R"({"energy":[]})",
       {},
       "node",
       {"{side}/read.mjs", "--words", "{scratch}/read-words.json", "--backend", "deterministic", "--words-per-window",
        "450", "--max-windows", "24", "--seed", "7", "--energy", "{scratch}/read-energy.json", "--angles", "[\"a\"]"},
       {"PATH"},
       {"read-energy.json", "read-words.json"}},
      // Only the one character "1" asks for energy peaks; an empty angles value is not passed.
      {"read",
       {{"energy", "true"}, {"angles", ""}},
       TRANSCRIPT,
       R"({"energy":[]})",
       {},
       "node",
       {"{side}/read.mjs", "--words", "{scratch}/read-words.json", "--backend", "afm", "--words-per-window", "450",
        "--max-windows", "24", "--seed", "7"},
       {"PATH"},
       {"read-words.json"}},
      {"shots", {}, {}, {}, {}, "node", {"{side}/shot_boundaries.mjs", "--in", "{src}", "--threshold", "0.3"}, FF, {}},
      {"lexicon",
       {},
       TRANSCRIPT,
       {},
       {},
       "semantics",
       {"--mode", "lex", "--in", "{scratch}/lexicon-words.json"},
       {},
       {"lexicon-words.json"}},
      {"pixelprobe",
       {{"hz", "4"}},
       {},
       {},
       {},
       "pixelprobe",
       {"--in", "{src}", "--hz", "4", "--max-px", "1280"},
       {},
       {}},
      {"sonoprobe",
       {},
       {},
       {},
       SHOTS,
       "sonoprobe",
       {"--in", "{src}", "--ffmpeg", "{ffmpeg}", "--cuts-file", "{scratch}/sonoprobe-cuts.txt"},
       {"PATH"},
       {"sonoprobe-cuts.txt"}},
      // Every cut at 0 ms: no cuts file for sonoprobe, an empty one for motion_facts.
      {"sonoprobe",
       {},
       {},
       {},
       R"({"boundaries":[{"t_ms":0}]})",
       "sonoprobe",
       {"--in", "{src}", "--ffmpeg", "{ffmpeg}"},
       {"PATH"},
       {}},
      {"motion_facts",
       {},
       {},
       {},
       R"({"boundaries":[{"t_ms":0}]})",
       "node",
       {"{side}/motion_facts.mjs", "--in", "{src}", "--cuts-file", "{scratch}/motion-facts-cuts.txt"},
       FF,
       {"motion-facts-cuts.txt"}},
      {"motion_facts", {}, {}, {}, {}, "node", {"{side}/motion_facts.mjs", "--in", "{src}"}, FF, {}},
      {"picture_facts", {}, {}, {}, {}, "node", {"{side}/picture_facts.mjs", "--in", "{src}"}, FF, {}},
      {"conform_facts", {}, {}, {}, {}, "node", {"{side}/conform_facts.mjs", "--in", "{src}"}, FF, {}},
  };
  // All rows share one Bench. The scratch folder is emptied before each run, as a file left by the
  // row before would break the exact listing at the end of the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + std::to_string(row.args.size()));
    for (const auto& f : b.scratch_files()) fs::remove(b.scratch.path() / f);
    const auto& m = marker_of(row.name);
    // Blanks around the object are trimmed; the text is handed on as printed.
    b.answer("__MARLOW_PROGRESS__ {\"pct\":5}\n" + m.marker + "   " + m.good + "  \n");
    auto r = b.run(row.name, row.params, row.transcript, row.energy, row.shots);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, m.good);
    EXPECT_EQ(core::trim_unicode(testkit::read_file(b.fake.path() / "started")), row.program);
    std::vector<std::string> want;
    for (auto a : row.args) {
      // `a` is a copy, so the table keeps its placeholders. Each placeholder is replaced once at
      // most in an argument: `{scratch}/words.json` becomes the scratch path followed by
      // `/words.json`.
      for (auto [from, to] : {std::pair<std::string, std::string>{"{src}", b.source.string()},
                              {"{scratch}", b.scratch.path().string()},
                              {"{side}", (b.res.path() / "sidecar").string()},
                              {"{ffmpeg}", ffmpeg_program()}})
        if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
      want.push_back(a);
    }
    EXPECT_EQ(b.args(), want);
    const auto env = b.env();
    // The map holds the variables the fake recorded. PATH is expected in all cases, so it is
    // compared by value: the augmented path when the row lists it, else the one this test process
    // has.
    for (const auto& [k, v] : env) {
      const bool wanted = std::find(row.env_set.begin(), row.env_set.end(), k) != row.env_set.end();
      if (k == "PATH") {
        if (wanted) {
          EXPECT_EQ(v, runtime::augmented_path());
        } else {
          EXPECT_EQ(v, std::optional<std::string>(std::getenv("PATH")));
        }
      } else {
        // Checks both ways: a listed variable that is missing fails, and so does an unlisted one
        // that leaks into the child.
        EXPECT_EQ(v.has_value(), wanted) << k;
      }
    }
    if (row.name == "transcribe") {
      EXPECT_EQ(env.at("TRIMHALL_WHISPER_MODEL"), b.model.string());
    }
    // The whole listing is compared, so an extra file left in the scratch folder fails as surely
    // as a missing one.
    EXPECT_EQ(b.scratch_files(), row.files);
  }
  // What the scratch files hold: the payloads whole, the cut list sorted without repeats.
  EXPECT_EQ(testkit::read_file(b.scratch.path() / "motion-facts-cuts.txt"), "");
  b.answer(marker_of("sonoprobe").marker + " " + marker_of("sonoprobe").good + "\n");
  ASSERT_TRUE(b.run("sonoprobe", {}, {}, {}, SHOTS));
  EXPECT_EQ(testkit::read_file(b.scratch.path() / "sonoprobe-cuts.txt"), "1200,2001");
  b.answer(marker_of("read").marker + " " + marker_of("read").good + "\n");
  ASSERT_TRUE(b.run("read", {{"energy", "1"}}, TRANSCRIPT, "{\"energy\":[1]}"));
  EXPECT_EQ(testkit::read_file(b.scratch.path() / "read-words.json"), TRANSCRIPT);
  EXPECT_EQ(testkit::read_file(b.scratch.path() / "read-energy.json"), "{\"energy\":[1]}");
  // A source named .WAV (any case) goes to prosody as it is; nothing is extracted.
  for (const auto& f : b.scratch_files()) fs::remove(b.scratch.path() / f);
  const fs::path wav = b.media.path() / "Talk.WAV";
  // Four bytes are no decodable sound, so an attempt to extract audio would fail here. The run
  // passing shows that the name alone decided.
  testkit::write_file(wav, "RIFF");
  b.answer(marker_of("prosody").marker + " " + marker_of("prosody").good + "\n");
  ASSERT_TRUE(b.run("prosody", {}, {}, {}, {}, {}, wav));
  EXPECT_EQ(b.args(), (std::vector<std::string>{"--in", wav.string(), "--win", "1.0"}));
  EXPECT_TRUE(b.scratch_files().empty());
}

// Every input a run needs is checked before anything starts or is written.
TEST(AnalyzerRuns, MissingInputsAndToolsAreReportedBeforeAnythingStarts) {
  Bench b;
  struct Row {
    std::string name;
    Params params;
    std::optional<std::string> transcript, energy, shots;
    std::string remove;  // a sidecar file taken away first
    std::string error;   // {side} is the sidecar folder
  };
  // Some rows also pin which check comes first. Camwatch without `start_ms` reports the missing
  // sidecar when that is gone too, and the missing param only once the program is there. Names are
  // matched exactly, so a capital letter or a trailing blank makes an unknown analyzer.
  // Descriptions end in an error even with the shots present, since they are filled elsewhere.
  const std::vector<Row> rows = {
      {"Shots", {}, {}, {}, {}, "", "spine: unknown analyzer Shots"},
      {"shots ", {}, {}, {}, {}, "", "spine: unknown analyzer shots "},
      {"", {}, {}, {}, {}, "", "spine: unknown analyzer "},
      {"transcribe", {}, {}, {}, {}, "transcribe.mjs", "transcribe sidecar missing: {side}/transcribe.mjs"},
      {"shots", {}, {}, {}, {}, "shot_boundaries.mjs", "shots sidecar missing: {side}/shot_boundaries.mjs"},
      {"read", {}, {}, {}, {}, "", "read needs the transcript; ask for `transcribe` in the same call"},
      {"read",
       {{"energy", "1"}},
       TRANSCRIPT,
       {},
       {},
       "",
       "read was asked for energy peaks but no audio_energy payload reached it: ask for `audio_energy` in the same "
       "call, and check it did not fail"},
      {"read", {}, TRANSCRIPT, {}, {}, "read.mjs", "read sidecar missing: {side}/read.mjs"},
      {"semantics", {}, {}, {}, {}, "", "semantics needs the transcript; ask for `transcribe` in the same call"},
      {"semantics", {}, TRANSCRIPT, {}, {}, "semantics", "semantics sidecar missing"},
      {"lexicon", {}, {}, {}, {}, "", "lexicon needs the transcript; ask for `transcribe` in the same call"},
      {"lexicon", {}, TRANSCRIPT, {}, {}, "semantics", "lexicon sidecar missing (semantics)"},
      {"prosody", {}, {}, {}, {}, "prosody", "prosody sidecar missing: {side}/prosody"},
      {"camwatch", {{"end_ms", "1"}}, {}, {}, {}, "camwatch", "camwatch sidecar missing: {side}/camwatch"},
      {"camwatch", {{"end_ms", "1"}}, {}, {}, {}, "", "camwatch needs a start_ms param"},
      {"camwatch", {{"start_ms", "1"}}, {}, {}, {}, "", "camwatch needs an end_ms param"},
      {"figurefollow", {{"start_ms", "1"}}, {}, {}, {}, "", "figurefollow needs an end_ms param"},
      {"figurefollow", {}, {}, {}, {}, "figurefollow", "figurefollow sidecar missing: {side}/figurefollow"},
      {"pixelprobe", {}, {}, {}, {}, "pixelprobe", "pixelprobe sidecar missing"},
      {"sonoprobe", {}, {}, {}, SHOTS, "sonoprobe", "sonoprobe sidecar missing"},
      {"picture_facts", {}, {}, {}, {}, "picture_facts.mjs", "picture_facts sidecar missing"},
      {"motion_facts", {}, {}, {}, SHOTS, "motion_facts.mjs", "motion_facts sidecar missing"},
      {"conform_facts", {}, {}, {}, {}, "conform_facts.mjs", "conform_facts sidecar missing"},
      {"descriptions", {}, {}, {}, {}, "", "descriptions need the shots; ask for `shots` in the same call"},
      {"descriptions", {}, {}, {}, SHOTS, "", "descriptions deferred: filled in the background"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.error);
    const fs::path side = b.res.path() / "sidecar";
    const fs::path taken = b.media.path() / "taken";
    // Moves the file out of the sidecar folder instead of deleting it, so later rows find it
    // again. A rename cannot cross filesystems, so both folders must lie on the same one.
    if (!row.remove.empty()) fs::rename(side / row.remove, taken);
    // The call is needed even though no child should run: it clears `started`, which the check
    // below relies on.
    b.answer("__TRIMHALL_SHOTS__ {\"ok\":true}\n");
    const auto reads = READS.load();
    auto r = b.run(row.name, row.params, row.transcript, row.energy, row.shots);
    // Put back before anything is asserted, as the rows that follow need a complete sidecar
    // folder.
    if (!row.remove.empty()) fs::rename(taken, side / row.remove);
    ASSERT_FALSE(r);
    std::string want = row.error;
    if (auto at = want.find("{side}"); at != std::string::npos) want.replace(at, 6, side.string());
    EXPECT_EQ(r.error(), want);
    EXPECT_FALSE(b.started());
    EXPECT_TRUE(b.scratch_files().empty());
    // A refused read must not leave the count of running reads raised, so it is compared with the
    // value taken just before the call.
    EXPECT_EQ(READS.load(), reads);
  }
  // The model checked after the script, with its path; nothing started.
  fs::remove(b.model);
  auto r = b.run("transcribe");
  ASSERT_FALSE(r);
  // The script is still in place here, so the missing model is the one thing left to report.
  EXPECT_EQ(r.error(), "whisper model missing: " + b.model.string() + " (call trimhall_ensure_model first)");
  EXPECT_FALSE(b.started());
}

// Children that answer badly, late, twice, hugely, or not at all.
TEST(AnalyzerRuns, HostileChildrenGetClearSentencesOrTheirFirstGoodAnswer) {
  Bench b;
  struct Row {
    std::string label;
    std::string out;
    int code;
    std::string mode;
    bool good;  // the answer is the row's good object; else "produced no result"
  };
  // These three word their failures differently or take different inputs, so the same bad output
  // goes through each. The rows are built inside the loop because they contain the analyzer's own
  // marker and good answer.
  for (const std::string name : {"camwatch", "pixelprobe", "read"}) {
    const auto& m = marker_of(name);
    // The first marker followed by a readable object wins. A marker before `[1,2]` is passed over
    // and the next line is used, while a second good line after the first is ignored. The exit
    // code does not overrule an answer already printed, which is why exit 1 after a good line
    // still passes.
    const std::vector<Row> rows = {
        {"no marker", "plain text\n" + m.good + "\n", 1, "", false},
        {"the marker before a bracket, then a good line", m.marker + " [1,2]\n" + m.marker + " " + m.good + "\n", 0, "",
         true},
        {"two markers: the first decides", m.marker + " " + m.good + "\n" + m.marker + " {\"ok\":true,\"late\":1}\n", 0,
         "", true},
        {"exit 1 after a good answer", m.marker + " " + m.good + "\n", 1, "", true},
        {"a line that is not UTF-8 before the answer", "\xff\xfe\x80 bad\n" + m.marker + " " + m.good + "\n", 0, "",
         true},
        {"the marker inside a line", "prefix " + m.marker + " " + m.good + "\r\n", 0, "", true},
        {"200 MB of output before the answer", m.marker + " " + m.good + "\n", 0, "flood", true},
        {"a sleep left behind in the group", m.marker + " " + m.good + "\n", 0, "fork", true},
    };
    for (const auto& row : rows) {
      // The flood is the same for every runner: one is enough.
      if (row.mode == "flood" && name != "pixelprobe") continue;
      SCOPED_TRACE(name + ": " + row.label);
      // The pid file is written anew by the fork row; an old one from the previous analyzer would
      // make the check below look at the wrong process.
      fs::remove(b.fake.path() / "sleeper.pid");
      b.answer(row.out, row.code, "one\ntwo\n", row.mode);
      // The transcript goes to all three, though only read needs it to get as far as its child.
      auto r = b.run(name, params_for(name), TRANSCRIPT);
      if (row.good) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, m.good);
      } else {
        ASSERT_FALSE(r);
        // Camwatch adds the end of stderr, last line first, so "one\ntwo\n" is quoted as "two |
        // one". The other two leave it out when the child printed something without a marker.
        EXPECT_EQ(r.error(), name == "camwatch" ? "camwatch produced no result (stderr: two | one)"
                                                : name + " produced no result");
      }
      if (row.mode == "fork") {
        // The child itself has exited, but its sleeper is still in the process group, so the run
        // has to end the whole group. A killed process can take a moment to disappear, hence the
        // wait instead of a single look.
        const pid_t sleeper = std::stoi(testkit::read_file(b.fake.path() / "sleeper.pid"));
        EXPECT_TRUE(testkit::eventually_gone(sleeper));
      }
      // Holds after failed runs as well as good ones: a finished child's group must not stay
      // registered for the quit kill.
      EXPECT_EQ(facts_groups_registered(), 0u);
    }
  }
  // read fails in its runner's words when it printed nothing and failed.
  b.answer("", 3, "first\nlast\n");
  auto r = b.run("read", {}, TRANSCRIPT);
  ASSERT_FALSE(r);
  // Empty output with a failing exit code gives the exit status and stderr. The "no marker" row
  // above also exits with 1 but printed text, and there read only says that it produced no result.
  EXPECT_EQ(r.error(), "read exited exit status: 3 (stderr: last | first)");
}

// An answer that says it failed is refused, in the analyzer's own words, by every analyzer but the four
// whose "no sound" or "no faces" answer is itself the result: theirs is accepted whole.
TEST(AnalyzerRuns, AnAnswerSayingOkFalseIsRefusedOrKeptAsTheResult) {
  Bench b;
  const std::string refusal = R"({"ok": false, "error": "no sound"})";
  const std::set<std::string> kept{"prosody", "semantics", "camwatch", "figurefollow"};
  for (const auto& m : MARKERS) {
    SCOPED_TRACE(m.name);
    b.answer(m.marker + " " + refusal + "\n", 0);
    // Transcript and shots are given to all analyzers so that each one gets as far as its child;
    // those without a use for them still start.
    auto r = b.run(m.name, params_for(m.name), TRANSCRIPT, {}, SHOTS);
    if (kept.contains(m.name)) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, refusal);
      continue;
    }
    ASSERT_FALSE(r);
    // Three wordings are pinned: transcribe says "transcription failed" with the whole object,
    // read and shots quote the whole object after their name, and the rest take only the text of
    // its `error` field.
    if (m.name == "transcribe") {
      EXPECT_EQ(r.error(), "transcription failed: " + refusal);
    } else if (m.name == "read" || m.name == "shots") EXPECT_EQ(r.error(), m.name + " failed: " + refusal);
    else EXPECT_EQ(r.error(), m.name + " failed: no sound");
  }
  // Without a reason of its own.
  b.answer("__TRIMHALL_PIXELPROBE__ {\"ok\":false}\n");
  auto r = b.run("pixelprobe", params_for("pixelprobe"));
  ASSERT_FALSE(r);
  // With no `error` text to quote, the sentence falls back to a fixed reason.
  EXPECT_EQ(r.error(), "pixelprobe failed: an answer without its facts");
  // Long refusals are quoted by their first 300 characters (characters, not bytes).
  for (const std::string name : {"read", "shots"}) {
    // The opening is 21 bytes and each é takes two in UTF-8, so the text ends up as 1003 bytes but
    // 513 characters. A cut at 300 bytes would split an é, as 279 bytes after the opening is an
    // odd number; the first 300 characters are 21 plus 279 whole é.
    std::string text = "{\"ok\":false,\"error\":\"";
    while (text.size() < 1000) text += "é";
    text += "\"}";
    b.answer(marker_of(name).marker + " " + text + "\n");
    auto long_r = b.run(name, {}, TRANSCRIPT);
    ASSERT_FALSE(long_r);
    const std::string prefix = name + " failed: ";
    ASSERT_TRUE(long_r.error().starts_with(prefix));
    const std::string quoted = long_r.error().substr(prefix.size());
    EXPECT_EQ(core::utf8_code_points(quoted)->size(), 300u);
    EXPECT_TRUE(text.starts_with(quoted));
  }
}

TEST(AnalyzerRuns, FactsAndLexiconAnswersAreJudgedByTheirFields) {
  struct Row {
    std::string out, pointer, result;  // result: the payload, or "!" and the sentence
  };
  // `pointer` is the path to the list that must be there. `ok` has to be the boolean true, so the
  // string "true" is refused, and an object in place of the list counts as missing. A non-text
  // `error` such as 7 is not quoted. The 100000 open braces check that deep nesting ends in a
  // refusal and not in a crash.
  const std::vector<Row> rows = {
      {"M {\"ok\":true,\"spans\":[]}", "/spans", "{\"ok\":true,\"spans\":[]}"},
      {"M {\"ok\":true}", "/spans", "!pixelprobe failed: an answer without its facts"},
      {"M {\"ok\":true,\"spans\":{}}", "/spans", "!pixelprobe failed: an answer without its facts"},
      {"M {\"ok\":\"true\",\"spans\":[]}", "/spans", "!pixelprobe failed: an answer without its facts"},
      {"M {\"ok\":false,\"error\":\"bad file\"}", "/spans", "!pixelprobe failed: bad file"},
      {"M {\"ok\":false,\"error\":7}", "/spans", "!pixelprobe failed: an answer without its facts"},
      {"M {\"ok\":true,\"dead_air\":{\"spans\":[1]}}", "/dead_air/spans", "{\"ok\":true,\"dead_air\":{\"spans\":[1]}}"},
      {"M {not json", "/spans", "!pixelprobe answer unreadable: "},
      {"nothing marked", "/spans", "!pixelprobe produced no result"},
      {"M " + std::string(100000, '{'), "/spans", "!pixelprobe answer unreadable: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out.substr(0, 60));
    auto r = facts_answer(row.out, "M", "pixelprobe", row.pointer);
    // Errors are compared by their beginning only, because the "unreadable" sentences go on with
    // details that the table does not pin.
    if (row.result.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(row.result.substr(1))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, row.result);
    }
  }
  Bench b;
  // An empty second value marks an accepted answer. `sentences` may be null but must be present:
  // null passes as printed, while leaving the field out is a failure.
  const std::vector<std::pair<std::string, std::string>> lexicon = {
      {R"({"ok":true,"sentences":null})", ""},
      {R"({"ok":true})", "lexicon failed: no sentences in the answer"},
      {R"({"ok":false,"error":"no words"})", "lexicon failed: no words"},
      {R"({"ok":true,"sentences":[})", "lexicon answer unreadable: "},
  };
  for (const auto& [answer, error] : lexicon) {
    SCOPED_TRACE(answer);
    b.answer("__TRIMHALL_SEMANTICS__ " + answer + "\n");
    auto r = b.run("lexicon", {}, TRANSCRIPT);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, answer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    }
  }
  // The lexicon outside a spine run makes and removes a folder of its own.
  b.answer("__TRIMHALL_SEMANTICS__ {\"ok\":true,\"sentences\":[]}\n");
  auto made = lexicon_from_transcript(b.res.path(), TRANSCRIPT, [](const Json&) {});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->first, "{\"ok\":true,\"sentences\":[]}");
  const auto args = b.args();
  // The four are `--mode`, `lex`, `--in` and the words file, so index 3 gives a path inside the
  // temporary folder. The count is asserted first because the next lines index into the vector.
  // The folder must already be gone when the call returns; the recorded path outlives it.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(fs::path(args[3]).parent_path().filename().string().starts_with("marlow-lexicon-"));
  EXPECT_FALSE(fs::exists(fs::path(args[3]).parent_path()));
}

TEST(AnalyzerRuns, CutListsKeepWholePositiveMillisecondsThatFit) {
  // Rounding comes before the sign check, with halves away from zero: 2.5 becomes 3, while 0.4
  // becomes 0 and is dropped. 9223372036854775807, the largest signed 64-bit value, is kept
  // exactly, which a detour through double would not do; one more no longer fits and is dropped.
  // Entries of the wrong type are skipped one by one, and text that is no such document gives an
  // empty list instead of an error.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"boundaries":[{"t_ms":0},{"t_ms":5400.4},{"t_ms":1200},{"t_ms":1200}]})", "1200,5400"},
      {R"({"boundaries":[{"t_ms":2.5},{"t_ms":-2.5},{"t_ms":-7},{"t_ms":0.4}]})", "3"},
      {R"({"boundaries":[{"t_ms":1e300},{"t_ms":9223372036854775808},{"t_ms":9223372036854775807}]})",
       "9223372036854775807"},
      {R"({"boundaries":[{"t_ms":9.3e18},{"t_ms":18446744073709551615},{"t_ms":"100"},{"t_ms":null},{},7,[]]})", ""},
      {R"({"boundaries":{"t_ms":5}})", ""},
      {R"([{"t_ms":5}])", ""},
      {"not json", ""},
      {"", ""},
      {"{\"boundaries\":" + std::string(100000, '[') + std::string(100000, ']') + "}", ""},
  };
  for (const auto& [shots, want] : rows) {
    SCOPED_TRACE(shots.substr(0, 80));
    EXPECT_EQ(cuts_arg(shots), want);
  }
}

// Several picture tracks from one run of the shared pass: its arguments (the shots' threshold,
// the cuts known beforehand when the shots are not among the tracks), and each track judged on its
// own: an answer stands beside another's failure in that track's own words, a track the run left
// unanswered fails with how the run ended, and a stop ends it for every track.
TEST(AnalyzerRuns, PictureTracksOfOneRunAreEachJudgedOnTheirOwn) {
  Bench b;
  // Bench does not stage this script, so it is added here before the first shared run.
  fs::copy_file(b.fake_program, b.res.path() / "sidecar" / "picture_tracks.mjs");
  const std::string side = (b.res.path() / "sidecar").string();
  // One call answers with a result per name, and `got` is looked up by track name in the checks
  // that follow.
  const auto run = [&](std::vector<std::string> names, const Params& params, std::optional<std::string> shots,
                       RunOptions options = {}) {
    return run_picture_tracks(
        b.res.path(), names, b.source, b.scratch.path(), params,
        SourceContext{std::string(64, 'a'), b.media.path(), std::move(shots)}, [](const Json&) {}, options);
  };
  const std::string shots = R"({"ok":true,"threshold":0.4,"frames":3,"boundaries":[]})";
  b.answer("__TRIMHALL_SHOTS__ " + shots +
               "\n__TRIMHALL_PICTURE_FACTS__ {\"ok\":false,\"error\":\"picture_facts: no frame could be read\"}\n",
           3, "the last word\n");
  auto got = run({"shots", "picture_facts", "motion_facts"}, {{"threshold", "0.4"}}, std::nullopt);
  ASSERT_EQ(got.size(), 3u);
  // The tracks are joined by commas in the order asked for. No `--cuts-file` is passed because the
  // shots are being computed in this same run.
  EXPECT_EQ(b.args(), (std::vector<std::string>{side + "/picture_tracks.mjs", "--in", b.source.string(), "--tracks",
                                                "shots,picture_facts,motion_facts", "--threshold", "0.4"}));
  ASSERT_TRUE(got.at("shots")) << got.at("shots").error();
  EXPECT_EQ(*got.at("shots"), shots);
  ASSERT_FALSE(got.at("picture_facts"));
  // The second "picture_facts:" belongs to the script's own error text, which is quoted unchanged
  // after the usual prefix.
  EXPECT_EQ(got.at("picture_facts").error(), "picture_facts failed: picture_facts: no frame could be read");
  ASSERT_FALSE(got.at("motion_facts"));
  // This reference points into `got`, so it must not be read after `got` is assigned again below.
  const std::string& died = got.at("motion_facts").error();
  EXPECT_TRUE(died.starts_with("motion_facts produced no result: the picture tracks' run ended with exit status: 3"))
      << died;
  EXPECT_NE(died.find("the last word"), std::string::npos) << died;

  // The shots already known give motion its cuts.
  const std::string motion = R"({"ok":true,"shots":[]})";
  const std::string picture = R"({"ok":true,"black":{"spans":[]}})";
  // Motion is printed first although picture is asked for first: answers are matched to tracks by
  // their marker, not by position.
  b.answer("__TRIMHALL_MOTION_FACTS__ " + motion + "\n__TRIMHALL_PICTURE_FACTS__ " + picture + "\n");
  got = run({"picture_facts", "motion_facts"}, {}, SHOTS);
  // The threshold is passed at its default of 0.3 even though the shots are not among the tracks.
  EXPECT_EQ(b.args(), (std::vector<std::string>{side + "/picture_tracks.mjs", "--in", b.source.string(), "--tracks",
                                                "picture_facts,motion_facts", "--threshold", "0.3", "--cuts-file",
                                                (b.scratch.path() / "picture-tracks-cuts.txt").string()}));
  EXPECT_EQ(testkit::read_file(b.scratch.path() / "picture-tracks-cuts.txt"), "1200,2001");
  ASSERT_TRUE(got.at("picture_facts"));
  EXPECT_EQ(*got.at("picture_facts"), picture);
  ASSERT_TRUE(got.at("motion_facts"));
  EXPECT_EQ(*got.at("motion_facts"), motion);

  RunOptions stop;
  // Says stop from the very first question, so no track may report an answer, whatever the fake
  // would have printed.
  stop.keep_going = [] { return false; };
  got = run({"shots", "motion_facts"}, {}, std::nullopt, stop);
  for (const char* name : {"shots", "motion_facts"}) EXPECT_EQ(got.at(name).error(), FACTS_STOPPED) << name;

  // Only the picture tracks share a decode; anything else is refused before a start.
  b.answer("");
  // One foreign name refuses the whole list, and the valid track gets the same sentence naming the
  // offender.
  got = run({"shots", "pixelprobe"}, {}, std::nullopt);
  EXPECT_FALSE(b.started());
  for (const char* name : {"shots", "pixelprobe"})
    EXPECT_EQ(got.at(name).error(), "spine: pixelprobe is not a picture track");
}

// Children end with their runs: a caller's stop ends a facts child and its group, the quit kill
// ends any analysis child and its group, and the run then answers.
TEST(AnalyzerRuns, StopAndQuitLeaveNoProcessBehind) {
  Bench b;
  for (const std::string name : {"pixelprobe", "camwatch"}) {
    SCOPED_TRACE(name);
    // Both pid files must go before the next round: the wait below ends as soon as `hang.pid`
    // exists, and an old one would end it before the new child is up.
    fs::remove(b.fake.path() / "hang.pid");
    fs::remove(b.fake.path() / "sleeper.pid");
    b.answer(marker_of(name).marker + " " + marker_of(name).good + "\n", 0, "", "fork hang");
    std::atomic<bool> wanted{true};
    RunOptions options;
    options.keep_going = [&] { return wanted.load(); };
    // The run blocks until its child is gone, so it needs a thread of its own. The lambda holds
    // `options` and `wanted` by reference; both are declared before the future, whose destructor
    // waits for the thread, so they outlive it.
    auto run = std::async(std::launch::async, [&] { return b.run(name, params_for(name), {}, {}, {}, options); });
    // Waits up to 30 seconds, 3000 steps of 10 ms, for the child to report that it is hanging.
    // Stopping sooner could hit a child that has not printed its answer or started its sleeper
    // yet.
    for (int i = 0; i < 3000 && !fs::exists(b.fake.path() / "hang.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(b.fake.path() / "hang.pid"));
    EXPECT_EQ(facts_groups_registered(), 1u);
    // Two separate ways out are tested: pixelprobe is ended by its caller through `keep_going`,
    // camwatch by the process-wide quit kill while its `keep_going` still says yes.
    if (name == "pixelprobe") wanted = false;
    else stop_facts_on_quit();
    ASSERT_EQ(run.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    auto r = run.get();
    // Both children were given a good answer to print. A caller's stop throws it away and reports
    // the stop, while the quit kill lets the run judge it as usual.
    if (name == "pixelprobe") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "facts stopped");
    } else {
      // Judged on what it printed before the kill.
      ASSERT_TRUE(r) << r.error();
    }
    // Checks the hanging child and the sleeper it forked separately, as ending only the direct
    // child would leave the second one running.
    EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(b.fake.path() / "hang.pid"))));
    EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(b.fake.path() / "sleeper.pid"))));
    EXPECT_EQ(facts_groups_registered(), 0u);
  }
}

// READS counts the read runs in progress, and comes back down on every way out.
TEST(AnalyzerRuns, ReadRunsAreCountedWhileTheyRun) {
  Bench b;
  // The counter belongs to the whole process, so it is compared with its value at the start and
  // not with zero.
  const auto before = READS.load();
  b.answer("__TRIMHALL_READ__ {\"ok\":true}\n", 0, "", "hang");
  auto run = std::async(std::launch::async, [&] { return b.run("read", {}, TRANSCRIPT); });
  for (int i = 0; i < 3000 && !fs::exists(b.fake.path() / "hang.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only meaningful once `hang.pid` exists: then the child is running and the run cannot have
  // returned, so the raised count is not a matter of timing.
  EXPECT_EQ(READS.load(), before + 1);
  stop_facts_on_quit();
  ASSERT_EQ(run.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // Read after `get()`, when the run has returned and must have lowered the count again. This way
  // out is a killed child whose printed answer was still accepted.
  EXPECT_EQ(READS.load(), before);
}

// Our own shot script, through the real node and ffmpeg: a red picture that turns blue at 2 s.
TEST(AnalyzerRuns, TheShotScriptFindsTheCutBetweenRedAndBlue) {
  testkit::TempDir media, scratch;
  const fs::path clip = media.path() / "red then blue.mp4";
  // Two seconds of each colour at 25 frames a second are joined, so the first blue frame is number
  // 50 counted from zero, at 2000 ms.
  auto made = testkit::run({ffmpeg_program(), "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=160x120:d=2:r=25",
                            "-f", "lavfi", "-i", "color=c=blue:s=160x120:d=2:r=25", "-filter_complex",
                            "[0][1]concat=n=2:v=1", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Unsets the override, so the usual lookup finds the real node and not a fake from the
  // surrounding environment.
  testkit::ScopedEnv node{"TRIMHALL_NODE_BIN", std::nullopt};
  const fs::path res = testkit::source_dir();  // holds sidecar/shot_boundaries.mjs
  auto r =
      run_analyzer_while("", res, "shots", clip, scratch.path(), {}, {}, {}, SourceContext{}, [](const Json&) {}, {});
  ASSERT_TRUE(r) << r.error();
  auto doc = core::parse_json(*r);
  ASSERT_TRUE(doc);
  // Exactly one entry: the start of the clip is not listed as a boundary, only the change of
  // colour.
  ASSERT_EQ((*doc)["boundaries"].size(), 1u) << *r;
  // The tolerance of 80 ms is two frames at 25 a second.
  EXPECT_NEAR((*doc)["boundaries"][0]["t_ms"].get<double>(), 2000, 80);
  EXPECT_EQ((*doc)["boundaries"][0]["id"], "sh1") << *r;
  // A threshold above every score finds nothing; what is not a video is refused in words.
  auto none = run_analyzer_while("", res, "shots", clip, scratch.path(), {{"threshold", "0.99"}}, {}, {},
                                 SourceContext{}, [](const Json&) {}, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*core::parse_json(*none))["boundaries"].size(), 0u);
  const fs::path text = media.path() / "notes.txt";
  testkit::write_file(text, "not a video");
  // /dev/zero has no end, so it must be refused by its kind and not by reading it. "nan" parses as
  // a number in many readers yet compares with nothing, and 1e309 is beyond the range of a double;
  // both must fail the check from 0 to 1.
  for (const auto& [path, params, words] : std::vector<std::tuple<fs::path, Params, std::string>>{
           {text, {}, "could not read the video"},
           {"/dev/zero", {}, "is not a regular file"},
           {media.path(), {}, "is not a regular file"},
           {clip, {{"threshold", "nan"}}, "the threshold must be a number from 0 to 1"},
           {clip, {{"threshold", "1e309"}}, "the threshold must be a number from 0 to 1"}}) {
    SCOPED_TRACE(path.string());
    auto bad = run_analyzer_while("", res, "shots", path, scratch.path(), params, {}, {}, SourceContext{},
                                  [](const Json&) {}, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("shots failed: ")) << bad.error();
    EXPECT_NE(bad.error().find(words), std::string::npos) << bad.error();
  }
}

// Our read script with the shared read rules, as staged: the on-device model is not on this
// machine, so "afm" answers its unavailable sentence and "deterministic" reads without it.
TEST(AnalyzerRuns, TheReadScriptReadsWithoutTheOnDeviceModel) {
  testkit::ScopedEnv node{"TRIMHALL_NODE_BIN", std::nullopt};
  // Uses the staged tree instead of the source folder, because the script needs the shared rules
  // that are laid beside it there.
  const fs::path res = fs::path(MARLOW_STAGE_DIR) / "lib" / "marlow" / "resources" / "trimhall";
  testkit::TempDir scratch;
  const std::string transcript =
      R"({"ok":true,"words":[{"text":"Hello","start_ms":0,"end_ms":300},{"text":"there.","start_ms":300,"end_ms":600},)"
      R"({"text":"Next","start_ms":2000,"end_ms":2300},{"text":"part.","start_ms":2300,"end_ms":2600}]})";
  // An empty `words` stands for the good transcript above, so a row can leave it out and vary
  // something else. The source is /dev/null because these runs work from the words and never need
  // the media.
  auto run = [&](Params params, std::optional<std::string> energy = std::nullopt, std::string words = "") {
    return run_analyzer_while("", res, "read", "/dev/null", scratch.path(), params, words.empty() ? transcript : words,
                              energy, SourceContext{}, [](const Json&) {}, {});
  };
  // No backend is named, so this also shows that "afm" is the default.
  auto afm = run({});
  ASSERT_FALSE(afm);
  EXPECT_EQ(afm.error(),
            R"(read failed: {"ok":false,"error":"apple on-device model unavailable","backend":"apple-afm"})");
  auto plain = run({{"backend", "deterministic"}, {"angles", R"([{"label":"the ending"},{"label":"the cost"}])"}});
  ASSERT_TRUE(plain) << plain.error();
  auto doc = core::parse_json(*plain);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["backend"], "deterministic");
  EXPECT_TRUE((*doc)["windows"].is_array());
  EXPECT_TRUE((*doc)["plan"].is_object());
  // Peaks need both halves: the param that asks for them and the payload that holds them. Three
  // levels half a second apart are enough to be accepted.
  auto peaks = run({{"backend", "deterministic"}, {"energy", "1"}}, R"({"energy":[0.1,0.9,0.2],"hop_seconds":0.5})");
  ASSERT_TRUE(peaks) << peaks.error();
  const struct {
    Params params;
    std::optional<std::string> energy;
    std::string words, error;
  } bad[] = {
      {{{"backend", "deterministic"}}, {}, R"({"words":"none"})", "read: the transcript has no words"},
      {{{"backend", "deterministic"}}, {}, std::string(100000, '['), "read: the transcript is not JSON"},
      {{{"backend", "deterministic"}, {"energy", "1"}},
       R"({"energy":[1],"hop_seconds":-1})",
       "",
       "read: the energy has no envelope"},
      {{{"backend", "deterministic"}, {"angles", "{\"label\":1}"}}, {}, "", "read: the angles are not a list"},
      {{{"backend", "cloud"}}, {}, "", "read: unknown backend"},
      {{{"backend", "deterministic"}, {"max_windows", "1e9"}}, {}, "", "read: --max-windows must be a whole number"},
      {{{"backend", "deterministic"}, {"words_per_window", "0"}}, {}, "", "read: --words-per-window must be from 1"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.error);
    auto r = run(row.params, row.energy, row.words);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
  }
}

// While a background reading runs, analysis children run niced; the read is not, since the reading
// itself waits on it.
TEST(AnalyzerRuns, TheReadRunsAtFullPriorityWhileOthersAreLowered) {
  // Lowering depends on this program, so without it the expected niceness could not be reached and
  // the test is skipped.
  if (!fs::exists("/usr/bin/nice")) GTEST_SKIP() << "no /usr/bin/nice here";
  Bench b;
  LOWERED = 1;
  // A failed ASSERT returns from the middle of the test, so the flag is put back by a destructor;
  // left at 1, it would lower the children of later tests in the same process.
  struct Reset {
    ~Reset() { LOWERED = 0; }
  } reset;
  // Adding 0 changes nothing and returns the current niceness. The expected values build on it
  // because the test may itself have been started niced.
  const int ours = ::nice(0);
  // Lowered children get 10 more, capped at 19, the weakest priority Linux has: from 0 they run at
  // 10, from 15 at 19. The cases cover a node script and a native tool besides the read.
  const struct {
    std::string name;
    int niceness;
  } cases[] = {{"read", ours}, {"prosody", std::min(ours + 10, 19)}, {"motion_facts", std::min(ours + 10, 19)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.answer(marker_of(c.name).marker + " " + marker_of(c.name).good + "\n");
    auto r = b.run(c.name, params_for(c.name), TRANSCRIPT, {}, SHOTS);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::stoi(testkit::read_file(b.fake.path() / "niceness")), c.niceness);
  }
}
