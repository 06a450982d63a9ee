// The stems archive against a TLS server on 127.0.0.1 that the test scripts, reached under the
// maker's and the cloud-storage host names through the test build's connect map. Archives are
// read back by unzip -t and python3's zipfile, which check every entry's CRC.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "export/exports.hpp"
#include "platform/desktop/file_placement.hpp"
#include "shell/shell_fixture.hpp"
#include "support/killed_writer.hpp"
#include "studio/stems_zip.hpp"
#include "support/loopback_tls.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;
using stems_zip::StemFile;

namespace {

const std::string MAKER = "stems.fenwick.app";
const std::string CDN = "cdn.fenwick.app";
const std::string CLOUD = "storage.googleapis.com";
const std::string EVIL = "files.example.com";

// A body of n bytes, the same for the same n and index (so a reader can check it).
std::string pattern(std::uint64_t n, std::uint64_t from = 0) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(((from + i) * 131 + 7) & 0xff);
  return out;
}

// Sends n bytes in chunked transfer coding, 1 MiB a chunk.
void send_chunked(testkit::TlsConnection& c, std::uint64_t n) {
  c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  const std::string block = pattern(1u << 20);
  std::uint64_t sent = 0;
  while (sent < n) {
    const std::uint64_t k = std::min<std::uint64_t>(n - sent, block.size());
    if (!c.write(fmt::format("{:x}\r\n", k)) || !c.write(std::string_view(block).substr(0, k)) || !c.write("\r\n"))
      return;
    sent += k;
  }
  c.write("0\r\n\r\n");
}

// The settings of these tests: a shorter wait for the head, and a pace of at least 1,000 bytes a
// second over each 2 s.
stems_zip::Settings paced_settings() {
  stems_zip::Settings settings;
  settings.fetch.head_wait = std::chrono::milliseconds(5000);
  settings.fetch.stall_limit = std::chrono::milliseconds(2000);
  settings.fetch.min_rate = 1000;
  return settings;
}

// The writer the kill test kills: builds "Stems.zip" into the folder `args[0]`, its leftovers
// recorded in `args[1]`, from the links and entry names that follow in pairs.
void write_stems(const std::vector<std::string>& args) {
  platform::desktop::set_leftover_records(args.at(1));
  std::vector<StemFile> files;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) files.push_back({args[i], args[i + 1]});
  const auto settings = paced_settings();
  auto plan = stems_zip::check(files, "Stems.zip", settings.rule);
  if (!plan) {
    std::cerr << "the writer's request was refused: " << plan.error() << "\n";
    return;
  }
  (void)stems_zip::write_into(nullptr, args.at(0), *plan, settings);
}
const bool STEMS_WRITER = testkit::writer_work("stems archive", write_stems);

struct Stems : ::testing::Test {
  testkit::ShellFixture f;
  fs::path downloads = f.home.home() / "Downloads";
  testkit::TemporaryCertificate cert{{MAKER, CDN, CLOUD, EVIL}};
  std::atomic<int> hits{0};
  std::atomic<bool> held{true};
  std::atomic<bool> stopping{false};
  testkit::LoopbackTls server{cert, [this](const testkit::SeenRequest& r, testkit::TlsConnection& c) { serve(r, c); }};
  testkit::ScopedEnv tls{"MARLOW_TEST_TLS_CERT", cert.cert().string()};
  testkit::ScopedEnv map{
      "MARLOW_TEST_CONNECT_TO",
      fmt::format("{0}:443:127.0.0.1:{4},{1}:443:127.0.0.1:{4},{2}:443:127.0.0.1:{4},{3}:443:127.0.0.1:{4},"
                  "{0}:8443:127.0.0.1:{4}",
                  MAKER, CDN, CLOUD, EVIL, server.port())};
  stems_zip::Settings settings = paced_settings();

  Stems() {
    exports::init();
    fs::create_directories(downloads);
  }

  // /n/<bytes>: that many bytes, announced; /c/<bytes>: chunked; /r/<k>/<bytes>: k redirects
  // (alternating hosts) before /n/<bytes>; /off: a redirect to a host off the list; /403;
  // /stall; /reset; /claim/<bytes>: announces that many and sends nothing.
  void serve(const testkit::SeenRequest& r, testkit::TlsConnection& c) {
    ++hits;
    const std::string t = r.target;
    auto num = [&](std::size_t at) { return std::stoull(t.substr(at)); };
    if (t.starts_with("/n/")) {
      const auto n = num(3);
      c.respond(200, {}, pattern(n));
    } else if (t.starts_with("/c/")) {
      send_chunked(c, num(3));
    } else if (t.starts_with("/r/")) {
      const auto slash = t.find('/', 3);
      const int k = std::stoi(t.substr(3, slash - 3));
      const std::string rest = t.substr(slash);
      const std::string next = k > 1 ? fmt::format("/r/{}{}", k - 1, rest) : "/n" + rest;
      c.respond(302, {{"Location", fmt::format("https://{}{}", k % 2 ? CDN : MAKER, next)}});
    } else if (t == "/off") {
      c.respond(302, {{"Location", fmt::format("https://{}/n/5", EVIL)}});
    } else if (t == "/403") {
      c.respond(403, {}, "no");
    } else if (t == "/stall") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      std::this_thread::sleep_for(std::chrono::seconds(5));
    } else if (t == "/pad-stall") {
      // A long head, then silence past one read window (2 s here), then the body: the stall
      // counts from the head, so the head's own bytes never carry the silence through.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::seconds(3));
      c.write(pattern(100));
    } else if (t == "/reset") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000));
      c.reset();
    } else if (t == "/trickle") {
      // Claims 1 GiB, then sends 10 bytes every 0.1 s (100 bytes a second): never silent, but far
      // under the pace asked for.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
      for (int i = 0; i < 300 && c.write(pattern(10)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (t == "/hold") {
      // Trickles 2 bytes a second until the test lets go, then ends the connection.
      if (held.load()) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        while (held.load() && c.write("ab")) std::this_thread::sleep_for(std::chrono::seconds(1));
      } else {
        c.respond(404, {}, "none");
      }
    } else if (t == "/drip") {
      // A byte every 100 ms until the reader is gone.
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(1000))) return;
      for (int k = 0; k < 600 && !stopping.load(); ++k) {
        if (!c.write("x")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else if (t.starts_with("/claim/")) {
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", t.substr(7)));
    } else {
      c.respond(404, {}, "none");
    }
  }

  std::string link(const std::string& path, const std::string& host = MAKER) {
    return fmt::format("https://{}{}", host, path);
  }
  core::Result<std::string> build(const std::vector<StemFile>& files, const std::string& name = "Stems.zip") {
    return stems_zip::export_stems_in(f.shell, files, name, settings);
  }
  std::vector<std::string> in_downloads() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : f.shell.emitted())
      if (e.event == "native-progress" && e.payload.value("stage", "") == "stems-zip") out.push_back(e.payload);
    return out;
  }
};

// The archive read back by python3's zipfile: names, sizes and CRCs checked, each body compared.
constexpr const char* ZIP_READER = R"PY(
import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
out = []
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_STORED
    out.append([i.filename, i.file_size, i.date_time[0] >= 2024])
print(json.dumps(out))
)PY";

Json read_zip(const fs::path& zip) {
  testkit::TempDir d;
  testkit::write_file(d.path() / "r.py", ZIP_READER);
  // Both readers at once: each reads every byte of an archive that may hold 4 GiB.
  auto unzip = std::async(std::launch::async, [&] { return testkit::run({"unzip", "-tq", zip.string()}); });
  auto r = testkit::run({"python3", (d.path() / "r.py").string(), zip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto t = unzip.get();
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  return r.exit_code == 0 ? Json::parse(r.out) : Json();
}

TEST_F(Stems, RefusesBeforeFetchingAnything) {
  std::vector<StemFile> many(2001, StemFile{link("/n/1"), "x"});
  const std::string long_name(256, 'a');
  struct Row {
    std::vector<StemFile> files;
    std::string name;
    std::string said;
  };
  const std::vector<Row> rows = {
      {{}, "Stems.zip", "refused: a stems zip holds 1 to 2000 files, not 0"},
      {many, "Stems.zip", "refused: a stems zip holds 1 to 2000 files, not 2001"},
      {{{link("/n/1"), "a"}}, "Stems.mp4", "refused: \"Stems.mp4\" is not a .zip"},
      {{{link("/n/1"), "a"}}, "stems.tar", ""},
      {{{link("/n/1"), "a"}}, "stems", ""},
      {{{"not a link", "a"}}, "S.zip", "refused: file 1 is not a URL"},
      {{{link("/n/1"), "a"}, {"http://" + MAKER + "/n/1", "b"}},
       "S.zip",
       "refused: a stems file is fetched over https, not http (file 2)"},
      {{{"https://" + MAKER + ":8443/n/1", "a"}},
       "S.zip",
       "refused: stems.fenwick.app with a port of its own (file 1)"},
      {{{link("/n/1", EVIL), "a"}},
       "S.zip",
       "refused: files.example.com is not a Fenwick or Cloud Storage host (file 1)"},
      {{{link("/n/1", "x.sandbox.fenwick.dev"), "a"}},
       "S.zip",
       "refused: x.sandbox.fenwick.dev is not a Fenwick or Cloud Storage host (file 1)"},
      {{{link("/n/1", "fenwick.app.example.com"), "a"}},
       "S.zip",
       "refused: fenwick.app.example.com is not a Fenwick or Cloud Storage host (file 1)"},
      {{{link("/n/1"), ""}}, "S.zip", "refused: an entry has no name (file 1)"},
      {{{link("/n/1"), long_name}}, "S.zip", "refused: an entry name is 256 bytes (at most 255) (file 1)"},
      {{{link("/n/1"), "a/b"}}, "S.zip", "refused: \"a/b\" is not one plain file name (file 1)"},
      {{{link("/n/1"), "a\\b"}}, "S.zip", "refused: \"a\\\\b\" is not one plain file name (file 1)"},
      {{{link("/n/1"), "two\nlines"}}, "S.zip", "refused: \"two\\nlines\" is not one plain file name (file 1)"},
      {{{link("/n/1"), "c1\xc2\x85"}}, "S.zip", "refused: \"c1\xc2\x85\" is not one plain file name (file 1)"},
      {{{link("/n/1"), ".."}}, "S.zip", "refused: \"..\" is `.` or contains `..` (file 1)"},
      {{{link("/n/1"), "."}}, "S.zip", "refused: \".\" is `.` or contains `..` (file 1)"},
      {{{link("/n/1"), "a..b"}}, "S.zip", "refused: \"a..b\" is `.` or contains `..` (file 1)"},
      {{{link("/n/1"), "C:evil"}}, "S.zip", "refused: \"C:evil\" starts with a drive (file 1)"},
      {{{link("/n/1"), "same"}, {link("/n/2"), "same"}}, "S.zip", "refused: \"same\" is in the list twice (file 2)"},
  };
  for (const auto& row : rows) {
    auto r = build(row.files, row.name);
    ASSERT_FALSE(r) << row.name;
    if (row.said.empty()) {
      EXPECT_TRUE(r.error().starts_with("refused: ")) << r.error();
    } else {
      EXPECT_EQ(r.error(), row.said);
    }
  }
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(in_downloads().empty());
  EXPECT_TRUE(progress().empty());
  // The same through the page's call: a record missing a key is refused by the reader.
  auto page =
      f.editor("export_stems_zip", {{"files", Json::array({{{"url", link("/n/1")}}})}, {"outFilename", "S.zip"}});
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(Stems, BuildsPlacesMarksAndRecordsTheArchive) {
  testkit::write_file(downloads / "Stems.zip", "older");
  testkit::write_file(downloads / "Stems (1).zip", "older");
  const std::string exact(255, 'e');
  std::vector<StemFile> files = {
      {link("/n/3000?sig=SECRET"), "Dialogue caf\xc3\xa9.wav"},
      {link("/c/70000", CLOUD), "-music #1 100%.wav"},
      {"  " + link("/r/10/1234") + "  ", exact},
      {"https://" + MAKER + ":443/n/0", "Empty.wav"},
      {link("/n/10"), "empty.WAV"},
  };
  auto r = build(files, "../folder/Stems.zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (downloads / "Stems (2).zip").string());
  const Json listed = read_zip(*r);
  EXPECT_EQ(
      listed,
      Json::parse(fmt::format(
          R"([["Dialogue café.wav",3000,true],["-music #1 100%.wav",70000,true],["{}",1234,true],["Empty.wav",0,true],["empty.WAV",10,true]])",
          exact)));
  // The bodies byte for byte.
  testkit::TempDir out;
  auto x = testkit::run({"unzip", "-q", r->c_str(), "-d", out.path().string()});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  std::ifstream one(out.path() / "Dialogue caf\xc3\xa9.wav", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), pattern(3000));

  // Marked with the first link's origin only, never its signed query.
  char attr[512] = {0};
  const auto n = ::getxattr(r->c_str(), "user.xdg.origin.url", attr, sizeof attr - 1);
  if (n >= 0) {
    EXPECT_EQ(std::string(attr, static_cast<std::size_t>(n)).find("SECRET"), std::string::npos);
  }

  const auto events = progress();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.front(), (Json{{"count", 5}, {"phase", "start"}, {"stage", "stems-zip"}}));
  EXPECT_EQ(events[3]["index"], 3);
  EXPECT_EQ(events.back(),
            (Json{{"count", 5}, {"name", "Stems (2).zip"}, {"ok", true}, {"phase", "done"}, {"stage", "stems-zip"}}));
  const auto ledger = exports::read_at(exports::root().value());
  ASSERT_EQ(ledger.entries.size(), 1u);
  EXPECT_EQ(ledger.entries[0].kind, "export_stems_zip");
  EXPECT_FALSE(ledger.entries[0].engine);
  EXPECT_EQ(in_downloads(), (std::vector<std::string>{"Stems (1).zip", "Stems (2).zip", "Stems.zip"}));
}

TEST_F(Stems, AFailingFileStopsTheArchiveAndLeavesNoPart) {
  struct Row {
    std::string path;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"/403", "b.wav: HTTP 403 Forbidden"},
      {"/missing", "b.wav: HTTP 404 Not Found"},
      {"/off", "b.wav: redirected off the hosts a stems file may come from"},
      {"/r/11/5", "b.wav: request failed: too many redirects"},
      {"/stall", "b.wav: timed out"},
      {"/pad-stall", "b.wav: timed out"},
      {"/reset", "b.wav: failed to read: "},
      {"/claim/4294967297", "b.wav: too large: 4294967297 bytes (cap 4294967296)"},
      {"/trickle", "b.wav: timed out"},
  };
  for (const auto& row : rows) {
    const int before = hits.load();
    auto r = build({{link("/n/100"), "a.wav"}, {link(row.path), "b.wav"}, {link("/n/100"), "c.wav"}});
    ASSERT_FALSE(r) << row.path;
    EXPECT_TRUE(r.error().starts_with(row.said)) << row.path << ": " << r.error();
    EXPECT_EQ(r.error().find("https://"), std::string::npos) << r.error();
    // The file after the failing one is never fetched.
    const int expected = row.path.starts_with("/r/") ? 1 + 11 : 2;
    EXPECT_EQ(hits.load() - before, expected) << row.path;
    EXPECT_TRUE(in_downloads().empty()) << row.path;
    EXPECT_EQ(progress().back()["phase"], "fail");
    EXPECT_EQ(progress().back()["note"], r.error());
  }
  EXPECT_EQ(exports::read_at(exports::root().value()).entries.size(), 0u);
}

// Archive names as long as a download name may be (249 bytes, so that every numbered one fits):
// the hidden part beside them fits the name limit too.
TEST_F(Stems, ALongArchiveNameBuildsAndNumbers) {
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xe2\x82\xac";  // "€", three bytes: 243
  for (const std::string& name : {std::string(241, 'a') + ".zip", std::string(245, 'b') + ".zip", wide + ".zip"}) {
    auto one = build({{link("/n/100"), "a.wav"}}, name);
    ASSERT_TRUE(one) << name.size() << ": " << one.error();
    EXPECT_EQ(fs::path(*one).filename().string(), name);
    auto two = build({{link("/n/100"), "a.wav"}}, name);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(fs::path(*two).filename().string(), name.substr(0, name.size() - 4) + " (1).zip");
    EXPECT_EQ(read_zip(*two)[0][0], "a.wav");
  }
  EXPECT_EQ(in_downloads().size(), 6u);
}

// An archive killed mid-transfer (kill -9) leaves its hidden part; the next launch's sweep
// removes it.
TEST_F(Stems, AKilledArchivesPartGoesAtTheNextLaunch) {
  testkit::TempDir records;
  platform::desktop::set_leftover_records(records.path());
  const bool killed = testkit::kill_mid_part(
      downloads, ".Stems.zip.", "stems archive",
      {downloads.string(), records.path().string(), link("/n/100"), "a.wav", link("/drip"), "b.wav"});
  stopping = true;
  ASSERT_TRUE(killed);
  ASSERT_EQ(in_downloads().size(), 1u);
  const auto swept = platform::desktop::sweep_leftovers(records.path());
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_TRUE(in_downloads().empty());
  platform::desktop::set_leftover_records(std::nullopt);
}

// 2^32 bytes without a stated length are kept (ZIP64 sizes), and the entry after them starts past
// 4 GiB (a ZIP64 offset and end records); one byte more is refused. Two tests, so that the two
// 4 GiB transfers run side by side.
TEST_F(Stems, FourGibibytesUnannouncedOneMoreIsRefused) {
  // A body of no stated size has the whole-transfer limit's base alone: long enough here for
  // 4 GiB on a busy machine.
  settings.fetch.transfer.base = std::chrono::minutes(30);
  auto over = build({{link("/c/4294967297"), "over.wav"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "over.wav: too large: exceeded cap 4294967296 bytes");
  EXPECT_TRUE(in_downloads().empty());
}

TEST_F(Stems, FourGibibytesUnannouncedAreKept) {
  settings.fetch.transfer.base = std::chrono::minutes(30);
  auto r = build({{link("/c/4294967296"), "big.wav"}, {link("/n/5000"), "after.wav"}}, "Big.ZIP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (downloads / "Big.ZIP").string());  // the ".zip" rule ignores case
  EXPECT_EQ(read_zip(*r), Json::parse(R"([["big.wav",4294967296,true],["after.wav",5000,true]])"));
  fs::remove(*r);
}

// The archive as a whole has a cap: a file whose stated length would take the archive past it
// is refused before its body is read, one without a stated length once the running total passes
// it; the whole archive fails and nothing is placed.
TEST_F(Stems, TheArchiveHasASizeCapOfItsOwn) {
  settings.archive_cap = 250;
  struct Row {
    std::vector<std::string> paths;
    std::string said;  // empty: built
  };
  const std::vector<Row> rows = {
      {{"/n/100", "/n/100", "/n/50"}, ""},
      {{"/n/100", "/n/100", "/n/51"}, "c.wav: too large: the archive would pass its cap of 250 bytes"},
      {{"/c/100", "/c/100", "/c/51"}, "c.wav: too large: the archive would pass its cap of 250 bytes"},
      {{"/n/251"}, "a.wav: too large: the archive would pass its cap of 250 bytes"},
      {{"/n/100", "/claim/200"}, "b.wav: too large: the archive would pass its cap of 250 bytes"},
  };
  const std::vector<std::string> names = {"a.wav", "b.wav", "c.wav"};
  for (const auto& row : rows) {
    std::vector<StemFile> files;
    for (std::size_t i = 0; i < row.paths.size(); ++i) files.push_back({link(row.paths[i]), names[i]});
    auto r = build(files, "Capped.zip");
    if (row.said.empty()) {
      ASSERT_TRUE(r) << r.error();
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r) << row.paths.back();
      EXPECT_EQ(r.error(), row.said);
    }
    EXPECT_TRUE(in_downloads().empty()) << row.paths.back();
  }
}

// The page's stems archives run on the fetch lanes, not on the blocking pool: more archives than
// the pool has threads, each naming a file that trickles 2 bytes a second, and a short command of
// the blocking pool is still answered while every one of them waits. (On the blocking pool they
// would hold every thread, and the short command would sit behind them until they end.)
TEST_F(Stems, ArchivesNamingATricklingFileLeaveTheBlockingPoolFree) {
  const std::size_t calls = core::runtime().blocking_threads() + 8;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t stems_answered = 0;
  f.editor("crash_reports_pending");  // the main window shows the editor
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/7?x=1#top";
  for (std::size_t i = 0; i < calls; ++i) {
    const Json args = {{"files", Json::array({{{"url", link("/hold")}, {"arcname", "a.wav"}}})},
                       {"outFilename", fmt::format("S{}.zip", i)}};
    f.shell.page_call(platform::PageCall{"main", page, "export_stems_zip", args}, [&](platform::PageAnswer) {
      std::lock_guard lock(mu);
      ++stems_answered;
      cv.notify_all();
    });
  }
  // Once the lanes are busy, a blocking-pool command: answered while the archives still wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (hits.load() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread release([&] {
    // A hang guard, far past any answer: lets the archives end even if the command never came.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !held.load(); });
    held = false;
  });
  const auto quick = f.editor("save_to_downloads", {{"filename", "x.txt"}, {"b64", "not base64"}});
  std::size_t before;
  {
    std::lock_guard lock(mu);
    before = stems_answered;
    held = false;
    cv.notify_all();
  }
  release.join();
  EXPECT_FALSE(quick.ok);
  EXPECT_EQ(before, 0u) << "the short command waited for archives to end";
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return stems_answered == calls; }));
  lock.unlock();
  EXPECT_TRUE(in_downloads().empty());
}

}  // namespace
