// The local model's files: the state the page is told, whether this computer qualifies, the
// launch record, the page's commands behind their gate, and the download of the model and its
// projector from a real HTTP server on 127.0.0.1 with a test catalogue of small pinned rows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "models/local_model.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using local_model::ModelState;
using testkit::HttpConnection;
using testkit::SeenRequest;

namespace {

// Fills n bytes from a 32-bit xorshift generator, taking the low byte of each step. Equal
// arguments give equal bytes, so sizes and digests stay the same from run to run. With seed 1 the
// first step goes 0x1, 0x2001, 0x2001, 0x42021, and the first byte is 0x21. The seed must not be
// 0: the state would stay 0 and so would the bytes.
std::string content_of(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

std::string sha256_hex(const std::string& bytes) { return core::sha256_hex(bytes); }

// Polls every 5 ms until the condition holds or the limit has passed. The condition runs many
// times on the calling thread, so it must take its own locks and change nothing that matters.
template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return ready();
}

// The download state belongs to the process and outlives a fixture, so an error or percentage left
// by one test would show up in the next one's state body.
void reset_state() {
  auto& sh = local_model::state();
  std::lock_guard lock(sh.mu);
  sh.s = local_model::State{};
}

// The events one download sent, in order.
class Events {
 public:
  // The returned function keeps a pointer to this object and is called while a download runs, so
  // the object has to outlive that download.
  local_model::EmitProgress sink() {
    return [this](const Json& j) {
      std::lock_guard lock(mu_);
      seen_.push_back(j);
      cv_.notify_all();
    };
  }
  // The terminal phase, once one came.
  std::string wait_end(std::size_t nth = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 90s, [&] { return ends() >= nth; });
    std::size_t k = 0;
    for (const auto& j : seen_)
      if (j["phase"] != "progress" && ++k == nth) return j["phase"].get<std::string>();
    return "";
  }
  // Returns a copy made under the lock, so a caller can walk it while more events arrive.
  std::vector<Json> all() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Takes no lock itself: the caller must hold mu_, as wait_end does. Locking again here would be
  // locking a plain mutex twice on one thread.
  std::size_t ends() const {
    std::size_t n = 0;
    for (const auto& j : seen_) n += j["phase"] != "progress";
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> seen_;
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    // Returns after 120 s even if nobody opens the gate, so a test that stopped early does not
    // leave a server thread waiting for good.
    cv.wait_for(lock, 120s, [&] { return open; });
  }
  // The flag is set under the lock so that a waiter between its check and its sleep cannot miss
  // the change. The gate then stays open until a test closes it by hand.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// The fixture gives a test its own home, resource folder, catalogue, HTTP server and log. The
// production code finds the first three through environment variables, and the test steers the
// server through the two mode strings.
class LocalModel : public ::testing::Test {
 protected:
  // The order matters: the contents must exist before their digests are taken, and the server must
  // be up before the catalogue is written, because the rows hold URLs with its port.
  void SetUp() override {
    reset_state();
    model = content_of(4'500'000, 2463534242u);
    projector = content_of(1'500'000, 88172645u);
    server = std::make_unique<testkit::LoopbackHttp>([this](const SeenRequest& r, HttpConnection& c) { handle(r, c); });
    write_catalogue(model_digest(), proj_digest());
    models = *local_model::models_dir();
    // The runtime folder holds a server program (the fake): only then is a download wanted.
    fs::create_directories(res / "runtime" / "bin");
    fs::copy_file(FAKE_LLAMA_SERVER, res / "runtime" / "bin" / "llama-server");
    log_file = home.home() / "model.log";
    // The log goes to a file in this test's home, so log_text finds what this test logged.
    core::open_log_file(log_file);
  }
  void TearDown() override {
    // Opened first, so that a handler still waiting in "gated" mode can finish before the server
    // is taken down.
    gate.release();
    // A download still winding down must not outlive the folders.
    auto flag = [] {
      auto& sh = local_model::state();
      std::lock_guard lock(sh.mu);
      return sh.s.active;
    }();
    // The flag is shared with the running download; setting it asks the download to stop. The
    // pointer was copied under the lock, so it stays valid even if the download clears its entry
    // meanwhile.
    if (flag) flag->store(true);
    wait_for(
        [] {
          auto& sh = local_model::state();
          std::lock_guard lock(sh.mu);
          return !sh.s.active;
        },
        10s);
    // The server goes while the fixture is still whole, because its handler reads the contents,
    // the modes and the gate.
    server.reset();
  }

  std::string model_digest() const { return sha256_hex(model); }
  std::string proj_digest() const { return sha256_hex(projector); }

  // The digests are parameters so that a test can pin something else than the real content.
  // Calling it again replaces the file, which is needed whenever the content or the server's port
  // has changed.
  void write_catalogue(const std::string& model_sha, const std::string& proj_sha) {
    Json rows = Json::array();
    rows.push_back(Json{{"name", local_model::MODEL_ROW},
                        {"file", "m.gguf"},
                        {"url", server->url("/m.gguf")},
                        {"size", model.size()},
                        {"sha256", model_sha},
                        {"on_request", true}});
    rows.push_back(Json{{"name", local_model::PROJECTOR_ROW},
                        {"file", "p.gguf"},
                        {"url", server->url("/p.gguf")},
                        {"size", projector.size()},
                        {"sha256", proj_sha},
                        {"on_request", true}});
    testkit::write_file(catalogue_file, rows.dump());
  }

  // The server: ranges as a file host serves them, unless the test asks for something else.
  void handle(const SeenRequest& r, HttpConnection& c) {
    // Any target other than /m.gguf is answered as the projector.
    const bool is_model = r.target == "/m.gguf";
    const std::string& body = is_model ? model : projector;
    // A copy taken when the request comes in: a test may change the mode while an earlier request
    // is still being answered, and that one goes on in its old mode.
    const std::string how = is_model ? model_mode : proj_mode;
    if (how == "ranges") return testkit::serve_ranges(r, c, body);
    if (how == "ignore-range") {
      // A whole body with status 200 although a range was asked for. A client that appended it to
      // its part would end up with a file that is too long.
      c.respond(200, {{"Content-Length", std::to_string(body.size())}}, body);
      return;
    }
    if (how == "416") {
      // A refusal is given to range requests alone; a request from the start gets the whole file,
      // which lets the second attempt succeed.
      if (r.header("range").empty()) return testkit::serve_ranges(r, c, body);
      c.respond(416, {{"Content-Length", "0"}});
      return;
    }
    if (how == "500") {
      c.respond(500, {{"Content-Length", "2"}}, "no");
      return;
    }
    if (how == "corrupt-once") {
      std::string bad = body;
      // One byte in the middle is changed on the first request and the length stays right, so the
      // size cannot give it away and the digest has to.
      if (++corrupt_served == 1) bad[bad.size() / 2] ^= 0x5a;
      testkit::serve_ranges(r, c, bad);
      return;
    }
    if (how == "stall") {
      // Promises the full length, sends 1,000 bytes and falls silent. The connection ends when the
      // client gives up, which puts its stall limit to the test.
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
      c.write(std::string_view(body).substr(0, 1000));
      c.wait_until_closed();
      return;
    }
    if (how == "gated") {
      // Half the body, then the rest once the test opens the gate.
      std::size_t from = 0;
      std::string range = r.header("range");
      // The first six characters are "bytes=", and the number ends at the dash: "bytes=1000-"
      // gives 1000.
      if (!range.empty()) from = std::stoull(range.substr(6));
      // Half of what is left, not of the file: for 4,500,000 bytes that is 2,250,000 from the
      // start, and 2,250,500 when resumed at 1,000.
      const std::size_t half = from + (body.size() - from) / 2;
      // The last position in Content-Range is inclusive, hence the size less one, while
      // Content-Length counts just the bytes still to come.
      c.write(fmt::format(
          "HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n", from ? "206 Partial Content" : "200 OK", body.size() - from,
          from ? fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, body.size() - 1, body.size()) : ""));
      c.write(std::string_view(body).substr(from, half - from));
      // Raised after the first half is written, so a test that sees it knows the handler has
      // reached the gate.
      ++gated_waiting;
      gate.wait();
      c.write(std::string_view(body).substr(half));
      return;
    }
  }

  // The Range header of each request for a target, in order of arrival; a request without one
  // gives an empty text. The list belongs to the present server and starts anew when a test
  // replaces it.
  std::vector<std::string> ranges_for(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : server->seen())
      if (r.target == target) out.push_back(r.header("range"));
    return out;
  }
  // Dereferenced without a check, so this is for tests whose catalogue can be read.
  std::vector<runtime::ModelRow> rows() const { return *runtime::model_catalogue(); }
  // No reason against this computer is passed in, so the result follows the files and the download
  // state and is the same on a machine with little memory.
  ModelState state() const { return local_model::state_in(models, rows(), std::nullopt); }
  std::string body() const { return state().to_json().dump(); }
  std::string log_text() {
    // Flushed first, since lines may not have reached the file yet.
    core::flush_log();
    std::ifstream in(log_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void place(const std::string& file, const std::string& bytes) {
    fs::create_directories(models);
    testkit::write_file(models / file, bytes);
  }

  // Members are built in this order and taken down in reverse: the home comes first because the
  // paths and variables below are made from it, and the variables are restored before it goes.
  testkit::ScopedHome home;
  fs::path catalogue_file = home.home() / "catalogue.json";
  testkit::ScopedEnv catalogue_env{runtime::MODEL_CATALOGUE_VAR, catalogue_file.string()};
  fs::path res = home.home() / "res";
  testkit::ScopedEnv res_env{runtime::RES_DIR_VAR, res.string()};
  std::string model, projector;
  std::string model_mode = "ranges", proj_mode = "ranges";
  // Atomic, like the counter below it, because handlers change them on the server's side while the
  // test reads or resets them.
  std::atomic<int> corrupt_served{0};
  std::atomic<int> gated_waiting{0};
  Gate gate;
  std::unique_ptr<testkit::LoopbackHttp> server;
  fs::path models;
  fs::path log_file;
};

// ---- state ----

TEST_F(LocalModel, TheStateBodyFollowsTheFilesAndTheDownloadState) {
  struct Row {
    const char* name;
    std::optional<std::size_t> model_bytes;  // nothing: no file
    std::optional<std::size_t> proj_bytes;
    bool active;
    std::optional<std::string> error;
    std::uint8_t pct;
    std::string want;
  };
  // The lengths SetUp gives the two contents, and so the sizes in the catalogue rows.
  const std::size_t M = 4'500'000, P = 1'500'000;
  // Without a whole model the body speaks of the model alone; with one it says ready and the
  // vision key tells about the projector. A percentage appears just while a missing file is
  // downloading, and the last error just while a file is missing and nothing runs. One byte more
  // or less than the row's size makes a file absent.
  const Row rows[] = {
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt, 0, R"({"state":"absent"})"},
      {"nothing, last failure", std::nullopt, std::nullopt, false, "network", 0,
       R"({"state":"absent","error":"network"})"},
      {"model one byte short", M - 1, P, false, std::nullopt, 0, R"({"state":"absent"})"},
      {"model one byte long", M + 1, P, false, std::nullopt, 0, R"({"state":"absent"})"},
      {"downloading both", std::nullopt, std::nullopt, true, "disk", 37, R"({"state":"downloading","pct":37})"},
      {"model only, last failure", M, std::nullopt, false, "network", 0,
       R"({"state":"ready","vision":"absent","error":"network"})"},
      {"projector one byte long", M, P + 1, false, std::nullopt, 0, R"({"state":"ready","vision":"absent"})"},
      {"projector one byte short", M, P - 1, false, "checksum", 0,
       R"({"state":"ready","vision":"absent","error":"checksum"})"},
      {"projector downloading", M, std::nullopt, true, std::nullopt, 99,
       R"({"state":"ready","vision":"downloading","pct":99})"},
      {"both", M, P, true, "network", 12, R"({"state":"ready","vision":"ready"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(models);
    fs::create_directories(models);
    // Filler of the right length is enough for "ready": the state goes by size and does not hash
    // gigabytes each time the page asks.
    if (row.model_bytes) place("m.gguf", std::string(*row.model_bytes, 'm'));
    if (row.proj_bytes) place("p.gguf", std::string(*row.proj_bytes, 'p'));
    {
      auto& sh = local_model::state();
      std::lock_guard lock(sh.mu);
      // A pointer that is set is what marks a download as running; the flag inside it is the
      // request to stop, here not raised.
      sh.s.active = row.active ? std::make_shared<std::atomic<bool>>(false) : nullptr;
      sh.s.error = row.error;
      sh.s.pct = row.pct;
    }
    EXPECT_EQ(body(), row.want);
    auto [vision, missing] = local_model::vision_here();
    // The missing bytes are the full sizes of the files that are not whole: with neither there it
    // is 4,500,000 + 1,500,000 = 6,000,000. A model one byte short still counts with all its
    // bytes.
    EXPECT_EQ(missing, (row.model_bytes == M ? 0 : M) + (row.proj_bytes == P ? 0 : P));
    (void)vision;
  }
  reset_state();
  // Both files of the last row are still in place, yet the reason against the computer decides,
  // and nothing is said about the files.
  const Json unsupported = local_model::state_in(models, this->rows(), std::string("memory")).to_json();
  EXPECT_EQ(unsupported.dump(), R"({"state":"unsupported","reason":"memory"})");
}

TEST_F(LocalModel, OnlyARegularFileOfTheRowsBytesIsComplete) {
  const std::size_t M = model.size();
  fs::create_directories(models);
  const fs::path target = home.home() / "elsewhere.gguf";
  // The target has exactly the right size, so the link to it is turned down for being a link and
  // not for its length.
  testkit::write_file(target, std::string(M, 'x'));
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // A FIFO could block a reader and /dev/zero has no end, so the kind of file has to be settled
  // before its content is touched.
  const Row rows[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a whole file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the link itself, not what it points to, so the target and the device are left alone.
    fs::remove_all(models / "m.gguf");
    row.make(models / "m.gguf");
    EXPECT_EQ(body(), R"({"state":"absent"})");
    EXPECT_FALSE(local_model::slot_files(models, this->rows(), local_model::model_rows()));
  }
  // The models folder itself a file.
  fs::remove_all(models);
  // With a plain file where the folder belongs, looking up a path below it gives an error; this
  // must read as absent too.
  testkit::write_file(models, "not a folder");
  EXPECT_EQ(body(), R"({"state":"absent"})");
}

TEST_F(LocalModel, SixteenGibibytesQualifyAndTheRuntimeComesFirst) {
  struct Row {
    bool server;
    std::optional<std::uint64_t> ram;
    std::optional<std::string> want;
  };
  // 17,179,869,184 is 16 x 2^30, and one byte less is refused. Memory that cannot be read counts
  // as too little. Without the server program the reason is "runtime" whatever the memory, even
  // with 2^40 bytes.
  const Row rows[] = {
      {true, 17'179'869'183ull, "memory"}, {true, 17'179'869'184ull, std::nullopt},
      {true, std::nullopt, "memory"},      {true, 0, "memory"},
      {false, 1ull << 40, "runtime"},      {false, std::nullopt, "runtime"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("server={} ram={}", row.server, row.ram ? std::to_string(*row.ram) : "unknown"));
    EXPECT_EQ(local_model::reason_for(row.server, row.ram), row.want);
  }
  // A runtime folder without the server program.
  const fs::path bare = home.home() / "bare";
  fs::create_directories(bare / "runtime" / "bin");
  // Covers the fixture's own resource folder until the end of this test, then puts it back.
  testkit::ScopedEnv env(runtime::RES_DIR_VAR, bare.string());
  EXPECT_EQ(local_model::this_mac(), "runtime");
  auto launch = local_model::launch_here();
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), local_planner::Unavailable::Unsupported);
  // A folder under the program's name is no program either.
  fs::create_directories(bare / "runtime" / "bin" / "llama-server");
  EXPECT_EQ(local_model::this_mac(), "runtime");
}

TEST_F(LocalModel, TheLaunchRecordTakesTheProjectorOnlyWhenItIsWhole) {
  // The fixture supplies the server program, so memory is the reason left that can stop this test.
  if (local_model::this_mac()) GTEST_SKIP() << "this computer has less than 16 GiB of memory";
  auto absent = local_model::launch_here();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), local_planner::Unavailable::Absent);
  place("m.gguf", model);
  // One byte short of its row. The launch must still be given, without a projector: a damaged one
  // costs the vision, not the model.
  place("p.gguf", projector.substr(1));
  auto plain = local_model::launch_here();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->program, res / "runtime" / "bin" / "llama-server");
  EXPECT_EQ(plain->model, models / "m.gguf");
  EXPECT_FALSE(plain->projector);
  EXPECT_EQ(plain->run_root, *core::app_data_dir() / "run");
  place("p.gguf", projector);
  auto vision = local_model::launch_here();
  // The record is made afresh on each call, so a projector that has become whole is picked up by
  // the next one.
  ASSERT_TRUE(vision);
  EXPECT_EQ(vision->projector, models / "p.gguf");
}

// ---- downloads ----

TEST_F(LocalModel, DownloadsResumeCheckAndReportAsTheServerAnswers) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the model";
  struct Row {
    const char* name;
    std::string model_mode, proj_mode;
    std::size_t model_part;  // bytes of a part left from before (0: none)
    bool part_corrupt;       // the leftover part holds other bytes
    std::string end;
    std::string state_after;
    // The Range header of each model request in order: an empty text is a request from the start,
    // an empty list means that no request was made.
    std::vector<std::string> model_ranges;
    bool model_landed;
  };
  const std::size_t M = model.size();
  // In the 416 row, 1,000 leftover bytes have their first byte changed. The request for
  // "bytes=1000-" is refused, the part is dropped, and a second request without a range brings the
  // whole file. In the projector row the model stays in place after the failure, so the model is
  // ready and the error concerns the vision.
  const Row rows[] = {
      {"fresh", "ranges", "ranges", 0, false, "done", R"({"state":"ready","vision":"ready"})", {""}, true},
      {"a part of 1000 bytes resumes",
       "ranges",
       "ranges",
       1000,
       false,
       "done",
       R"({"state":"ready","vision":"ready"})",
       {"bytes=1000-"},
       true},
      {"a server that ignores the range starts over",
       "ignore-range",
       "ranges",
       1000,
       false,
       "done",
       R"({"state":"ready","vision":"ready"})",
       {"bytes=1000-"},
       true},
      {"416 to a wrong part: checked, deleted, fetched once more",
       "416",
       "ranges",
       1000,
       true,
       "done",
       R"({"state":"ready","vision":"ready"})",
       {"bytes=1000-", ""},
       true},
      {"a whole leftover part is checked without a request",
       "ranges",
       "ranges",
       M,
       false,
       "done",
       R"({"state":"ready","vision":"ready"})",
       {},
       true},
      {"a whole leftover part of other bytes is fetched again",
       "ranges",
       "ranges",
       M,
       true,
       "done",
       R"({"state":"ready","vision":"ready"})",
       {""},
       true},
      {"the projector fails after the model landed",
       "ranges",
       "500",
       0,
       false,
       "failed",
       R"({"state":"ready","vision":"absent","error":"network"})",
       {""},
       true},
      {"a stall", "stall", "ranges", 0, false, "failed", R"({"state":"absent","error":"network"})", {""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(models);
    fs::create_directories(models);
    reset_state();
    model_mode = row.model_mode;
    proj_mode = row.proj_mode;
    // The server keeps its list across the rows, so the requests of this one begin at this index.
    const std::size_t seen_before = server->seen().size();
    if (row.model_part) {
      std::string part = model.substr(0, row.model_part);
      // Flips one bit and keeps the length, so a part of the full size looks finished until it is
      // hashed.
      if (row.part_corrupt) part[0] ^= 1;
      testkit::write_file(models / "m.gguf.part", part);
    }
    Events events;
    // The 2 s limit is short to let the row with the silent server end soon.
    const Json started = local_model::start_download(models, events.sink(), 2s).to_json();
    EXPECT_EQ(started["state"], "downloading") << started.dump();
    EXPECT_EQ(events.wait_end(), row.end);
    // The terminal event can come before the download has left the shared state, and until then
    // the body would still say downloading.
    wait_for([] {
      auto& sh = local_model::state();
      std::lock_guard lock(sh.mu);
      return !sh.s.active;
    });
    EXPECT_EQ(body(), row.state_after);
    std::vector<std::string> ranges;
    const auto seen = server->seen();
    for (std::size_t i = seen_before; i < seen.size(); ++i)
      if (seen[i].target == "/m.gguf") ranges.push_back(seen[i].header("range"));
    EXPECT_EQ(ranges, row.model_ranges);
    EXPECT_EQ(local_model::complete(models, this->rows()[0]), row.model_landed);
    // The size alone would also fit a file pieced together wrongly from a part and a new answer,
    // so the content is hashed.
    if (row.model_landed) {
      EXPECT_EQ(sha256_hex(testkit::read_file(models / "m.gguf")), model_digest());
    }

    // Progress: whole percentages below 100, each one different from the last, rising.
    int last = -1;
    for (const Json& e : events.all()) {
      EXPECT_EQ(e["stage"], "local-model");
      if (e["phase"] != "progress") continue;
      const int pct = e["pct"].get<int>();
      // Starting from -1, a first event of 0 is allowed; after that a repeated or falling value
      // fails.
      EXPECT_GT(pct, last);
      EXPECT_LE(pct, 99);
      last = pct;
    }
    ASSERT_FALSE(events.all().empty());
    const Json end = events.all().back();
    // A failure ends at 0 and not at the percentage it had reached.
    EXPECT_EQ(end["pct"], row.end == "done" ? 100 : 0);
    EXPECT_EQ(end.dump().find("\"phase\""), 1u) << "keys in ascending order: " << end.dump();
  }
  // Read once after the loop, so the log holds the lines of all rows: the finished ones bring
  // "done", the refusing and the silent server bring "network".
  const std::string log = log_text();
  EXPECT_NE(log.find("[local-model] download start rows=2"), std::string::npos);
  EXPECT_NE(log.find("[local-model] download done ms="), std::string::npos);
  EXPECT_NE(log.find("[local-model] download network ms="), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << "only class words are logged";
}

TEST_F(LocalModel, AWrongDigestDeletesThePartAndTheNextDownloadSucceeds) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the model";
  model_mode = "corrupt-once";
  Events first;
  // The first answer has the right length and one wrong byte, so the whole download runs and fails
  // at the digest.
  local_model::start_download(models, first.sink(), 5s);
  EXPECT_EQ(first.wait_end(), "failed");
  wait_for([&] { return body() == R"({"state":"absent","error":"checksum"})"; }, 10s);
  EXPECT_EQ(body(), R"({"state":"absent","error":"checksum"})");
  // The part must be gone: full-sized but wrong, it would otherwise be taken up as a leftover.
  EXPECT_FALSE(fs::exists(models / "m.gguf.part"));
  Events second;
  // Starting again clears the earlier error: the body has a percentage of 0 and no error key.
  EXPECT_EQ(local_model::start_download(models, second.sink(), 5s).to_json().dump(),
            R"({"state":"downloading","pct":0})");
  EXPECT_EQ(second.wait_end(), "done");
  wait_for([&] { return body() == R"({"state":"ready","vision":"ready"})"; }, 10s);
  EXPECT_EQ(body(), R"({"state":"ready","vision":"ready"})");
}

TEST_F(LocalModel, ACancelKeepsThePartAndTheNextDownloadResumesIt) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the model";
  struct Row {
    const char* name;
    bool restart_at_once;  // the new download starts while the old one still winds down
  };
  for (const Row& row :
       {Row{"cancel, then later a new download", false}, Row{"cancel and a new download at once", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(models);
    reset_state();
    gated_waiting = 0;
    gate.open = false;
    model_mode = "gated";
    Events first;
    local_model::start_download(models, first.sink(), 30s);
    // One handler has reached the gate, so the download is held in the middle and the cancel
    // cannot come too late.
    ASSERT_TRUE(wait_for([&] { return gated_waiting.load() == 1; }));
    // The first half has reached the part before the cancel.
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      // The file may not exist yet. In that case file_size returns the largest possible value,
      // which would pass the comparison, so the error code has to be looked at as well.
      return fs::file_size(models / "m.gguf.part", ec) >= model.size() / 2 && !ec;
    }));
    // A second request meanwhile answers the running download and starts nothing.
    Events ignored;
    EXPECT_EQ(local_model::start_download(models, ignored.sink(), 30s).kind, ModelState::Kind::Downloading);
    // The cancel answers "absent" at once, without waiting for the old download to end; its
    // terminal event comes later.
    EXPECT_EQ(local_model::cancel_download(models).to_json().dump(), R"({"state":"absent"})");
    Events second;
    if (row.restart_at_once) {
      // Changed before the new start so that its request is served freely; the handler at the gate
      // goes on with the mode it copied.
      model_mode = "ranges";
      EXPECT_EQ(local_model::start_download(models, second.sink(), 30s).kind, ModelState::Kind::Downloading);
    }
    EXPECT_EQ(first.wait_end(), "cancelled");
    ASSERT_FALSE(first.all().empty());
    EXPECT_EQ(first.all().back()["pct"], 0);
    const auto part = fs::file_size(models / "m.gguf.part");
    EXPECT_GT(part, 0u);
    if (!row.restart_at_once) {
      EXPECT_EQ(body(), R"({"state":"absent"})") << "a cancel records no error";
      model_mode = "ranges";
      local_model::start_download(models, second.sink(), 30s);
    }
    EXPECT_EQ(second.wait_end(), "done");
    // The object handed to the refused second start got no event, so it was not attached to the
    // running download either.
    EXPECT_TRUE(ignored.all().empty());
    const auto ranges = ranges_for("/m.gguf");
    // The resumed request must begin right after the kept bytes: a part of 2,250,000 bytes asks
    // for "bytes=2250000-".
    EXPECT_EQ(ranges.back(), fmt::format("bytes={}-", part));
    EXPECT_EQ(sha256_hex(testkit::read_file(models / "m.gguf")), model_digest());
    // Lets the handler of the cancelled download finish before its server is replaced.
    gate.release();
    // A new server begins with an empty request list. It may listen on another port, so the
    // catalogue is written again with its URLs.
    server = std::make_unique<testkit::LoopbackHttp>([this](const SeenRequest& r, HttpConnection& c) { handle(r, c); });
    write_catalogue(model_digest(), proj_digest());
    // Closed again for the next row, whose first download has to stop halfway as well.
    gate.open = false;
  }
  EXPECT_NE(log_text().find("[local-model] download cancel"), std::string::npos);
}

TEST_F(LocalModel, CompleteFilesOrAWholeModelLeaveOnlyWhatIsMissing) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the model";
  place("m.gguf", model);
  place("p.gguf", projector);
  Events none;
  // With both files whole the answer is the ready state and no download starts, so the sink stays
  // silent, as checked further down.
  EXPECT_EQ(local_model::start_download(models, none.sink(), 5s).to_json().dump(),
            R"({"state":"ready","vision":"ready"})");
  fs::remove(models / "p.gguf");
  Events proj;
  // The model is there, so the percentage belongs to the projector and stands beside "ready": the
  // model can be used meanwhile.
  EXPECT_EQ(local_model::start_download(models, proj.sink(), 5s).to_json().dump(),
            R"({"state":"ready","vision":"downloading","pct":0})");
  EXPECT_EQ(proj.wait_end(), "done");
  EXPECT_TRUE(none.all().empty());
  // Whole files are left out of the download before a request is made, not fetched and compared.
  EXPECT_TRUE(ranges_for("/m.gguf").empty());
  EXPECT_EQ(ranges_for("/p.gguf").size(), 1u);
  EXPECT_NE(log_text().find("[local-model] download start rows=1"), std::string::npos);
}

TEST_F(LocalModel, HostileModelsFoldersAndRowsFailWithAClass) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer cannot run the model";
  // The models folder is a file: nothing can be written, the class is disk.
  testkit::write_file(models, "x");
  Events disk;
  local_model::start_download(models, disk.sink(), 5s);
  EXPECT_EQ(disk.wait_end(), "failed");
  wait_for([&] { return body() == R"({"state":"absent","error":"disk"})"; }, 10s);
  EXPECT_EQ(body(), R"({"state":"absent","error":"disk"})");
  // What stood in the way is left as it was; the download must not remove it to make room for its
  // folder.
  EXPECT_EQ(testkit::read_file(models), "x");
  // Cleared so that the next failure comes from the rows and not from the disk again.
  fs::remove(models);

  // Rows without a pinned digest are never fetched.
  reset_state();
  // The model's digest is missing while the projector's is in order: the download must fail before
  // a byte of the model is asked for.
  write_catalogue("", proj_digest());
  Events unpinned;
  local_model::start_download(models, unpinned.sink(), 5s);
  EXPECT_EQ(unpinned.wait_end(), "failed");
  EXPECT_TRUE(ranges_for("/m.gguf").empty());
}

// ---- the page's commands ----

class LocalModelCommands : public LocalModel {
 protected:
  // The caller the commands accept: the label "main" together with a page on the origin stamped
  // into this build.
  core::Caller main_window() const { return {"main", crash_reports::stamped_target() + "/editor"}; }
};

// The three commands must refuse a caller before doing anything else. The callers differ from the
// accepted one in the label, the origin or both being unusable, and they get the same words,
// whichever of these was wrong.
TEST_F(LocalModelCommands, OnlyTheMainWindowOnTheBuildsOriginMayAsk) {
  // With an empty origin the caller without a page address would match it, and the rows below
  // would prove nothing.
  ASSERT_FALSE(crash_reports::stamped_target().empty()) << "the tests run from a stamped tree";
  const std::string refusal = "local planner: only the main window, on this build's own origin";
  // The label is compared exactly, so "main" followed by a line break is another window.
  const core::Caller refused[] = {
      {"other", crash_reports::stamped_target() + "/"},
      {"main", "https://elsewhere.example/"},
      {"main", ""},
      {"main\n", crash_reports::stamped_target() + "/"},
  };
  platform::HeadlessShell shell;
  for (const auto& caller : refused) {
    SCOPED_TRACE(caller.label + " " + caller.page_url);
    EXPECT_EQ(local_model::editor_local_model_status(caller, true).error(), refusal);
    EXPECT_EQ(local_model::editor_local_model_download(shell, caller).error(), refusal);
    EXPECT_EQ(local_model::editor_local_model_cancel(caller).error(), refusal);
  }
  // No request reached the server and no event was sent, so the refused download did not begin.
  EXPECT_TRUE(server->seen().empty());
  EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(LocalModelCommands, TheStatusWarmsTheServerOnlyWhenTheModelIsThere) {
  if (local_model::this_mac()) GTEST_SKIP() << "this computer has less than 16 GiB of memory";
  auto absent = local_model::editor_local_model_status(main_window(), true);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->dump(), R"({"state":"absent"})");
  // Asks first whether the planner exists, because calling global() to find out could create it.
  EXPECT_FALSE(local_planner::global_created() && local_planner::global().server_info());

  // The fake server reads its scenario from the model file: any JSON object starts it healthy.
  model = Json::object().dump();
  // The empty object takes two characters, and the 62 blanks after it are still valid JSON.
  model.resize(64, ' ');
  // Size and digest have changed with the content; under the old row the new file would not count
  // as whole.
  write_catalogue(model_digest(), proj_digest());
  place("m.gguf", model);
  auto ready = local_model::editor_local_model_status(main_window(), true);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->dump(), R"({"state":"ready","vision":"absent"})");
  auto info = local_planner::global().server_info();
  ASSERT_TRUE(info);
  // The status returns while the server is still starting, so the environment for tools is waited
  // for.
  EXPECT_TRUE(wait_for([] { return local_planner::tool_env().has_value(); }, 20s));
  const auto tool_env = *local_planner::tool_env();
  // The socket lies in the folder that server_info names, which ties the environment to this very
  // server.
  EXPECT_EQ(tool_env.at(runtime::MODEL_SOCKET_VAR), (info->second / "l.sock").string());
  EXPECT_EQ(tool_env.at(runtime::MODEL_KEY_VAR).size(), 64u);
  // Without warm, nothing changes.
  EXPECT_TRUE(local_model::editor_local_model_status(main_window(), std::nullopt));
  // The same first value means the running server was kept, neither stopped nor started again.
  EXPECT_EQ(local_planner::global().server_info()->first, info->first);
  // The planner outlives this test and its home, so the server is stopped here. Its environment
  // must go with it, or tools would be pointed at a socket nobody serves.
  local_planner::global().stop("test");
  EXPECT_FALSE(local_planner::tool_env());
}

TEST_F(LocalModelCommands, ABrokenCatalogueIsRefusedWithItsReason) {
  struct Row {
    const char* name;
    // A function, so that the long text is built when its row runs.
    std::function<std::string()> text;
    const char* want;  // in the refusal
  };
  // 100,000 open brackets would use up the stack of a parser that calls itself for each level; it
  // has to be turned down as a bad catalogue, like bytes that are not JSON.
  const Row rows[] = {
      {"a row file that climbs out", [] { return R"([{"name":"x","file":"../x","url":"https://h/x"}])"; },
       "`file` must be a plain file name"},
      {"deep nesting", [] { return std::string(100000, '[') + std::string(100000, ']'); }, "model catalogue"},
      {"not JSON", [] { return std::string("\xff\xfe", 2); }, "model catalogue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is replaced while the process runs, and the next status must already see it: the
    // catalogue is read anew.
    testkit::write_file(catalogue_file, row.text());
    auto status = local_model::editor_local_model_status(main_window(), false);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find(row.want), std::string::npos) << status.error();
  }
  // A catalogue of 100,000 rows is read whole; the two rows named are found in it.
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i)
    many.push_back(Json{{"name", fmt::format("row-{}", i)},
                        {"file", fmt::format("f{}.bin", i)},
                        {"url", "https://example.com/f"},
                        {"size", i}});
  // Placed last, so it is found only if the reading does not stop early.
  many.push_back(Json{{"name", local_model::MODEL_ROW},
                      {"file", "m.gguf"},
                      {"url", server->url("/m.gguf")},
                      {"size", model.size()},
                      {"sha256", model_digest()},
                      {"on_request", true}});
  testkit::write_file(catalogue_file, many.dump());
  place("m.gguf", model);
  auto status = local_model::editor_local_model_status(main_window(), false);
  ASSERT_TRUE(status) << status.error();
  // The model is whole; its projector has no row, so vision stays absent.
  EXPECT_EQ(status->dump(), local_model::this_mac()
                                ? fmt::format(R"({{"state":"unsupported","reason":"{}"}})", *local_model::this_mac())
                                : std::string(R"({"state":"ready","vision":"absent"})"));
}

}  // namespace
