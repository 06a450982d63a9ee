/*
 * Runs model downloads against a loopback HTTP server and checks what lands on disk, what the
 * server was asked and which error comes back. The server's handler passes requests to `behave`,
 * which a test replaces to cut, stall or falsify an answer before it starts a download and
 * compares the part file, the final file and the Range headers. The command tests reuse that
 * fixture but go through ensure_model, with a catalogue file, a resources root and a headless
 * shell that records progress events. Catalogue parsing and percent rounding are checked without a
 * server. Request and report lists build up over a test, so later checks include what earlier
 * downloads added.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/hashing.hpp"
#include "core/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "runtime/model_downloads.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using core::Json;
using runtime::FailureClass;
using testkit::HttpConnection;
using testkit::SeenRequest;

namespace {

// Gives the same bytes on every run, with no simple repetition, so a piece written at the wrong
// offset or twice changes the content and its digest. The xorshift state must start at a non-zero
// value: from 0 the shifts and xors would yield 0 forever.
std::string make_content(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// A door the server's handler waits at until the test opens it (or the test ends).
struct Gate {
  // Once opened it stays open, so a handler that arrives after release() passes straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers a release that came before the wait as well as a spurious wakeup.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex; otherwise the release could fall between a waiter's
      // check and its sleep, and that waiter would miss the notification.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Waits for a state the test cannot be told about directly; false if it never comes.
template <typename F>
bool wait_until(F ready) {
  // 12,000 tries 5 ms apart give up after about a minute, so a state that never comes fails the
  // test instead of hanging it.
  for (int i = 0; i < 12000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Member order matters here. `digest` is computed from `content`, so it follows it, and the server
// comes last so that it is built after, and destroyed before, the content, gate and `behave` its
// handler uses.
class ModelDownloads : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so a handler still waiting at the gate is let go while
  // the server and the gate both exist.
  void TearDown() override { gate.release(); }

  // Size and digest both fit `content`; a test that wants a wrong or unknown value changes that
  // one field in its copy.
  runtime::ModelRow row() const {
    return runtime::ModelRow{"test-model", "test.bin", server.url("/test.bin"), content.size(), digest, false};
  }
  fs::path models() const { return dir / "models"; }
  fs::path part() const { return models() / "test.bin.part"; }
  fs::path final_file() const { return models() / "test.bin"; }

  // The Range header of each request the server saw, in order ("" for none).
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.seen()) out.push_back(r.header("range"));
    return out;
  }
  // The model landed whole under its name, with no part left beside it.
  void expect_landed(const runtime::Download<runtime::Downloaded>& done) const {
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->path, final_file());
    EXPECT_EQ(testkit::read_file(final_file()), content);
    EXPECT_FALSE(fs::exists(part()));
  }

  runtime::Download<runtime::Downloaded> download(const runtime::ModelRow& r,
                                                  const runtime::DownloadParams& params = {}) {
    return runtime::download_row(
        r, models(), [&](const runtime::Progress& p) { reports.push_back(p); }, params);
  }

  const std::string content = make_content(5'000'000);
  const std::string digest = core::sha256_hex(content);
  testkit::ScopedHome home;
  testkit::TempDir dir;
  Gate gate;
  std::vector<runtime::Progress> reports;
  // Serves the content correctly unless a test replaces it. Tests do so between downloads, not
  // while one is running, because the handler reads it without a lock.
  std::function<void(const SeenRequest&, HttpConnection&)> behave = [this](const SeenRequest& r, HttpConnection& c) {
    testkit::serve_ranges(r, c, content);
  };
  testkit::LoopbackHttp server{[this](const SeenRequest& r, HttpConnection& c) { behave(r, c); }};
};

}  // namespace

TEST_F(ModelDownloads, AFreshDownloadReportsEvery2MBAndLandsVerified) {
  auto done = download(row());
  expect_landed(done);
  EXPECT_EQ(done->total, content.size());
  // A report at the first piece past 2,000,000 bytes, the next past 2,000,000 more; pieces are
  // at most 64 KiB, so each report lands within one piece of its threshold.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GT(reports[0].received, 2'000'000u);
  EXPECT_LE(reports[0].received, 2'000'000u + 65536);
  // The second report falls between 4,000,000 and 4,131,072 bytes. A third would need more than
  // 6,000,000, past the end of the 5,000,000-byte model, which is why exactly two are expected and
  // none marks the end.
  EXPECT_GT(reports[1].received, reports[0].received + 2'000'000);
  EXPECT_LE(reports[1].received, reports[0].received + 2'000'000 + 65536);
  for (const auto& p : reports) {
    EXPECT_EQ(p.total, content.size());
    EXPECT_EQ(p.pct, runtime::percent(p.received, p.total));
  }
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{""});
}

TEST_F(ModelDownloads, ADroppedConnectionIsResumedFromThePart) {
  const std::size_t cut = 1'234'567;
  behave = [&](const SeenRequest& r, HttpConnection& c) {
    if (r.header("range").empty()) {
      // Promises the full length but sends 1,234,567 bytes before dropping, so the client can tell
      // that the body is incomplete.
      c.respond(200, {{"Content-Length", std::to_string(content.size())}}, std::string_view(content).substr(0, cut));
      c.drop();
    } else {
      testkit::serve_ranges(r, c, content);
    }
  };
  auto first = download(row());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().cls, FailureClass::Network);
  // Only the start of the message is fixed; the rest describes the transport's failure.
  EXPECT_EQ(first.error().message.rfind("download stream: ", 0), 0u) << first.error().message;
  EXPECT_EQ(fs::file_size(part()), cut);  // kept for the next request

  expect_landed(download(row()));
  // The part holds offsets 0 to 1,234,566, so the resumed request starts at its size. Comparing
  // the landed file with `content` then proves that the two pieces join without a gap or an
  // overlap.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", "bytes=1234567-"}));
}

TEST_F(ModelDownloads, AServerThatIgnoresTheRangeRewritesThePartFromItsStart) {
  // Filler that differs from the model: appending the 200 answer to it would leave 6,000,000 bytes
  // beginning with z.
  testkit::write_file(part(), std::string(1'000'000, 'z'));
  behave = [&](const SeenRequest&, HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(content.size())}}, content);
  };
  expect_landed(download(row()));
  // One request is enough, because the 200 answer already carries the whole file and is written
  // from offset 0.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=1000000-"});
}

TEST_F(ModelDownloads, ARangeStartingElsewhereIsNotAppendedButFetchedAgainFromZero) {
  // These are the right first bytes, so the only thing wrong in this test is where the answered
  // range starts.
  testkit::write_file(part(), content.substr(0, 1'000'000));
  behave = [&](const SeenRequest& r, HttpConnection& c) {
    if (!r.header("range").empty())  // answers the whole file as if it were the asked range
      c.respond(206,
                {{"Content-Range", fmt::format("bytes 0-{}/{}", content.size() - 1, content.size())},
                 {"Content-Length", std::to_string(content.size())}},
                content);
    else testkit::serve_ranges(r, c, content);
  };
  expect_landed(download(row()));
  // Unlike a plain 200, a 206 with the wrong start is not used at all, even though it carries the
  // whole file; a second request without a Range fetches it.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=1000000-", ""}));
}

TEST_F(ModelDownloads, AnAnswer416MeansThePartIsWholeAndItIsVerified) {
  auto unsized = row();
  unsized.size = 0;  // the size is unknown, so only the server can say the part is whole
  testkit::write_file(part(), content);
  expect_landed(download(unsized));
  // Offset 5,000,000 is one past the last byte, so the server has nothing left to send. The part
  // is then verified by its digest and takes the final name.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=5000000-"});

  // A whole part with the wrong bytes is deleted and fetched once more from the start.
  fs::remove(final_file());
  testkit::write_file(part(), std::string(content.size(), 'q'));
  expect_landed(download(unsized));
  // The first entry belongs to the download above. The second got the 416, the digest did not fit,
  // and the third asks for the whole file without a Range.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=5000000-", "bytes=5000000-", ""}));
}

TEST_F(ModelDownloads, ALeftoverAsLargeAsTheModelIsCheckedWithoutAsking) {
  testkit::write_file(part(), content);
  auto done = download(row());
  expect_landed(done);
  // The size in the row matches the part, so the digest alone settles it and no request is made.
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(done->total, content.size());

  // Without a digest the size decides: a larger leftover is wrong and fetched again.
  fs::remove(final_file());
  auto no_digest = row();
  no_digest.sha256.clear();
  // Five bytes more than the row's 5,000,000; with the digest cleared, the size is the only thing
  // that can reject it.
  testkit::write_file(part(), content + "extra");
  expect_landed(download(no_digest));
  // This is the only request of the whole test, and it has no Range: the oversized leftover was
  // discarded, not resumed.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{""});
}

TEST_F(ModelDownloads, AWrongDownloadIsDeletedAndNamed) {
  auto wrong_digest = row();
  wrong_digest.sha256 = core::sha256_hex("something else");
  auto r = download(wrong_digest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cls, FailureClass::Checksum);
  // The message carries the digest of the bytes that arrived, not the expected one.
  EXPECT_EQ(r.error().message, fmt::format("checksum mismatch for test.bin (got {})", digest));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_file()));

  // A fresh download without a pinned digest is still held to its size.
  auto short_body = row();
  short_body.sha256.clear();
  behave = [&](const SeenRequest& r, HttpConnection& c) {
    // Serves a file that is itself one byte short, not a cut connection, so the transfer succeeds
    // and the size check has to catch it. The failure is still classed as Checksum although no
    // digest was given.
    testkit::serve_ranges(r, c, std::string_view(content).substr(0, content.size() - 1));
  };
  auto s = download(short_body);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().cls, FailureClass::Checksum);
  EXPECT_EQ(s.error().message, "checksum mismatch for test.bin (4999999 bytes, not 5000000)");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(ModelDownloads, AnErrorStatusIsNamedWithItsPhrase) {
  behave = [](const SeenRequest&, HttpConnection& c) { c.respond(404, {{"Content-Length", "0"}}); };
  auto r = download(row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download HTTP 404 Not Found");
  EXPECT_EQ(r.error().cls, FailureClass::Network);
}

TEST_F(ModelDownloads, CancellationAndStallsEndAWaitingDownload) {
  behave = [&](const SeenRequest&, HttpConnection& c) {
    // Sends 3,000,000 of the promised 5,000,000 bytes and then keeps the connection open, so the
    // client sees neither an end nor a drop. Only a cancel or the stall limit can finish the
    // download.
    c.respond(200, {{"Content-Length", std::to_string(content.size())}},
              std::string_view(content).substr(0, 3'000'000));
    gate.wait();
  };
  // The progress callback sets this flag at the first report, just past 2,000,000 bytes. That
  // guarantees the part already has data when the cancel is noticed, which the size check below
  // relies on.
  runtime::DownloadParams cancellable{std::make_shared<std::atomic<bool>>(false), std::nullopt};
  auto r = runtime::download_row(
      row(), models(), [&](const runtime::Progress&) { *cancellable.cancel = true; }, cancellable);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download cancelled");
  EXPECT_EQ(r.error().cls, FailureClass::Cancelled);
  EXPECT_GT(fs::file_size(part()), 2'000'000u);  // kept, to be resumed

  // Starts the stall case without a part. The gate is still closed, so the first handler is
  // waiting while the server answers this second connection.
  fs::remove(part());
  auto stalled = download(row(), runtime::DownloadParams{nullptr, std::chrono::milliseconds(1000)});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().message, "download stalled for 1s");
  EXPECT_EQ(stalled.error().cls, FailureClass::Network);
}

// Adds what ensure_model needs around the same server. The catalogue file takes effect only in a
// test that points the catalogue variable at it, and the resources root holds no model until a
// test writes one there.
class ModelCommand : public ModelDownloads {
 protected:
  void SetUp() override {
    catalogue = dir / "catalogue.json";
    Json rows = Json::array();
    rows.push_back(Json{{"name", "whisper-test"},
                        {"file", "ggml-test.bin"},
                        {"url", server.url("/ggml-test.bin")},
                        {"size", content.size()},
                        {"sha256", digest}});
    // Gives neither size nor digest. The row exists to be refused, so its address is not meant to
    // be requested.
    rows.push_back(Json{{"name", "vision-test"}, {"file", "v.gguf"}, {"url", server.url("/v")}, {"on_request", true}});
    // The same bytes under a digest they do not have: a download that fails after fetching.
    rows.push_back(Json{{"name", "whisper-bad"},
                        {"file", "ggml-bad.bin"},
                        {"url", server.url("/ggml-test.bin")},
                        {"size", content.size()},
                        {"sha256", std::string(64, '0')}});
    testkit::write_file(catalogue, rows.dump());
  }
  // Only the data directory is given, and models land in its `models` folder, not in the fixture's
  // models().
  runtime::AppDirs app() const { return runtime::AppDirs{std::nullopt, home.home() / "data"}; }
  std::vector<Json> progress_events() const {
    std::vector<Json> out;
    for (const auto& e : shell.emitted())
      if (e.event == "trimhall-model-progress") out.push_back(e.payload);
    return out;
  }

  fs::path catalogue;
  testkit::ScopedEnv res{"TRIMHALL_RES_DIR", (home.home() / "res").string()};
  platform::HeadlessShell shell;
};

TEST_F(ModelCommand, TheCommandDownloadsOnceAndThenFindsTheFile) {
  testkit::ScopedEnv env(runtime::MODEL_CATALOGUE_VAR, catalogue.string());
  auto first = runtime::ensure_model(shell, app(), "whisper-test");
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string path = (home.home() / "data" / "models" / "ggml-test.bin").string();
  EXPECT_EQ(first->to_json(),
            (Json{{"name", "whisper-test"}, {"path", path}, {"present", true}, {"downloaded", true}}));
  auto events = progress_events();
  // Two reports on the way, as in a direct download, and a last one with all 5,000,000 bytes that
  // the command adds.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["name"], "whisper-test");
  EXPECT_EQ(events[2], (Json{{"name", "whisper-test"}, {"received", 5'000'000}, {"total", 5'000'000}, {"pct", 100}}));

  auto second = runtime::ensure_model(shell, app(), "whisper-test");
  ASSERT_TRUE(second.ok());
  // The file is found in place: the request and event counts below stay at 1 and 3.
  EXPECT_FALSE(second->downloaded);
  EXPECT_EQ(second->path, path);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(progress_events().size(), 3u);
}

TEST_F(ModelCommand, AFailedDownloadIsLoggedWithItsReason) {
  testkit::ScopedEnv env(runtime::MODEL_CATALOGUE_VAR, catalogue.string());
  const fs::path log = dir / "logs" / "Marlow.log";
  ASSERT_TRUE(core::open_log_file(log));
  auto bad = runtime::ensure_model(shell, app(), "whisper-bad");
  ASSERT_FALSE(bad.ok());
  // Log lines may still be buffered, so they are flushed before the file is read back.
  core::flush_log();
  const std::string text = testkit::read_file(log);
  // Built from the returned error, so the log must give the same reason the caller received.
  EXPECT_NE(text.find(fmt::format("[download] model whisper-bad failed: {}", bad.error())), std::string::npos) << text;
  EXPECT_NE(bad.error().find("checksum mismatch"), std::string::npos) << bad.error();
}

TEST_F(ModelCommand, RefusalsNameTheirReason) {
  testkit::ScopedEnv env(runtime::MODEL_CATALOGUE_VAR, catalogue.string());
  auto unknown = runtime::ensure_model(shell, app(), "whisper-huge");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown model: whisper-huge");
  auto asked = runtime::ensure_model(shell, app(), "vision-test");
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error(), "vision-test is downloaded only when the person asks for it");
  // With no data directory there is nowhere to put the model, and the request fails before
  // reaching the server.
  auto homeless = runtime::ensure_model(shell, runtime::AppDirs{}, "whisper-test");
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error().rfind("no app data dir: ", 0), 0u);

  // A model shipped in the resources root is answered at once, without a byte fetched.
  testkit::write_file(home.home() / "res" / "models" / "ggml-test.bin", "shipped");
  auto shipped = runtime::ensure_model(shell, app(), "whisper-test");
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(shipped->path, (home.home() / "res" / "models" / "ggml-test.bin").string());
  EXPECT_FALSE(shipped->downloaded);
  // Covers the refusals above as well: none of them emitted an event or reached the server.
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(server.seen().empty());

  // The built-in table refuses the vision rows and knows the speech ones.
  testkit::ScopedEnv builtin(runtime::MODEL_CATALOGUE_VAR, std::nullopt);
  // The catalogue variable is unset by now, so this name is looked up in the built-in table; the
  // test's own file has no such row.
  auto vl = runtime::ensure_model(shell, app(), "qwen3-vl-4b-instruct-q4km");
  ASSERT_FALSE(vl.ok());
  EXPECT_EQ(vl.error(), "qwen3-vl-4b-instruct-q4km is downloaded only when the person asks for it");
}

TEST_F(ModelCommand, TwoRequestsForOneModelShareOneDownload) {
  testkit::ScopedEnv env(runtime::MODEL_CATALOGUE_VAR, catalogue.string());
  behave = [&](const SeenRequest& r, HttpConnection& c) {
    // Keeps the first download in flight until the second request has had time to join it. Without
    // the gate the first could finish early, and the second would merely find the file.
    gate.wait();
    testkit::serve_ranges(r, c, content);
  };
  // Placeholders for the threads to overwrite. Each thread writes its own result, and the test
  // reads them after both joins.
  core::Result<runtime::ModelStatus> a = core::err(""), b = core::err("");
  std::thread first([&] { a = runtime::ensure_model(shell, app(), "whisper-test"); });
  if (!wait_until([&] { return server.seen().size() == 1; })) {
    // The thread must be joined before FAIL() returns, because destroying a joinable std::thread
    // terminates the process; opening the gate first lets it finish.
    gate.release();
    first.join();
    FAIL() << "the first request never reached the server";
  }
  std::thread second([&] { b = runtime::ensure_model(shell, app(), "whisper-test"); });
  // The second request does not show up at the server, so the count of waiters on the final path
  // is the only sign that it joined. The downloading request is not counted, hence 1.
  bool joined =
      wait_until([&] { return runtime::download_waiters(home.home() / "data" / "models" / "ggml-test.bin") == 1; });
  // Opened whether or not the join was seen, and the result is checked after the joins, so a
  // failure cannot leave the threads blocked.
  gate.release();
  first.join();
  second.join();
  EXPECT_TRUE(joined) << "the second request never joined the first";
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a->path, b->path);
  EXPECT_TRUE(a->downloaded);
  // The request that joined also reports a download, although the server was asked just once.
  EXPECT_TRUE(b->downloaded);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(testkit::read_file(a->path), content);
}

TEST(ModelCatalogue, RowsAreCheckedWhenReadFromAFile) {
  // The accepted row shows that an empty `sha256` is allowed and stands for no digest. The refused
  // rows mostly break one rule each, so the message shows which check stopped them.
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"([{"name":"a","file":"a.bin","url":"https://h/a.bin","size":5,"sha256":""}])", ""},
      {R"([{"name":"a","file":"../a.bin","url":"https://h/a.bin"}])", "`file` must be a plain file name: ../a.bin"},
      {R"([{"name":"a","file":"a.bin","url":"file:///etc/passwd"}])",
       "`url` must be http or https: file:///etc/passwd"},
      {R"([{"name":"a","file":"a.bin","url":"https://h/a","sha256":"ABC"}])",
       "`sha256` must be 64 lower-case hex digits: ABC"},
      {R"([{"name":"a","file":"a.bin","url":"https://h/a","size":-1}])", "`size`: "},
      {R"([{"file":"a.bin","url":"https://h/a"}])", "`name` is missing"},
      {R"({"name":"a"})", "the catalogue is a list of model rows"},
  };
  for (const auto& c : cases) {
    auto rows = runtime::parse_model_catalogue(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(rows.ok()) << rows.error();
    } else {
      ASSERT_FALSE(rows.ok()) << c.json;
      // Compares the beginning only: for a bad `size` the text after the colon is left open.
      EXPECT_EQ(rows.error().rfind(c.error, 0), 0u) << rows.error();
    }
  }
  // The built-in rows pass the same rules.
  for (const auto& r : runtime::builtin_models()) {
    // Writes the built-in row back as catalogue JSON and parses it, so the table cannot drift from
    // the rules for files.
    Json row{{"name", r.name}, {"file", r.file}, {"url", r.url}, {"size", r.size}, {"sha256", r.sha256}};
    EXPECT_TRUE(runtime::parse_model_catalogue(Json::array({row}).dump()).ok()) << r.name;
  }
}

TEST(ModelCatalogue, PercentRoundsHalfAwayFromZeroAndStopsAt100) {
  // 1 of 200 is exactly 0.5 percent and goes up to 1, while 1 of 201 is about 0.498 and goes to 0.
  // 199 of 200 is 99.5 and already shows 100. A total of 0 gives 0 instead of dividing, and 300 of
  // 200 is held at 100.
  struct Case {
    std::uint64_t received, total, pct;
  } cases[] = {{0, 0, 0}, {1, 200, 1}, {1, 201, 0}, {199, 200, 100}, {300, 200, 100}, {2'000'001, 5'000'000, 40}};
  for (const auto& c : cases) EXPECT_EQ(runtime::percent(c.received, c.total), c.pct) << c.received << "/" << c.total;
}

// A part file is only ever our own plain file: a link planted in its place goes (its target is
// never appended to nor read), and the download starts over.
TEST_F(ModelDownloads, ALinkPlantedAsThePartIsRemovedNotFollowed) {
  testkit::TempDir outside;
  // The target holds the model's true first bytes on purpose: resuming from it would even produce
  // a correct file, so only the Range headers and the untouched target can show that the link was
  // not followed.
  const std::string theirs = content.substr(0, 1'000'000);
  testkit::write_file(outside / "notes.txt", theirs);
  struct Row {
    const char* what;
    fs::path target;
  };
  // The dangling row matters because fs::exists follows links and says false for it, while opening
  // it for writing could create the target.
  const Row rows[] = {{"a file", outside / "notes.txt"}, {"a dangling name", outside / "gone"}};
  for (const auto& planted : rows) {
    SCOPED_TRACE(planted.what);
    // Clears the model landed by the previous row, so this one has to download again.
    fs::remove(final_file());
    fs::create_directories(models());
    fs::create_symlink(planted.target, part());
    expect_landed(download(row()));
    EXPECT_EQ(testkit::read_file(outside / "notes.txt"), theirs);
    EXPECT_FALSE(fs::exists(outside / "gone"));
  }
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(ranges_asked().empty());
  for (const auto& r : ranges_asked()) EXPECT_EQ(r, "");  // never resumed from the link's bytes
}

// A host that sends more than the catalogue row says (here without end) is sending the wrong
// file: reading stops at the row's size.
TEST_F(ModelDownloads, ABodyLongerThanTheRowEndsAsASizeMismatch) {
  behave = [&](const SeenRequest&, HttpConnection& c) {
    // Chunked, with no Content-Length, so the client cannot learn the size from the headers and
    // has to count while reading.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(65536, 'x');
    // A chunk's length is written in hex, so 65,536 becomes 10000.
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    // Ends when a write fails, that is, once the client has stopped reading and closed its side.
    while (c.write(chunk)) {
    }
  };
  runtime::ModelRow small = row();
  // Two chunks carry 131,072 bytes, so the limit is passed early in the stream. The digest is
  // cleared so that the size alone decides.
  small.size = 100'000;
  small.sha256.clear();
  auto r = download(small);
  ASSERT_FALSE(r.ok());
  // Says "more than" because reading stopped at the limit and the real length is unknown.
  EXPECT_EQ(r.error().message, "checksum mismatch for test.bin (more than 100000 bytes, not 100000)");
  EXPECT_EQ(r.error().cls, FailureClass::Checksum);
  // A body of the wrong size is not worth resuming, so its part is deleted, whereas a network
  // failure keeps it.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(ModelDownloads, AHostThatNeverAnswersEndsAtTheStallLimitKeepingThePart) {
  testkit::write_file(part(), content.substr(0, 1000));
  // Atomic because the handler reads it while the test changes it.
  std::atomic<bool> silent{true};
  behave = [&](const SeenRequest& seen, HttpConnection& c) {
    // Sends not even a status line, so the limit runs out while waiting for the answer, with a
    // different message than a body that stalls halfway.
    if (silent) return gate.wait();
    testkit::serve_ranges(seen, c, content);
  };
  auto r = download(row(), runtime::DownloadParams{nullptr, std::chrono::milliseconds(1000)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download request failed: no answer within 1s");
  EXPECT_EQ(r.error().cls, FailureClass::Network);
  EXPECT_EQ(testkit::read_file(part()), content.substr(0, 1000));  // kept, to be resumed
  // Cleared before the next download so that its request is served. The handler released from the
  // gate returns without answering.
  silent = false;
  gate.release();
  expect_landed(download(row()));
  // The failed attempt left its 1,000 bytes in place, so the last request continues at offset
  // 1000.
  EXPECT_EQ(ranges_asked().back(), "bytes=1000-");
}
