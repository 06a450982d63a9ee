/*
 * Runs real shell scripts and ffmpeg through the facts runner and checks what comes back by three
 * routes: the result's output and status, the JSON values handed to the observer, and the count of
 * registered groups, which must be zero again afterwards. A run takes a command, a stage name, an
 * observer and a callback that is asked whether to go on; a false answer stops it. The other tests
 * cover what surrounds a run: the nice wrapper, scratch folders, finding the marked answer, error
 * tails and WAV extraction. LOWERED and the group count are shared by the whole process, so a test
 * that leaves either set disturbs the ones after it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ranges>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "analysis/facts_child.hpp"
#include "core/temp_dir.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception_spine;
using core::Json;
namespace fs = std::filesystem;

namespace {

core::Command sh(const std::string& script) { return core::Command{.program = "/bin/sh", .args = {"-c", script}}; }

// The observer holds a pointer to this object, so it must stay in place until the run has
// returned. There is no lock: the tests read values after the run returns or its thread is joined.
struct Seen {
  std::vector<Json> values;
  Observer observer() {
    return [this](const Json& v) { values.push_back(v); };
  }
};

// Clears LOWERED even when an ASSERT leaves the test early. It writes 0 rather than the former
// value, so two of these must not be nested.
struct Lowered {
  explicit Lowered(std::uint32_t v) { LOWERED = v; }
  ~Lowered() { LOWERED = 0; }
};

}  // namespace

TEST(FactsChild, NothingStartsWhenTheCallerAlreadySaysStop) {
  Seen seen;
  auto r = run_facts_child(sh("echo started > /dev/null"), "pixelprobe", seen.observer(), [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "facts stopped");
  EXPECT_TRUE(seen.values.empty());
  // A failed spawn is an error that names the stage, and no start value comes before it.
  auto missing = run_facts_child(core::Command{.program = "/nonexistent/tool"}, "pixelprobe", seen.observer(),
                                 [] { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("pixelprobe spawn failed: ")) << missing.error();
  EXPECT_TRUE(seen.values.empty());
  EXPECT_EQ(facts_groups_registered(), 0u);
}

TEST(FactsChild, OutputLinesProgressAndTheEndReachTheCaller) {
  Seen seen;
  // Each printf sets up one edge: a CRLF that comes back as a bare newline, a progress line that
  // also stays in the output, octal 377, which is not valid UTF-8, text on stderr, and a last line
  // without a newline, which gains one.
  const std::string script =
      "printf 'first\\r\\n'; printf '__MARLOW_PROGRESS__ {\"pct\":50}\\n'; printf 'bad \\377 byte\\n'; "
      "printf 'oops' >&2; printf '__TRIMHALL_PIXELPROBE__ {\"ok\":true}'";
  auto r = run_facts_child(sh(script), "pixelprobe", seen.observer(), [] { return true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  // Every line kept, the bad byte replaced rather than the rest of the output dropped.
  EXPECT_EQ(r->out,
            "first\n__MARLOW_PROGRESS__ {\"pct\":50}\nbad \xef\xbf\xbd byte\n__TRIMHALL_PIXELPROBE__ {\"ok\":true}\n");
  EXPECT_EQ(r->err, "oops");
  EXPECT_EQ(marked_raw(r->out, "__TRIMHALL_PIXELPROBE__"), "{\"ok\":true}");
  ASSERT_EQ(seen.values.size(), 3u);
  EXPECT_EQ(seen.values[0].dump(), R"({"phase":"start","stage":"pixelprobe"})");
  EXPECT_EQ(seen.values[1]["pct"], 50);
  // The script sent just pct; the runner adds the stage.
  EXPECT_EQ(seen.values[1]["stage"], "pixelprobe");
  Json done = seen.values[2];
  EXPECT_TRUE(done["wall_ms"].is_number_integer());
  // The wall time differs from run to run, so its type is checked and it is removed before the
  // exact comparison.
  done.erase("wall_ms");
  EXPECT_EQ(done.dump(), R"({"code":0,"ok":true,"phase":"done","stage":"pixelprobe"})");
  EXPECT_EQ(facts_groups_registered(), 0u);

  Seen failed;
  // A child that fails by itself still gives a result, so callers must look at the status: exit 3
  // yields code 3 and phase failed, not an error.
  auto f = run_facts_child(sh("echo partial; exit 3"), "sonoprobe", failed.observer(), [] { return true; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status.code, 3);
  EXPECT_EQ(failed.values.back()["code"], 3);
  EXPECT_EQ(failed.values.back()["phase"], "failed");

  Seen killed;
  // $$ is the shell's own pid, so it dies by signal and has no exit code. The code is reported as
  // null, and the output from before the kill is kept.
  auto k = run_facts_child(sh("echo before; kill -9 $$"), "sonoprobe", killed.observer(), [] { return true; });
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->status.exited);
  EXPECT_EQ(k->out, "before\n");
  EXPECT_EQ(killed.values.back()["code"], nullptr);
  EXPECT_EQ(killed.values.back()["ok"], false);
}

TEST(FactsChild, AHundredThousandLinesArriveWholeAndInOrder) {
  Seen seen;
  const std::string script =
      "i=0; while [ $i -lt 100000 ]; do echo \"line $i\"; "
      "if [ $((i % 10000)) -eq 0 ]; then echo \"__MARLOW_PROGRESS__ {\\\"i\\\":$i}\"; fi; i=$((i+1)); done";
  auto r = run_facts_child(sh(script), "camwatch", seen.observer(), [] { return true; });
  ASSERT_TRUE(r) << r.error();
  std::size_t lines = 0, next = 0;
  bool ordered = true;
  for (auto l : std::string_view(r->out) | std::views::split('\n')) {
    std::string_view line(l.begin(), l.end());
    if (line.starts_with("line ")) {
      // Once ordered is false, the short circuit stops next from advancing. Lines are counted
      // apart from that, so a lost line and a swapped line fail differently.
      ordered = ordered && line == "line " + std::to_string(next++);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 100000u);
  EXPECT_TRUE(ordered);
  ASSERT_EQ(seen.values.size(), 12u);  // start, ten progress values, done
  // Progress is printed at 0, 10000 and so on up to 90000. Index 0 holds the start value, so the
  // tenth progress value sits at index 10.
  EXPECT_EQ(seen.values[10]["i"], 90000);
}

TEST(FactsChild, StoppingKillsTheWholeGroupGrandchildrenToo) {
  testkit::TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  Seen seen;
  // The background sleep is a grandchild that would outlive a kill aimed at the shell alone. The
  // final wait keeps the shell running, so the run ends through the stop.
  const std::string script =
      "sleep 600 & echo $! > '" + pid_file.string() + "'; echo '__TRIMHALL_SONOPROBE__ {\"ok\":true}'; wait";
  std::atomic<int> asked{0};
  auto r = run_facts_child(sh(script), "sonoprobe", seen.observer(), [&] {
    ++asked;
    // The redirection creates the file before echo fills it, so existing is not enough. Stopping
    // on an empty file could leave no pid to check below.
    return !fs::exists(pid_file) || testkit::read_file(pid_file).empty();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "facts stopped");  // even though a full answer was printed
  Json last = seen.values.back();
  last.erase("wall_ms");
  EXPECT_EQ(last.dump(), R"({"note":"stopped","ok":false,"phase":"failed","stage":"sonoprobe"})");
  const pid_t grandchild = std::stoi(testkit::read_file(pid_file));
  EXPECT_TRUE(testkit::eventually_gone(grandchild));
  EXPECT_EQ(facts_groups_registered(), 0u);
  const int asked_at_stop = asked;
  // The question before the start is answered true, as the pid file does not exist yet, and a
  // later one must be false to stop the run.
  EXPECT_GE(asked_at_stop, 2);
}

TEST(FactsChild, QuittingKillsEveryRunningGroup) {
  stop_facts_on_quit();  // nothing registered: nothing happens
  Seen seen;
  std::optional<core::Result<FactsRun>> result;
  // The run blocks until its child ends, so it needs its own thread. The result is read after the
  // join, which makes the access orderly.
  std::thread run([&] {
    result = run_facts_child(sh("echo up; exec sleep 600"), "figurefollow", seen.observer(), [] { return true; });
  });
  while (facts_groups_registered() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must follow the wait for a registered group. Any earlier it would find nothing to kill, and
  // the join would last as long as the sleep.
  stop_facts_on_quit();
  run.join();
  EXPECT_EQ(facts_groups_registered(), 0u);
  // A quit gives a result with a killed status, unlike the callback's stop, which gives an error.
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->status.exited);
  EXPECT_EQ((*result)->status.signal, SIGKILL);
  EXPECT_EQ(seen.values.back()["code"], nullptr);
}

TEST(FactsChild, ALoweredCommandRunsUnderNiceWithItsEnvironment) {
  const core::Command cmd{
      .program = "/bin/sh", .args = {"-c", "nice; echo $MARK; pwd"}, .env = {{"MARK", "kept"}}, .cwd = "/tmp"};
  EXPECT_EQ(lowered(cmd), std::nullopt);
  Lowered on(1);
  auto niced = lowered(cmd);
  ASSERT_TRUE(niced);
  EXPECT_EQ(niced->program, "/usr/bin/nice");
  // The whole original command moves behind nice's own arguments, while environment and folder
  // stay on the outer command and are inherited.
  EXPECT_EQ(niced->args, (std::vector<std::string>{"-n", "10", "/bin/sh", "-c", "nice; echo $MARK; pwd"}));
  EXPECT_EQ(niced->env, cmd.env);
  EXPECT_EQ(niced->cwd, cmd.cwd);
  Seen seen;
  // The plain command is passed in, so this shows that the runner applies the lowering itself.
  auto r = run_facts_child(cmd, "camwatch", seen.observer(), [] { return true; });
  ASSERT_TRUE(r) << r.error();
  const int ours = ::nice(0);
  // nice(0) reads our own niceness without changing it. The child's is 10 higher, capped at 19: 0
  // gives 10, 12 gives 19.
  EXPECT_EQ(r->out, std::to_string(std::min(ours + 10, 19)) + "\nkept\n/tmp\n");
}

TEST(FactsChild, ScratchFoldersArePrivateAndNeverRepeat) {
  testkit::ScopedHome home;
  auto a = unique_scratch("marlow-spine");
  auto b = unique_scratch("marlow-spine");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto base = core::private_temp_dir();
  ASSERT_TRUE(base);
  for (const auto& dir : {*a, *b}) {
    EXPECT_EQ(dir.parent_path(), *base);
    // Both names carry the same pid, so the part after it has to tell them apart.
    EXPECT_TRUE(dir.filename().string().starts_with("marlow-spine-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(dir);
  }
}

TEST(FactsChild, MarkedAnswersAndErrorTails) {
  // The first line with an object after the marker wins. "not json" and "[1]" are passed over, and
  // spaces around the answer are trimmed. In the third row the answer runs from the first marker
  // to the end of the line, second marker included, so the text is not checked as JSON.
  struct Case {
    std::string text;
    std::optional<std::string> answer;
  } cases[] = {
      {"noise\n__M__ {\"a\":1}\n", "{\"a\":1}"},
      {"__M__ not json\n__M__   {\"b\":2}  \r\n", "{\"b\":2}"},
      {"x __M__ {\"c\":3} __M__ {\"d\":4}", "{\"c\":3} __M__ {\"d\":4}"},
      {"__M__ {\"first\":1}\n__M__ {\"second\":2}\n", "{\"first\":1}"},
      {"__M__\n__M__ [1]\n", std::nullopt},
      {"", std::nullopt},
      {"bad \xff\n__M__ {\"after\":\"\xff\"}", "{\"after\":\"\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked_raw(c.text, "__M__"), c.answer) << c.text;

  EXPECT_EQ(tail_bytes(""), "");
  EXPECT_EQ(tail_bytes("one\ntwo\n"), "two | one");
  // The newest line comes first and four are kept, so 1 and 2 drop out.
  EXPECT_EQ(tail_bytes("1\n2\n3\n4\n5\n6"), "6 | 5 | 4 | 3");
  EXPECT_EQ(tail_bytes("a\r\nb\xff"), "b\xef\xbf\xbd | a");
}

TEST(FactsChild, ExtractWavMakesSixteenKilohertzMono) {
  testkit::TempDir dir;
  // The source is 48 kHz stereo, so both the rate and the channel count have to change. The folder
  // in front keeps the leading dash of the file name from reading as an option.
  const auto made = testkit::run_ffmpeg(
      {"-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", "-ac", "2", (dir / "-tone.wav").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Seen seen;
  ASSERT_TRUE(extract_wav(dir / "-tone.wav", dir / "out.wav", seen.observer()));
  const auto probe = testkit::run_ffprobe(
      {"-v", "error", "-show_entries", "stream=sample_rate,channels", "-of", "csv=p=0", (dir / "out.wav").string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "16000,1\n");
  EXPECT_EQ(seen.values.front()["stage"], "extract audio");

  auto broken = extract_wav(dir / "missing.wav", dir / "out2.wav", seen.observer());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("ffmpeg wav extract failed: ")) << broken.error();
  // ffmpeg's own message must survive into the error, since it names the cause.
  EXPECT_NE(broken.error().find("No such file"), std::string::npos) << broken.error();
}
