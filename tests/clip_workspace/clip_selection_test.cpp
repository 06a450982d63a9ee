// Transcription and clip selection through node: the checks before anything starts, the exact
// command line and environment each sidecar gets, how its marked answer is found and judged,
// the words file of a selection (exclusive, private, gone with its run), the running-reads count
// on every way out, two selections at once, and the real selection script over the real
// momentpick, semantics and prosody with and without a model server. The stand-in script is
// tests/fakes/fake_sidecar.mjs, run by the real node.
#include "clip_workspace/clip_selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "analysis/analyzer_runs.hpp"
#include "core/json.hpp"
#include "runtime/resources.hpp"
#include "shell/shell_fixture.hpp"
#include "support/fake_model_server.hpp"
#include "support/testkit.hpp"
#include "clip_workspace/workspace_sidecar.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using perception_spine::READS;

const fs::path FAKE = testkit::source_dir() / "tests" / "fakes" / "fake_sidecar.mjs";

// A resources root whose two scripts are the stand-in, the selection's three tools present, a
// speech model, a source file, and the stand-in's instructions in a folder of their own.
struct Sidecars {
  // Member order matters, because members are built top to bottom: the environment values and
  // paths further down are computed from the folders declared here. The scoped home also keeps the
  // runs' scratch root apart from the user's own, and scratch_left() looks inside it.
  testkit::ScopedHome home;
  testkit::TempDir res, fake, media;
  testkit::ScopedEnv fake_env{"FAKE_DIR", fake.path().string()};
  // Checked again in the child's environment: the variables added for a sidecar must come on top
  // of the inherited ones, not replace them.
  testkit::ScopedEnv inherited{"FAKE_INHERITED", "kept"};
  // Starts with no override for node, whatever the machine has set. One test below sets and clears
  // the same variable directly.
  testkit::ScopedEnv no_node_override{runtime::NODE_VAR, std::nullopt};
  fs::path source = media / "clip.mov";
  fs::path model = res / "models/ggml-base.en.bin";
  // Guards seen, because two selections can run at once and report from different threads. A test
  // reads seen without the lock once its runs have returned.
  std::mutex seen_turn;
  std::vector<Json> seen;

  Sidecars() {
    fs::create_directories(res / "sidecar");
    fs::copy_file(FAKE, res / "sidecar/transcribe.mjs");
    fs::copy_file(FAKE, res / "sidecar/analyze_select.mjs");
    for (const char* tool : {"momentpick", "prosody", "semantics"}) testkit::write_file(res / "sidecar" / tool, "tool");
    testkit::write_file(model, "model");
    testkit::write_file(source, "not really a movie");
  }
  // Replaces all three instructions at once, so a call that names just the output also resets
  // standard error to empty and the exit code to 0. The other control files (wait, go, errbytes)
  // stay as they are.
  void answer(const std::string& out, const std::string& err = "", int code = 0) {
    testkit::write_file(fake / "out", out);
    testkit::write_file(fake / "err", err);
    testkit::write_file(fake / "code", std::to_string(code));
  }
  // The listener captures this fixture, so the fixture has to outlive every run started through
  // the runner.
  clip_workspace::ToolRunner runner() {
    return clip_workspace::group_runner([this](const Json& v) {
      std::lock_guard lock(seen_turn);
      seen.push_back(v);
    });
  }
  core::Result<std::string> select(clip_workspace::SelectRequest request) {
    return clip_workspace::select_checked(runner(), res.path(), std::move(request));
  }
  // Leaves the other request fields at their defaults. The text goes in unparsed, so a test can
  // send words that are not JSON at all.
  core::Result<std::string> select(const std::string& words = R"({"words":[]})") {
    clip_workspace::SelectRequest r;
    r.words_json = words;
    return select(std::move(r));
  }
  // The model path is handed in as an argument, so the transcription tests that use this helper do
  // not depend on a model set in the environment.
  core::Result<std::string> transcribe(const std::string& path, std::optional<std::string> lang = std::nullopt) {
    return clip_workspace::transcribe_checked(runner(), res.path(), path, lang, model.string());
  }
  // Every start the stand-in logged, oldest first.
  std::vector<Json> runs() const {
    // No log yet means nothing has started, and an empty list is the right answer then.
    std::vector<Json> out;
    if (!fs::exists(fake / "log")) return out;
    const std::string text = testkit::read_file(fake / "log");
    std::size_t at = 0;
    // Takes only what ends in a line feed. Two tests poll this while a script is running, and a
    // record written halfway is left for the next call instead of failing to parse: a full line
    // followed by half of another gives one entry.
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(Json::parse(text.substr(at, nl - at)));
    return out;
  }
  // What is left in the runs' scratch root.
  std::vector<fs::path> scratch_left() const {
    std::vector<fs::path> out;
    // The root is named after the numeric user id. It may be missing when no run has needed it,
    // which counts as nothing left behind.
    const fs::path root = home.home() / "tmp" / ("marlow-" + std::to_string(::getuid())) / "marlow-trimhall-run";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    return out;
  }
};

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Both commands run over the same output in each row, so the table shows where their judgement
// agrees and where it parts.
TEST(SidecarFrame, AnswersAreFoundOnTheFirstQualifyingLineAndJudgedByText) {
  Sidecars s;
  const std::string S = "__TRIMHALL_SELECT__", T = "__TRIMHALL_TRANSCRIBE__";
  // Five lines, although a refusal quotes four: the expected text is "five | four | three | two",
  // newest first, and "one" is dropped.
  const std::string err4 = "one\ntwo\nthree\nfour\nfive\n";
  struct Row {
    std::string name, out;
    int code;
    // Nothing: refused with the frame's "produced no result" sentence.
    std::optional<std::string> select, transcribe;
  };
  // Failure is judged by the bare characters "ok":false anywhere in the answer. So a nested one
  // fails an answer whose outer ok is true, a blank after the colon escapes the match, and so do
  // escaped quotes inside a string, where a backslash stands between k and the quote. A selection
  // that fails this way gets the "produced no result" sentence, while transcription passes the
  // answer's text on. The exit code decides nothing: 1 and 137 are accepted after an answer, and 0
  // without one is refused.
  const Row rows[] = {
      {"a blank after the marker", S + " {\"ok\":true}\n" + T + " {\"ok\":true}\n", 0, "{\"ok\":true}",
       "{\"ok\":true}"},
      {"tabs and a CR around it", S + "\t{\"a\":1} \r\n" + T + "\t{\"a\":1} \r\n", 0, "{\"a\":1}", "{\"a\":1}"},
      {"a marked line not \"{\" before a good one",
       S + " ok\n" + S + "\n" + S + " [1]\n" + S + "{\"n\":2}\n" + S + "{\"n\":3}\n" + T + " x\n" + T + "{\"n\":2}\n",
       0, "{\"n\":2}", "{\"n\":2}"},
      {"the marker inside a line", "progress " + S + "{\"m\":1}\nsaid " + T + "{\"m\":1}\n", 0, "{\"m\":1}",
       "{\"m\":1}"},
      {"exit 1 after an answer", S + "{\"ok\":true}\n" + T + "{\"ok\":true}\n", 1, "{\"ok\":true}", "{\"ok\":true}"},
      {"exit 137 after an answer", S + "{\"ok\":true}\n" + T + "{\"ok\":true}\n", 137, "{\"ok\":true}",
       "{\"ok\":true}"},
      {"\"ok\": false with a blank is an answer", S + "{\"ok\": false}\n" + T + "{\"ok\": false}\n", 0,
       "{\"ok\": false}", "{\"ok\": false}"},
      {"\"ok\":false nested", S + "{\"ok\":true,\"x\":{\"ok\":false}}\n" + T + "{\"ok\":true,\"x\":{\"ok\":false}}\n",
       0, std::nullopt, "transcription failed: {\"ok\":true,\"x\":{\"ok\":false}}"},
      {"\"ok\":false in a text", S + "{\"note\":\"\\\"ok\\\":false\"}\n" + T + "{\"note\":\"\\\"ok\\\":false\"}\n", 0,
       "{\"note\":\"\\\"ok\\\":false\"}", "{\"note\":\"\\\"ok\\\":false\"}"},
      {"\"ok\":false", S + "{\"ok\":false,\"error\":\"no\"}\n" + T + "{\"ok\":false,\"error\":\"no\"}\n", 0,
       std::nullopt, "transcription failed: {\"ok\":false,\"error\":\"no\"}"},
      {"no marker, exit 0", "{\"ok\":true}\n", 0, std::nullopt, std::nullopt},
      {"the other command's marker", T + "{\"ok\":true}\n" + "__TRIMHALL_SELECTED__{\"ok\":true}\n", 0, std::nullopt,
       "{\"ok\":true}"},
      {"the marker alone", S + "\n" + T + "   \n", 0, std::nullopt, std::nullopt},
      {"no output at all", "", 3, std::nullopt, std::nullopt},
      {"invalid UTF-8 replaced", S + "{\"t\":\"a\xff\"}\n" + T + "{\"t\":\"a\xff\"}\n", 0, "{\"t\":\"a\xEF\xBF\xBD\"}",
       "{\"t\":\"a\xEF\xBF\xBD\"}"},
      {"a last line without a feed", S + "{\"end\":1}", 0, "{\"end\":1}", std::nullopt},
      {"100,000 levels deep, passed on unread", S + "{\"a\":" + std::string(100000, '[') + "\n", 0,
       "{\"a\":" + std::string(100000, '['), std::nullopt},
  };
  for (const auto& row : rows) {
    s.answer(row.out, err4, row.code);
    const auto selected = s.select();
    const auto transcribed = s.transcribe(s.source.string());
    // Pairs each result with its expectation so that one block judges both. The address comparison
    // in the loop then tells which command a result came from.
    const std::pair<const core::Result<std::string>*, const std::optional<std::string>*> both[] = {
        {&selected, &row.select}, {&transcribed, &row.transcribe}};
    for (const auto& [got, want] : both) {
      const bool is_select = got == &selected;
      // One optional holds three outcomes: nothing means the frame's own sentence, text starting
      // with "transcription failed: " is an expected error, and other text is the expected answer,
      // byte for byte.
      if (*want && !(*want)->starts_with("transcription failed: ")) {
        ASSERT_TRUE(got->ok()) << row.name << ": " << got->error();
        EXPECT_EQ(**got, **want) << row.name;
      } else if (*want) {
        ASSERT_FALSE(got->ok()) << row.name;
        EXPECT_EQ(got->error(), **want) << row.name;
      } else {
        ASSERT_FALSE(got->ok()) << row.name;
        EXPECT_EQ(got->error(), std::string(is_select ? "selection" : "transcribe") +
                                    " produced no result (stderr: five | four | three | two)")
            << row.name;
      }
    }
  }
  // 17 rows make 34 logged starts. A refused answer must not lead to a second try.
  EXPECT_EQ(s.runs().size(), 2 * std::size(rows)) << "every row started both scripts once";
}

TEST(SidecarFrame, TenMegabytesOfStandardErrorAreCutToTheirNewestLines) {
  Sidecars s;
  testkit::write_file(s.fake / "errbytes", "10000000");
  s.answer("__TRIMHALL_SELECT__{\"ok\":true}\n", "last words\n");
  auto answered = s.select();
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(*answered, "{\"ok\":true}");
  s.answer("nothing marked\n", "next to last\nlast words\n");
  auto refused = s.select();
  ASSERT_FALSE(refused.ok());
  // The two real lines were written after the filler, so they are the newest and are quoted first.
  // The filler follows as the third piece.
  EXPECT_TRUE(refused.error().starts_with("selection produced no result (stderr: last words | next to last | eee"))
      << refused.error().substr(0, 200);
  // Quoting four lines is no limit in itself when one of them is filler, so the size of the whole
  // message is checked too.
  EXPECT_LT(refused.error().size(), 8000u);
  // One long line of standard error without a line feed is still bounded.
  fs::remove(s.fake / "errbytes");
  // 10,485,760 characters in a single line. Counting lines cannot shorten this, so the bound has
  // to be on bytes.
  s.answer("", std::string(10u << 20, 'x'));
  auto flood = s.transcribe(s.source.string());
  ASSERT_FALSE(flood.ok());
  EXPECT_TRUE(flood.error().starts_with("transcribe produced no result (stderr: xxx"));
  EXPECT_LT(flood.error().size(), 70000u);
}

// Makes five runs and then reads the log by position: 0 and 1 are selections, 2 to 4 are
// transcriptions. The environment loop relies on that split, so a run added in between would shift
// its expectations.
TEST(SidecarFrame, EachScriptGetsItsArgumentsEnvironmentStageAndAGroupOfItsOwn) {
  Sidecars s;
  // One reply serves all five runs: a progress line for the listener, then an answer under each
  // command's marker.
  s.answer(
      "__MARLOW_PROGRESS__ {\"pct\":50}\n__TRIMHALL_SELECT__{\"ok\":true}\n__TRIMHALL_TRANSCRIBE__{\"ok\":true}\n");
  // The blank in the path shows that the value reaches the script whole, not split into words.
  testkit::ScopedEnv ffmpeg{runtime::FFMPEG_VAR, "/opt/odd place/ffmpeg"};
  // These three are cleared so that the values seen in the child come from the code under test and
  // not from the machine running it.
  testkit::ScopedEnv whisper{runtime::WHISPER_VAR, std::nullopt};
  testkit::ScopedEnv model_var{runtime::WHISPER_MODEL_VAR, std::nullopt};
  testkit::ScopedEnv socket{runtime::MODEL_SOCKET_VAR, std::nullopt};

  // The selection without media or model: exactly nine arguments after node.
  ASSERT_TRUE(s.select(R"( [ 1,  2 ] )").ok());
  // With both, and a media name that looks like a flag and holds a newline.
  clip_workspace::SelectRequest full;
  full.words_json = "{\"words\":[{\"text\":\"caf\xC3\xA9\"}]}";
  // No such file exists, and the selection still has to go through: the media path is handed to
  // the script without being looked at first.
  full.path = "--model\nx.mov";
  full.backend = "ollama";
  full.model = "-q4";
  // The largest 32-bit value must be printed as 4294967295, not as -1.
  full.top = 4294967295u;
  // Zero is a real seed. It has to appear on the command line and not be taken for a missing one,
  // which would give 7.
  full.seed = 0;
  ASSERT_TRUE(s.select(full).ok());
  // Transcription, with the language left out, given empty and given.
  const std::string dash_name = (s.media / "-x\nclip.mov").string();
  // Transcription does check its media, so this oddly named file has to exist for the run to
  // start.
  testkit::write_file(dash_name, "x");
  ASSERT_TRUE(s.transcribe(s.source.string()).ok());
  ASSERT_TRUE(s.transcribe(dash_name, "").ok());
  ASSERT_TRUE(s.transcribe(s.source.string(), "de").ok());

  const auto runs = s.runs();
  ASSERT_EQ(runs.size(), 5u);
  const std::string select_script = (s.res / "sidecar/analyze_select.mjs").string();
  const std::string transcribe_script = (s.res / "sidecar/transcribe.mjs").string();
  // The logged argv begins with the script, so index 1 is --in and index 2 is the words file. The
  // path differs from run to run, and the expected command lines below take it from the log.
  const auto words0 = runs[0]["argv"][2].get<std::string>();
  const auto words1 = runs[1]["argv"][2].get<std::string>();
  // The defaults: backend auto, top 18, seed 7. With no media and no model, their flags are left
  // out altogether instead of being sent with empty values.
  EXPECT_EQ(strings(runs[0]["argv"]), (std::vector<std::string>{select_script, "--in", words0, "--backend", "auto",
                                                                "--top", "18", "--seed", "7"}));
  // The media name stands directly after --audio although it begins with --model, and "-q4"
  // directly after --model. This works because the script reads its arguments as pairs of flag and
  // value.
  EXPECT_EQ(strings(runs[1]["argv"]),
            (std::vector<std::string>{select_script, "--in", words1, "--backend", "ollama", "--top", "4294967295",
                                      "--seed", "0", "--audio", "--model\nx.mov", "--model", "-q4"}));
  EXPECT_EQ(strings(runs[2]["argv"]),
            (std::vector<std::string>{transcribe_script, "--in", s.source.string(), "--lang", "en"}));
  // An empty language is passed on as an empty argument. Only a missing one becomes "en", as in
  // the run before.
  EXPECT_EQ(strings(runs[3]["argv"]), (std::vector<std::string>{transcribe_script, "--in", dash_name, "--lang", ""}));
  EXPECT_EQ(runs[4]["argv"].back(), "de");

  // The words as the page sent them (not re-serialised), private to this user, in a run scratch
  // folder that went with the run; two runs never share the file.
  EXPECT_EQ(runs[0]["words"]["text"], " [ 1,  2 ] ");
  EXPECT_EQ(runs[0]["words"]["mode"], 0600);
  EXPECT_EQ(runs[0]["words"]["regular"], true);
  EXPECT_EQ(runs[1]["words"]["text"], "{\"words\":[{\"text\":\"caf\xC3\xA9\"}]}");
  // Both paths end in the same file name, so the difference has to lie in the run's folder.
  EXPECT_NE(words0, words1);
  for (const auto& w : {words0, words1}) {
    EXPECT_EQ(fs::path(w).filename(), "trimhall-words.json");
    EXPECT_EQ(fs::path(w).parent_path().parent_path().filename(), "marlow-trimhall-run");
    // The run's whole folder has to be gone, not just the words file in it.
    EXPECT_FALSE(fs::exists(fs::path(w).parent_path()));
  }
  EXPECT_TRUE(s.scratch_left().empty());

  // Worked out in this process under the same environment that the runs saw, so the two values can
  // be compared directly.
  const std::string path = runtime::augmented_path();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Indexing a const JSON object needs the key to be there. The null checks below therefore
    // depend on the log listing an unset variable as null instead of leaving it out.
    const Json& env = runs[i]["env"];
    const bool transcribe = i >= 2;
    EXPECT_EQ(env["PATH"], path) << i;
    EXPECT_EQ(env["TRIMHALL_FFMPEG_BIN"], "/opt/odd place/ffmpeg") << i;
    EXPECT_EQ(env["FAKE_INHERITED"], "kept") << i;
    EXPECT_EQ(env["TRIMHALL_FFPROBE_BIN"].is_null(), true) << i;
    EXPECT_EQ(env["MARLOW_MODEL_SOCKET"].is_null(), true) << "no model server is loaded";
    if (transcribe) {
      // The whisper variables belong to transcription. A selection must see them unset, as the
      // other branch checks.
      EXPECT_EQ(env["TRIMHALL_WHISPER_BIN"], runtime::resolve_tool(runtime::WHISPER_VAR, "whisper-cli"));
      EXPECT_EQ(env["TRIMHALL_WHISPER_MODEL"], s.model.string());
    } else {
      EXPECT_TRUE(env["TRIMHALL_WHISPER_BIN"].is_null());
      EXPECT_TRUE(env["TRIMHALL_WHISPER_MODEL"].is_null());
    }
    // Its temporary folder is the run's own scratch, gone with the run.
    const fs::path tmp = env["TMPDIR"].get<std::string>();
    EXPECT_EQ(tmp.parent_path().filename(), "marlow-trimhall-run") << tmp;
    // The folder name begins with the command, which tells the two kinds of run apart inside the
    // shared scratch root.
    EXPECT_TRUE(tmp.filename().string().starts_with(transcribe ? "transcribe-" : "select-")) << tmp;
    EXPECT_FALSE(fs::exists(tmp));
    // Because the script leads its own group, a kill sent to the group also reaches tools it has
    // started, without touching this process.
    EXPECT_EQ(runs[i]["pid"], runs[i]["pgid"]) << "leads a process group of its own";
  }

  // The page heard each run under its stage, the script's own progress included.
  std::vector<std::string> selects, transcribes;
  // Events are sorted by stage and keep their order. One with an unknown stage lands among the
  // selections, where the exact comparison below then fails, so it cannot slip by unnoticed.
  for (const Json& v : s.seen) {
    const std::string stage = v.value("stage", "");
    // An event carries either a phase, such as start or done, or a percentage. The script's
    // {"pct":50} becomes "pct 50".
    const std::string what = v.contains("phase") ? v["phase"].get<std::string>() : "pct " + v["pct"].dump();
    (stage == "select clips" ? selects : stage == "transcribe" ? transcribes : selects).push_back(stage + ":" + what);
  }
  EXPECT_EQ(selects, (std::vector<std::string>{"select clips:start", "select clips:pct 50", "select clips:done",
                                               "select clips:start", "select clips:pct 50", "select clips:done"}));
  // Three transcriptions with start, pct 50 and done give nine events.
  EXPECT_EQ(transcribes.size(), 9u);
}

TEST(SidecarFrame, LargeWordsArriveWholeAndGoWithTheirRun) {
  Sidecars s;
  s.answer("__TRIMHALL_SELECT__{\"ok\":true}\n");
  // 10,485,764 bytes with brackets and quotes. Text of this size has to travel in a file, since it
  // is beyond what a command line argument can carry on common systems.
  const std::string words = "[\"" + std::string(10u << 20, 'w') + "\"]";
  ASSERT_TRUE(s.select(words).ok());
  const auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Comparing the length separately tells words that were cut short from words that were altered.
  EXPECT_EQ(runs[0]["words"]["text"].get_ref<const std::string&>().size(), words.size());
  EXPECT_EQ(runs[0]["words"]["text"], words);
  EXPECT_TRUE(s.scratch_left().empty());
}

TEST(SidecarFrame, ChecksComeFirstAndNothingStartsWhenOneFails) {
  Sidecars s;
  s.answer("__TRIMHALL_TRANSCRIBE__{\"ok\":true}\n");
  fs::create_directory(s.media / "folder");
  // Opening a FIFO for reading waits until somebody writes to it, so the check has to go by the
  // kind of file and must not try to read it.
  ASSERT_EQ(::mkfifo((s.media / "fifo").c_str(), 0600), 0);
  fs::create_symlink(s.media / "gone", s.media / "dangling");
  fs::create_directory_symlink(s.media.path(), s.media / "via");
  struct Row {
    std::string name, path;
    std::optional<std::string> refusal;
  };
  // Only a regular file at the end of the path will do. /dev/null exists and can be read, yet it
  // is refused with the same sentence as a missing file. A link among the parent folders is
  // followed.
  const Row rows[] = {
      {"missing", (s.media / "none.mov").string(), "file not found: " + (s.media / "none.mov").string()},
      {"a folder", (s.media / "folder").string(), "file not found: " + (s.media / "folder").string()},
      {"a FIFO", (s.media / "fifo").string(), "file not found: " + (s.media / "fifo").string()},
      {"a device", "/dev/null", "file not found: /dev/null"},
      {"a dangling link", (s.media / "dangling").string(), "file not found: " + (s.media / "dangling").string()},
      {"empty", "", "file not found: "},
      {"a link at a parent folder", (s.media / "via/clip.mov").string(), std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = s.transcribe(row.path);
    if (row.refusal) {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error(), *row.refusal) << row.name;
    } else {
      EXPECT_TRUE(got.ok()) << row.name << ": " << got.error();
    }
  }
  // The one start belongs to the row that goes through the linked folder.
  EXPECT_EQ(s.runs().size(), 1u);
  // The refusal normally quotes the path in full. With a path of 1,048,576 characters the message
  // has to be cut.
  auto huge = s.transcribe(std::string(1u << 20, 'p'));
  ASSERT_FALSE(huge.ok());
  EXPECT_LT(huge.error().size(), 5000u);

  // The model is looked for before anything starts: missing, a folder, a FIFO.
  const fs::path model = s.model;
  // Each round clears what the round before left at the same path: first the file from the
  // fixture, then nothing, then an empty folder. The FIFO of the last round stays in place for the
  // checks after the loop.
  for (const std::string kind : {"missing", "folder", "fifo"}) {
    fs::remove(model);
    if (kind == "folder") {
      fs::create_directory(model);
    }
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    }
    auto got = s.transcribe(s.source.string());
    ASSERT_FALSE(got.ok()) << kind;
    EXPECT_EQ(got.error(), "whisper model missing: " + model.string() + " (call trimhall_ensure_model first)") << kind;
  }
  // ... but only after the script.
  fs::remove(s.res / "sidecar/transcribe.mjs");
  // The model is still a FIFO here, so two things are wrong at once. That the error names the
  // script shows which check comes first.
  auto no_script = s.transcribe(s.source.string());
  ASSERT_FALSE(no_script.ok());
  EXPECT_EQ(no_script.error(), "transcribe sidecar missing: " + (s.res / "sidecar/transcribe.mjs").string());
  // A folder under the script's name counts as missing too, just as it does for the media and the
  // model.
  fs::create_directory(s.res / "sidecar/transcribe.mjs");
  EXPECT_EQ(s.transcribe(s.source.string()).error(),
            "transcribe sidecar missing: " + (s.res / "sidecar/transcribe.mjs").string());
  EXPECT_EQ(s.runs().size(), 1u);
  EXPECT_TRUE(s.scratch_left().empty());
}

TEST(SidecarFrame, SelectionChecksInOrderAndTheReadCountComesBackOnEveryPath) {
  Sidecars s;
  // The counter is shared by the whole process, so the test compares with its value at the start
  // and not with zero.
  const auto before = READS.load();
  const std::string tool_end =
      "). The app ships it prebuilt; reinstall Marlow. (Building from source: run scripts/install-deps, then cmake "
      "--build, which stages the tools.)";
  const fs::path tools = s.res / "sidecar";
  // The rows are steps in one story: arrange changes the folder or the environment, and later rows
  // build on what it left. They cannot be reordered or run singly.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string words;
    std::string refusal_start;  // empty: answered
  };
  // The order of checks comes out of overlapping faults. Bad words are reported while momentpick
  // is already gone, momentpick is named while prosody is missing too, and a tool is put back
  // before the next one is tested. After the tools come the script, the start of node, and last
  // the answer.
  const Row rows[] = {
      {"words not JSON, before any tool is looked at", [&] { fs::remove(tools / "momentpick"); }, "words",
       "bad words_json: parse error at line 1, column 1: syntax error while parsing value"},
      {"words 100,000 levels deep", [] {}, std::string(100000, '['), "bad words_json: " + core::too_deep_message()},
      {"words NaN", [] {}, "NaN", "bad words_json: "},
      {"words empty", [] {}, "", "bad words_json: "},
      {"momentpick missing, prosody too: the first is named", [&] { fs::remove(tools / "prosody"); }, "[]",
       "momentpick is missing from this install (" + (tools / "momentpick").string() + tool_end},
      {"prosody missing", [&] { testkit::write_file(tools / "momentpick", "t"); }, "[]",
       "prosody is missing from this install (" + (tools / "prosody").string() + tool_end},
      {"prosody a folder", [&] { fs::create_directory(tools / "prosody"); }, "[]",
       "prosody is missing from this install ("},
      {"semantics a dangling link",
       [&] {
         // The row before left a folder here, and a file cannot be written until it is removed.
         fs::remove(tools / "prosody");
         testkit::write_file(tools / "prosody", "t");
         fs::remove(tools / "semantics");
         fs::create_symlink(tools / "gone", tools / "semantics");
       },
       "[]", "semantics is missing from this install ("},
      {"the script missing",
       [&] {
         // Removes the link itself. Writing straight to this path would follow the dangling link
         // and create its target instead, leaving semantics a link.
         fs::remove(tools / "semantics");
         testkit::write_file(tools / "semantics", "t");
         fs::remove(tools / "analyze_select.mjs");
       },
       "[]", "selection orchestrator missing: " + (tools / "analyze_select.mjs").string()},
      {"node cannot be started",
       [&] {
         // Puts the script back so that node is the one thing still wrong. The variable is set
         // directly because it has to outlast this row; the next row overwrites it and the one
         // after clears it.
         fs::copy_file(FAKE, tools / "analyze_select.mjs");
         ::setenv(runtime::NODE_VAR, (s.media / "no-node").c_str(), 1);
       },
       "[]", "selection spawn failed: "},
      {"node is a folder", [&] { ::setenv(runtime::NODE_VAR, s.media.path().c_str(), 1); }, "[]",
       "selection spawn failed: "},
      {"no answer",
       [&] {
         ::unsetenv(runtime::NODE_VAR);
         // The first row in which the script really runs. The rows above stop earlier, so they
         // need no reply prepared.
         s.answer("", "why\n");
       },
       "[]", "selection produced no result (stderr: why)"},
      {"an answer that failed", [&] { s.answer("__TRIMHALL_SELECT__{\"ok\":false}\n", "why\n"); }, "[]",
       "selection produced no result (stderr: why)"},
      {"an answer", [&] { s.answer("__TRIMHALL_SELECT__{\"ok\":true}\n"); }, "[]", ""},
  };
  for (const auto& row : rows) {
    row.arrange();
    auto got = s.select(row.words);
    if (row.refusal_start.empty()) {
      EXPECT_TRUE(got.ok()) << row.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_TRUE(got.error().starts_with(row.refusal_start)) << row.name << ": " << got.error().substr(0, 300);
    }
    // Checked after refusals before the start, failed starts and finished runs alike: a count left
    // raised in one row would show in that row and not somewhere later.
    EXPECT_EQ(READS.load(), before) << row.name;
    EXPECT_TRUE(s.scratch_left().empty()) << row.name;
  }
  // The two node rows passed the checks but failed to start a process, so they leave nothing in
  // the log.
  EXPECT_EQ(s.runs().size(), 3u) << "only the last three rows started the script";
}

TEST(SidecarFrame, TwoSelectionsAtOnceEachHoldAReadAndKeepTheirOwnWords) {
  Sidecars s;
  const auto before = READS.load();
  s.answer("__TRIMHALL_SELECT__{\"ok\":true,\"words\":@WORDS@}\n");
  // Holds the script after it has logged its start until a file named go appears. This keeps both
  // runs open together long enough to look at the shared state.
  testkit::write_file(s.fake / "wait", "");
  // The explicit policy matters: with the default one the call may be put off until get(), and
  // then the loop below would wait for a start that does not come.
  auto one = std::async(std::launch::async, [&] { return s.select(R"({"words":"first"})"); });
  auto two = std::async(std::launch::async, [&] { return s.select(R"({"words":"second"})"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (s.runs().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A start that never came ends the polling at the deadline and shows up here as a wrong count.
  ASSERT_EQ(s.runs().size(), 2u);
  // One read for each selection, held while its script runs.
  EXPECT_EQ(READS.load(), before + 2);
  EXPECT_EQ(s.scratch_left().size(), 2u);
  // Releases both scripts at once, since they share the instructions folder.
  testkit::write_file(s.fake / "go", "");
  ASSERT_EQ(one.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  ASSERT_EQ(two.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error() : a.error());
  EXPECT_EQ(*a, R"({"ok":true,"words":{"words":"first"}})");
  EXPECT_EQ(*b, R"({"ok":true,"words":{"words":"second"}})");
  EXPECT_EQ(READS.load(), before);
  EXPECT_TRUE(s.scratch_left().empty());
}

TEST(SidecarFrame, TheQuitKillEndsASidecarAndWhatItStarted) {
  Sidecars s;
  const std::size_t groups = perception_spine::facts_groups_registered();
  s.answer("__TRIMHALL_SELECT__{\"ok\":true}\n");
  // No go file follows in this test, so the script cannot finish by itself and the kill has to end
  // it.
  testkit::write_file(s.fake / "wait", "");
  const auto before = READS.load();
  auto running = std::async(std::launch::async, [&] { return s.select(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (s.runs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(s.runs().size(), 1u);
  // The running sidecar is on the list that the quit handling goes through. It has to come off
  // again after the kill, which the end of the test checks.
  EXPECT_EQ(perception_spine::facts_groups_registered(), groups + 1);
  const pid_t pid = s.runs()[0]["pid"].get<pid_t>();
  perception_spine::stop_facts_on_quit();
  ASSERT_EQ(running.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto got = running.get();
  ASSERT_FALSE(got.ok());
  // A killed run is reported like any other run without an answer. Nothing was written to standard
  // error, so the brackets hold an empty text.
  EXPECT_EQ(got.error(), "selection produced no result (stderr: )");
  EXPECT_TRUE(testkit::eventually_gone(pid));
  EXPECT_EQ(READS.load(), before);
  EXPECT_EQ(perception_spine::facts_groups_registered(), groups);
  EXPECT_TRUE(s.scratch_left().empty());
}

// Through the real dispatcher, as the clip workspace page calls: the camelCase keys and their
// types, the answer a JSON string, the defaults filled in.
TEST(SidecarFrame, ThePageCallsBothThroughTheDispatcher) {
  Sidecars s;
  testkit::ShellFixture f;
  // The page's calls carry no resources folder or model path, unlike the fixture's own helpers, so
  // both have to be found through the environment.
  testkit::ScopedEnv res_dir{runtime::RES_DIR_VAR, s.res.path().string()};
  testkit::ScopedEnv model_var{runtime::WHISPER_MODEL_VAR, s.model.string()};
  s.answer("__TRIMHALL_SELECT__{\"ok\":true,\"clips\":[]}\n__TRIMHALL_TRANSCRIBE__{\"ok\":true,\"words\":[]}\n");
  // A null answer means that the outcome alone is compared. For a failing row the value must then
  // still be a text the page can show.
  struct Row {
    std::string name, command;
    Json args;
    bool ok;
    Json answer;
  };
  // 4294967296.0 is one past the largest 32-bit value and must be refused, not wrapped round to 0.
  // Likewise -1 and 1.5 are refused, not converted. The words have to come as a string holding
  // JSON, so a real array is refused as well.
  const Row rows[] = {
      {"select, defaults", "trimhall_select_clips", Json{{"wordsJson", "[]"}}, true, "{\"ok\":true,\"clips\":[]}"},
      {"select, all keys", "trimhall_select_clips",
       Json{{"wordsJson", "{}"}, {"path", "/m.mov"}, {"backend", "auto"}, {"model", "m"}, {"top", 3}, {"seed", 9}},
       true, "{\"ok\":true,\"clips\":[]}"},
      {"select, nulls are absent", "trimhall_select_clips",
       Json{{"wordsJson", "[]"}, {"path", nullptr}, {"model", nullptr}, {"top", nullptr}}, true,
       "{\"ok\":true,\"clips\":[]}"},
      {"select, top past 32 bits", "trimhall_select_clips", Json{{"wordsJson", "[]"}, {"top", 4294967296.0}}, false,
       nullptr},
      {"select, top negative", "trimhall_select_clips", Json{{"wordsJson", "[]"}, {"top", -1}}, false, nullptr},
      {"select, seed 1.5", "trimhall_select_clips", Json{{"wordsJson", "[]"}, {"seed", 1.5}}, false, nullptr},
      {"select, words an array", "trimhall_select_clips", Json{{"wordsJson", Json::array()}}, false, nullptr},
      {"select, no words", "trimhall_select_clips", Json::object(), false, nullptr},
      {"select, bad words", "trimhall_select_clips", Json{{"wordsJson", "{"}}, false, nullptr},
      {"transcribe", "trimhall_transcribe", Json{{"path", s.source.string()}}, true, "{\"ok\":true,\"words\":[]}"},
      {"transcribe, lang a number", "trimhall_transcribe", Json{{"path", s.source.string()}, {"lang", 5}}, false,
       nullptr},
      {"transcribe, no file", "trimhall_transcribe", Json{{"path", "/nonexistent/x.mov"}}, false,
       "file not found: /nonexistent/x.mov"},
  };
  for (const auto& row : rows) {
    auto a = f.local("trimhall", row.command, row.args);
    EXPECT_EQ(a.ok, row.ok) << row.name << ": " << a.value.dump();
    if (!row.answer.is_null()) {
      EXPECT_EQ(a.value, row.answer) << row.name;
    }
    if (!row.ok) {
      EXPECT_TRUE(a.value.is_string()) << row.name;
    }
  }
  const auto runs = s.runs();
  // Three selections and one transcription get through; the other rows are refused before a script
  // starts.
  ASSERT_EQ(runs.size(), 4u);
  // The nine basic arguments plus a pair each for --audio and --model.
  EXPECT_EQ(runs[1]["argv"].size(), 13u);
  // Index 6 is the value after --top and index 8 the value after --seed, counted from the script
  // at 0.
  EXPECT_EQ(runs[1]["argv"][6], "3");
  EXPECT_EQ(runs[1]["argv"][8], "9");
  // The row with nulls gives the same nine arguments as one without those keys, so a null is not
  // passed on as text.
  EXPECT_EQ(runs[2]["argv"].size(), 9u);
}

// ---------------------------------------------------------------- the real selection script

const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Six sentences of four words, sentence i from i*10 s to i*10 s + 8 s.
std::string talk() {
  Json list = Json::array();
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 4; ++k) {
      // For i = 2 and k = 3 this gives 26000, and the word ends at 28000. The next sentence starts
      // at 30000, so there are two silent seconds between sentences.
      const int start = i * 10000 + k * 2000;
      // The full stop on the fourth word marks the end of a sentence: sentence 2 reads "w20 w21
      // w22 w23."
      list.push_back(Json{{"text", "w" + std::to_string(i) + std::to_string(k) + (k == 3 ? "." : "")},
                          {"start_ms", start},
                          {"end_ms", start + 2000}});
    }
  return Json{{"words", list}, {"title", "t"}, {"duration_ms", 60000}}.dump();
}

// A model that picks sentences 1 to 2 in every chunk.
testkit::ModelReply one_pick(const Json&, const std::string&) {
  // Sentences count from 0. The pick therefore runs from the start of sentence 1 at 10000 to the
  // end of sentence 2 at 28000, the times the clip test expects.
  const Json pick{{"startId", 1},        {"endId", 2},           {"title", "Middle"}, {"hook", "h"},
                  {"hookScore", 70},     {"retentionScore", 70}, {"payoffScore", 70}, {"standaloneScore", 70},
                  {"reason", "pays off"}};
  return testkit::ModelReply::content(Json{{"clips", Json::array({pick})}}.dump());
}

// The movie is encoded once and shared by the tests of this suite, while the home and the runner
// are new for each test. Files a test adds to the shared folder stay there for the tests after it.
class RealSelection : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    // A minute of picture with a tone that is loud only from 10 s to 30 s.
    const auto r =
        testkit::run_ffmpeg({"-loglevel",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=64x36:rate=10",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:sample_rate=16000,volume='if(between(t,10,30),1,0.05)':eval=frame",
                             "-t",
                             "60",
                             "-c:v",
                             "libx264",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-shortest",
                             (*dir_ / "--model talk.mp4").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testkit::TempDir* dir_;
  testkit::ScopedHome home;
  // The staged resources and not a copy, so the build has to have staged the script and its tools
  // before these tests can pass.
  fs::path res = testkit::stage_dir() / "lib/marlow/resources/trimhall";
  // No listener: the clip tests look at the answers and not at progress.
  clip_workspace::ToolRunner run = clip_workspace::group_runner(nullptr);
};
testkit::TempDir* RealSelection::dir_ = nullptr;

TEST_F(RealSelection, WithoutAModelServerTheSelectionFailsInMomentpicksWords) {
  // Without this, a model server named in the environment of the machine could answer, and the
  // selection would not fail.
  testkit::ScopedEnv socket{runtime::MODEL_SOCKET_VAR, std::nullopt};
  clip_workspace::SelectRequest r;
  r.words_json = talk();
  const auto before = READS.load();
  auto got = clip_workspace::select_checked(run, res, r);
  ASSERT_FALSE(got.ok());
  // The newest line of standard error is quoted first, so momentpick's own reason has to be the
  // last thing written there.
  EXPECT_TRUE(got.error().starts_with("selection produced no result (stderr: apple on-device model unavailable"))
      << got.error();
  EXPECT_EQ(READS.load(), before);
}

TEST_F(RealSelection, ClipsComeWithTheirTopicAndTheSoundInsideThem) {
  testkit::TempDir sock;
  testkit::FakeModelServer server(sock / "m.sock", KEY, one_pick);
  const auto reach = server.env();
  // Set in this process because the tools get it by inheritance, through node and the script.
  testkit::ScopedEnv socket{runtime::MODEL_SOCKET_VAR, reach.at(runtime::MODEL_SOCKET_VAR)};
  testkit::ScopedEnv key{runtime::MODEL_KEY_VAR, reach.at(runtime::MODEL_KEY_VAR)};
  struct Row {
    std::string name;
    std::optional<std::string> audio;
    std::string sound;  // "none", "read", "refused"
  };
  // Unusable media does not fail the selection: the clips still come, and the audio part of the
  // answer holds an error instead. The FIFO has no writer and /dev/zero has no end, so a tool that
  // simply read them would not return.
  const Row rows[] = {
      {"words only", std::nullopt, "none"},
      {"a movie whose name looks like a flag", (*dir_ / "--model talk.mp4").string(), "read"},
      {"a folder as the media", dir_->path().string(), "refused"},
      {"a words file as the media", (*dir_ / "notes.txt").string(), "refused"},
      {"a FIFO as the media", (*dir_ / "fifo.mp4").string(), "refused"},
      {"a device as the media", "/dev/zero", "refused"},
  };
  // The folder belongs to the whole suite, and mkfifo fails on a path that already exists.
  if (!fs::exists(*dir_ / "fifo.mp4")) {
    ASSERT_EQ(::mkfifo((*dir_ / "fifo.mp4").c_str(), 0600), 0);
  }
  testkit::write_file(*dir_ / "notes.txt", "words, not sound");
  for (const auto& row : rows) {
    clip_workspace::SelectRequest r;
    r.words_json = talk();
    r.path = row.audio;
    r.model = "small";
    r.top = 5;
    auto got = clip_workspace::select_checked(run, res, r);
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error();
    const Json a = Json::parse(*got);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["backend"], "apple-afm") << "the tool that served, by its machine label";
    EXPECT_EQ(a["model"], "small");
    EXPECT_EQ(a["requested_backend"], "auto");
    EXPECT_FALSE(a["topics"].contains("error")) << a["topics"].dump();
    // The model makes the same pick for whatever chunk it is asked about, and one clip must come
    // out of it.
    ASSERT_EQ(a["clips"].size(), 1u) << row.name << ": " << a.dump();
    const Json& clip = a["clips"][0];
    EXPECT_EQ(clip["start_ms"], 10000);
    EXPECT_EQ(clip["end_ms"], 28000);
    // A clip's topic carries the total number of topics, which has to agree with the count given
    // for the whole talk.
    EXPECT_EQ(clip["topic"]["of"], a["topics"]["count"]);
    if (row.sound == "none") {
      EXPECT_TRUE(a["audio"].is_null());
      EXPECT_FALSE(clip.contains("audio"));
    } else if (row.sound == "read") {
      ASSERT_FALSE(a["audio"].contains("error")) << a["audio"].dump();
      // The tolerance of 200 ms is there because encoded sound need not last exactly as long as
      // was asked for.
      EXPECT_NEAR(a["audio"]["duration_ms"].get<double>(), 60000, 200);
      // The clip lies in the loud stretch: its loudness is near the loudest.
      EXPECT_GT(clip["audio"]["energy_mean"].get<double>(), 0.8) << clip.dump();
    } else {
      EXPECT_TRUE(a["audio"]["error"].is_string()) << a["audio"].dump();
      EXPECT_FALSE(clip.contains("audio"));
    }
  }
  // Covers all six selections: the server turned nobody away, so the key reached the tools that
  // called it.
  EXPECT_EQ(server.refused(), 0);
}

// The script's own reading of its command line: pairs of a flag and a value, each flag once.
TEST_F(RealSelection, TheScriptRefusesACommandLineItCannotRead) {
  testkit::write_file(*dir_ / "talk.json", talk());
  const std::string w = (*dir_ / "talk.json").string();
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Whole numbers are read strictly as digits. JavaScript's own conversion would turn "1e3" into
  // 1000 and an empty text into 0, and both must be refused here. A repeated flag is an error
  // instead of the last one winning, and "-top" with one dash is not taken for "--top".
  const Row rows[] = {
      {{}, "selection: no --in words file"},
      {{"--in"}, "selection: --in needs a value"},
      {{"--in", w, "--in", w}, "selection: --in given twice"},
      {{"--in", w, "--bogus", "x"}, "selection: unknown flag \"--bogus\""},
      {{"--in", w, "-top", "3"}, "selection: unknown flag \"-top\""},
      {{"--in", w, "--top", "-1"}, "selection: --top must be a whole number from 0 to 4294967295, not \"-1\""},
      {{"--in", w, "--top", "4294967296"},
       "selection: --top must be a whole number from 0 to 4294967295, not \"4294967296\""},
      {{"--in", w, "--seed", "1e3"}, "selection: --seed must be a whole number from 0 to 4294967295, not \"1e3\""},
      {{"--in", w, "--seed", ""}, "selection: --seed must be a whole number from 0 to 4294967295, not \"\""},
      {{"--in", (*dir_ / "none.json").string()}, "could not read words from " + (*dir_ / "none.json").string()},
      {{"--in", dir_->path().string()}, "could not read words from " + dir_->path().string()},
  };
  for (const auto& row : rows) {
    // Starts the script directly, because select_checked builds a well-formed command line and
    // could not produce these rows.
    std::vector<std::string> argv{runtime::resolve_tool(runtime::NODE_VAR, "node"),
                                  (res / "sidecar/analyze_select.mjs").string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto r = testkit::run(argv);
    // The script exits with 1 and still prints a marked answer, so its reason can be read from
    // standard output and not only guessed from the exit code.
    EXPECT_EQ(r.exit_code, 1) << row.error;
    const auto text = runtime::extract_marked_json(r.out, "__TRIMHALL_SELECT__");
    ASSERT_TRUE(text) << r.out << r.err;
    const Json a = Json::parse(*text);
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], row.error);
  }
}

}  // namespace
}  // namespace marlow
