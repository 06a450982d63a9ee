// The markers export through the page's command: the clip checks, the stored document, the
// script run (stand-in scripts that hang, flood, lie or write nothing, and our own script read
// back by independent XML readers), and the placement into Downloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "documents/editor_markers.hpp"
#include "documents_support.hpp"
#include "shell/editor_state.hpp"

namespace marlow {
namespace {

using namespace documents_test;
namespace fs = std::filesystem;

// The page gets this one sentence for nearly every script failure, while the cause goes to stderr.
// Only the two errors about In and Out in the failing-script rows below reach the page in their
// own words.
constexpr const char* NOT_WRITTEN = "markers: the timeline could not be written on this computer";
// A script reports its result as one line: this prefix, then JSON. The default page stores two
// markers while this line claims three, so a 3 in the page's answer can only have come from the
// script's line. It holds no single quote, which lets the bash bodies wrap it in them.
constexpr const char* OK_ANSWER = R"(__MARKERS_EXPORT__ {"ok":true,"markers":3,"outside_range":1,"offline":false})";

// Starts from a clip that passes every check and applies the changes. A null value removes the key
// instead of sending null, so clip({{"fps", nullptr}}) is a clip with only name and duration_ms.
Json clip(Json changes = Json::object()) {
  Json c = {{"name", "Interview.mov"}, {"duration_ms", 60'000}, {"fps", 25}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.value().is_null()) c.erase(it.key());
    else c[it.key()] = it.value();
  }
  return c;
}

// A page that announced the export, with one stored markers document and a stand-in for node.
struct ExportPage : Page {
  // Members are destroyed in reverse order, so the override in node ends before the folder its
  // path points into is removed.
  testkit::TempDir fakes;
  testkit::ScopedEnv res{"TRIMHALL_RES_DIR", std::string(MARLOW_SOURCE_DIR)};
  // Empty until a test calls fake(). The MarkersScript tests never do, so they run the project's
  // own script.
  std::optional<testkit::ScopedEnv> node;

  // The document goes in through the page's own put command and so has to pass the same check as a
  // real one. A null document stores nothing, which is not the same as a stored document with an
  // empty marker list: that one can be exported.
  explicit ExportPage(Json doc = markers_doc(Json::array({marker("m1", 1000), marker("m2", 2000, 500)}))) {
    // The export is refused while this flag is false. It is global, not part of the page, so two
    // pages alive at once share it and the first to be destroyed switches it off for the other.
    editor_state::MARKERS_BOUND = true;
    if (!doc.is_null()) {
      auto put = call("editor_markers_put", {{"projectId", PROJECT}, {"mediaId", MEDIA}, {"doc", std::move(doc)}});
      EXPECT_TRUE(put.ok) << put.value;
    }
  }
  ~ExportPage() { editor_state::MARKERS_BOUND = false; }

  // The stand-in node: a bash script run as `node <script> --in <in.json> --out <file>`.
  void fake(const std::string& body) {
    // The file has to be executable to be started directly, hence the shebang line and the owner
    // permissions below.
    const fs::path path = fakes / "node";
    testkit::write_file(path, "#!/bin/bash\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    // emplace destroys an earlier override before it makes the new one, so a test may call fake()
    // again on the same page, as the flood test does.
    node.emplace("TRIMHALL_NODE_BIN", path.string());
  }
  // Writes a small file, copies in.json beside the stand-in, answers ok.
  void fake_ok() {
    // Counting the arguments, $1 is the script, $2 is --in, $3 the input file, $4 is --out and $5
    // the output file. The copy of in.json also serves as proof that the script ran: where it is
    // absent, nothing was started.
    fake(fmt::format("cp \"$3\" '{}'\nprintf '<xmeml/>' > \"$5\"\necho '{}'", (fakes / "in.json").string(), OK_ANSWER));
  }

  platform::PageAnswer run(Json c = clip(), const std::string& format = "premiere", Json extra = Json::object()) {
    Json args = {
        {"projectId", PROJECT}, {"mediaId", MEDIA}, {"format", format}, {"clip", std::move(c)}, {"reveal", false}};
    // Applied last, so a test can replace a default as well as add a key; {"mediaId", "../x"}
    // takes the place of the valid id.
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return call("editor_markers_export", std::move(args));
  }

  fs::path downloads() const { return home.home() / "Downloads"; }
  std::vector<std::string> downloads_names() const {
    std::vector<std::string> out;
    // An export that is refused may leave no Downloads folder at all, and that counts as no files.
    if (fs::exists(downloads()))
      for (const auto& e : fs::directory_iterator(downloads())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lists the export work folders present in the private temp folder at the moment of the call.
  // Tests expect it to be empty after success and failure alike. If there is no private temp
  // folder the list is empty too.
  static std::vector<std::string> work_folders() {
    std::vector<std::string> out;
    auto temp = core::private_temp_dir();
    if (temp)
      for (const auto& e : fs::directory_iterator(*temp))
        if (e.path().filename().string().starts_with("marlow-markers-export-")) out.push_back(e.path().string());
    return out;
  }
};

TEST(MarkersExport, TheClipAndFormatAreCheckedBeforeAnythingRuns) {
  ExportPage page;
  page.fake_ok();
  struct Row {
    const char* what;
    Json clip;
    std::string format;
    const char* answer;  // empty: exported
  };
  // Limits are tried from both sides: 24 x 3600 x 1000 = 86'400'000 ms passes and one more is
  // refused, fps 1 and 240 pass while 0.5 and 241 do not. The answers also fix the order of the
  // checks: " .take" is trimmed before its first character is looked at, and "../a.mov" is refused
  // for its dot before its slash is reached. A missing name or fps is refused, a missing has_audio
  // is not.
  const Row rows[] = {
      {"Premiere with a capital", clip(), "Premiere", "markers: format is not premiere or fcpx"},
      {"an empty format", clip(), "", "markers: format is not premiere or fcpx"},
      {"a clip that is a list", Json::array(), "premiere", "markers: clip is not an object"},
      {"an unknown clip key", clip({{"path", "/etc/passwd"}}), "fcpx", "markers: unknown field in clip"},
      {"no name", clip({{"name", nullptr}}), "premiere", "markers: clip.name is not text"},
      {"a space, a dot and a word", clip({{"name", " .take"}}), "premiere",
       "markers: clip.name is empty or starts with a dot"},
      {"only blanks", clip({{"name", " \t "}}), "premiere", "markers: clip.name is empty or starts with a dot"},
      {"a slash", clip({{"name", "../a.mov"}}), "premiere", "markers: clip.name is empty or starts with a dot"},
      {"a slash inside", clip({{"name", "a/b.mov"}}), "premiere", "markers: clip.name is not a file name"},
      {"a backslash", clip({{"name", "a\\b.mov"}}), "premiere", "markers: clip.name is not a file name"},
      {"a colon", clip({{"name", "a:b.mov"}}), "premiere", "markers: clip.name is not a file name"},
      {"a newline", clip({{"name", "a\nb.mov"}}), "premiere",
       "markers: clip.name has a control character or a line break"},
      {"a trailing newline", clip({{"name", "ab.mov\n"}}), "premiere",
       "markers: clip.name has a control character or a line break"},
      {"an invisible character", clip({{"name", "a\u2066b.mov"}}), "premiere",
       "markers: clip.name has an invisible format character"},
      {"129 characters", clip({{"name", std::string(129, 'n')}}), "premiere",
       "markers: clip.name is over 128 characters"},
      {"a duration of 0", clip({{"duration_ms", 0}}), "premiere",
       "markers: clip.duration_ms is not above 0 and at most 24 hours"},
      {"a duration past the day", clip({{"duration_ms", 86'400'001}}), "premiere",
       "markers: clip.duration_ms is not above 0 and at most 24 hours"},
      {"a duration as text", clip({{"duration_ms", "5"}}), "premiere", "markers: clip.duration_ms is not a number"},
      {"a duration of NaN", clip({{"duration_ms", std::nan("")}}), "premiere",
       "markers: clip.duration_ms is not a number"},
      {"fps 0.5", clip({{"fps", 0.5}}), "premiere", "markers: clip.fps is not from 1 to 240"},
      {"fps 241", clip({{"fps", 241}}), "premiere", "markers: clip.fps is not from 1 to 240"},
      {"fps infinite", clip({{"fps", std::numeric_limits<double>::infinity()}}), "premiere",
       "markers: clip.fps is not a number"},
      {"no fps", clip({{"fps", nullptr}}), "premiere", "markers: clip.fps is not a number"},
      {"has_audio yes", clip({{"has_audio", "yes"}}), "premiere", "markers: clip.has_audio is not true or false"},
      {"has_audio absent", clip({{"has_audio", nullptr}}), "premiere", ""},
      {"fps 1", clip({{"fps", 1}}), "premiere", ""},
      {"fps 240", clip({{"fps", 240}}), "fcpx", ""},
      {"the whole day", clip({{"duration_ms", 86'400'000}}), "premiere", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one page, so the copy left by an earlier successful row has to go first, or a
    // refused row would seem to have run the script.
    fs::remove(page.fakes / "in.json");
    auto answer = page.run(row.clip, row.format);
    if (std::string(row.answer).empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, row.answer);
      EXPECT_FALSE(fs::exists(page.fakes / "in.json")) << "the script never ran";
    }
  }
  // Looked at once after all rows, so it covers the refused exports and the successful ones
  // together.
  EXPECT_TRUE(ExportPage::work_folders().empty());
}

TEST(MarkersExport, TheScriptGetsTheTrimmedClipAndTheStoredDocument) {
  ExportPage page;
  page.fake_ok();
  // Read back through the get command, so the comparison below is with the document as the page
  // stores it, not with the literal the fixture sent.
  const Json stored = page.call("editor_markers_get", {{"projectId", PROJECT}, {"mediaId", MEDIA}}).value;
  // The rows depend on their order because they share one Downloads folder. The first leaves
  // "Interview markers.xml" behind; the third, whose name has no extension, arrives at the same
  // name and gets " (1)". The second shows that a leading dash is kept and that only the last
  // extension is cut: "-rf.final.mov" becomes "-rf.final".
  struct Row {
    Json clip;
    bool has_audio;
    std::string file;
  } rows[] = {
      {clip({{"name", "  Interview.mov  "}}), true, "Interview markers.xml"},
      {clip({{"has_audio", false}, {"name", "-rf.final.mov"}}), false, "-rf.final markers.xml"},
      {clip({{"has_audio", true}, {"name", "Interview"}}), true, "Interview markers (1).xml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto answer = page.run(row.clip);
    ASSERT_TRUE(answer.ok) << answer.value;
    // The counts 3 and 1 are those of OK_ANSWER, passed on from the script; the file name is the
    // one chosen when the timeline was placed.
    EXPECT_EQ(
        answer.value,
        Json({{"file", row.file}, {"format", "premiere"}, {"markers", 3}, {"offline", false}, {"outside_range", 1}}));
    const std::string text = testkit::read_file(page.fakes / "in.json");
    auto in = core::parse_json(text);
    ASSERT_TRUE(in);
    // The script sees other key names than the page sends, such as durationMs for duration_ms, a
    // trimmed name, and a hasAudio that is true when the page left it out, as in the first row.
    EXPECT_EQ((*in)["clip"], Json({{"durationMs", 60000.0},
                                   {"fps", 25.0},
                                   {"hasAudio", row.has_audio},
                                   {"name", std::string(core::trim_unicode(row.clip["name"].get<std::string>()))}}));
    EXPECT_EQ((*in)["doc"], stored);
    EXPECT_EQ((*in)["format"], "premiere");
    EXPECT_TRUE((*in)["original"].is_null());
    // These nine characters show that clip comes before doc, format and original, and that no
    // white space is written between them.
    EXPECT_EQ(text.substr(0, 9), R"({"clip":{)") << "keys in byte order";
    EXPECT_EQ(testkit::read_file(page.downloads() / row.file), "<xmeml/>");
  }
  EXPECT_TRUE(page.shell.opened_uris().empty()) << "reveal false shows nothing";
  EXPECT_TRUE(ExportPage::work_folders().empty()) << "the work folder goes with the export";
}

TEST(MarkersExport, ItAnswersBeforeAnyFolderWhenThereIsNothingToExport) {
  // set_up runs after the page is built and the fake script is in place, so it can undo what the
  // constructor did, as the last row does with the flag.
  struct Row {
    const char* what;
    std::function<void(ExportPage&)> set_up;
    const char* answer;
  } rows[] = {
      {"no stored document", [](ExportPage&) {}, "markers: there are none to export"},
      {"a stored document that fails its check",
       [](ExportPage&) {
         // Written straight to the document's path instead of through the put command, so that a
         // marker at -1 ms meets the check made when the export loads the document. The page hears
         // the same answer as when nothing is stored.
         const fs::path path = documents::doc_path(editor_markers::kind(), Page::data(), PROJECT, MEDIA);
         fs::create_directories(path.parent_path());
         testkit::write_file(path, markers_doc(Json::array({marker("a", -1)})).dump());
       },
       "markers: there are none to export"},
      {"the page did not announce the export", [](ExportPage&) { editor_state::MARKERS_BOUND = false; },
       "markers: export is not switched on in this page"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The null document makes the constructor skip the put, so a row starts with nothing stored.
    ExportPage page(nullptr);
    page.fake_ok();
    row.set_up(page);
    auto answer = page.run();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, row.answer);
    EXPECT_TRUE(ExportPage::work_folders().empty());
    EXPECT_FALSE(fs::exists(page.fakes / "in.json"));
  }
  // This page does have a stored document, so the two refusals below cannot be mistaken for "there
  // are none to export".
  ExportPage page;
  auto bad_id = page.run(clip(), "premiere", {{"mediaId", "../x"}});
  EXPECT_EQ(bad_id.value, "markers: invalid project or media id");
  // The page address is the main window's own, so it is the other part of the caller that gets
  // this call refused.
  auto other = page.call("editor_markers_export",
                         {{"projectId", PROJECT}, {"mediaId", MEDIA}, {"format", "premiere"}, {"clip", clip()}},
                         core::Caller{"trimhall", Page::main_window().page_url});
  EXPECT_EQ(other.value, "markers: only the main window, on this build's own origin");
}

TEST(MarkersExport, ScriptsThatFailLeaveNothingBehind) {
  // Each row is a script that ends by itself without a usable result. Rows that spell out their
  // own JSON are plain strings, since fmt would take the braces for fields; the others pass
  // OK_ANSWER as an argument, where its braces are left alone.
  struct Row {
    const char* what;
    // An ok line is not enough: the output must also be a plain file that is neither empty nor
    // over 16 MiB, and 16777217 is 16 x 1024 x 1024 + 1. The link is refused although it leads to
    // a file, and the FIFO has to be recognised by its type, because opening one to read can block
    // until a writer comes. One byte that is not UTF-8 anywhere in the output discards a valid
    // answer line too.
    std::string body;
    std::string answer;
    // Searched for as a part of stderr, not compared whole. The row without a file stops at "no
    // timeline: " because what follows that text is not fixed here.
    std::string logged;
  } rows[] = {
      {"no marker line", "echo hello\nprintf x > \"$5\"", NOT_WRITTEN, "[markers] export failed: no result"},
      {"a marker line that is not JSON", "echo '__MARKERS_EXPORT__ {nope'\nprintf x > \"$5\"", NOT_WRITTEN,
       "[markers] export failed: no result"},
      {"ok but an empty file", fmt::format(": > \"$5\"\necho '{}'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: the timeline is empty or too large"},
      {"ok but no file", fmt::format("echo '{}'", OK_ANSWER), NOT_WRITTEN, "[markers] export failed: no timeline: "},
      {"ok but a link", fmt::format("ln -s /etc/hostname \"$5\"\necho '{}'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: the timeline is not a plain file"},
      {"ok but a FIFO", fmt::format("mkfifo \"$5\"\necho '{}'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: the timeline is not a plain file"},
      {"ok but a folder", fmt::format("mkdir \"$5\"\necho '{}'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: the timeline is not a plain file"},
      {"ok but over 16 MiB", fmt::format("head -c 16777217 /dev/zero > \"$5\"\necho '{}'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: the timeline is empty or too large"},
      {"ok as text", "printf x > \"$5\"\necho '__MARKERS_EXPORT__ {\"ok\":\"true\"}'", NOT_WRITTEN,
       "[markers] export failed: not ok"},
      {"an error of its own", "echo '__MARKERS_EXPORT__ {\"ok\":false,\"error\":\"disk on fire\"}'", NOT_WRITTEN,
       "[markers] export failed: disk on fire"},
      {"In past the end", "echo '__MARKERS_EXPORT__ {\"ok\":false,\"error\":\"In is at or past the end of the clip\"}'",
       "markers: In is at or past the end of the clip",
       "[markers] export failed: In is at or past the end of the clip"},
      {"In and Out on one frame",
       "echo '__MARKERS_EXPORT__ {\"ok\":false,\"error\":\"In and Out are on the same frame\"}'",
       "markers: In and Out are on the same frame", "[markers] export failed: In and Out are on the same frame"},
      {"not UTF-8 around the answer", fmt::format("printf x > \"$5\"\nprintf '\\xff\\n{}\\n'", OK_ANSWER), NOT_WRITTEN,
       "[markers] export failed: no result"},
      {"a script that prints nothing", "exit 0", NOT_WRITTEN, "[markers] export failed: no result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new page for each row, so that an empty Downloads folder says something about this row
    // alone.
    ExportPage page;
    page.fake(row.body);
    // gtest allows one capture of stderr at a time, so it is closed right after the run and before
    // any check that could leave the test early.
    testing::internal::CaptureStderr();
    auto answer = page.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, row.answer);
    EXPECT_NE(err.find(row.logged), std::string::npos) << err;
    EXPECT_TRUE(page.downloads_names().empty());
    EXPECT_TRUE(ExportPage::work_folders().empty());
  }
  ExportPage page;
  // Here the program itself does not exist, so the failure comes from starting it and not from
  // anything it printed. The page still gets the same sentence.
  page.node.emplace("TRIMHALL_NODE_BIN", (page.fakes / "missing-node").string());
  testing::internal::CaptureStderr();
  auto answer = page.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.value, NOT_WRITTEN);
  EXPECT_NE(err.find("[markers] export failed: spawn: "), std::string::npos) << err;
}

TEST(MarkersExport, AFloodOfOutputIsDrainedAndTheAnswerStillFound) {
  ExportPage page;
  // Ten million bytes on one line stay under the 16 MiB that are kept (16'777'216), so the answer
  // after them is still found. The bare echo ends the long line; without it the answer would not
  // begin a line of its own.
  page.fake(fmt::format("head -c 10000000 /dev/zero | tr '\\0' 'x'\necho\nprintf x > \"$5\"\necho '{}'", OK_ANSWER));
  auto answer = page.run();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["file"], "Interview markers.xml");
  // Past the kept 16 MiB the answer is lost, but the script is never stalled on a full pipe.
  page.fake(fmt::format("head -c 20000000 /dev/zero | tr '\\0' 'x'\necho\nprintf x > \"$5\"\necho '{}'", OK_ANSWER));
  testing::internal::CaptureStderr();
  // The output file is as good as in the first run. With twenty million bytes ahead of it, the
  // answer line alone falls outside the kept part, and that is enough to fail the export.
  auto lost = page.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lost.value, NOT_WRITTEN);
  EXPECT_NE(err.find("export failed: no result"), std::string::npos) << err;
}

// The script writes its file and a valid answer before it hangs, so the test shows that running
// out of time outweighs a complete result.
TEST(MarkersExport, AHangingScriptAndAllItStartedAreKilledAtThirtySeconds) {
  ExportPage page;
  const fs::path group = page.fakes / "group";
  // $$ is the script's process id, used below as the id of its process group. Bash without job
  // control leaves background children in the group of the script, so the loop is only stopped if
  // the whole group is killed. The loop also inherits stdout, and while it lives the pipe would
  // not reach its end.
  page.fake(fmt::format("echo $$ > '{}'\nprintf x > \"$5\"\necho '{}'\n(while true; do sleep 1; done) &\nsleep 600",
                        group.string(), OK_ANSWER));
  testing::internal::CaptureStderr();
  // The steady clock does not jump when the system time is set, which would upset the lower bound
  // below.
  const auto started = std::chrono::steady_clock::now();
  auto answer = page.run();
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.value, NOT_WRITTEN) << "whatever it printed";
  EXPECT_NE(err.find("[markers] export failed: timed out"), std::string::npos) << err;
  // One second less than the limit leaves room for timing differences. There is no upper bound, so
  // a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::seconds(29));
  const pid_t pgid = std::stoi(testkit::read_file(group));
  // Killed processes leave the table only once they are reaped, so the check waits for the group
  // to go instead of looking once.
  EXPECT_TRUE(testkit::group_eventually_gone(pgid)) << "the script's own children are gone too";
  EXPECT_TRUE(page.downloads_names().empty());
  EXPECT_TRUE(ExportPage::work_folders().empty());
}

TEST(MarkersExport, TwoExportsAtOnceRunOneAfterTheOther) {
  ExportPage page;
  const fs::path log = page.fakes / "log";
  // Each run appends start, sleeps half a second and appends end. Overlapping runs would log start
  // twice in a row; runs in sequence give the two clean pairs expected below, whichever thread
  // goes first.
  page.fake(fmt::format("echo start >> '{0}'\nsleep 0.5\necho end >> '{0}'\nprintf x > \"$5\"\necho '{1}'",
                        log.string(), OK_ANSWER));
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves. The results are read only after both joins.
  std::vector<platform::PageAnswer> answers(2);
  std::thread a([&] { answers[0] = page.run(); });
  std::thread b([&] { answers[1] = page.run(clip(), "fcpx"); });
  a.join();
  b.join();
  ASSERT_TRUE(answers[0].ok) << answers[0].value;
  ASSERT_TRUE(answers[1].ok) << answers[1].value;
  EXPECT_EQ(testkit::read_file(log), "start\nend\nstart\nend\n");
  // The formats differ in extension, so neither name is taken by the other and no number is added.
  EXPECT_EQ(page.downloads_names(), (std::vector<std::string>{"Interview markers.fcpxml", "Interview markers.xml"}));
}

TEST(MarkersExport, StalePartialFilesOfThisUserAloneAreSwept) {
  ExportPage page;
  page.fake_ok();
  fs::create_directories(page.downloads());
  const auto now = std::chrono::system_clock::now();
  // Writes a file and sets its access and modification times back by the given age. Giving a file
  // to another owner needs root, so only the root case passes one.
  auto plant = [&](const std::string& name, std::chrono::minutes age, std::optional<uid_t> owner = std::nullopt) {
    const fs::path p = page.downloads() / name;
    testkit::write_file(p, "partial");
    const auto t = std::chrono::system_clock::to_time_t(now - age);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    if (owner) {
      EXPECT_EQ(::chown(p.c_str(), *owner, *owner), 0);
    }
  };
  // The 61 minute file goes and the 59 minute one stays, so the age limit lies between them. The
  // next two are old enough, but one has text before the pattern and the other has text after it:
  // the whole name has to match.
  plant(".marlow-markers-1-1.partial", std::chrono::minutes(61));
  plant(".marlow-markers-1-2.partial", std::chrono::minutes(59));
  plant("keep.marlow-markers-1-3.partial", std::chrono::minutes(120));
  plant(".marlow-markers-1-4.partial.txt", std::chrono::minutes(120));
  const bool root = ::geteuid() == 0;
  if (root) plant(".marlow-markers-1-5.partial", std::chrono::minutes(120), 4242);
  // A link with a matching name, old itself and pointing at an old file: neither goes.
  plant("target", std::chrono::minutes(120));
  fs::create_symlink("target", page.downloads() / ".marlow-markers-1-6.partial");
  // utimes would follow the link and change the target, so the link's own time is set with
  // lutimes. Its age then cannot be the reason it is kept.
  const auto t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(120));
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ::lutimes((page.downloads() / ".marlow-markers-1-6.partial").c_str(), times);
  fs::create_directory(page.downloads() / ".marlow-markers-1-7.partial");

  ASSERT_TRUE(page.run().ok);
  std::vector<std::string> expected = {".marlow-markers-1-2.partial",
                                       ".marlow-markers-1-4.partial.txt",
                                       ".marlow-markers-1-6.partial",
                                       ".marlow-markers-1-7.partial",
                                       "Interview markers.xml",
                                       "keep.marlow-markers-1-3.partial",
                                       "target"};
  // The list is in byte order, so the file of the other user belongs third, after the names with
  // 1-2 and 1-4.
  if (root) expected.insert(expected.begin() + 2, ".marlow-markers-1-5.partial");
  EXPECT_EQ(page.downloads_names(), expected);
}

TEST(MarkersExport, ADownloadsFolderOnAnotherVolumeIsReachedThroughAPartialInside) {
  // A rename cannot move a file from one volume to another. The test needs the work folder and
  // Downloads on different devices, which st_dev tells apart, and skips itself where the machine
  // does not offer that.
  struct stat shm {
  }, home{};
  if (::stat("/dev/shm", &shm) != 0) GTEST_SKIP() << "no /dev/shm";
  ExportPage page;
  page.fake_ok();
  fs::create_directories(page.downloads());
  ASSERT_EQ(::stat(page.downloads().c_str(), &home), 0);
  if (shm.st_dev == home.st_dev) GTEST_SKIP() << "/dev/shm is on the volume of the test's home";
  testkit::TempDir holder;  // removed at the end; the staging lives on /dev/shm meanwhile
  // Borrows the unique name of the temp folder, so that parallel runs do not meet in /dev/shm.
  const fs::path staging = fs::path("/dev/shm") / holder.path().filename();
  fs::create_directories(staging);
  {
    // The override lasts for this block only and ends before the staging folder is removed.
    testkit::ScopedEnv tmp("TMPDIR", staging.string());
    auto answer = page.run();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["file"], "Interview markers.xml");
  }
  EXPECT_EQ(page.downloads_names(), std::vector<std::string>{"Interview markers.xml"}) << "no partial is left";
  EXPECT_EQ(testkit::read_file(page.downloads() / "Interview markers.xml"), "<xmeml/>");
  fs::remove_all(staging);
}

TEST(MarkersExport, PlacementNeverOverwritesAndNamesItsFilesPlainly) {
  // The name is trimmed, loses its last extension and is trimmed again: "Take .mov" becomes "Take
  // " and then "Take", giving "Take markers.xml". Only one extension goes, so "a..mov" keeps its
  // first dot.
  struct Row {
    std::string clip;
    std::string ext;
    std::string name;
  } rows[] = {{"Interview.mov", "xml", "Interview markers.xml"},
              {"Interview", "fcpxml", "Interview markers.fcpxml"},
              {"  Take 2.final.mp4 ", "xml", "Take 2.final markers.xml"},
              {"Take .mov", "xml", "Take markers.xml"},
              {"a..mov", "xml", "a. markers.xml"}};
  for (const auto& row : rows) EXPECT_EQ(editor_markers::export_name(row.clip, row.ext), row.name) << row.clip;

  ExportPage page;
  page.fake_ok();
  fs::create_directories(page.downloads());
  testkit::write_file(page.downloads() / "Interview markers.xml", "mine");
  auto answer = page.run();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["file"], "Interview markers (1).xml");
  EXPECT_EQ(testkit::read_file(page.downloads() / "Interview markers.xml"), "mine");
  // Every numbered name taken: refused, nothing replaced.
  for (int n = 2; n < 1000; ++n)
    testkit::write_file(page.downloads() / fmt::format("Interview markers ({}).xml", n), "x");
  testing::internal::CaptureStderr();
  // The plain name, (1) from the export above and (2) to (999) from the loop make 1000 names, so
  // there is none left to try.
  auto full = page.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(full.value, "markers: Downloads already holds 1000 exports of this file's markers");
  EXPECT_NE(err.find("[markers] export not placed: every numbered name is taken"), std::string::npos);
  EXPECT_EQ(testkit::read_file(page.downloads() / "Interview markers (1).xml"), "<xmeml/>");
}

// ---- our own script, read back by independent readers ----

struct Written {
  // What the page was told, kept beside what the readers found so that a test can compare the two.
  Json answer;
  Json read;  // what read_marker_file.py found
  // The raw file, printed when a check fails, since the file itself is deleted by then.
  std::string text;
};

// Exports with the project's own script and reads the result back twice: xmllint shows that the
// XML is well formed, the Python reader turns it into values to compare. ASSERT cannot be used in
// a function that returns a value, so a refusal returns an empty Written, whose null read stops
// the caller at its is_object check.
Written export_for_real(ExportPage& page, const Json& c, const std::string& format) {
  auto answer = page.run(c, format);
  EXPECT_TRUE(answer.ok) << answer.value;
  if (!answer.ok) return {};
  const fs::path file = page.downloads() / answer.value["file"].get<std::string>();
  auto lint = testkit::run({"xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  auto read =
      testkit::run({"python3", std::string(MARLOW_SOURCE_DIR) + "/tests/documents/read_marker_file.py", file.string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  auto parsed = core::parse_json(read.out);
  EXPECT_TRUE(parsed) << read.out;
  Written out{answer.value, parsed ? *parsed : Json(), testkit::read_file(file)};
  // Removed so that the next export of the same clip starts from a Downloads folder without it and
  // gets the plain name again.
  fs::remove(file);
  return out;
}

TEST(MarkersScript, MarkerFramesAtCommonRatesReadBackThroughIndependentReaders) {
  // Ten lines of 49 letters and a line feed make 500 characters, which the assertion below
  // confirms.
  const std::string note = [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += std::string(49, static_cast<char>('a' + i)) + "\n";
    return s;
  }();
  Json markers = Json::array();
  markers.push_back(marker("point", 1001));
  markers.push_back(marker("span", 2'500, 1'234.5));
  markers.push_back(marker("late", 9'800, 5'000));  // runs past the clip: ends there
  markers.push_back(marker("after", 10'000));       // at the clip's end: left out
  markers.push_back(marker("far", 50'000, 10));     // past it: left out
  markers[0]["name"] = "Q&A <intro> \"quoted\" 'single' \U0001F3AC";
  markers[0]["note"] = note;
  markers[1]["kind"] = "chapter";
  markers[1]["color"] = "purple";
  markers[2]["kind"] = "todo";
  ASSERT_EQ(note.size(), 500u);
  Json doc = markers_doc(markers);
  // In and Out do not filter markers: "late" at 9'800 ms lies after this Out and is still exported
  // and counted, because only the clip's own end decides what is outside.
  doc["in_ms"] = 500;
  doc["out_ms"] = 9'000;
  ExportPage page(doc);
  const Json c = clip({{"name", "Interview & <Co>.mov"}, {"duration_ms", 10'000}});
  for (double fps : {23.976, 25.0, 29.97, 60.0}) {
    for (const std::string format : {"premiere", "fcpx"}) {
      SCOPED_TRACE(fmt::format("{} at {}", format, fps));
      Json at = c;
      at["fps"] = fps;
      Written w = export_for_real(page, at, format);
      ASSERT_TRUE(w.read.is_object());
      EXPECT_EQ(w.answer["markers"], 3);
      EXPECT_EQ(w.answer["outside_range"], 2);
      EXPECT_EQ(w.answer["offline"], true);
      ASSERT_EQ(w.read["markers"].size(), 3u) << w.text;
      // The expected frame is the nearest one: at 25 fps 1001 ms is 25.025 and gives 25, and 500
      // ms is 12.5 and gives 13, since llround takes halves away from zero.
      const auto frame = [fps](double ms) { return static_cast<long>(std::llround(ms / 1000.0 * fps)); };
      const long total = frame(10'000);
      const bool fcpx = format == "fcpx";
      const Json& m = w.read["markers"];
      EXPECT_EQ(m[0]["name"], markers[0]["name"]);
      EXPECT_EQ(m[0]["note"], note) << "line feeds survive";
      EXPECT_EQ(m[0]["start"], frame(1001));
      // A marker without a length takes up one frame in FCPXML, while in the Premiere file it
      // starts and ends on the same frame.
      EXPECT_EQ(m[0]["end"], frame(1001) + (fcpx ? 1 : 0));
      EXPECT_EQ(m[1]["start"], frame(2'500));
      // The end is rounded from its own time, 2'500 + 1'234.5 ms, not built from a rounded start
      // and a rounded length. At 25 fps that is 93.36, so 93.
      EXPECT_EQ(m[1]["end"], frame(3'734.5));
      EXPECT_EQ(m[2]["start"], frame(9'800));
      EXPECT_EQ(m[2]["end"], total);
      EXPECT_EQ(w.read["name"], "Interview & <Co>.mov");
      if (fcpx) {
        EXPECT_EQ(m[0]["kind"], "marker");
        EXPECT_EQ(m[1]["kind"], "chapter");
        EXPECT_EQ(m[2]["kind"], "todo");
        EXPECT_EQ(w.read["duration"], total);
        EXPECT_EQ(w.read["clip_start"], frame(500));
        // A difference of two rounded frames, not a rounded length. At 25 fps it is 225 - 13 =
        // 212, whereas 8'500 ms rounded directly would be 212.5 and give 213, one frame past the
        // Out.
        EXPECT_EQ(w.read["clip_duration"], frame(9'000) - frame(500));
        const bool ntsc = std::fabs(fps - std::round(fps)) > 0.001;
        if (ntsc) {
          // The length of one frame as a fraction of a second: 23.976 rounds to 24 and gives
          // 1001/24000, 29.97 gives 1001/30000.
          EXPECT_EQ(w.read["frame"], Json::array({1001, std::lround(fps) * 1000}));
        }
      } else {
        EXPECT_EQ(w.read["timebase"], std::lround(fps));
        EXPECT_EQ(w.read["ntsc"], std::fabs(fps - std::round(fps)) > 0.001);
        EXPECT_EQ(w.read["duration"], total);
        EXPECT_EQ(w.read["in"], frame(500));
        EXPECT_EQ(w.read["out"], frame(9'000));
        EXPECT_TRUE(w.read["audio"].get<bool>());
      }
    }
  }
}

// Text XML 1.0 cannot carry, accepted by the document's check, in every text field the files
// hold: both files still read in xmllint and python's parser, with those characters dropped and
// the rest intact. The FCPXML asset names its clip in the media-rep the format requires.
TEST(MarkersScript, CharactersXmlCannotCarryAreDroppedFromEveryField) {
  const std::string nonchars = "\xef\xbf\xbe\xef\xbf\xbf";  // U+FFFE U+FFFF
  Json markers = Json::array({marker("m1", 1000, 500), marker("m2", 2000)});
  markers[0]["name"] = "be" + nonchars + "fore";
  markers[0]["note"] = "line" + nonchars + "\nnext" + nonchars;
  // A name made only of such characters reads back as empty, and the marker itself is kept.
  markers[1]["name"] = nonchars;
  markers[1]["kind"] = "chapter";
  ExportPage page(markers_doc(markers));
  // The same clip with and without the characters has to give the same name in the file, so both
  // rounds share their expectations.
  for (const std::string& clip_name : {"Inter" + nonchars + "view.mov", std::string("Interview.mov")}) {
    for (const std::string format : {"premiere", "fcpx"}) {
      SCOPED_TRACE(format + " " + clip_name);
      testing::internal::CaptureStderr();
      Written w = export_for_real(page, clip({{"name", clip_name}}), format);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(w.read.is_object()) << w.text;
      ASSERT_EQ(w.read["markers"].size(), 2u);
      EXPECT_EQ(w.read["markers"][0]["name"], "before");
      EXPECT_EQ(w.read["markers"][0]["note"], "line\nnext");
      EXPECT_EQ(w.read["markers"][1]["name"], "");
      EXPECT_EQ(w.read["name"], "Interview.mov");
      if (format == "fcpx") {
        EXPECT_EQ(w.read["media"], "Interview.mov");
      }
    }
  }
}

// Premiere XML states its rate as a whole timebase and the NTSC flag, and its frame numbers are
// read at that rate: every time is counted there, so a marker an hour in is an hour in whatever
// the clip's real rate (at 29.87 fps counted at the real rate it would land 15.6 s early).
TEST(MarkersScript, PremiereFramesAreCountedAtTheRateTheFileStates) {
  Json markers = Json::array({marker("hour", 3'600'000), marker("span", 1'800'000, 60'000)});
  Json doc = markers_doc(markers);
  doc["in_ms"] = 600'000;
  doc["out_ms"] = 3'650'000;
  ExportPage page(doc);
  for (double fps : {29.87, 23.976, 29.97, 59.94, 25.0, 24.5, 12.0}) {
    SCOPED_TRACE(fps);
    Written w = export_for_real(page, clip({{"fps", fps}, {"duration_ms", 3'700'000}}), "premiere");
    ASSERT_TRUE(w.read.is_object()) << w.text;
    // The rate a reader of the file would use: the whole timebase, slowed by 1000/1001 when the
    // NTSC flag is set. A timebase of 30 with the flag is about 29.97.
    const double rate = w.read["timebase"].get<double>() * (w.read["ntsc"].get<bool>() ? 1000.0 / 1001.0 : 1.0);
    // Leaves room for rates a whole timebase cannot express: 24.5 is half a frame per second from
    // both 24 and 25, about 2 percent.
    EXPECT_NEAR(rate, fps, fps * 0.03) << "the stated rate is near the clip's";
    // Rounding to the nearest frame is off by half a frame at most, 0.02 s at 25 fps. The tiny
    // extra absorbs floating point error when a time falls exactly on the half.
    const double half = 0.5 / rate + 1e-9;
    const auto seconds = [&](const Json& frames) { return frames.get<double>() / rate; };
    const Json& m = w.read["markers"];
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NEAR(seconds(m[0]["start"]), 3600, half);
    EXPECT_NEAR(seconds(m[1]["start"]), 1800, half);
    EXPECT_NEAR(seconds(m[1]["end"]), 1860, half);
    EXPECT_NEAR(seconds(w.read["in"]), 600, half);
    EXPECT_NEAR(seconds(w.read["out"]), 3650, half);
    EXPECT_NEAR(seconds(w.read["duration"]), 3700, half);
  }
}

// Premiere XML carries each marker's colour as Premiere's own value; read back as red, green
// and blue, each colour is the one the marker was given.
TEST(MarkersScript, PremiereCarriesEachMarkersColour) {
  const std::vector<std::string> colours = {"red", "blue", "cyan", "green", "white", "purple", "orange", "yellow"};
  Json markers = Json::array();
  for (std::size_t i = 0; i < colours.size(); ++i) {
    // The times run from 1 to 8 seconds inside a 60 second clip, so no marker is left out and the
    // order read back matches the order of the colours.
    markers.push_back(marker("c" + std::to_string(i), 1000.0 * (i + 1)));
    markers.back()["color"] = colours[i];
  }
  ExportPage page(markers_doc(markers));
  Written w = export_for_real(page, clip(), "premiere");
  ASSERT_TRUE(w.read.is_object()) << w.text;
  ASSERT_EQ(w.read["markers"].size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const Json& rgb = w.read["markers"][i]["rgb"];
    ASSERT_TRUE(rgb.is_array()) << colours[i] << " has no colour";
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    const std::string& c = colours[i];
    SCOPED_TRACE(fmt::format("{}: {} {} {}", c, r, g, b));
    // Each colour is judged by how its channels relate, not by exact values, so a different shade
    // still passes while a swap of red and blue does not. All eight tests are worked out for each
    // marker, but only the one for its own colour is read.
    const std::map<std::string, bool> looks = {
        {"red", r > 2 * g && r > 2 * b}, {"blue", b > r && b > g && b > 2 * r},    {"cyan", g > 2 * r && b > 2 * r},
        {"green", g > r && g > b},       {"white", r > 200 && g > 200 && b > 200}, {"purple", r > g && b > g},
        {"orange", r > g && g > b},      {"yellow", r > 2 * b && g > 2 * b},
    };
    EXPECT_TRUE(looks.at(c));
  }
}

TEST(MarkersScript, InAndOutTheClipCannotHoldAreRefusedWordForWord) {
  // A null In or Out means it is not set. At 25 fps a frame lasts 40 ms: 1'000 ms is frame 25,
  // 1'010 is 25.25 and falls on the same frame, 1'030 is 25.75 and reaches frame 26. When both lie
  // past the end, In is the one reported, and an Out past the end by itself is accepted.
  struct Row {
    Json in, out;
    double fps;
    const char* answer;
  } rows[] = {
      {10'000, nullptr, 25, "markers: In is at or past the end of the clip"},
      {12'000, 13'000, 25, "markers: In is at or past the end of the clip"},
      {1'000, 1'010, 25, "markers: In and Out are on the same frame"},
      {1'000, 1'030, 25, ""},
      {nullptr, 20'000, 25, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.in.dump(), row.out.dump()));
    Json doc = markers_doc(Json::array({marker("m", 100)}));
    doc["in_ms"] = row.in;
    doc["out_ms"] = row.out;
    ExportPage page(doc);
    testing::internal::CaptureStderr();
    auto answer = page.run(clip({{"duration_ms", 10'000}, {"fps", row.fps}, {"has_audio", false}}));
    testing::internal::GetCapturedStderr();
    if (std::string(row.answer).empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
    } else {
      EXPECT_EQ(answer.value, row.answer);
      EXPECT_TRUE(page.downloads_names().empty());
    }
  }
}

// A moment inside the clip's last frame is on that frame, however the rate rounds it; only a
// moment at or past the clip's end lies outside.
TEST(MarkersScript, AMarkerInTheClipsLastFrameStaysOnIt) {
  // Plain rounding would put these markers one frame too far. A clip of 59'993 ms at 29.97 fps has
  // 1797.99, so 1798 frames, numbered 0 to 1797; a marker at 59'980 ms is 1797.6 and would round
  // to 1798, yet it has to land on 1797. The row with the marker at 59'993 ms sits exactly on the
  // end and counts as outside.
  struct Row {
    double duration_ms, marker_ms, fps;
    int outside;
  } rows[] = {
      {59'993, 59'980, 29.97, 0}, {59'993, 59'990, 23.976, 0}, {59'993, 59'992, 60, 0},
      {59'993, 59'985, 25, 0},    {59'993, 59'993, 29.97, 1},  {10'000, 9'990, 25, 0},
  };
  for (const auto& row : rows) {
    for (const std::string format : {"premiere", "fcpx"}) {
      SCOPED_TRACE(fmt::format("{} ms in a {} ms clip at {} ({})", row.marker_ms, row.duration_ms, row.fps, format));
      Json doc = markers_doc(Json::array({marker("end", row.marker_ms)}));
      // The In on the same moment, except where that moment is the clip's end (refused).
      if (row.outside == 0) doc["in_ms"] = row.marker_ms;
      ExportPage with_in(doc);
      Written w = export_for_real(with_in, clip({{"duration_ms", row.duration_ms}, {"fps", row.fps}}), format);
      ASSERT_TRUE(w.read.is_object()) << w.text;
      EXPECT_EQ(w.answer["outside_range"], row.outside);
      const long total = w.read["duration"].get<long>();
      if (row.outside == 1) {
        EXPECT_TRUE(w.read["markers"].empty());
        continue;
      }
      ASSERT_EQ(w.read["markers"].size(), 1u) << w.text;
      EXPECT_EQ(w.read["markers"][0]["start"], total - 1) << "the clip's last frame";
      // The two formats keep the In in different places: FCPXML as the start of the clip, Premiere
      // as an in point.
      const Json in = format == "fcpx" ? w.read["clip_start"] : w.read["in"];
      EXPECT_EQ(in, total - 1) << "an In inside the last frame is on it";
    }
  }
}

TEST(MarkersScript, AnEmptyListGivesAFileWithoutMarkers) {
  // An empty list is still a stored document, so the export goes ahead instead of answering that
  // there are none to export.
  ExportPage page(markers_doc());
  for (const std::string format : {"premiere", "fcpx"}) {
    Written w = export_for_real(page, clip({{"has_audio", false}}), format);
    EXPECT_EQ(w.answer["markers"], 0);
    EXPECT_EQ(w.answer["outside_range"], 0);
    EXPECT_TRUE(w.read["markers"].empty());
    EXPECT_FALSE(w.read["audio"].get<bool>());
  }
}

}  // namespace
}  // namespace marlow
