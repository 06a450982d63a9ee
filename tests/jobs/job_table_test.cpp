// The job table: one heavy job at a time, the status long poll and its answers from memory or
// from a job's folder, cancel, and the stop at quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "jobs/child_run.hpp"
#include "jobs/job_table.hpp"
#include "jobs/registry.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ends every job a test began, so the next test may start heavy jobs.
struct Finisher {
  // A test adds an id as soon as its job has begun, so that an assertion failing later still
  // leaves the job to be ended here.
  std::vector<std::string> ids;
  // Runs also when a failed ASSERT returns early from the test. Some tests have already ended a
  // listed job themselves, so finish must accept an id a second time.
  ~Finisher() {
    for (const auto& id : ids) finish(id, "done", Json::object());
  }
};

// The table is shared by the tests in this process, so each pass of the loop has its own Finisher,
// which ends the running job before the next row begins one.
TEST(JobTable, OneHeavyJobAtATimeAndUploadsNeverCount) {
  struct Row {
    const char* running_kind;
    const char* running_project;
    const char* sentence;
    bool names_job;
  };
  // The sentence follows the kind that is running, not the one asked for, and a kind without words
  // of its own, such as "zoom", becomes "another cut". The second job is asked for by p1, so the
  // rows running under p2 must not give that project's job id away.
  const Row rows[] = {
      {"cut", "p1", "multicam: a multi-camera cut is already running on this computer", true},
      {"sync", "p2", "multicam: a multi-camera sync is already running on this computer", false},
      {"units", "p1", "multicam: a paper edit reading its clips is already running on this computer", true},
      {"paper_cut", "p1", "multicam: a paper edit cut is already running on this computer", true},
      {"paper_join", "p2", "multicam: a join of clips is already running on this computer", false},
      {"zoom", "p1", "multicam: another cut is already running on this computer", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.running_kind);
    Finisher done;
    auto first = begin_job(row.running_project, row.running_kind);
    ASSERT_TRUE(first);
    done.ids.push_back(first->first);
    auto second = begin_job("p1", "cut");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "busy");
    EXPECT_EQ(second.error().sentence, row.sentence);
    EXPECT_FALSE(second.error().field);
    if (row.names_job) {
      EXPECT_EQ(second.error().job_id, first->first);
    } else {
      EXPECT_FALSE(second.error().job_id);
    }
  }
  // A running upload does not block a cut; an ended job does not either.
  Finisher done;
  // The upload is begun first and left running, so the cut that follows shows that it takes no
  // place among the heavy jobs.
  auto upload = begin_upload("p1");
  ASSERT_TRUE(upload);
  done.ids.push_back(upload->first);
  auto cut = begin_job("p1", "cut");
  ASSERT_TRUE(cut);
  // Ending the cut, even as failed, frees the place; without this line the sync below would be
  // refused as busy.
  finish(cut->first, "failed", failed("x", "y").second);
  auto again = begin_job("p1", "sync");
  ASSERT_TRUE(again);
  done.ids.push_back(again->first);
}

// The check for a running job and the adding of the new one must be a single step. If they were
// apart, both threads could find the table empty and both would get a job.
TEST(JobTable, TwoJobsStartedAtOnceGetOneId) {
  Finisher done;
  std::promise<void> go;
  // Both threads wait on one shared future, so a single set_value releases them together and their
  // calls to begin_job overlap as closely as possible.
  auto gate = go.get_future().share();
  auto start = [&] {
    gate.wait();
    return begin_job("same", "cut");
  };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  // Exactly one may succeed: two successes and two refusals both fail here.
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  auto& won = ra ? ra : rb;
  auto& lost = ra ? rb : ra;
  done.ids.push_back(won->first);
  // Both callers are of the same project, so the refusal may name the winner's id.
  EXPECT_EQ(lost.error().job_id, won->first);
}

TEST(JobStatus, WaitsOnlyForTheEndAndAnswersFromTheRow) {
  testkit::TempDir data;
  Finisher done;
  auto job = begin_job("proj", "cut");
  ASSERT_TRUE(job);
  const std::string id = job->first;
  done.ids.push_back(id);

  // waitMs absent or 0 answers at once, also while running.
  auto now = status_of(data.path(), "proj", id, 0ms);
  ASSERT_TRUE(now);
  // Progress and result are written as null while there is nothing to tell, so a reader finds the
  // same keys in every state.
  EXPECT_EQ(core::dump_compact(*now),
            R"({"job_id":")" + id + R"(","kind":"cut","progress":null,"result":null,"state":"running"})");

  // Progress during a wait does not answer it; the end does, with the result.
  auto waiting = std::async(std::launch::async, [&] { return status_of(data.path(), "proj", id, 30000ms); });
  // Gives the other thread time to be inside its wait, so that the progress below arrives during
  // it and not before.
  std::this_thread::sleep_for(200ms);
  set_progress(id, Json{{"pct", 10}});
  // Still waiting 300 ms after the progress was set, so progress did not wake the call.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  finish(id, "done", Json{{"ok", true}});
  // The call asked for 30 seconds; an answer within 10 shows that finish woke it and that it did
  // not run out its time.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["state"], "done");
  EXPECT_EQ((*ended)["result"], (Json{{"ok", true}}));
  // The last progress stays in the row after the end and is given along with the result.
  EXPECT_EQ((*ended)["progress"], (Json{{"pct", 10}}));
}

// The form of the job id and of the project is checked before a job is looked up, so each row's
// code tells which check refused it.
TEST(JobStatus, RefusalsAndOtherProjects) {
  testkit::TempDir data;
  Finisher done;
  auto job = begin_job("mine", "cut");
  ASSERT_TRUE(job);
  done.ids.push_back(job->first);
  std::string upper = job->first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string project, job_id, code;
  };
  // A project of 65 characters, an empty one and one with a letter outside ASCII are refused as
  // bad_id. A leading dash is accepted, so that row gets as far as the lookup and finds no job.
  const Row rows[] = {
      {"mine", upper, "bad_token"},
      {"mine", job->first.substr(1), "bad_token"},
      {"", job->first, "bad_id"},
      {std::string(65, 'a'), job->first, "bad_id"},
      {"caf\xc3\xa9", job->first, "bad_id"},
      {"-leading", new_id(), "no_job"},
      // Another project's running row is not used; its own folder has no such job.
      {"theirs", job->first, "no_job"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.project + " " + row.job_id);
    auto r = status_of(data.path(), row.project, row.job_id, 0ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.code);
  }
  // Cancel does not check the id's form: an upper-case id is simply no job.
  auto c = cancel_job("mine", upper);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "no_job");
  EXPECT_EQ(c.error().sentence, "multicam: job_id is not a running job of this project");
}

TEST(JobStatus, WaitIsHeldToThirtySeconds) {
  testkit::TempDir data;
  Finisher done;
  auto job = begin_job("slow", "cut");
  ASSERT_TRUE(job);
  done.ids.push_back(job->first);
  const auto t0 = std::chrono::steady_clock::now();
  // Asks for two minutes while nothing ends the job, so only the cap can bring the answer. This
  // makes the test take about half a minute.
  auto r = status_of(data.path(), "slow", job->first, 120000ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["state"], "running");
  // One second below the cap, to leave room for timer differences.
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 100s);  // guards against a hang; the cap itself is the point
}

// The status of a job that is not in memory comes from its folder.
TEST(JobStatus, JobFoldersOnDisk) {
  testkit::TempDir data;
  const std::string project = "disk";
  // This id was not begun in the table, so status_of has no row for it and must look at the disk.
  const std::string id = new_id();
  const fs::path jobs = multicam_dir(data.path(), project) / "jobs";
  const fs::path dir = jobs / id;
  const std::string good = R"({"job_id":")" + id + R"(","kind":"cut","result":{"ok":true},"schema":1,"state":"done"})";
  struct Row {
    const char* what;
    // Runs inside the loop, after the folders of the row before have been cleared. It captures the
    // paths by reference, so they must outlive the table.
    std::function<void()> make;
    const char* state;  // nullptr: refused "no_job"
  };
  // Two outcomes are kept apart. A job folder that is there without a usable record means an
  // interrupted job; a job folder that is missing, or reached only through a link, is no job at
  // all. The bad records are large, deep or blocking, and each must give an answer without a hang
  // or a crash.
  const Row rows[] = {
      {"a finished record", [&] { testkit::write_file(dir / "job.json", good); }, "done"},
      {"no record", [&] { fs::create_directories(dir); }, "interrupted"},
      {"a record naming another job",
       [&] { testkit::write_file(dir / "job.json", R"({"job_id":")" + new_id() + R"(","state":"done"})"); },
       "interrupted"},
      {"not JSON", [&] { testkit::write_file(dir / "job.json", "{\"job_id\":"); }, "interrupted"},
      {"a FIFO",
       [&] {
         fs::create_directories(dir);
         // Opening a FIFO to read would wait for a writer that does not come. A failed ASSERT
         // leaves only this lambda, and the loop goes on with the row.
         ASSERT_EQ(::mkfifo((dir / "job.json").c_str(), 0600), 0);
       },
       "interrupted"},
      {"a folder", [&] { fs::create_directories(dir / "job.json"); }, "interrupted"},
      {"100 MB", [&] { testkit::write_file(dir / "job.json", std::string(100u << 20, ' ') + good); }, "interrupted"},
      {"nested 100,000 deep",
       [&] { testkit::write_file(dir / "job.json", std::string(100000, '[') + std::string(100000, ']')); },
       "interrupted"},
      {"a link as the record",
       [&] {
         fs::create_directories(dir);
         // The link leads to a record that would answer "done" if it were followed, so
         // "interrupted" shows that it was not.
         testkit::write_file(data.path() / "elsewhere.json", good);
         fs::create_symlink(data.path() / "elsewhere.json", dir / "job.json");
       },
       "interrupted"},
      {"no folder", [] {}, nullptr},
      {"a link at jobs",
       [&] {
         testkit::write_file(data.path() / "other" / id / "job.json", good);
         // Makes only the parent, so that the name jobs is still free for the link.
         fs::create_directories(jobs.parent_path());
         fs::create_symlink(data.path() / "other", jobs);
       },
       nullptr},
      {"a link at projects",
       [&] {
         // Rebuilds under real the same path the job has under projects. Through the link the
         // whole way down to a good record exists, so the refusal can come only from the link
         // itself.
         testkit::write_file(data.path() / "real" / jobs.lexically_relative(data.path() / "projects") / id / "job.json",
                             good);
         fs::create_symlink(data.path() / "real", data.path() / "projects");
       },
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // remove_all takes away a link and not what it leads to, so the targets other and real need
    // calls of their own.
    fs::remove_all(data.path() / "projects");
    fs::remove_all(data.path() / "other");
    fs::remove_all(data.path() / "real");
    row.make();
    auto r = status_of(data.path(), project, id, 0ms);
    if (!row.state) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "no_job");
      EXPECT_EQ(r.error().sentence, "multicam: job_id is not a job of this project");
      continue;
    }
    ASSERT_TRUE(r) << r.error().sentence;
    EXPECT_EQ((*r)["state"], row.state);
    EXPECT_TRUE((*r)["progress"].is_null());
    // An interrupted answer is put together by the program and takes nothing from the bad record,
    // so the kind is null even where the text held a valid one.
    if (std::string(row.state) == "interrupted") {
      EXPECT_TRUE((*r)["kind"].is_null());
      EXPECT_EQ(core::dump_compact((*r)["result"]),
                R"({"code":"interrupted","job_id":")" + id +
                    R"(","ok":false,"sentence":"The cut was stopped when Marlow quit. Nothing from it was kept."})");
    } else {
      EXPECT_EQ((*r)["kind"], "cut");
      EXPECT_EQ((*r)["result"], (Json{{"ok", true}}));
    }
  }
}

// A job that ended with the program after it had registered what it made, before its record:
// the status names what was kept, and only files of that job still on disk; with nothing of it
// left, it says nothing was kept.
TEST(JobStatus, AnInterruptedJobNamesWhatItHadAlreadyRegistered) {
  testkit::TempDir data;
  const std::string project = "kept";
  const std::string id = new_id();
  const std::string other = new_id();
  const JobPaths paths = job_paths(data.path(), project, id);
  // Only the render and the timeline are written; the upload copy is registered below but has no
  // file.
  testkit::write_file(paths.cut_mp4, "a whole render");
  testkit::write_file(paths.timeline_xml, "<xmeml/>");
  testkit::write_file(data.path() / "picked.mp4", "a camera");
  auto entry = [](std::string kind, fs::path path, std::string name, std::optional<std::string> job) {
    Entry e;
    // Each entry gets a fresh token, so the tokens in the answer show exactly which entries were
    // kept.
    e.token = new_id();
    e.kind = std::move(kind);
    e.path = path.string();
    e.name = std::move(name);
    e.job_id = std::move(job);
    e.facts = Json{{"ok", true}};
    return e;
  };
  // Each entry that must be left out fails for one reason: the picked source has no job id, the
  // upload has no file on disk, and the last render belongs to another job although its file
  // exists. What remains is made[1] and made[3].
  const std::vector<Entry> made = {
      entry("source", data.path() / "picked.mp4", "picked.mp4", std::nullopt),
      entry("render", paths.cut_mp4, "Multi-camera cut.mp4", id),
      entry("upload", paths.upload_mp4, "Multi-camera cut (for the editor).mp4", id),  // never written
      entry("premiere", paths.timeline_xml, "Multi-camera cut.xml", id),
      entry("render", data.path() / "picked.mp4", "Another job's cut.mp4", other),
  };
  // The callback changes the list in place. It is given a copy, so made keeps the tokens that are
  // compared further down.
  ASSERT_TRUE(with_registry(data.path(), project, [&](std::vector<Entry>& entries) {
    entries = made;
    return Json(nullptr);
  }));

  auto r = status_of(data.path(), project, id, 0ms);
  ASSERT_TRUE(r) << r.error().sentence;
  EXPECT_EQ((*r)["state"], "interrupted");
  const Json& result = (*r)["result"];
  EXPECT_EQ(result["code"], "interrupted");
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["sentence"],
            "The cut was stopped when Marlow quit. What it had made by then was kept: Multi-camera cut.mp4 and "
            "Multi-camera cut.xml.");
  // The kept files come in the order of the registry, and each carries its token, so that the
  // caller can go on using the file.
  EXPECT_EQ(result["kept"],
            (Json{Json{{"kind", "render"}, {"name", "Multi-camera cut.mp4"}, {"token", made[1].token}},
                  Json{{"kind", "premiere"}, {"name", "Multi-camera cut.xml"}, {"token", made[3].token}}}));

  // Gone from disk: nothing is kept, whatever the registry still says.
  fs::remove(paths.cut_mp4);
  // With both files gone the registry still lists them, so the answer must come from looking at
  // the disk again.
  fs::remove(paths.timeline_xml);
  r = status_of(data.path(), project, id, 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["sentence"], INTERRUPTED_SENTENCE);
  // The key is left out altogether instead of being an empty list.
  EXPECT_FALSE((*r)["result"].contains("kept"));
}

// The record as something other than this program may have left it: what status answers from it.
TEST(JobStatus, AHostileRecordAnswersAsWrittenOrAsInterrupted) {
  testkit::TempDir data;
  const std::string project = "hostile";
  const std::string id = new_id();
  const fs::path dir = multicam_dir(data.path(), project) / "jobs" / id;
  fs::create_directories(dir);
  const std::string good = R"({"job_id":")" + id + R"(","kind":"cut","result":{"ok":true},"schema":1,"state":"done"})";
  // Each row changes one part of the good record and leaves the rest valid, so the answer depends
  // on that part alone.
  const auto with = [&](const std::string& from, const std::string& to) { return testkit::replaced(good, from, to); };
  // State, kind and code of the answer the program builds itself when it can't use a record.
  const std::string interrupted = "interrupted null interrupted";
  struct Row {
    std::string what;
    std::string text;
    std::string expect;  // state, kind and the result's code or ok, as answered
  };
  // A record that parses and names this job is passed on as it stands, even with a number as its
  // kind or no state. One that does not parse, or whose job_id is missing or different, becomes an
  // interrupted job. 1e400 is well-formed JSON but too large for a double, so it counts as
  // unreadable, as does the deep nesting.
  const std::vector<Row> rows = {
      {"as written", good, R"(done "cut" true)"},
      {"empty", "", interrupted},
      {"truncated", good.substr(0, good.size() - 1), interrupted},
      {"the record in an array", "[" + good + "]", interrupted},
      {"job_id a number", with(R"("job_id":")" + id + "\"", R"("job_id":7)"), interrupted},
      {"job_id missing", with(R"("job_id":")" + id + "\",", ""), interrupted},
      {"kind a number", with(R"("kind":"cut")", R"("kind":5)"), "done 5 true"},
      {"state missing", with(R"(,"state":"done")", ""), R"(null "cut" true)"},
      {"result null", with(R"("result":{"ok":true})", R"("result":null)"), R"(done "cut" null)"},
      {"result NaN", with(R"("result":{"ok":true})", R"("result":NaN)"), interrupted},
      {"result past a double", with(R"("result":{"ok":true})", R"("result":{"ok":1e400})"), interrupted},
      {"result nested 10,000 deep",
       with(R"("result":{"ok":true})", R"("result":)" + std::string(10'000, '[') + std::string(10'000, ']')),
       interrupted},
      {"unknown members", with(R"("schema":1)", R"("schema":2,"more":{"x":[{"y":null}]})"), R"(done "cut" true)"},
      {"a long result",
       with(R"("result":{"ok":true})", R"("result":{"ok":true,"note":")" + std::string(500'000, 'n') + "\"}"),
       R"(done "cut" true)"},
      // A key written twice, at the top or inside the result: which was meant is a guess.
      {"job_id twice", with(R"("job_id":")", R"("job_id":"other","job_id":")"), interrupted},
      {"state twice", with(R"("state":"done")", R"("state":"failed","state":"done")"), interrupted},
      {"ok twice in the result", with(R"("result":{"ok":true})", R"("result":{"ok":false,"ok":true})"), interrupted},
  };
  for (const auto& row : rows) {
    testkit::write_file(dir / "job.json", row.text);
    auto r = status_of(data.path(), project, id, 0ms);
    ASSERT_TRUE(r) << row.what << ": " << r.error().sentence;
    const Json& result = (*r)["result"];
    // Takes the result's code, or its ok if there is no code, or null if it has neither; a result
    // that is not an object stands for itself.
    const Json told = result.is_object() ? result.value("code", result.value("ok", Json(nullptr))) : result;
    // Strings lose their quotes here, but the kind below is dumped with them. The good record
    // therefore reads: done "cut" true.
    const auto bare = [](const Json& v) { return v.is_string() ? v.get<std::string>() : core::dump_compact(v); };
    EXPECT_EQ(bare((*r)["state"]) + " " + core::dump_compact((*r)["kind"]) + " " + bare(told), row.expect) << row.what;
  }
}

TEST(JobRecord, WrittenOnlyIntoAFolderThatIsStillThere) {
  testkit::TempDir data;
  const std::string id = new_id();
  const fs::path dir = multicam_dir(data.path(), "rec") / "jobs" / id;
  // The folder is missing, so the write must fail and not create it. Otherwise a job whose folder
  // was deleted would come back as a folder with only a record in it.
  EXPECT_FALSE(write_job_record(data.path(), "rec", id, "cut", "done", Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directories(dir);
  ASSERT_TRUE(write_job_record(data.path(), "rec", id, "sync", "cancelled", Json{{"ok", false}}));
  // Compares the exact text: compact, with the keys in alphabetical order and the schema number
  // added by the writer.
  EXPECT_EQ(testkit::read_file(dir / "job.json"),
            R"({"job_id":")" + id + R"(","kind":"sync","result":{"ok":false},"schema":1,"state":"cancelled"})");
  // The id was not begun in the table, so this answer comes from the file just written and shows
  // that the reader accepts what the writer makes.
  auto r = status_of(data.path(), "rec", id, 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["state"], "cancelled");
  EXPECT_EQ((*r)["kind"], "sync");
}

TEST(JobCancel, RunningJobsCancelEndedJobsAnswerTheirState) {
  Finisher done;
  auto job = begin_job("c", "cut");
  ASSERT_TRUE(job);
  // A cancel from another project is answered as if the job did not exist, and the check below
  // makes sure the flag was not touched on the way.
  auto other = cancel_job("d", job->first);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "no_job");
  EXPECT_FALSE(job->second->cancel.load());

  auto r = cancel_job("c", job->first);
  ASSERT_TRUE(r);
  // Cancel only sets the flag and answers "cancelling"; the job stays in the table as running
  // until finish is called for it.
  EXPECT_EQ(core::dump_compact(*r), R"({"job_id":")" + job->first + R"(","ok":true,"state":"cancelling"})");
  EXPECT_TRUE(job->second->cancel.load());
  // Frees the place for the next heavy job, without which the begin_job below would be refused.
  finish(job->first, "cancelled", Json{{"ok", false}});

  auto ended = begin_job("c", "cut");
  ASSERT_TRUE(ended);
  finish(ended->first, "failed", Json{{"ok", false}});
  // The job has already ended, so cancel reports the state it ended with and leaves the flag
  // alone.
  auto late = cancel_job("c", ended->first);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["state"], "failed");
  EXPECT_FALSE(ended->second->cancel.load());
}

TEST(JobGate, OnlyTheMainWindowOnTheBuildsOrigin) {
  // The wrong window on a foreign origin. The cancel call below uses the main window with an empty
  // origin, which shows that the window's name alone is not enough.
  auto r = editor_multicam_status(core::Caller{"help", "https://example.com/"}, "p", new_id(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_main_window");
  EXPECT_EQ(r.error().sentence, "multicam: only the main window, on this build's own origin");
  auto c = editor_multicam_cancel(core::Caller{"main", ""}, "p", new_id());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "not_main_window");
}

// The quit is once per process: each case runs in a process of its own.
class JobQuit : public ::testing::Test {
 protected:
  // In this style GoogleTest starts the test program anew for the child and runs just this test
  // there, instead of going on in a fork of a process that may already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

fs::path fake() { return testkit::source_dir() / "tests/fakes/job_child.sh"; }

// Polls for up to 5 seconds, 500 tries of 10 ms, until the file holds two numbers. It opens the
// file anew for each try, because the child may not have written it yet.
std::pair<pid_t, pid_t> read_pids(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t a = 0, b = 0;
    if (in >> a >> b) return {a, b};
    std::this_thread::sleep_for(10ms);
  }
  // Zero is no child's process id, so the caller can take it as a sign that the child did not
  // start in time.
  return {0, 0};
}

TEST_F(JobQuit, WithoutChildrenTheFlagsAreStillSet) {
  // Runs in the child process and reports through its exit code: 0 for success, 1 for a failed
  // check, 2 if the jobs could not be begun. An EXPECT in here would not reach the parent's
  // results.
  auto scenario = [&] {
    auto job = begin_job("q", "cut");
    auto upload = begin_upload("q");
    if (!job || !upload) std::_Exit(2);
    stop_all_on_quit();
    const bool flags = job->second->cancel.load() && upload->second->cancel.load();
    // Nothing starts once the program is quitting.
    testkit::TempDir tmp;
    Runtime rt;
    // The controls are new and their cancel flag is not set, so Cancelled can come only from the
    // program having begun to quit. The deadline is a minute away and can't be the cause either.
    auto later = run_child_as(rt, ChildSpec{"/bin/true", {}, tmp.path(), job->first, "s", "multicam"},
                              std::make_shared<Controls>(), std::chrono::steady_clock::now() + 60s);
    // _Exit leaves at once, without running the destructors of locals or statics.
    std::_Exit(flags && std::holds_alternative<Cancelled>(later) && !begin_job("q2", "cut") ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(JobQuit, AStubbornGroupIsKilledWhole) {
  auto scenario = [&] {
    testkit::TempDir tmp;
    auto job = begin_job("q", "cut");
    if (!job) std::_Exit(2);
    Runtime rt;
    const fs::path pids = tmp / "pids";
    // run_child_as returns only when the child has ended, so it needs a thread of its own while
    // this one calls the quit. The deadline of 600 seconds is far enough off that it can't be what
    // ends the child.
    auto run = std::async(std::launch::async, [&] {
      return run_child_as(rt, ChildSpec{fake(), {"stubborn", pids.string()}, tmp.path(), job->first, "s", "multicam"},
                          job->second, std::chrono::steady_clock::now() + 600s);
    });
    // Waits until both processes have written their ids. A quit before that could stop the start
    // itself, and there would be no group to kill.
    auto [leader, grandchild] = read_pids(pids);
    if (!leader) std::_Exit(3);
    stop_all_on_quit();
    // The quit's own KILL ends the group; the run sees a cancelled child.
    const bool cancelled = std::holds_alternative<Cancelled>(run.get());
    // The grandchild is checked by its own id as well as through the leader's group, since ending
    // the leader alone would leave it running.
    const bool group_gone = testkit::group_eventually_gone(leader) && testkit::eventually_gone(grandchild);
    std::_Exit(cancelled && group_gone ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marlow::editor_multicam
