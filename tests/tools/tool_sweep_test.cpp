// Every shipped tool, started as a real child, against the same hostile inputs, flag values and
// output places. Each row must end on its own within a bound, never by a signal or a sanitizer
// report, answer with one parseable document in the tool's failure form when it fails, and leave
// no file under a real output name after a failure (an existing one kept as it was).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "core/child.hpp"
#include "core/json.hpp"
#include "sonoprobe_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A bound on one run, not a speed goal: a tool that waits on a FIFO or reads a device for ever
// is killed here and the row fails. Minutes, because a sanitized picture tool that loads its
// models and reads a clip takes tens of seconds on a machine busy with the rest of the suite.
constexpr std::chrono::seconds ROW_BOUND{240};
constexpr std::size_t MAX_OUTPUT_BYTES = 8u << 20;
// Rows of one tool at a time; the tools' own tests run side by side under ctest.
constexpr int WORKERS = 3;

// Stands for the valid clip's path in a tool's fixed flags (the clip is made when the first row
// needs it, not when the tests are listed).
constexpr std::string_view CLIP = "<clip>";

// What a run must come to.
enum class Expect {
  Fails,    // the tool's failure answer and status 1
  Answers,  // what the tool answers on its valid input (status 0, or 2 for the model tools here)
  Either,   // a consistent answer either way (a hostile flag value may fall back to the default)
};

// What an input row holds, so that each tool can say how it must meet it.
// DeepJson: text no JSON reader takes, which FFmpeg may still probe as raw sound. OddJson: the
// shape the JSON readers want, with numbers at and beyond their types' ends.
enum class Kind { Valid, Garbage, NoPicture, NotAFile, Missing, DeepJson, OddJson };

// What a tool takes as its input file.
enum class Input { Media, Words, Plan, Manifest, Cuts, Font, None };

struct Tool {
  std::string label;
  std::string exe;
  std::string marker;
  bool text_form = false;  // titlepaint, wordpaint: the answer line opens the output
  Input input = Input::Media;
  std::string in_flag = "--in";
  std::vector<std::string> fixed;  // flags besides the input
  // Writes an image or movie: "--out" gets a fresh path per row.
  std::string out_ext;
  int valid_status = 0;
  // How garbage and missing files are met (files that are no regular file are always refused,
  // unless the input is an optional extra that is ignored).
  Expect on_garbage = Expect::Fails;
  Expect on_missing = Expect::Fails;
  Expect on_not_a_file = Expect::Fails;
  // A readable file with sound and no picture: garbage to most picture tools, but the sampled
  // face reading and the subject follower answer it (every sample empty, "insufficient detections").
  std::optional<Expect> on_no_picture;
  std::vector<std::string> numeric_flags;
  // The flag values run on a clip of two small frames: the tool's work grows with a value (as
  // figurecut renders a frame for every step of --fps) and the rows check only the answer.
  bool flags_on_tiny_clip = false;
};

// Where the tools built without the sanitizers are, when the build makes them.
std::optional<fs::path> optimised_sidecar(const std::string& exe) {
#ifdef MARLOW_OPTIMISED_SIDECAR_DIR
  return fs::path(MARLOW_OPTIMISED_SIDECAR_DIR) / exe;
#else
  (void)exe;
  return std::nullopt;
#endif
}

struct Row {
  std::string label;
  const Tool* tool = nullptr;
  std::vector<std::string> args;
  Expect expect = Expect::Fails;
  // Checked after the run: a file that must keep these bytes, a path that must hold no file, a
  // folder whose names must be exactly these, a path that must still be a FIFO or device.
  std::optional<std::pair<fs::path, std::string>> kept;
  std::optional<fs::path> no_file;
  std::optional<std::pair<fs::path, std::set<std::string>>> folder_holds;
  std::optional<std::pair<fs::path, mode_t>> still_kind;
  // Checks only the answer (a flag value, a file's name): run on the tool built without the
  // sanitizers where the build makes one. Every tool keeps sanitized rows beside these.
  bool answer_only = false;
};

struct Outcome {
  core::Captured captured;
  std::string spawn_error;
};

std::string env_with(const char* name, const std::string& extra) {
  const char* v = std::getenv(name);
  return (v && *v ? std::string(v) + ":" : std::string()) + extra;
}

// The program a row starts: the sanitized tool, or for an answer-only row its optimised twin when
// the build makes one.
fs::path program_of(const Row& row) {
  if (row.answer_only)
    if (auto optimised = optimised_sidecar(row.tool->exe); optimised && fs::exists(*optimised)) return *optimised;
  return fixtures::sidecar(row.tool->exe);
}

Outcome run_row(const Row& row) {
  core::Command cmd{.program = program_of(row).string(), .args = row.args};
  // A sanitizer report must not pass for the tools' own failure status 1.
  cmd.env["ASAN_OPTIONS"] = env_with("ASAN_OPTIONS", "exitcode=86");
  cmd.env["UBSAN_OPTIONS"] = env_with("UBSAN_OPTIONS", "exitcode=87");
  // No language model: the reading tools read their input and then report the model missing.
  cmd.env_remove = {"MARLOW_MODEL_SOCKET", "MARLOW_MODEL_KEY", "TRIMHALL_SELECT_SEED", "TRIMHALL_READ_SEED"};
  Outcome o;
  auto r = core::run_capture(cmd, {.deadline = ROW_BOUND, .max_bytes = MAX_OUTPUT_BYTES});
  if (r.ok()) o.captured = std::move(r.value());
  else o.spawn_error = r.error();
  return o;
}

// Runs every row, a few at a time.
std::vector<Outcome> run_all(const std::vector<Row>& rows) {
  std::vector<Outcome> out(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < WORKERS; ++i)
    workers.emplace_back([&] {
      for (std::size_t at = next++; at < rows.size(); at = next++) out[at] = run_row(rows[at]);
    });
  for (auto& w : workers) w.join();
  return out;
}

// The answer after the tool's marker: nothing when there is none; a message when the output is
// not exactly one answer line.
struct Answer {
  std::optional<Json> json;
  std::string problem;
};

Answer read_answer(const Tool& tool, const std::string& out) {
  Answer a;
  const std::string marker = tool.marker + " ";
  std::size_t start = std::string::npos;
  std::size_t count = 0;
  for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    const bool line_start = tool.text_form ? at == 0 : at > 0 && out[at - 1] == '\n';
    if (!line_start) continue;
    ++count;
    start = at + marker.size();
  }
  if (count == 0) return a;
  if (count > 1) {
    a.problem = std::to_string(count) + " answer lines";
    return a;
  }
  const std::size_t end = out.find('\n', start);
  if (end == std::string::npos || end + 1 != out.size()) {
    a.problem = "the answer line is not the last thing written";
    return a;
  }
  auto parsed = core::parse_json(out.substr(start, end - start));
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("ok") || !(*parsed)["ok"].is_boolean()) {
    a.problem = "the answer is no JSON object with a boolean \"ok\"";
    return a;
  }
  a.json = std::move(parsed.value());
  return a;
}

// Every way a row can go wrong, as one sentence per fault.
std::vector<std::string> faults_of(const Row& row, const Outcome& o) {
  std::vector<std::string> faults;
  if (!o.spawn_error.empty()) return {"could not start: " + o.spawn_error};
  const core::Captured& c = o.captured;
  if (c.timed_out) faults.push_back("did not end within the bound");
  if (c.overflowed) faults.push_back("wrote without end");
  if (!c.status.exited) faults.push_back("ended by " + c.status.describe());
  for (const char* report : {"Sanitizer", "runtime error:"})
    if (c.err.find(report) != std::string::npos) faults.push_back(std::string("sanitizer report on standard error"));
  if (!faults.empty()) return faults;

  const Tool& tool = *row.tool;
  const int code = c.status.code;
  const Answer a = read_answer(tool, c.out);
  if (!a.problem.empty()) faults.push_back(a.problem);
  const bool ok = a.json && (*a.json)["ok"] == true;
  const bool failure_answer = a.json && (*a.json)["ok"] == false;
  // wordpaint fails on a drawing or destination error with a line on standard error and no answer.
  const bool bare_failure = !a.json && a.problem.empty() && tool.exe == "wordpaint" && !c.err.empty();
  const bool failed =
      code == 1 && ((failure_answer && (tool.exe == "wordpaint" || (*a.json)["error"].is_string())) || bare_failure);
  const bool answered = code == tool.valid_status && a.json && (tool.valid_status == 0 ? ok : failure_answer);
  switch (row.expect) {
    case Expect::Fails:
      if (!failed) faults.push_back("not the failure answer with status 1");
      break;
    case Expect::Answers:
      if (!answered)
        faults.push_back("not the answer of a valid run (status " + std::to_string(tool.valid_status) + ")");
      break;
    case Expect::Either:
      if (!failed && !answered) faults.push_back("neither a valid run's answer nor the failure answer");
      break;
  }

  std::error_code ec;
  if (row.kept) {
    const auto& [path, bytes] = *row.kept;
    if (!fs::is_regular_file(path, ec) || testkit::read_file(path) != bytes)
      faults.push_back(path.string() + " was not kept");
  }
  if (row.no_file && fs::is_regular_file(fs::symlink_status(*row.no_file, ec)))
    faults.push_back("a file was left at " + row.no_file->string());
  if (row.folder_holds) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(row.folder_holds->first, ec))
      names.insert(e.path().filename().string());
    if (names != row.folder_holds->second) {
      std::string listed;
      for (const auto& n : names) listed += " " + n;
      faults.push_back("the output folder holds:" + listed);
    }
  }
  if (row.still_kind) {
    struct stat st {};
    if (::lstat(row.still_kind->first.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != row.still_kind->second)
      faults.push_back(row.still_kind->first.string() + " was replaced");
  }
  return faults;
}

void check_all(const std::vector<Row>& rows) {
  const auto outcomes = run_all(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto faults = faults_of(rows[i], outcomes[i]);
    if (faults.empty()) continue;
    std::string text;
    for (const auto& f : faults) text += "\n  - " + f;
    const auto& c = outcomes[i].captured;
    ADD_FAILURE() << rows[i].tool->label << " / " << rows[i].label << ":" << text
                  << "\n  status: " << c.status.describe() << "\n  stdout: " << c.out.substr(0, 600)
                  << "\n  stderr: " << c.err.substr(0, 1200);
  }
}

// ---- the inputs, made once for the whole run ----

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1664525u + 1013904223u;
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

// A WAV header that claims 4 GiB of samples and holds none.
std::string header_only_wav() {
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + le32(0xFFFFFFFFu) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(48000) + le32(48000 * 4) +
         le16(4) + le16(16) + "data" + le32(0xFFFFFFF0u);
}

struct Fixtures {
  testkit::TempDir dir;
  fs::path words, plan, manifest, cuts, garbage;
  // Where outputs of the valid runs go.
  fs::path outputs;

  // The clips are made when a row first needs one (rows are made on the test's own thread): a
  // test whose rows read other inputs makes none.
  fs::path clip() const {
    const fs::path file = dir / "clip.mp4";
    // One second of moving picture with sound; the index is written at the end, so the half of
    // it holds no index at all.
    if (!fs::exists(file))
      fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-f", "lavfi", "-i",
                        "sine=f=440:r=48000:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                        file.string()});
    return file;
  }
  fs::path tiny_clip() const {
    const fs::path file = dir / "tiny.mp4";
    if (!fs::exists(file))
      fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "2", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", file.string()});
    return file;
  }

  Fixtures() {
    words = dir / "words.json";
    Json list = Json::array();
    for (int i = 0; i < 12; ++i)
      list.push_back({{"text", i % 4 == 3 ? "end." : "word"}, {"start_ms", i * 500}, {"end_ms", i * 500 + 400}});
    testkit::write_file(words, Json{{"words", list}}.dump());
    plan = dir / "plan.json";
    testkit::write_file(plan, R"({"instructions":"Read.","windows":[{"index":0,"prompt":"a window"}]})");
    outputs = dir / "outputs";
    fs::create_directory(outputs);
    manifest = dir / "manifest.json";
    testkit::write_file(
        manifest,
        Json{{"w", 320},
             {"h", 180},
             {"states", {{{"words", {"HI", "THERE"}}, {"hot", 1}, {"out", (outputs / "state.png").string()}}}}}
            .dump());
    cuts = dir / "cuts.txt";
    testkit::write_file(cuts, "250, 500\n750");
    garbage = dir / "garbage.mp4";
    testkit::write_file(garbage, random_bytes(65536, 4));
  }

  fs::path valid(Input input) const {
    switch (input) {
      case Input::Media: return clip();
      case Input::Words: return words;
      case Input::Plan: return plan;
      case Input::Manifest: return manifest;
      case Input::Cuts: return cuts;
      case Input::Font: return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
      case Input::None: break;
    }
    return {};
  }

  // A fresh output path for one row, in a folder of its own.
  fs::path out_for(const std::string& row, const std::string& ext) const {
    static std::atomic<int> n{0};
    const fs::path folder = dir / ("out-" + std::to_string(n++));
    fs::create_directory(folder);
    return folder / (row + ext);
  }
};

Fixtures& made() {
  static Fixtures f;
  return f;
}

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = [] {
    const std::vector<std::string> span{"--start-ms", "0", "--end-ms", "1000"};
    std::vector<Tool> t;
    t.push_back(
        {.label = "sonoprobe", .exe = "sonoprobe", .marker = "__TRIMHALL_SONOPROBE__", .numeric_flags = {"cuts-ms"}});
    t.push_back({.label = "sonoprobe --cuts-file",
                 .exe = "sonoprobe",
                 .marker = "__TRIMHALL_SONOPROBE__",
                 .input = Input::Cuts,
                 .in_flag = "--cuts-file",
                 .fixed = {"--in", std::string(CLIP)},
                 .on_garbage = Expect::Answers,
                 .on_missing = Expect::Answers,
                 .on_not_a_file = Expect::Answers});
    // A sound file neither pass can read is answered with empty series.
    t.push_back({.label = "prosody",
                 .exe = "prosody",
                 .marker = "__TRIMHALL_PROSODY__",
                 .on_garbage = Expect::Answers,
                 .on_missing = Expect::Answers,
                 .numeric_flags = {"win"}});
    t.push_back({.label = "pixelprobe",
                 .exe = "pixelprobe",
                 .marker = "__TRIMHALL_PIXELPROBE__",
                 .numeric_flags = {"hz", "max-px"}});
    // Pictures it cannot read are left out of the run.
    t.push_back({.label = "pixelprobe --images",
                 .exe = "pixelprobe",
                 .marker = "__TRIMHALL_PIXELPROBE__",
                 .in_flag = "--images",
                 .on_garbage = Expect::Answers,
                 .on_missing = Expect::Answers,
                 .on_not_a_file = Expect::Answers});
    t.push_back({.label = "stylegauge", .exe = "stylegauge", .marker = "__TRIMHALL_GENOME__", .numeric_flags = {"hz"}});
    t.push_back({.label = "camwatch",
                 .exe = "camwatch",
                 .marker = "__TRIMHALL_ACTIVITY__",
                 .fixed = span,
                 .on_no_picture = Expect::Answers,
                 .numeric_flags = {"start-ms", "end-ms", "hz", "offset-ms"}});
    std::vector<std::string> dense = span;
    dense.push_back("--dense");
    t.push_back({.label = "camwatch --dense",
                 .exe = "camwatch",
                 .marker = "__TRIMHALL_ACTIVITY__",
                 .fixed = dense,
                 .numeric_flags = {"start-ms", "width"}});
    std::vector<std::string> presence = span;
    presence.push_back("--presence");
    // A picture track of which no frame decodes is answered with every sample unseen.
    t.push_back({.label = "camwatch --presence",
                 .exe = "camwatch",
                 .marker = "__TRIMHALL_ACTIVITY__",
                 .fixed = presence,
                 .on_garbage = Expect::Either,
                 .numeric_flags = {"start-ms", "width"}});
    t.push_back({.label = "figurefollow",
                 .exe = "figurefollow",
                 .marker = "__TRIMHALL_TRACK__",
                 .fixed = span,
                 .on_no_picture = Expect::Answers,
                 .numeric_flags = {"start-ms", "end-ms", "hz", "width"}});
    t.push_back({.label = "figurecut",
                 .exe = "figurecut",
                 .marker = "__TRIMHALL_MATTE__",
                 .out_ext = ".mov",
                 .numeric_flags = {"fps", "from", "to"},
                 .flags_on_tiny_clip = true});
    t.push_back({.label = "momentpick",
                 .exe = "momentpick",
                 .marker = "__TRIMHALL_SELECT__",
                 .input = Input::Words,
                 .valid_status = 2,
                 .numeric_flags = {"top", "max-words", "seed"}});
    t.push_back({.label = "storyscan",
                 .exe = "storyscan",
                 .marker = "__TRIMHALL_STORYSCAN__",
                 .input = Input::Plan,
                 .in_flag = "--plan",
                 .valid_status = 2,
                 .numeric_flags = {"seed"}});
    t.push_back({.label = "titlepaint --manifest",
                 .exe = "titlepaint",
                 .marker = "__TRIMHALL_CAPTION__",
                 .text_form = true,
                 .input = Input::Manifest,
                 .in_flag = "--manifest"});
    // A font file that holds no font leaves the default face.
    t.push_back({.label = "titlepaint --fontfile",
                 .exe = "titlepaint",
                 .marker = "__TRIMHALL_CAPTION__",
                 .text_form = true,
                 .input = Input::Font,
                 .in_flag = "--fontfile",
                 .fixed = {"--words", "HI|THERE"},
                 .out_ext = ".png",
                 .on_garbage = Expect::Answers,
                 .on_missing = Expect::Answers,
                 .on_not_a_file = Expect::Answers});
    t.push_back({.label = "titlepaint --words",
                 .exe = "titlepaint",
                 .marker = "__TRIMHALL_CAPTION__",
                 .text_form = true,
                 .input = Input::None,
                 .fixed = {"--words", "HI|THERE", "--w", "320", "--h", "180"},
                 .out_ext = ".png",
                 .numeric_flags = {"w", "h", "size", "ybottom", "pad", "hot", "stroke"}});
    t.push_back({.label = "wordpaint",
                 .exe = "wordpaint",
                 .marker = "__TRIMHALL_WORDPAINT__",
                 .text_form = true,
                 .input = Input::None,
                 .fixed = {"--text", "hook", "--w", "320", "--h", "180"},
                 .out_ext = ".png",
                 .numeric_flags = {"w", "h", "y", "size"}});
    return t;
  }();
  return all;
}

// The arguments with a flag's value set: replaced where the flag is given already (only its first
// occurrence counts), appended otherwise.
std::vector<std::string> with_flag(std::vector<std::string> args, const std::string& flag, const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) {
      args[i + 1] = value;
      return args;
    }
  args.push_back(flag);
  args.push_back(value);
  return args;
}

std::string extension_of(Input input) {
  switch (input) {
    case Input::Media: return ".mp4";
    case Input::Font: return ".ttf";
    case Input::Cuts: return ".txt";
    default: return ".json";
  }
}

// The tool's arguments around an input path and a row's own output path.
std::vector<std::string> args_of(const Tool& tool, const std::optional<fs::path>& in, const std::string& row) {
  std::vector<std::string> args = tool.fixed;
  for (auto& a : args)
    if (a == CLIP) a = made().clip().string();
  if (in) {
    args.push_back(tool.in_flag);
    args.push_back(in->string());
  }
  if (!tool.out_ext.empty()) {
    args.push_back("--out");
    args.push_back(made().out_for(row, tool.out_ext).string());
  }
  return args;
}

// Copies the valid input of every kind under a hostile name in `folder`.
struct HostileInput {
  std::string label;
  Kind kind;
  std::function<fs::path(Input)> path;
};

std::vector<HostileInput> make_hostile_inputs() {
  Fixtures& f = made();
  const fs::path d = f.dir.path() / "inputs";
  fs::create_directories(d / "real");
  testkit::write_file(d / "empty.mp4", "");
  testkit::write_file(d / "random.mp4", random_bytes(65536, 1));
  testkit::write_file(d / "random.wav", random_bytes(65536, 2));
  testkit::write_file(d / "random.png", "\x89PNG\r\n\x1a\n" + random_bytes(65536, 3));
  testkit::write_file(d / "header-only.wav", header_only_wav());
  EXPECT_EQ(::mkfifo((d / "fifo.mp4").c_str(), 0600), 0);
  EXPECT_EQ(::mkfifo((d / "real" / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(d / "folder.mp4");
  fs::create_symlink(d / "nowhere.mp4", d / "dangling.mp4");
  fs::create_directory_symlink(d / "real", d / "link");
  testkit::write_file(d / "deep.json", std::string(200000, '[') + std::string(200000, ']'));
  // One document for every JSON reader here: momentpick's words, storyscan's windows and
  // titlepaint's geometry and states.
  const std::string odd_out = (f.outputs / "odd.png").string();
  testkit::write_file(d / "odd.json", R"({"words":[{"text":"one.","start_ms":1e308,"end_ms":-1e308},
      {"text":"two.","start_ms":18446744073709551615,"end_ms":-9223372036854775808},{"text":"three.","start_ms":"x","end_ms":null}],
    "instructions":"Read.","windows":[{"index":1e308,"prompt":"x"},{"index":-9223372036854775808,"prompt":"y"}],
    "w":1e308,"h":-5,"size":1e308,"ybottom":-1e308,"pad":1e308,
    "states":[{"words":["A","B"],"hot":1e308,"out":")" +
                                          odd_out + R"("},{"words":["C"],"hot":-9223372036854775808,"out":")" +
                                          odd_out + R"("}]})");

  // A copy of each valid input, for the rows whose names or paths are the hostile part.
  auto copy_as = [f = &f](const fs::path& to) {
    return [f, to](Input input) {
      const fs::path target = to.string() + "-" + std::to_string(int(input)) + extension_of(input);
      if (!fs::exists(target)) fs::copy_file(f->valid(input), target);
      return target;
    };
  };
  // The first half of each valid input: an MP4 without its index, JSON cut mid-way.
  auto truncated = [f = &f, d](Input input) {
    const fs::path target = d / ("half-" + std::to_string(int(input)) + extension_of(input));
    if (!fs::exists(target)) {
      const std::string whole = testkit::read_file(f->valid(input));
      testkit::write_file(target, whole.substr(0, whole.size() / 2));
    }
    return target;
  };
  auto fixed = [](fs::path p) { return [p](Input) { return p; }; };
  return {
      {"a zero-byte file", Kind::Garbage, fixed(d / "empty.mp4")},
      {"random bytes named .mp4", Kind::Garbage, fixed(d / "random.mp4")},
      {"random bytes named .wav", Kind::Garbage, fixed(d / "random.wav")},
      {"random bytes behind a PNG signature", Kind::Garbage, fixed(d / "random.png")},
      {"the valid input cut at half", Kind::Garbage, truncated},
      {"a WAV header claiming 4 GiB", Kind::NoPicture, fixed(d / "header-only.wav")},
      {"JSON nested 200000 deep", Kind::DeepJson, fixed(d / "deep.json")},
      {"JSON with numbers at their types' ends", Kind::OddJson, fixed(d / "odd.json")},
      {"a FIFO nobody writes", Kind::NotAFile, fixed(d / "fifo.mp4")},
      {"a FIFO through a linked parent folder", Kind::NotAFile, fixed(d / "link" / "fifo.mp4")},
      {"/dev/zero", Kind::NotAFile, fixed("/dev/zero")},
      {"/dev/null", Kind::NotAFile, fixed("/dev/null")},
      {"a folder", Kind::NotAFile, fixed(d / "folder.mp4")},
      {"a dangling link", Kind::Missing, fixed(d / "dangling.mp4")},
      {"a valid input named with a leading dash", Kind::Valid, copy_as(d / "-x")},
      {"a valid input through a linked parent folder, named with a blank, a line feed and a byte that is no UTF-8",
       Kind::Valid, copy_as(d / "link" / "a b\n\xff")},
  };
}

const std::vector<HostileInput>& hostile_inputs() {
  static const auto inputs = make_hostile_inputs();
  return inputs;
}

bool reads_json(const Tool& tool) {
  return tool.input == Input::Words || tool.input == Input::Plan || tool.input == Input::Manifest;
}

Expect expect_for(const Tool& tool, Kind kind) {
  switch (kind) {
    case Kind::Valid: return Expect::Answers;
    case Kind::Garbage: return tool.on_garbage;
    case Kind::NoPicture: return tool.on_no_picture.value_or(tool.on_garbage);
    case Kind::NotAFile: return tool.on_not_a_file;
    case Kind::Missing: return tool.on_missing;
    case Kind::DeepJson: return reads_json(tool) || tool.on_garbage != Expect::Fails ? tool.on_garbage : Expect::Either;
    case Kind::OddJson: return reads_json(tool) ? Expect::Either : tool.on_garbage;
  }
  return Expect::Fails;
}

// The tools a test is about, by their place in the table.
std::vector<std::size_t> tools_where(bool (*pick)(const Tool&)) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < tools().size(); ++i)
    if (pick(tools()[i])) at.push_back(i);
  return at;
}

// A label as a test name: every character that is no letter or digit becomes '_'.
std::string identifier(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::string test_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return identifier(tools()[info.param].label);
}

class SweptTool : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Tool& tool = tools()[GetParam()];
  std::optional<fs::path> valid_input() const {
    return tool.input == Input::None ? std::nullopt : std::optional(made().valid(tool.input));
  }
};

class InputSweep : public SweptTool {};
class FlagSweep : public SweptTool {};
class OutputSweep : public SweptTool {};

}  // namespace

TEST_P(InputSweep, HostileInputFilesAreRefusedOrReadWithoutHarm) {
  // The tool's valid input first: the table means nothing if that run does not answer.
  std::vector<Row> rows{{.label = "the valid input",
                         .tool = &tool,
                         .args = args_of(tool, valid_input(), "valid"),
                         .expect = Expect::Answers}};
  // The valid input under hostile names checks that the name reaches the tool whole: the answer
  // alone tells, and the valid input itself ran sanitized above.
  for (const auto& input : hostile_inputs())
    rows.push_back({.label = input.label,
                    .tool = &tool,
                    .args = args_of(tool, input.path(tool.input), "in"),
                    .expect = expect_for(tool, input.kind),
                    .answer_only = input.kind == Kind::Valid});
  check_all(rows);
}
INSTANTIATE_TEST_SUITE_P(EveryTool, InputSweep,
                         ::testing::ValuesIn(tools_where([](const Tool& t) { return t.input != Input::None; })),
                         test_name);

TEST_P(FlagSweep, HostileNumericFlagValuesEndInAnAnswer) {
  // Flags read as whole integers: every text that is no integer goes one way, so one stands for
  // them all, and the ends of the type and just past them drive counts and spans.
  const std::set<std::string> integer_flags{"start-ms", "end-ms", "offset-ms", "top", "max-words",
                                            "seed",     "w",      "h",         "hot", "cuts-ms"};
  const std::vector<std::string> integers{
      "nan", "-1", "0", "9223372036854775807", "-9223372036854775808", "99999999999999999999", ""};
  // Flags read as reals: 1e309 reads as an infinity; the others are finite and drive counts and
  // sizes, 9223372036854775807 at the edge of a 64-bit integer.
  const std::vector<std::string> reals{"nan", "1e309", "1e300", "-1", "0", "9223372036854775807", ""};
  // The values at and beyond the types' ends (and a real's NaN and infinity) run on the sanitized
  // tool, where a conversion out of range shows; the small ones and the texts that are no number
  // check only the answer.
  const std::set<std::string> small_or_no_number{"-1", "0", ""};
  const auto input = tool.flags_on_tiny_clip ? std::optional(made().tiny_clip()) : valid_input();
  std::vector<Row> rows;
  for (const auto& flag : tool.numeric_flags) {
    const bool integer = integer_flags.contains(flag);
    for (const auto& value : integer ? integers : reals)
      rows.push_back({.label = "--" + flag + " \"" + value + "\"",
                      .tool = &tool,
                      .args = with_flag(args_of(tool, input, flag), "--" + flag, value),
                      .expect = Expect::Either,
                      .answer_only = small_or_no_number.contains(value) || (integer && value == "nan")});
  }
  check_all(rows);
}
INSTANTIATE_TEST_SUITE_P(EveryTool, FlagSweep,
                         ::testing::ValuesIn(tools_where([](const Tool& t) { return !t.numeric_flags.empty(); })),
                         test_name);

TEST_P(OutputSweep, OutputsThatCannotBeWrittenFailAndReplaceNothing) {
  Fixtures& f = made();
  std::vector<Row> rows;
  // Every row works in a folder of its own, whose names are checked afterwards: a temporary file
  // left behind shows there.
  auto place = [&](const std::string& name) { return f.out_for(name, "").parent_path(); };
  auto with_out = [](std::vector<std::string> args, const fs::path& out) {
    return with_flag(std::move(args), "--out", out.string());
  };
  const auto base = args_of(tool, valid_input(), "x");
  {
    const fs::path d = place("folder");
    fs::create_directory(d / "out");
    rows.push_back({.label = "--out a folder",
                    .tool = &tool,
                    .args = with_out(base, d / "out"),
                    .folder_holds = std::pair{d, std::set<std::string>{"out"}},
                    .still_kind = std::pair{d / "out", mode_t(S_IFDIR)}});
  }
  {  // nobody reads it, and it is no file of ours to replace
    const fs::path d = place("fifo");
    EXPECT_EQ(::mkfifo((d / "out").c_str(), 0600), 0);
    rows.push_back({.label = "--out a FIFO",
                    .tool = &tool,
                    .args = with_out(base, d / "out"),
                    .folder_holds = std::pair{d, std::set<std::string>{"out"}},
                    .still_kind = std::pair{d / "out", mode_t(S_IFIFO)}});
  }
  {  // a device that takes no bytes: a twin of /dev/full where we may make one, so that a fault
     // here cannot replace the system's own
    const fs::path d = place("device");
    fs::path device = d / "full";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) device = "/dev/full";
    Row row{.label = "--out a device (" + device.string() + ")",
            .tool = &tool,
            .args = with_out(base, device),
            .still_kind = std::pair{device, mode_t(S_IFCHR)}};
    if (device.parent_path() == d) row.folder_holds = std::pair{d, std::set<std::string>{"full"}};
    rows.push_back(std::move(row));
  }
  {
    const fs::path d = place("missing");
    rows.push_back({.label = "--out in a missing folder",
                    .tool = &tool,
                    .args = with_out(base, d / "no" / "out.png"),
                    .folder_holds = std::pair{d, std::set<std::string>{}}});
  }
  {  // an existing file, and a run that fails: the file stays as it was
    const fs::path d = place("kept");
    testkit::write_file(d / "out", "the editor's own file");
    std::vector<std::string> args = with_out(base, d / "out");
    if (tool.exe == "figurecut") args = with_flag(args, "--in", f.garbage.string());
    else if (tool.exe == "titlepaint") args = with_flag(args, "--words", "");
    else args = with_flag(args, "--w", "0");  // wordpaint: no raster to draw on
    rows.push_back({.label = "--out an existing file, failed run",
                    .tool = &tool,
                    .args = std::move(args),
                    .kept = std::pair{d / "out", std::string("the editor's own file")},
                    .folder_holds = std::pair{d, std::set<std::string>{"out"}}});
  }
  {  // the same after a good run: replaced whole, nothing else left beside it
    const fs::path d = place("replaced");
    testkit::write_file(d / "out", "the editor's own file");
    rows.push_back({.label = "--out an existing file, good run",
                    .tool = &tool,
                    .args = with_out(base, d / "out"),
                    .expect = Expect::Answers,
                    .folder_holds = std::pair{d, std::set<std::string>{"out"}}});
  }
  check_all(rows);
}
INSTANTIATE_TEST_SUITE_P(EveryTool, OutputSweep, ::testing::ValuesIn(tools_where([](const Tool& t) {
                           return !t.out_ext.empty() && t.in_flag != "--fontfile";
                         })),
                         test_name);

namespace {

// The picture tools as their callers start them on one clip (or, for pixelprobe's image mode, one
// picture of the same size).
struct PictureEntry {
  std::string label;
  std::size_t tool;                // its place in the table
  std::vector<std::string> extra;  // besides the tool's fixed flags
  bool still = false;              // reads a PNG, not the clip
};

std::vector<PictureEntry> picture_entries() {
  auto at = [](const std::string& label) {
    for (std::size_t i = 0; i < tools().size(); ++i)
      if (tools()[i].label == label) return i;
    ADD_FAILURE() << "no tool " << label;
    return std::size_t{0};
  };
  return {{"pixelprobe", at("pixelprobe"), {}},
          {"pixelprobe --images", at("pixelprobe --images"), {}, true},
          {"stylegauge", at("stylegauge"), {}},
          {"camwatch", at("camwatch"), {}},
          {"camwatch --dense", at("camwatch --dense"), {}},
          {"camwatch --presence", at("camwatch --presence"), {}},
          {"figurefollow", at("figurefollow"), {}},
          {"figurecut", at("figurecut"), {}},
          {"figurecut --cutout", at("figurecut"), {"--cutout"}}};
}

// A short clip (and a still) of one size, made once per size for every tool.
fs::path sized_input(int width, int height, bool still) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const fs::path d = made().dir.path() / "sizes";
  fs::create_directories(d);
  const fs::path file = d / (size + (still ? ".png" : ".mp4"));
  if (!fs::exists(file)) {
    if (still) fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + size, "-frames:v", "1", file.string()});
    else
      fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=8:d=0.5", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", file.string()});
  }
  return file;
}

}  // namespace

class PictureWidthSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PictureWidthSweep, OrdinaryFrameSizesAreAnsweredByEveryPictureTool) {
  // Widths that are no multiple of 16 (and a square 1080) are where FFmpeg's scaler writes past
  // the end of a row; each size must come to each tool's valid answer. The converter's own test
  // (picture_video_source_test) holds the whole table of widths; here a few of them go through
  // every tool, the whole table through pixelprobe's image mode, which reads them in one run.
  // Each tool's runs are a test of their own, so that the tools run side by side under ctest as
  // the other sweeps do.
  const std::pair<int, int> sizes[] = {{248, 16}, {604, 16}};
  const std::pair<int, int> stills[] = {{248, 16}, {472, 16}, {520, 16},  {600, 16},
                                        {604, 16}, {616, 16}, {1000, 16}, {1080, 1080}};
  const PictureEntry entry = picture_entries()[GetParam()];
  const Tool& tool = tools()[entry.tool];
  std::vector<Row> rows;
  if (entry.still) {  // one run reads every size
    std::vector<std::string> args = args_of(tool, std::nullopt, "stills");
    args.push_back(tool.in_flag);
    for (const auto& [w, h] : stills) args.push_back(sized_input(w, h, true).string());
    rows.push_back({.label = "every size", .tool = &tool, .args = std::move(args), .expect = Expect::Answers});
  } else {
    for (const auto& [w, h] : sizes) {
      const std::string label = std::to_string(w) + "x" + std::to_string(h);
      std::vector<std::string> args = args_of(tool, sized_input(w, h, false), label);
      args.insert(args.end(), entry.extra.begin(), entry.extra.end());
      rows.push_back(
          {.label = entry.label + " " + label, .tool = &tool, .args = std::move(args), .expect = Expect::Answers});
    }
  }
  check_all(rows);
}
INSTANTIATE_TEST_SUITE_P(EveryPictureTool, PictureWidthSweep,
                         ::testing::Range(std::size_t{0}, picture_entries().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return identifier(picture_entries()[info.param].label);
                         });
