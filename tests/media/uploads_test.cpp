// Signed-link uploads against a real TLS peer on 127.0.0.1: the bytes that arrive, how each
// storage answer and each broken exchange ends the row, cancellation before and after the body,
// the table's limits, the content-type and size rules, the uploads of kept originals, and the
// log, which never holds a signed link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <thread>
#include <random>
#include <sys/stat.h>

#include "cache/cache.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "jobs/editor_multicam.hpp"
#include "media/editor_local_uploads.hpp"
#include "media/local_originals.hpp"
#include "media/originals_fixtures.hpp"
#include "support/loopback_tls.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"
#include "support/upload_storage.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using namespace marlow::originals_test;
using core::Json;
using testkit::Gate;
using testkit::Received;

namespace {

class Uploads : public testkit::UploadStorageTest {
 protected:
  Events events;

  std::string link(const std::string& object = "clip-0001.mp4") { return UploadStorageTest::link(object); }

  fs::path random_file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 rng(size);
    for (auto& c : bytes) c = static_cast<char>(rng());
    const fs::path p = home.home() / name;
    testkit::write_file(p, bytes);
    return p;
  }

  Entry registered(std::size_t size, const std::string& name = "talk.mp4") {
    return add_file("proj-1", random_file(name, size));
  }

  std::string start(const Entry& e, const UploadTimes& times = {}) {
    auto url = upload_url_ok(link());
    EXPECT_TRUE(url.ok());
    auto job = start_upload(e, *url, "video/mp4", sink_to(events), times);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().sentence);
    return job.ok() ? *job : "";
  }

  // The row once its upload has ended (its end event has come).
  Json finished(const std::string& job, const std::string& project = "proj-1") {
    events.wait_for(
        [&](const Json& e) { return e["job_id"] == job && e["phase"] != "start" && e["phase"] != "upload"; });
    for (int i = 0; i < 10'000; ++i) {
      auto row = upload_row(project, job, RowAction::Status);
      if (!row.ok() || row->at("state") != "running") return row.ok() ? *row : Json();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the row never ended";
    return Json();
  }

  std::vector<Json> events_of(const std::string& job) {
    std::vector<Json> out;
    for (const auto& e : events.all())
      if (e["job_id"] == job) out.push_back(e);
    return out;
  }
};

TEST(UploadRules, ContentTypeRuleAndSizeCap) {
  Entry e;
  e.bytes = 10;
  const std::pair<std::string, bool> types[] = {
      {"video/mp4", true},
      {"audio/x-m4a", true},
      {"application/mxf", true},
      {"video/x-matroska+v2.0", true},
      {"video/" + std::string(40, 'a'), true},
      {"video/" + std::string(41, 'a'), false},
      {"Video/mp4", false},
      {"video/MP4", false},
      {"video/mp4;codecs=avc1", false},
      {"video/mp4 ", false},
      {"video/", false},
      {"audio/", false},
      {"image/png", false},
      {"videos/mp4", false},
      {"video/mp\n4", false},
      {"application/mxf;x", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& [type, ok] : types) {
    auto r = plan_upload(e, type);
    EXPECT_EQ(!r, ok) << type;
    if (r) {
      EXPECT_EQ(*r, (Refusal{"bad_param", "content_type", "local media: content_type is not a video or audio type"}));
    }
  }
  e.bytes = 419'430'400;
  EXPECT_FALSE(plan_upload(e, "video/mp4"));
  e.bytes += 1;
  EXPECT_EQ(*plan_upload(e, "video/mp4"),
            (Refusal{"too_big", "token", "local media: the file is over the editor's 400 MB upload limit"}));
  EXPECT_EQ(plan_upload(e, "text/plain")->code, "bad_param");  // the type is judged first
}

TEST(UploadRules, TimeLimitGrowsWithTheFileUpToThreeHours) {
  EXPECT_EQ(upload_time_limit(0).count(), 900);
  EXPECT_EQ(upload_time_limit(249'999).count(), 900);
  EXPECT_EQ(upload_time_limit(250'000).count(), 901);
  EXPECT_EQ(upload_time_limit(419'430'400).count(), 900 + 1677);
  EXPECT_EQ(upload_time_limit(2'475'000'000).count(), 10'800);
  EXPECT_EQ(upload_time_limit(~std::uint64_t{0}).count(), 10'800);
}

TEST_F(Uploads, LinksOutsideTheSignedUploadFolderAreRefusedBeforeTheFileIsOpened) {
  const Entry e = registered(100);
  fs::remove(e.path);  // had the file been opened, the refusal would be file_missing
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string good_path = "/brightmoss-video-uploads/media/clip.mp4";
  const std::pair<std::string, std::string> cases[] = {
      {"not a link", "is not a URL"},
      {"http://" + host + good_path + "?X-Goog-Signature=a", "is not https"},
      {"https://127.0.0.1:1" + good_path + "?X-Goog-Signature=a", "is not a Cloud Storage upload link"},
      {"https://127.0.0.1" + good_path + "?X-Goog-Signature=a", "is not a Cloud Storage upload link"},
      {"https://evil.example" + good_path + "?X-Goog-Signature=a", "is not a Cloud Storage upload link"},
      {"https://user@" + host + good_path + "?X-Goog-Signature=a", "carries more than a signed link does"},
      {"https://" + host + good_path + "?X-Goog-Signature=a#frag", "carries more than a signed link does"},
      {"https://" + host + "/brightmoss-video-uploads/other/clip.mp4?X-Goog-Signature=a",
       "is not into Fenwick's media uploads"},
      {"https://" + host + good_path + "?X-Goog-Algorithm=x", "is not signed"},
      {"https://" + host + good_path + "?X-Goog-Signature=", "is not signed"},
      {"https://" + host + good_path + "?x-goog-signature=a", "is not signed"},
  };
  for (const auto& [url, reason] : cases) {
    auto r = upload_registered(main_caller(), "proj-1", e.token, url, "video/mp4", sink_to(events));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), (Refusal{"bad_url", "upload_url", "local media: upload_url " + reason})) << url;
  }
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(Uploads, TheStorageReceivesExactlyTheFile) {
  const Entry e = registered(2'621'440 + 17);
  auto answer = upload_registered(main_caller(), "proj-1", e.token, link(), "video/mp4", sink_to(events));
  ASSERT_TRUE(answer.ok()) << answer.error().sentence;
  const std::string job = answer->at("job_id");
  EXPECT_EQ(*answer, (Json{{"ok", true}, {"job_id", job}, {"state", "running"}}));
  const Json row = finished(job);

  ASSERT_EQ(received.size(), 1u);
  const Received& got = received[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/brightmoss-video-uploads/media/clip-0001.mp4?X-Goog-Algorithm=GOOG4&X-Goog-Signature=" +
                            std::string(SIGNATURE));
  EXPECT_EQ(got.content_type, "video/mp4");
  EXPECT_EQ(got.content_length, std::to_string(e.bytes));
  EXPECT_EQ(got.bytes, e.bytes);
  EXPECT_EQ(got.sha256, *core::sha256_file_hex(e.path));

  EXPECT_EQ(row,
            (Json{{"ok", true},
                  {"job_id", job},
                  {"token", e.token},
                  {"state", "done"},
                  {"sent", e.bytes},
                  {"total", e.bytes},
                  {"result", {{"ok", true}, {"job_id", job}, {"bytes", e.bytes}, {"content_type", "video/mp4"}}}}));

  const auto seen = events_of(job);
  ASSERT_EQ(seen.size(), 5u);  // start, 39 %, 79 %, 100 %, done
  EXPECT_EQ(
      seen[0],
      (Json{{"stage", "local-upload"}, {"job_id", job}, {"token", e.token}, {"phase", "start"}, {"total", e.bytes}}));
  EXPECT_EQ(seen[1]["pct"], 1'048'576 * 100 / e.bytes);
  EXPECT_EQ(seen[1]["sent"], 1'048'576);
  EXPECT_EQ(seen[3]["pct"], 100);
  EXPECT_EQ(seen[3]["sent"], e.bytes);
  EXPECT_EQ(seen[4]["phase"], "done");
  EXPECT_EQ(seen[4]["ok"], true);
  EXPECT_TRUE(seen[4]["wall_ms"].is_number_unsigned());
}

TEST_F(Uploads, AFileReadInOnePieceGivesOneProgressEvent) {
  const Entry e = registered(1000);
  const std::string job = start(e);
  finished(job);
  const auto seen = events_of(job);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["phase"], "upload");
  EXPECT_EQ(seen[1]["pct"], 100);
  EXPECT_EQ(received.at(0).sha256, *core::sha256_file_hex(e.path));
}

TEST_F(Uploads, EachStorageAnswerEndsTheRowItsOwnWay) {
  struct Case {
    int status;
    std::string state, code, sentence;
  };
  const std::vector<Case> cases = {
      {201, "done", "", ""},
      {403, "failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"},
      {401, "failed", "upload_expired", "the upload link was refused or has expired; ask for a new one"},
      {307, "failed", "upload_failed", "the storage answered 307"},
      {500, "failed", "upload_failed", "the storage answered 500"},
      {204, "failed", "upload_failed", "the storage answered 204"},
  };
  const Entry e = registered(300'000);
  for (const auto& c : cases) {
    behaviour = [this, status = c.status](auto& req, auto& conn) {
      take_body(req, conn);
      conn.respond(status, {{"Location", link("elsewhere.mp4")}});
    };
    const std::size_t before = server.requests();
    const Json row = finished(start(e));
    EXPECT_EQ(row["state"], c.state) << c.status;
    EXPECT_EQ(server.requests(), before + 1) << "a redirect is never followed";
    if (c.state == "done") continue;
    EXPECT_EQ(
        row["result"],
        (Json{{"ok", false}, {"job_id", row["job_id"]}, {"code", c.code}, {"sentence", "local media: " + c.sentence}}))
        << c.status;
  }
}

TEST_F(Uploads, BrokenExchangesFail) {
  const Entry e = registered(3'000'000);
  // The peer resets the connection part way through the body.
  behaviour = [](auto&, testkit::TlsConnection& conn) {
    conn.read_body(1'000'000);
    conn.reset();
  };
  Json row = finished(start(e));
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["result"]["code"], "upload_failed");
  EXPECT_EQ(row["result"]["sentence"], "local media: the upload did not reach Fenwick");

  // The peer takes the body and never answers: the request's time limit ends it.
  take_body_then_stay_silent();
  row = finished(start(e, {.whole = std::chrono::milliseconds(1500)}));
  EXPECT_EQ(row["result"]["code"], "timeout");
  EXPECT_EQ(row["result"]["sentence"], "local media: the upload ran past its time limit and was stopped");

  // Nobody listens at all.
  editor_multicam::set_upload_target({"127.0.0.1", 1, std::string(editor_multicam::UPLOAD_PATH_PREFIX)});
  auto url = upload_url_ok("https://127.0.0.1:1/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=a");
  ASSERT_TRUE(url.ok());
  auto job = start_upload(e, *url, "video/mp4", sink_to(events));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(finished(*job)["result"]["code"], "upload_failed");
}

TEST_F(Uploads, ACertificateNotTrustedIsRefused) {
  testkit::ScopedEnv distrust{"MARLOW_TEST_TLS_CERT", std::nullopt};
  const Entry e = registered(1000);
  const Json row = finished(start(e));
  EXPECT_EQ(row["result"]["code"], "upload_failed");
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(Uploads, CancelBeforeTheBody) {
  Gate handshake;
  server.before_handshake([&] { handshake.wait(); });
  const Entry e = registered(2'000'000);
  const std::string job = start(e);
  auto asked = editor_local_upload_cancel(main_caller(), "proj-1", job);
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(*asked, (Json{{"ok", true}, {"job_id", job}, {"state", "running"}}));
  const Json row = finished(job);
  handshake.open();
  EXPECT_EQ(row["state"], "cancelled");
  EXPECT_EQ(row["sent"], 0);
  EXPECT_EQ(
      row["result"],
      (Json{
          {"ok", false}, {"job_id", job}, {"code", "cancelled"}, {"sentence", "local media: the upload was stopped"}}));
  const auto seen = events_of(job);
  EXPECT_EQ(seen.back()["phase"], "cancelled");
  EXPECT_EQ(seen.back()["ok"], false);
  // Cancelling a finished upload changes nothing and answers its final state.
  EXPECT_EQ(*editor_local_upload_cancel(main_caller(), "proj-1", job),
            (Json{{"ok", true}, {"job_id", job}, {"state", "cancelled"}}));
}

TEST_F(Uploads, CancelAfterTheBodyWhileTheStorageIsSilent) {
  Gate body_in;
  take_body_then_stay_silent(&body_in);
  const Entry e = registered(1'500'000);
  const std::string job = start(e);
  body_in.wait();
  ASSERT_TRUE(editor_local_upload_cancel(main_caller(), "proj-1", job).ok());
  const Json row = finished(job);
  EXPECT_EQ(row["state"], "cancelled");
  EXPECT_EQ(row["sent"], e.bytes);
  EXPECT_EQ(received.at(0).bytes, e.bytes);
}

// Uploads run on the runtime's threads: the quit's stop ends one whose storage is silent (it does
// not keep the quit waiting), and a start after the quit is refused with no row left running.
// This ends the process's runtime.
TEST_F(Uploads, TheQuitEndsARunningUploadAndLaterStartsAreRefused) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  Gate body_in;
  take_body_then_stay_silent(&body_in);
  const Entry e = registered(100'000);
  const std::string job = start(e);
  body_in.wait();
  EXPECT_TRUE(core::runtime().shutdown().empty()) << "the upload kept the quit waiting";
  EXPECT_EQ(finished(job)["state"], "cancelled");
  auto url = upload_url_ok(link());
  ASSERT_TRUE(url.ok());
  // More than the running-upload limit: refused each time, never "busy".
  for (int i = 0; i < 4; ++i) {
    auto late = start_upload(e, *url, "video/mp4", sink_to(events));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(),
              (Refusal{"upload_failed", "", "local media: the upload could not be started; try again in a moment"}));
  }
}

TEST_F(Uploads, AFileRewrittenDuringTheUploadIsNotReportedDone) {
  const Entry e = registered(500'000);
  behaviour = [&](auto& req, testkit::TlsConnection& conn) {
    take_body(req, conn);
    timespec t[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ::utimensat(AT_FDCWD, e.path.c_str(), t, 0);
    conn.respond(200);
  };
  const Json row = finished(start(e));
  EXPECT_EQ(row["result"]["code"], "file_changed");
  EXPECT_EQ(row["result"]["sentence"], "local media: the file changed on disk while it was uploading; add it again");
}

TEST_F(Uploads, AFileThatShrankIsNeverSentShort) {
  const Entry e = registered(3'000'000);
  Gate go;
  server.before_handshake([&] { go.wait(); });
  const std::string job = start(e);
  ::truncate(e.path.c_str(), 1'500'000);  // the open file shrinks under the upload
  go.open();
  const Json row = finished(job);
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["result"]["code"], "upload_failed");
  EXPECT_EQ(row["result"]["sentence"], "local media: the upload did not reach Fenwick");
}

TEST_F(Uploads, AFourthUploadIsBusyUntilOneEnds) {
  Gate answer;
  behaviour = [&](auto& req, testkit::TlsConnection& conn) {
    take_body(req, conn);
    answer.wait();
    conn.respond(200);
  };
  const Entry e = registered(10'000);
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(start(e));
  auto url = upload_url_ok(link());
  auto fourth = start_upload(e, *url, "video/mp4", sink_to(events));
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error(), (Refusal{"busy", "", "local media: 3 uploads are already running on this computer"}));
  answer.open();
  for (const auto& j : jobs) EXPECT_EQ(finished(j)["state"], "done");
  EXPECT_EQ(finished(start(e))["state"], "done");
}

TEST_F(Uploads, OnlyTheNewest63FinishedRowsAreKept) {
  const Entry e = registered(100);
  std::vector<std::string> jobs;
  for (int i = 0; i < 70; ++i) {
    jobs.push_back(start(e));
    finished(jobs.back());
  }
  const std::string newest = start(e);
  for (int i = 0; i < 70; ++i) {
    auto row = upload_row("proj-1", jobs[i], RowAction::Status);
    EXPECT_EQ(row.ok(), i >= 7) << i;
    if (!row.ok()) {
      EXPECT_EQ(row.error().code, "unknown_job");
    }
  }
  finished(newest);
}

TEST_F(Uploads, RowsBelongToTheirProject) {
  const Entry e = registered(100);
  const std::string job = start(e);
  finished(job);
  const std::pair<std::string, std::string> cases[] = {
      {"proj-2", "unknown_job"},
      {"proj-1 ", "bad_id"},
  };
  for (const auto& [project, code] : cases) {
    auto r = editor_local_upload_status(main_caller(), project, job);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, code);
  }
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(32, 'A'), std::string(31, 'a'), job + "0", "../" + job.substr(3)}) {
    auto r = editor_local_upload_cancel(main_caller(), "proj-1", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), (Refusal{"bad_id", "job_id", "local media: job_id is not an id this computer gave out"}));
  }
  auto missing = editor_local_upload_status(main_caller(), "proj-1", std::string(32, 'f'));
  EXPECT_EQ(missing.error().code, "unknown_job");
  EXPECT_EQ(editor_local_upload_status(other_caller(), "proj-1", job).error().code, "not_main_window");
}

TEST_F(Uploads, KeptOriginalsAndTheirSmallCopiesUpload) {
  const fs::path root = *cache::cache_root();
  const fs::path file = random_file("Interview.MOV", 200'000);
  struct stat st {};
  ::stat(file.c_str(), &st);
  ASSERT_TRUE(local_originals::bind_in(root, "med-1", file.string(), st.st_size, local_originals::mtime_ms(st),
                                       st.st_dev, st.st_ino, {})
                  .ok());
  const auto up = [&](const std::string& media, const std::string& kind, const std::string& type) {
    return upload_original(main_caller(), "proj-1", media, kind, link(), type, sink_to(events));
  };

  auto original = up("med-1", "original", "");
  ASSERT_TRUE(original.ok()) << original.error().sentence;
  finished(original->at("job_id"));
  EXPECT_EQ(received.back().content_type, "video/quicktime");
  EXPECT_EQ(received.back().sha256, *core::sha256_file_hex(file));

  struct Refused {
    std::string media, kind, type, code, field;
  };
  const std::vector<Refused> refused = {
      {"med-1", "small", "", "file_missing", "kind"},  // no small copy yet
      {"med-1", "small", "video/quicktime", "bad_param", "content_type"},
      {"med-1", "original", "video/mp4", "bad_param", "content_type"},
      {"med-1", "thumbnail", "", "bad_param", "kind"},
      {"med-2", "original", "", "not_bound", "media_id"},
      {"med 1", "original", "", "bad_id", "media_id"},
  };
  for (const auto& c : refused) {
    auto r = up(c.media, c.kind, c.type);
    ASSERT_FALSE(r.ok()) << c.kind << c.type;
    EXPECT_EQ(r.error().code, c.code) << c.media << " " << c.kind << " " << c.type;
    EXPECT_EQ(r.error().field, c.field) << c.code;
  }

  // A small copy sends as video/mp4 whatever was asked; a FIFO in its place is refused at once.
  testkit::write_file(local_originals::small_path(root, "med-1"), std::string(5000, 's'));
  auto small = up("med-1", "small", "");
  ASSERT_TRUE(small.ok());
  finished(small->at("job_id"));
  EXPECT_EQ(received.back().content_type, "video/mp4");
  EXPECT_EQ(received.back().bytes, 5000u);
  fs::remove(local_originals::small_path(root, "med-1"));
  ::mkfifo(local_originals::small_path(root, "med-1").c_str(), 0600);
  EXPECT_EQ(up("med-1", "small", "").error().code, "file_missing");

  timespec t[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), t, 0);
  auto changed = up("med-1", "original", "");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), (Refusal{"file_changed", "media_id",
                                      "local media: the file changed or moved since it was added; add it again"}));
}

// The kept original and a file of the same size and time swap places again and again while
// uploads start: whatever each upload answers, the storage only ever receives the bound file.
TEST_F(Uploads, AnOriginalSwappedBetweenBindAndUploadIsNeverTheOneSent) {
  const fs::path root = *cache::cache_root();
  const fs::path file = random_file("Bound.mp4", 4096);
  const fs::path other = home.home() / "Swapped.mp4";
  std::string swapped = testkit::read_file(file);
  swapped[0] = static_cast<char>(swapped[0] ^ 1);
  testkit::write_file(other, swapped);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec t[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), t, 0), 0);
  ASSERT_TRUE(local_originals::bind_in(root, "med-s", file.string(), st.st_size, local_originals::mtime_ms(st),
                                       st.st_dev, st.st_ino, {})
                  .ok());
  const std::string bound_sha = *core::sha256_file_hex(file);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    auto up = upload_original(main_caller(), "proj-1", "med-s", "original", link(), "", sink_to(events));
    if (!up.ok()) {
      EXPECT_EQ(up.error().code, "file_changed");
      continue;
    }
    finished(up->at("job_id"));
    ++sent;
  }
  stop = true;
  swapper.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(sent));
  for (const auto& r : received) EXPECT_EQ(r.sha256, bound_sha);
}

TEST_F(Uploads, TheLogNeverHoldsTheSignedLink) {
  const fs::path log = home.home() / "upload.log";
  ASSERT_TRUE(core::open_log_file(log));
  const Entry e = registered(1000);
  finished(start(e));
  behaviour = [](auto&, testkit::TlsConnection& conn) { conn.reset(); };
  finished(start(e));
  core::flush_log();
  const std::string text = testkit::read_file(log);
  EXPECT_NE(text.find("upload"), std::string::npos);
  EXPECT_EQ(text.find(SIGNATURE), std::string::npos) << text;
  EXPECT_EQ(text.find("X-Goog"), std::string::npos) << text;
}

}  // namespace
