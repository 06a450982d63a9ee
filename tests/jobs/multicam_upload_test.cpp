// The finished cut's upload to a signed link: the link rule, the plan's checks in their order,
// and the streamed PUT against a real TLS server on 127.0.0.1 standing in for the storage (the
// bytes that arrive, each answer and each broken exchange, cancellation, the one-upload rule
// beside heavy jobs, the stop at quit, and a log and events that never hold the signed link).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "cache/cache.hpp"
#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "jobs/job_table.hpp"
#include "jobs/multicam_upload.hpp"
#include "jobs/registry.hpp"
#include "support/loopback_tls.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"
#include "support/upload_storage.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using testkit::Gate;
using testkit::Received;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The request test expects this value at the end of the target the storage receives; the log test
// searches the log, the events and a job row for it and expects no match.
constexpr const char* SIGNATURE = "s1gnedS3cret";
constexpr const char* PROJECT = "proj-7";
// A link with the right host and folder but no query, so refused as it stands. The rule's cases
// append a query to it to vary the signature alone.
const std::string GOOD = "https://storage.googleapis.com/brightmoss-video-uploads/media/cut-1.mp4";

// A caller passes with this window label and a page under the web target. The refusal test changes
// one of the two at a time, and either change gives not_main_window.
core::Caller main_caller() { return {"main", std::string(build_options::WEB_TARGET) + "/project/7"}; }

// Turns a result into "ok" or the part of the sentence after the common head, so the case table
// holds only the reason. The code and the field are checked here for every refusal. A sentence
// without the head comes back whole, so the failed comparison shows it.
std::string reason_of(const core::Result<core::Url, Refusal>& r) {
  if (r) return "ok";
  const std::string& s = r.error().sentence;
  EXPECT_EQ(r.error().code, "bad_url");
  EXPECT_EQ(r.error().field, "upload_url");
  const std::string head = "multicam: upload_url ";
  EXPECT_TRUE(s.starts_with(head)) << s;
  return s.starts_with(head) ? s.substr(head.size()) : s;
}

TEST(CutUploadLink, TheSignedLinkRule) {
  const std::string sig = "?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Signature=abc123";
  // Letter case counts in the parameter name and in the bucket, but not in the scheme or the host.
  // Port 443 passes since it is the https default, while 8443 is refused. The folder is judged
  // after dot segments are resolved: media/../secret.mp4 becomes secret.mp4 beside media, so it is
  // refused, in plain or percent-encoded form. A bare "#" is refused like a full fragment.
  const std::pair<std::string, std::string> cases[] = {
      {GOOD + sig, "ok"},
      {GOOD + "?x-goog-signature=abc", "is not signed"},
      {GOOD + "?X-Goog-Signature=", "is not signed"},
      {GOOD + "?X-Goog-Signature", "is not signed"},
      {GOOD, "is not signed"},
      {GOOD + "?X-Goog-Signature=&X-Goog-Signature=abc", "ok"},  // one of the two is signed
      {GOOD + "?X-Goog-Signature=abc&X-Goog-Signature=", "ok"},
      {GOOD + "?X%2DGoog%2DSignature=a%20b", "ok"},  // names and values are read decoded
      {GOOD + "?X-Goog-Signature=%", "ok"},
      {GOOD + "?" + std::string(100'000, 'q') + "&X-Goog-Signature=abc", "ok"},
      {"https://storage.googleapis.com:8443/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "is not a Cloud Storage upload link"},
      {"https://storage.googleapis.com:443/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "ok"},
      {"https://STORAGE.GoogleAPIs.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "ok"},
      {"https://storage.googleapis.com.evil.example/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "is not a Cloud Storage upload link"},
      {"https://[::1]/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "is not a Cloud Storage upload link"},
      {"https://127.0.0.1/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "is not a Cloud Storage upload link"},
      {"https://user@storage.googleapis.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "carries more than a signed link does"},
      {"https://:pw@storage.googleapis.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "carries more than a signed link does"},
      {GOOD + "?X-Goog-Signature=a#frag", "carries more than a signed link does"},
      {GOOD + "?X-Goog-Signature=a#", "carries more than a signed link does"},
      {"http://storage.googleapis.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "is not https"},
      {"HTTPS://storage.googleapis.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "ok"},
      {"ftp://storage.googleapis.com/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "is not https"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/../secret.mp4?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/%2e%2e/secret.mp4?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/?X-Goog-Signature=a", "ok"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/other-bucket/media/c.mp4?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/Brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"not a link", "is not a URL"},
      {"", "is not a URL"},
      {"-https://storage.googleapis.com/x", "is not a URL"},
      {"/brightmoss-video-uploads/media/c.mp4?X-Goog-Signature=a", "is not a URL"},
      {"https://", "is not a URL"},
  };
  // The message is cut to 200 characters because one of the links carries a 100,000-character
  // parameter.
  for (const auto& [link, want] : cases) EXPECT_EQ(reason_of(upload_url_ok(link)), want) << link.substr(0, 200);
  // Dot segments inside the folder are resolved, and the PUT goes to the resolved path.
  auto inside =
      upload_url_ok("https://storage.googleapis.com/brightmoss-video-uploads/media/a/%2e%2e/b.mp4?X-Goog-Signature=a");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->href(), "https://storage.googleapis.com/brightmoss-video-uploads/media/b.mp4?X-Goog-Signature=a");
  // Line breaks and tabs are dropped by the parser, so none reaches the request line.
  auto broken =
      upload_url_ok("https://storage.googleapis.com/brightmoss-video-uploads/media/c\r\n.mp4?X-Goog-Si\tgnature=a");
  // The link is accepted although a tab splits the signature's name: once the tab is dropped, the
  // name reads whole again.
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->href().find_first_of("\r\n\t"), std::string::npos);
}

// ---- the plan ----

struct PlanFiles {
  testkit::TempDir dir;
  // Makes the file first and then reads size and time back from it, so the entry agrees with the
  // disk until a test alters one of them. The default duration is the limit itself, 60 × 60 × 1000
  // = 3,600,000 ms, which still passes. A null duration leaves the key out of the facts.
  Entry make(const std::string& name, std::uint64_t size, std::string kind = "render",
             Json duration = Json(3'600'000)) {
    const fs::path p = dir.path() / name;
    testkit::write_file(p, "");
    // Truncate sets the length without writing content, so cases around 400 MB need no data
    // written.
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    Entry e;
    e.token = new_id();
    e.kind = std::move(kind);
    e.path = p.string();
    e.name = name;
    const auto st = stat(p);
    e.bytes = st->first;
    e.mtime_ms = st->second;
    e.facts = Json{{"ok", true}};
    if (!duration.is_null()) e.facts["duration_ms"] = duration;
    return e;
  }
};

TEST(CutUploadPlan, ChecksInTheirOrder) {
  PlanFiles f;
  struct Case {
    std::string what;
    Entry entry;
    std::string content_type;
    std::string code;  // empty: planned
  };
  // The size limit is 400 × 1,048,576 = 419,430,400 bytes, and that exact size passes. Cases with
  // two faults pin the order of the checks: the kind comes before the content type, the type
  // before the file's presence, a change on disk before the size, and the size before the length.
  // Moving a check in the plan changes the code that one of these cases gets.
  std::vector<Case> cases = {
      {"at the size limit", f.make("a.mp4", 419'430'400), "video/mp4", ""},
      {"one byte past it", f.make("b.mp4", 419'430'401), "video/mp4", "too_big"},
      {"an empty cut", f.make("c.mp4", 0, "upload", 0), "video/mp4", ""},
      {"the smaller copy", f.make("d.mp4", 10, "upload"), "video/mp4", ""},
      {"60 minutes", f.make("e.mp4", 10, "render", 3'600'000), "video/mp4", ""},
      {"60 minutes and 1 ms", f.make("f.mp4", 10, "render", 3'600'001), "video/mp4", "too_long"},
      {"a fraction", f.make("g.mp4", 10, "render", 1000.5), "video/mp4", "too_long"},
      {"no length", f.make("h.mp4", 10, "render", nullptr), "video/mp4", "too_long"},
      {"a negative length", f.make("i.mp4", 10, "render", -1), "video/mp4", "too_long"},
      {"a length as text", f.make("j.mp4", 10, "render", "3600"), "video/mp4", "too_long"},
      {"a huge length", f.make("k.mp4", 10, "render", 1e300), "video/mp4", "too_long"},
      {"a nested length", f.make("k2.mp4", 10, "render", Json{{"ms", {{{"deep", {1, 2}}}}}}), "video/mp4", "too_long"},
      {"a length of true", f.make("k3.mp4", 10, "render", true), "video/mp4", "too_long"},
      {"over the size and the length", f.make("l.mp4", 419'430'401, "render", 3'600'001), "video/mp4", "too_big"},
      {"a camera, wrong type too", f.make("m.mov", 10, "source"), "video/quicktime", "not_the_cut"},
      {"a timeline", f.make("n.xml", 10, "premiere"), "video/mp4", "not_the_cut"},
      {"subtitles", f.make("o.srt", 10, "srt"), "video/mp4", "not_the_cut"},
      {"type in capitals", f.make("p.mp4", 10), "Video/mp4", "bad_param"},
      {"type with parameters", f.make("q.mp4", 10), "video/mp4; codecs=avc1", "bad_param"},
      {"empty type", f.make("r.mp4", 10), "", "bad_param"},
  };
  // The file's own state, each after the entry was made.
  Entry gone = f.make("gone.mp4", 10);
  // Removed only after the entry was made, so the registry still knows the cut and only the disk
  // disagrees.
  fs::remove(gone.path);
  cases.push_back({"the cut gone", gone, "video/mp4", "file_missing"});
  Entry gone_bad_type = f.make("gone2.mp4", 10);
  fs::remove(gone_bad_type.path);
  cases.push_back({"gone, and a wrong type", gone_bad_type, "video/webm", "bad_param"});
  Entry touched = f.make("touched.mp4", 10);
  // Access time, then modification time, as utimes takes them. The fixed moment differs from the
  // time stored in the entry, while the size stays the same, so only the time can give the change
  // away.
  struct timeval tv[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ::utimes(touched.path.c_str(), tv);
  cases.push_back({"the cut touched", touched, "video/mp4", "file_changed"});
  Entry grown = f.make("grown.mp4", 10);
  ::truncate(grown.path.c_str(), 11);
  ::utimes(grown.path.c_str(), nullptr);
  // Takes over the file's new time, which leaves the size as the only difference: 10 bytes in the
  // entry against 11 on disk.
  grown.mtime_ms = stat(grown.path)->second;
  cases.push_back({"the cut grown, time kept", grown, "video/mp4", "file_changed"});
  Entry changed_big = f.make("cbig.mp4", 419'430'401);
  ::utimes(changed_big.path.c_str(), tv);
  cases.push_back({"changed and too big", changed_big, "video/mp4", "file_changed"});
  Entry fifo = f.make("fifo.mp4", 10);
  fs::remove(fifo.path);
  // An ordinary open of a FIFO for reading waits until a writer comes. The plan has to tell from
  // the file's type that this is no cut, and answer at once.
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
  cases.push_back({"a FIFO in its place", fifo, "video/mp4", "file_missing"});
  Entry folder = f.make("folder.mp4", 10);
  fs::remove(folder.path);
  fs::create_directory(folder.path);
  cases.push_back({"a folder in its place", folder, "video/mp4", "file_missing"});
  Entry device = f.make("dev.mp4", 0);
  // The path exists, but it is not a regular file. It counts as missing, not as changed, so the
  // type is judged before the size and time are compared.
  device.path = "/dev/null";
  cases.push_back({"a device", device, "video/mp4", "file_missing"});
  // A link on the way to the very same file is that file.
  Entry via_link = f.make("real/linked.mp4", 10);
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "alias");
  via_link.path = (f.dir.path() / "alias" / "linked.mp4").string();
  cases.push_back({"reached through a linked folder", via_link, "video/mp4", ""});

  // Every plan gets the complete list, so the entry must be found by its token; picking another
  // one fails the equality check below.
  std::vector<Entry> all;
  for (const auto& c : cases) all.push_back(c.entry);
  for (const auto& c : cases) {
    auto r = plan_upload(all, c.entry.token, c.content_type);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().sentence;
      EXPECT_EQ(*r, c.entry) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
  }
  // The sentences, each with its field.
  const std::pair<std::string, Refusal> sentences[] = {
      {"b.mp4", refuse("too_big", "token", "the cut is over the editor's 400 MB upload limit")},
      {"f.mp4", refuse("too_long", "token", "the cut is over the editor's 60 minute upload limit")},
      {"m.mov",
       refuse("not_the_cut", "token", "only the finished cut uploads; camera and mic files stay on this computer")},
      {"p.mp4", refuse("bad_param", "content_type", "content_type is not video/mp4")},
      {"gone.mp4", refuse("file_missing", "token", "the cut is no longer on this computer; make it again")},
      {"touched.mp4", refuse("file_changed", "token", "the cut changed on disk since it was made; make it again")},
  };
  // Looks the case up by its entry's name and compares code, field and sentence together. A name
  // listed above must also stand in the case table, since the expectation runs only for a matching
  // entry.
  for (const auto& [name, want] : sentences) {
    for (const auto& c : cases) {
      if (c.entry.name != name) continue;
      EXPECT_EQ(plan_upload(all, c.entry.token, c.content_type).error(), want) << name;
    }
  }
  // A token of the wrong form and a well-formed one that no entry has are told apart by their
  // codes.
  EXPECT_EQ(plan_upload(all, "../../etc/passwd", "video/mp4").error().code, "bad_token");
  EXPECT_EQ(plan_upload(all, new_id(), "video/mp4").error().code, "unknown_token");
}

// ---- the upload against the tests' storage ----

class Events {
 public:
  // Reached through the emitter from the upload while the test's own thread reads, so the list is
  // touched only under the lock.
  void add(const Json& e) {
    std::lock_guard lock(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  // Returns copies taken under the lock, in order of arrival. A test can walk through them while
  // further events are added, but has to ask again to see those.
  std::vector<Json> of(const std::string& job) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : all_)
      if (e["job_id"] == job) out.push_back(e);
    return out;
  }
  // Gives one line of JSON for each event of every job. With no events the string is empty, which
  // the refusal test uses as its proof that nothing was emitted.
  std::string dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : all_) out += e.dump() + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> all_;
};

// Joins the tests' storage server with a project registry and an event recorder. A test usually
// sets the storage's behaviour, registers a file with cut(), begins with start() and waits in
// finished() before it looks at what the storage received. The behaviour has to be set before the
// start, as the request may arrive right after it.
class CutUpload : public testkit::UploadStorageTest {
 protected:
  Events events;
  fs::path data;

  void SetUp() override {
    UploadStorageTest::SetUp();
    data = *cache::app_data_dir();
  }

  // Hides the base method to give the object a default name. The qualified call is needed, since
  // an unqualified one would call this method again without end.
  std::string link(const std::string& object = "cut-0001.mp4") { return UploadStorageTest::link(object); }

  // A cut of `size` bytes registered for the project as a job made it; sparse beyond 64 MiB.
  Entry cut(std::uint64_t size, Json duration_ms = Json(61'000)) {
    const fs::path p = home.home() / ("cut-" + new_id() + ".mp4");
    // The bound is 64 × 1,048,576 = 67,108,864 bytes: the 20,000,000-byte cut is written in full,
    // the 200,000,000-byte one is only given its length.
    if (size > (64u << 20)) {
      testkit::write_file(p, "");
      EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    } else {
      std::string bytes(size, '\0');
      // Seeded with the size, so a given size has the same content in every run. Varied bytes let
      // the hash show a piece that was lost, repeated or out of order, which a file of zeros would
      // hide in part.
      std::mt19937_64 rng(size);
      for (auto& c : bytes) c = static_cast<char>(rng());
      testkit::write_file(p, bytes);
    }
    Entry e;
    e.token = new_id();
    e.kind = "render";
    e.path = p.string();
    e.name = "Multi-camera cut.mp4";
    // Size and time are read back from the finished file, because the plan compares both with the
    // disk and refuses the cut if either differs.
    const auto st = stat(p);
    e.bytes = st->first;
    e.mtime_ms = st->second;
    e.facts = Json{{"ok", true}, {"duration_ms", duration_ms}};
    e.job_id = new_id();
    // The upload command finds a cut by its token in the project's registry, so the entry has to
    // be stored here before any test asks for its upload.
    EXPECT_TRUE(with_registry(data, PROJECT, [&](std::vector<Entry>& l) {
      l.push_back(e);
      return Json(nullptr);
    }));
    return e;
  }

  // The emitter holds a pointer to this fixture. A job started with it therefore has to end before
  // the test returns.
  Emitter sender() {
    return [this](const Json& e) { events.add(e); };
  }

  // Sends the whole command with valid arguments, so a refusal comes from the state of the job
  // table or the runtime, not from the input. The times let a test shorten a limit.
  core::Result<Json, Refusal> ask(const Entry& e, const UploadTimes& times = {}) {
    return upload_cut(main_caller(), PROJECT, e.token, link(), "video/mp4", sender(), times);
  }

  // For tests that need a running job. A refusal is recorded as a failure and gives an empty id,
  // so the result is never read where there is only an error.
  std::string start(const Entry& e, const UploadTimes& times = {}) {
    auto r = ask(e, times);
    EXPECT_TRUE(r) << (r ? "" : r.error().sentence);
    return r ? (*r)["job_id"].get<std::string>() : std::string();
  }

  // The row once it ended (the status long poll, as the page asks).
  Json finished(const std::string& job) {
    // Each poll may wait up to 30 s, so 20 of them bound the wait at about 10 minutes. A poll that
    // comes back with the job still running is simply repeated.
    for (int i = 0; i < 20; ++i) {
      auto row = status_of(data, PROJECT, job, 30s);
      if (!row) {
        ADD_FAILURE() << row.error().sentence;
        return Json();
      }
      if ((*row)["state"] != "running") return *row;
    }
    ADD_FAILURE() << "the upload never ended";
    return Json();
  }
};

TEST_F(CutUpload, TheStorageGetsExactlyTheCut) {
  // This is 2.5 MiB and 17 bytes. Progress comes after 1,048,576, 2,097,152 and 2,621,457 bytes,
  // the last piece being a short one. The 17 extra bytes put the percentages just below 40 and 80,
  // so the expected 39 and 79 also show that they are rounded down.
  const Entry e = cut(2'621'440 + 17);
  auto answer = ask(e);
  ASSERT_TRUE(answer) << answer.error().sentence;
  const std::string job = (*answer)["job_id"];
  EXPECT_EQ(*answer, (Json{{"job_id", job}, {"ok", true}, {"state", "running"}}));
  const Json row = finished(job);
  // Looked at only after the job has ended, when the storage has taken the request and answered
  // it. The size is asserted first because the next line indexes the list.
  ASSERT_EQ(received.size(), 1u);
  const Received& got = received[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/brightmoss-video-uploads/media/cut-0001.mp4?X-Goog-Algorithm=GOOG4&X-Goog-Signature=" +
                            std::string(SIGNATURE));
  EXPECT_EQ(got.content_type, "video/mp4");
  EXPECT_EQ(got.content_length, std::to_string(e.bytes));
  EXPECT_EQ(got.bytes, e.bytes);
  // Compares the hash of the bytes that arrived with that of the file on disk, so the content is
  // checked as well as its length.
  EXPECT_EQ(got.sha256, *core::sha256_file_hex(e.path));

  EXPECT_EQ(row["state"], "done");
  EXPECT_EQ(row["kind"], "upload");
  EXPECT_EQ(
      row["result"],
      (Json{
          {"ok", true}, {"job_id", job}, {"bytes", e.bytes}, {"duration_ms", 61'000}, {"content_type", "video/mp4"}}));
  const auto seen = events.of(job);
  ASSERT_EQ(seen.size(), 5u);  // start, 39 %, 79 %, 100 %, done
  EXPECT_EQ(seen[0], (Json{{"stage", "multicam-upload"}, {"job_id", job}, {"phase", "start"}}));
  EXPECT_EQ(seen[1], (Json{{"stage", "multicam-upload"},
                           {"job_id", job},
                           {"phase", "upload"},
                           {"pct", 1'048'576 * 100 / e.bytes},
                           {"sent", 1'048'576},
                           {"total", e.bytes}}));
  EXPECT_EQ(seen[3]["pct"], 100);
  EXPECT_EQ(seen[3]["sent"], e.bytes);
  EXPECT_EQ(row["progress"], seen[3]);  // the row keeps the last progress
  EXPECT_EQ(seen[4]["phase"], "done");
  EXPECT_EQ(seen[4]["ok"], true);
  EXPECT_TRUE(seen[4]["wall_ms"].is_number_unsigned());
  // The row stays after the end, and the registry entry and the file are untouched.
  EXPECT_EQ(plan_upload(*read_registry(data, PROJECT), e.token, "video/mp4").ok(), true);
}

TEST_F(CutUpload, EachStorageAnswerEndsTheJobItsOwnWay) {
  struct Case {
    int status;
    std::string state, code, sentence;
  };
  // Only 200 and 201 count as stored. A 204 fails although it is a success code in HTTP, and a 401
  // or 403 gets its own code so that the user is told to ask for a new link.
  const Case cases[] = {
      {200, "done", "", ""},
      {201, "done", "", ""},
      {204, "failed", "upload_failed", "the storage answered 204"},
      {307, "failed", "upload_failed", "the storage answered 307"},
      {401, "failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"},
      {403, "failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"},
      {500, "failed", "upload_failed", "the storage answered 500"},
  };
  const Entry e = cut(300'000);
  for (const auto& c : cases) {
    // The status is copied into the handler, which runs later on the server's side and so does not
    // depend on the loop's variable.
    behaviour = [this, status = c.status](auto& req, auto& conn) {
      take_body(req, conn);
      // Every answer carries a Location with a usable link. If the client followed the 307, a
      // second request would arrive and the count below would show it.
      conn.respond(status, {{"Location", link()}});
    };
    // The server's count runs on through all cases, so each one is measured from its own start.
    const std::size_t before = server.requests();
    const std::string job = start(e);
    const Json row = finished(job);
    EXPECT_EQ(server.requests(), before + 1) << c.status << ": exactly one request, no redirect followed";
    EXPECT_EQ(row["state"], c.state) << c.status;
    const auto seen = events.of(job);
    EXPECT_EQ(seen.back()["phase"], c.state) << c.status;
    EXPECT_EQ(seen.back()["ok"], c.state == "done") << c.status;
    // The result of a finished upload has other fields, which the test before this one compares in
    // full.
    if (c.state == "done") continue;
    EXPECT_EQ(row["result"],
              (Json{{"ok", false}, {"job_id", job}, {"code", c.code}, {"sentence", "multicam: " + c.sentence}}))
        << c.status;
  }
}

TEST_F(CutUpload, BrokenExchangesFail) {
  const Entry e = cut(3'000'000);
  behaviour = [](auto&, testkit::TlsConnection& conn) {
    // Takes a third of the 3,000,000 bytes and then drops the connection, so the client fails in
    // the middle of its body with no status to read.
    conn.read_body(1'000'000);
    conn.reset();
  };
  Json row = finished(start(e));
  EXPECT_EQ(row["result"]["code"], "upload_failed");
  EXPECT_EQ(row["result"]["sentence"], "multicam: the upload did not reach Fenwick");

  // The body taken and never answered: the shortened whole-request limit ends it.
  take_body_then_stay_silent();
  // Only the whole-request limit is shortened to 1.5 s; the other times keep their defaults, so
  // this limit is the one under test.
  row = finished(start(e, {.whole = 1500ms}));
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["result"]["code"], "timeout");
  EXPECT_EQ(row["result"]["sentence"], "multicam: the upload ran past its time limit and was stopped");

  // The storage says yes before the body is in: not the whole cut, so not done.
  behaviour = [](auto&, testkit::TlsConnection& conn) {
    // Answers 200 after 100,000 of 3,000,000 bytes. A good status alone must not end the job as
    // done, or a cut stored in part would pass for a whole one.
    conn.read_body(100'000);
    conn.respond(200);
  };
  row = finished(start(e));
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["result"]["code"], "upload_failed");
}

TEST_F(CutUpload, CancelledMidBodyAndAfterTheLastPiece) {
  // The handler opens "half" once it has read 1,500,000 bytes, then stops at "hold" without
  // reading on. The cancel thus falls at a known point in the body, not at one that depends on
  // speed.
  Gate hold, half;
  behaviour = [&](auto&, testkit::TlsConnection& conn) {
    conn.read_body(1'500'000);
    half.open();
    hold.wait();
  };
  // Far larger than what the storage reads, so that the rest does not fit into the buffers on the
  // way and the client is still sending when the cancel comes.
  const Entry e = cut(20'000'000);
  std::string job = start(e);
  half.wait();
  // The command only acknowledges the request with "cancelling"; the final state has to be read
  // from the row.
  EXPECT_EQ(*editor_multicam_cancel(main_caller(), PROJECT, job),
            (Json{{"job_id", job}, {"ok", true}, {"state", "cancelling"}}));
  // Waited for while the storage is still held, which shows that the cancel ends the job without
  // any move from the other side. The gate is opened afterwards to let the handler return.
  Json row = finished(job);
  hold.open();
  EXPECT_EQ(row["state"], "cancelled");
  EXPECT_EQ(
      row["result"],
      (Json{{"ok", false}, {"job_id", job}, {"code", "cancelled"}, {"sentence", "multicam: the upload was stopped"}}));
  EXPECT_LT(row["progress"]["sent"].get<std::uint64_t>(), e.bytes);
  auto seen = events.of(job);
  EXPECT_EQ(seen.back()["phase"], "cancelled");
  EXPECT_EQ(seen.back()["ok"], false);
  EXPECT_TRUE(fs::is_regular_file(e.path));  // the cut stays

  // Every byte sent, the storage silent: the cancel still ends it.
  Gate body_in;
  take_body_then_stay_silent(&body_in);
  const Entry small = cut(1'500'000);
  job = start(small);
  // Cancelling before the storage has the whole body would make the sent count and the hash below
  // depend on timing.
  body_in.wait();
  ASSERT_TRUE(editor_multicam_cancel(main_caller(), PROJECT, job));
  row = finished(job);
  EXPECT_EQ(row["state"], "cancelled");
  EXPECT_EQ(row["progress"]["sent"], small.bytes);
  EXPECT_EQ(received.back().sha256, *core::sha256_file_hex(small.path));
}

TEST_F(CutUpload, AnEmptyCutSendsNoProgress) {
  // Both size and length are 0, and both are allowed. With a total of 0 there is no percentage to
  // work out, so the events go straight from start to done.
  const Entry e = cut(0, 0);
  const std::string job = start(e);
  const Json row = finished(job);
  EXPECT_EQ(row["state"], "done");
  EXPECT_EQ(row["result"]["bytes"], 0);
  EXPECT_TRUE(row["progress"].is_null());
  const auto seen = events.of(job);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["phase"], "start");
  EXPECT_EQ(seen[1]["phase"], "done");
  // The request is still made, and states its length as 0.
  EXPECT_EQ(received.at(0).content_length, "0");
}

TEST_F(CutUpload, ALargeCutReportsEachPercentOnce) {
  // A first piece of 1,048,576 bytes is 0.52 %, reported as 0. Pieces of about half a percent mean
  // that many fall on a number already reported, and those must stay silent.
  const Entry e = cut(200'000'000);
  const std::string job = start(e);
  const Json row = finished(job);
  ASSERT_EQ(row["state"], "done") << row.dump();
  std::vector<std::uint64_t> pcts;
  for (const auto& ev : events.of(job))
    if (ev["phase"] == "upload") pcts.push_back(ev["pct"]);
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.front(), 0u);  // the first piece reports
  EXPECT_EQ(pcts.back(), 100u);
  // The values 0 to 100 allow at most 101 reports. Sorted order together with no equal neighbours
  // means that the numbers strictly rise, so none comes twice.
  EXPECT_LE(pcts.size(), 101u);
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  EXPECT_EQ(std::adjacent_find(pcts.begin(), pcts.end()), pcts.end());
  EXPECT_EQ(received.at(0).bytes, e.bytes);
}

TEST_F(CutUpload, OneUploadAtATimeBesideHeavyJobs) {
  // Holds back the storage's answer, so the first upload keeps running through all the checks made
  // before the gate is opened.
  Gate answer;
  behaviour = [&](auto& req, testkit::TlsConnection& conn) {
    take_body(req, conn);
    answer.wait();
    conn.respond(200);
  };
  const Entry e = cut(10'000);
  const std::string first = start(e);
  auto second = ask(e);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), refuse("busy", std::nullopt, "an upload is already running on this computer"));
  // Another project is refused as well; a heavy job still starts, and does not block the upload.
  auto elsewhere = upload_cut(main_caller(), "other-project", e.token, link(), "video/mp4", sender());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, "unknown_token");  // its registry does not know the cut
  // Opens an upload row directly, past the registry lookup that refused the line above. This shows
  // that the limit of one upload holds across projects.
  EXPECT_EQ(begin_upload("other-project").error().code, "busy");
  auto heavy = begin_job(PROJECT, "cut");
  ASSERT_TRUE(heavy) << heavy.error().sentence;
  // Has to come before the wait for the first job, which cannot end until the storage answers.
  answer.open();
  EXPECT_EQ(finished(first)["state"], "done");
  // Once the first has ended the next may start, while the heavy job still runs.
  EXPECT_EQ(finished(start(e))["state"], "done");
  // No task stands behind this row, as the test only opened it, so the test has to end it as well.
  finish(heavy->first, "done", Json::object());
  // The list shows the upload rows.
  std::size_t uploads = 0;
  for (const auto& line : jobs_of(PROJECT)) uploads += line.kind == "upload";
  EXPECT_GE(uploads, 2u);
}

TEST_F(CutUpload, CommandRefusalsComeFirstAndStartNothing) {
  const Entry e = cut(1000);
  struct Case {
    core::Caller caller;
    std::string project, token, url, type, code;
  };
  // Right in folder and signature and wrong only in its host, so it gets past none of the link
  // rule's host check.
  const std::string other = "https://evil.example/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=a";
  // Most rows are wrong in several places and expect the code of the first check that fails.
  // Together they fix the order: the calling window, the project id, the link, the token, then the
  // content type. In the first row everything is wrong, and the window is what gets named.
  const Case cases[] = {
      {{"studio", std::string(build_options::WEB_TARGET) + "/project/7"},
       "bad id!",
       "x",
       other,
       "text/plain",
       "not_main_window"},
      {{"main", "https://evil.example/"}, PROJECT, e.token, link(), "video/mp4", "not_main_window"},
      {main_caller(), "bad id!", "x", other, "text/plain", "bad_id"},
      {main_caller(), std::string(65, 'p'), e.token, link(), "video/mp4", "bad_id"},
      {main_caller(), PROJECT, "x", other, "text/plain", "bad_url"},
      {main_caller(), PROJECT, "x", link(), "text/plain", "bad_token"},
      {main_caller(), PROJECT, e.token, link(), "text/plain", "bad_param"},
  };
  for (const auto& c : cases) {
    auto r = upload_cut(c.caller, c.project, c.token, c.url, c.type, sender());
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  // A refused command must leave no trace: no connection that carried a request, and not even a
  // start event.
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_TRUE(events.dump().empty());
}

TEST_F(CutUpload, ACutSwappedAfterThePlanIsNeverSent) {
  Gate go;
  // Holds any connection before its TLS handshake, so no request can get through while the file is
  // being opened. The gate is released once the job has ended.
  server.before_handshake([&] { go.wait(); });
  const Entry e = cut(100'000);
  // The plan is made against the cut; then a FIFO takes its place before the task opens it.
  auto plan = plan_upload(*read_registry(data, PROJECT), e.token, "video/mp4");
  ASSERT_TRUE(plan);
  fs::remove(e.path);
  ASSERT_EQ(::mkfifo(e.path.c_str(), 0600), 0);
  auto url = upload_url_ok(link());
  // Takes the plan made before the swap. Going through the whole command would plan again and
  // refuse the FIFO there, so the check made on opening would not be reached.
  auto job = start_upload(PROJECT, *url, *plan, sender());
  ASSERT_TRUE(job);
  const Json row = finished(*job);
  go.open();
  EXPECT_EQ(row["result"]["code"], "file_missing");
  // The code is the same as the plan's, but the sentence is the one for a failed open, which shows
  // which of the two steps refused.
  EXPECT_EQ(row["result"]["sentence"], "multicam: the cut could not be opened on this computer");
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(CutUpload, TheSignedLinkIsNeverLoggedNorSent) {
  const fs::path log = home.home() / "upload.log";
  // Opened before the first start, so the log covers an upload that succeeds and one that breaks,
  // where error text could also carry the link.
  ASSERT_TRUE(core::open_log_file(log));
  const Entry e = cut(5'000);
  const std::string ok = start(e);
  finished(ok);
  behaviour = [](auto&, testkit::TlsConnection& conn) { conn.reset(); };
  const std::string broken = start(e);
  finished(broken);
  // Log lines may still be waiting to be written, so they are flushed before the file is read.
  core::flush_log();
  const std::string text = testkit::read_file(log);
  // Finding the job id and the object's path proves that the log does describe the upload. Without
  // these two checks, an empty log would pass the searches for the signature below.
  EXPECT_NE(text.find(ok), std::string::npos);
  EXPECT_NE(text.find("/brightmoss-video-uploads/media/cut-0001.mp4"), std::string::npos);
  EXPECT_EQ(text.find(SIGNATURE), std::string::npos) << text;
  EXPECT_EQ(text.find("X-Goog"), std::string::npos) << text;
  EXPECT_EQ(events.dump().find(SIGNATURE), std::string::npos);
  const Json row = finished(broken);
  EXPECT_EQ(row.dump().find(SIGNATURE), std::string::npos);
}

// Uploads run on the runtime's threads: after its quit a start is refused in words, and the row
// it opened ends, so that a second start is refused the same way rather than found "busy". This
// ends the process's runtime.
TEST_F(CutUpload, AStartAfterTheRuntimesQuitIsRefusedAndLeavesNoRowRunning) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  const Entry e = cut(10'000);
  core::runtime().shutdown();
  // The second round is the real test of the row: had the first left one running, this answer
  // would be "busy" instead of the same sentence.
  for (int i = 0; i < 2; ++i) {
    auto late = ask(e);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(),
              refuse("upload_failed", std::nullopt, "the upload could not be started; try again in a moment"));
  }
  EXPECT_TRUE(running_ids().empty());
}

// The quit is once per process: the case runs in a process of its own, with its own server.
TEST_F(CutUpload, TheStopAtQuitCancelsARunningUpload) {
  // In this style the child runs the test binary afresh up to the exit check, set-up included,
  // rather than carrying on from a fork of a process that already has server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [&] {
    Gate hold;
    behaviour = [&](auto& req, testkit::TlsConnection& conn) {
      take_body(req, conn);
      hold.wait();
    };
    const Entry e = cut(50'000);
    const std::string job = start(e);
    // Waits up to 6000 × 10 ms = 60 s for two events, the start and the first progress, so that
    // the stop meets an upload that is really sending. The storage stays silent, so the job cannot
    // finish by itself meanwhile.
    for (int i = 0; i < 6000 && events.of(job).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    stop_all_on_quit();
    const Json row = finished(job);
    hold.open();
    // The exit code carries the verdict, since a failed expectation inside the child would not be
    // counted by the parent. _Exit leaves at once, without destructors or exit handlers.
    std::_Exit(row["state"] == "cancelled" && row["result"]["code"] == "cancelled" ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marlow::editor_multicam
