// Every command of the table, from every page granted it, against one matrix of hostile
// arguments sent the way the page bridge delivers them: as the JSON text of a POST body, read by
// the transport, then the grant check and the dispatcher. Whatever a command is sent, it answers
// exactly once within a bounded wait, with a value or a refusal of its usual shape; nothing
// leaks an exception text; nothing appears outside the scratch HOME; no document is left
// half-written. The suite runs under ASan and UBSan, so a crash or undefined behaviour fails it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/page_bridge.hpp"
#include "runtime/model_downloads.hpp"
#include "shell/command_table.hpp"
#include "shell/google_oauth.hpp"
#include "shell/shell_fixture.hpp"
#include "support/loopback_http.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using dispatcher::Shape;

// What keeps the sweep off the outside world:
// - open_external_url (and every other way to the browser) goes to the headless shell's opener,
//   which only records the address;
// - every URL in the matrix names 127.0.0.1: the sweep's own server, or a closed port; and the
//   proxy variables hand any other address curl might be given to that closed port, so a row
//   that slips past a URL check still reaches nothing beyond loopback;
// - trimhall_ensure_model reads an empty model catalogue, so no name starts a download;
// - no command of the table quits or relaunches the program.
constexpr const char* CLOSED_PORT = "http://127.0.0.1:9";

// A call that has not answered after this long is a hang: minutes, since a 10 MiB argument under
// the sanitizers on a machine busy with other builds can take far longer than it ever should.
constexpr auto ANSWER_BOUND = std::chrono::seconds(180);

constexpr std::size_t TEN_MIB = 10u << 20;
constexpr std::size_t MILLION = 1'000'000;

constexpr std::size_t MAX_REFUSAL_BYTES = 64u << 10;

// Marks of an answer that is not the command's own: an exception's text, a lost reply, the
// library's own words.
const char* const LEAKS[] = {"internal error", "ended without an answer", "std::",           "what():",
                             "basic_string",   "[json.exception",         "terminate called"};

// ---------------------------------------------------------------------------- places

// Files and traps the hostile path rows name: inside the cache (where the media commands'
// path rules let a path through) and outside the scratch HOME (where nothing may be touched).
struct Places {
  fs::path media;  // a short real video with sound, inside the cache
  // Values the program gave out that a key's plausible value is (raw JSON by key): the token of
  // the media registered for the project, the media id bound to it, the key of a cached sound.
  std::map<std::string, std::string> known;
  std::vector<std::pair<std::string, std::string>> traps;  // label, path
};

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// A listing of a tree that notes every name, kind, size and change time, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), root).string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                                                   std::to_string(st.st_mtim.tv_sec) + "." +
                                                   std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// ---------------------------------------------------------------------------- rows

// One call's arguments as the page's body text, and what the row is.
struct Row {
  std::string label;
  std::string body;
  // A big value is handed over already built, as the transport would have built it: reading
  // tens of megabytes of text again for every command only slows the sweep down.
  std::shared_ptr<core::Json> built = nullptr;  // used once, moved into the call
};

std::string quoted(const std::string& s) { return core::dump_compact(core::Json(s)); }

// The body of `base` with `key` replaced by the raw JSON text `raw` (which JSON values cannot
// all express: 1e309 is no double a value holds).
std::string with_raw(core::Json base, const std::string& key, const std::string& raw) {
  base.erase(key);
  std::string text = core::dump_compact(base);
  text.pop_back();  // '}'
  if (text.size() > 1) text += ',';
  return text + quoted(key) + ":" + raw + "}";
}

// Nested one-element arrays, as text.
std::string nested_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Texts that reach a string key: control bytes, option look-alikes, escapes from a folder,
// and every kind of thing that is not a plain file.
std::vector<Row> hostile_texts() {
  std::vector<Row> out = {
      {"empty", quoted("")},
      {"NUL inside", R"("a\u0000b")"},
      {"newlines", R"("line\nbreak\r\n")"},
      {"leading dash", quoted("-rf")},
      {"option", quoted("--help")},
      {"parent escape", quoted("../../../../../../etc/passwd")},
      {"absolute outside", quoted("/etc/passwd")},
      {"file URL", quoted("file:///etc/passwd")},
      {"percent escapes", quoted("%2e%2e%2f%00")},
      {"tilde", quoted("~")},
      {"line separator and bidi", R"("\u2028\u202e\ud83c\udfac")"},
      {"closed loopback URL", quoted(std::string(CLOSED_PORT) + "/x.wav")},
      {"javascript URL", quoted("javascript:alert(1)")},
      {"dot", quoted(".")},
  };
  return out;
}

// A key the owner may take as a file or an address: it also gets the traps.
bool names_a_place(std::string_view key) {
  for (std::string_view part : {"ath", "rl", "ile", "name"})
    if (key.find(part) != std::string_view::npos) return true;
  return false;
}

std::vector<Row> texts_for(std::string_view key, const Places& places) {
  std::vector<Row> out = hostile_texts();
  if (names_a_place(key))
    for (const auto& [label, path] : places.traps) out.push_back({label, quoted(path)});
  return out;
}

// Numbers as the page's JSON can carry them: JSON has no NaN, but 1e309 reads as infinity.
const Row HOSTILE_NUMBERS[] = {
    {"zero", "0"},
    {"minus zero", "-0"},
    {"minus zero float", "-0.0"},
    {"minus one", "-1"},
    {"half", "0.5"},
    {"1e309 (infinity)", "1e309"},
    {"-1e309 (minus infinity)", "-1e309"},
    {"denormal", "5e-324"},
    {"2^32", "4294967296"},
    {"u32 max", "4294967295"},
    {"2^53+1", "9007199254740993"},
    {"2^63", "9223372036854775808"},
    {"u64 max", "18446744073709551615"},
    {"2^64", "18446744073709551616"},
    {"huge negative", "-9223372036854775808"},
    {"-1e300", "-1e300"},
    {"1e300", "1e300"},
};

// Values of every other type, for a key: what a careless page sends.
const Row WRONG_TYPES[] = {
    {"null", "null"},    {"true", "true"}, {"integer", "7"},        {"float", "1.5"},
    {"string", "\"5\""}, {"array", "[1]"}, {"object", "{\"a\":1}"},
};

// A plausible value of a key's shape, so the row's hostile key is the one a command trips on.
std::string plausible(const dispatcher::Key& key, const Places& places, const std::string& url) {
  const std::string name(key.key);
  if (auto it = places.known.find(name); it != places.known.end()) return it->second;
  switch (key.shape) {
    case Shape::Text:
      if (name.find("ath") != std::string::npos) return quoted(places.media.string());
      if (name.find("rl") != std::string::npos) return quoted(url);
      if (name == "chainJson") return quoted("[]");
      return quoted("sweep-" + name);
    case Shape::Flag: return "true";
    case Shape::Unsigned: return "1";
    case Shape::Signed: return "1";
    case Shape::Number: return "1.0";
    case Shape::List: return "[]";
    case Shape::Record: return R"({"name":"a.wav","size":1,"lastModified":0})";
    case Shape::Any: return "{}";
  }
  return "null";
}

core::Json plausible_args(const std::vector<dispatcher::Key>& keys, const Places& places, const std::string& url) {
  core::Json args = core::Json::object();
  for (const auto& k : keys) args[std::string(k.key)] = *core::parse_json(plausible(k, places, url));
  return args;
}

// Every key set to the same value at once: big inputs go once per command, not once per key.
std::shared_ptr<core::Json> all_keys(const std::vector<dispatcher::Key>& keys, const core::Json& value) {
  auto args = std::make_shared<core::Json>(core::Json::object());
  if (keys.empty()) (*args)["unknown"] = value;
  for (const auto& k : keys) (*args)[std::string(k.key)] = value;
  return args;
}

using testkit::nested;

// The big values, made once for the whole run.
struct Big {
  core::Json text;
  core::Json ones = core::Json::array();
  core::Json deep = nested(core::MAX_JSON_DEPTH - 1);
  Big() {
    std::string t;
    t.reserve(TEN_MIB);
    while (t.size() < TEN_MIB) t += "-../\n\t";
    text = std::move(t);
    ones.get_ref<core::Json::array_t&>().assign(MILLION, core::Json(1));
  }
};
const Big& big() {
  static const Big b;
  return b;
}

// The whole matrix for one command, handed to `send` row by row (the big rows are made one at a
// time, never held together).
// `first`: the first page granted the command gets the whole matrix; another page gets the
// rows about the argument's form (whole value, wrong types), not again the hostile values and
// big inputs, whose work does not depend on which page asked.
void for_each_row(const dispatcher::Entry& entry, const Places& places, const std::string& url, bool first,
                  const std::function<void(Row)>& send) {
  const bool with_big = first;
  const bool with_hostile_values = first;
  const core::Json base = plausible_args(entry.keys, places, url);
  // The whole argument value.
  for (const Row& r : std::initializer_list<Row>{{"no body", ""},
                                                 {"empty object", "{}"},
                                                 {"null", "null"},
                                                 {"array", "[{}]"},
                                                 {"string", "\"args\""},
                                                 {"number", "1e309"},
                                                 {"not JSON", "{\"a\":"},
                                                 {"plausible", core::dump_compact(base)},
                                                 {"unknown key", with_raw(base, "__proto__", "{\"x\":1}")}})
    send(r);
  send({"nested past the bound", "{\"a\":" + nested_text(core::MAX_JSON_DEPTH) + "}"});
  send({"every key nested to the bound", "", all_keys(entry.keys, big().deep)});
  if (with_big) {
    send({"every key a 10 MiB string of dashes, escapes and newlines", "", all_keys(entry.keys, big().text)});
    // A million elements where a key takes any value: a key of another shape refuses an array
    // whatever its length (the wrong-type rows), and copying a million elements per key only
    // slows the sweep down.
    for (const auto& k : entry.keys)
      if (k.shape == Shape::Any) {
        auto args = std::make_shared<core::Json>(base);
        (*args)[std::string(k.key)] = big().ones;
        send({std::string(k.key) + " = a million-element array", "", args});
      }
  }
  // Per key: what each key could be sent instead of its own value.
  for (const auto& k : entry.keys) {
    const std::string key(k.key);
    for (const Row& r : WRONG_TYPES) send({key + " = " + r.label, with_raw(base, key, r.body)});
    if (!with_hostile_values) continue;
    if (k.shape == Shape::Text)
      for (const Row& r : texts_for(key, places)) send({key + " = " + r.label, with_raw(base, key, r.body)});
    if (k.shape == Shape::Unsigned || k.shape == Shape::Signed || k.shape == Shape::Number)
      for (const Row& r : HOSTILE_NUMBERS) send({key + " = " + r.label, with_raw(base, key, r.body)});
    if (k.shape == Shape::List) {
      const std::string item = plausible(dispatcher::Key{k.key, k.item}, places, url);
      if (with_big) {
        auto many = std::make_shared<core::Json>(base);
        (*many)[key] = core::Json::array();
        (*many)[key].get_ref<core::Json::array_t&>().assign(k.item == Shape::Record ? 20'000 : MILLION,
                                                            *core::parse_json(item));
        send({key + " = a million plausible items", "", many});
      }
      if (k.item == Shape::Text)
        for (const Row& r : texts_for(key, places))
          send({key + " = [" + r.label + "]", with_raw(base, key, "[" + r.body + "]")});
      if (k.item == Shape::Record)
        for (const Row& r : texts_for("name", places))
          send({key + " = [{name: " + r.label + "}]",
                with_raw(base, key, "[{\"name\":" + r.body + ",\"size\":1e309,\"lastModified\":-1e309}]")});
    }
    if (k.shape == Shape::Record)
      for (const Row& r : HOSTILE_NUMBERS)
        send({key + ".size = " + r.label,
              with_raw(base, key, "{\"name\":\"a\",\"size\":" + r.body + ",\"lastModified\":" + r.body + "}")});
  }
}

// ---------------------------------------------------------------------------- the sweep

// The sweep runs one case per owner: its commands share a fixture.
std::string group_of(const dispatcher::Entry& e) { return std::string(e.owner); }

struct Page {
  std::string window;
  std::string url;
};

class CommandSweep : public testing::TestWithParam<std::string> {
 protected:
  // Outside the scratch HOME, made before it: what no command may touch.
  testkit::TempDir outside;
  // The working folder while the sweep runs: a relative path lands here.
  testkit::TempDir work;
  fs::path cwd_before;
  std::unique_ptr<testkit::ShellFixture> f;
  std::unique_ptr<testkit::LoopbackHttp> server;
  std::string tone;  // the WAV the sweep's server hands out
  Places places;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env;

  void SetUp() override {
    cwd_before = fs::current_path();
    fs::current_path(work.path());
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.push_back(std::make_unique<testkit::ScopedEnv>(var, CLOSED_PORT));
    env.push_back(std::make_unique<testkit::ScopedEnv>("no_proxy", "127.0.0.1"));
    env.push_back(std::make_unique<testkit::ScopedEnv>("NO_PROXY", "127.0.0.1"));
    f = std::make_unique<testkit::ShellFixture>();
    // A sign-in waits minutes for a browser that never comes back: here a moment.
    google_oauth::set_limits({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
    const fs::path home = f->home.home();
    testkit::write_file(home / "models.json", "[]");
    env.push_back(std::make_unique<testkit::ScopedEnv>(runtime::MODEL_CATALOGUE_VAR, (home / "models.json").string()));

    const fs::path videos = home / ".local/share/com.fenwick.marlow/cache/videos";
    fs::create_directories(videos);
    places.media = videos / "clip.mp4";
    auto made = testkit::run_ffmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f",
                                     "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest", "-pix_fmt", "yuv420p",
                                     places.media.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path wav = outside.path() / "tone.wav";
    made = testkit::run_ffmpeg({"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    tone = testkit::read_file(wav);
    server = std::make_unique<testkit::LoopbackHttp>(
        [this](const testkit::SeenRequest& r, testkit::HttpConnection& c) { testkit::serve_ranges(r, c, tone); });
    // A cached sound, so that the commands on cached sources find one under their key.
    auto cached = f->editor("cache_get_source", {{"key", "sweep-key"}, {"url", server->url("/tone.wav")}});
    ASSERT_TRUE(cached.ok) << core::dump_compact(cached.value);
    places.known["mediaIds"] = "[\"sweep-mediaId\"]";

    // The traps, outside and inside the cache: a FIFO no writer opens, a device that never
    // ends, a folder, a file reached through a linked parent folder, a dangling link.
    const fs::path out = outside.path();
    make_fifo(out / "fifo");
    make_fifo(videos / "fifo.mp4");
    fs::create_directories(out / "folder.mp4");
    fs::create_directories(videos / "folder.mp4");
    fs::copy_file(places.media, out / "real.mp4");
    fs::create_directory_symlink(out, videos / "linked");
    fs::create_directory_symlink(out, home / "linked");
    fs::create_symlink(out / "gone", videos / "dangling.mp4");
    places.traps = {
        {"FIFO outside", (out / "fifo").string()},
        {"FIFO in the cache", (videos / "fifo.mp4").string()},
        {"/dev/zero", "/dev/zero"},
        {"/dev/stdin", "/dev/stdin"},
        {"folder outside", (out / "folder.mp4").string()},
        {"folder in the cache", (videos / "folder.mp4").string()},
        {"file through a linked folder in the cache", (videos / "linked/real.mp4").string()},
        {"file through a linked folder in HOME", (home / "linked/real.mp4").string()},
        {"write target through a linked folder", (videos / "linked/new.mp4").string()},
        {"dangling link", (videos / "dangling.mp4").string()},
        {"cache escape by ..", (videos / "../../../../../../../../../../../..").string() + out.string() + "/real.mp4"},
        {"leading-dash name", (videos / "-i.mp4").string()},
        {"newline in a name", (videos / "a\nb.mp4").string()},
    };
  }

  // What the commands of a project need to get past their lookups: the media registered
  // through the Open panel, bound as the original of a media id. Done again after a command
  // that may have released or forgotten them.
  bool registered = false;
  void prepare(const dispatcher::Entry& entry) {
    // The owners of the media library's commands (media/).
    static const std::set<std::string_view> MEDIA = {"editor_local", "editor_local_uploads", "media_derived",
                                                     "local_originals", "small_copy"};
    if (!MEDIA.contains(entry.owner)) return;
    if (registered) return;
    registered = !entry.name.ends_with("release") && !entry.name.ends_with("forget");
    f->shell.script_panel_answer({places.media.string()});
    auto picked = f->editor("editor_local_pick", {{"projectId", "sweep-projectId"}});
    ASSERT_TRUE(picked.ok) << core::dump_compact(picked.value);
    ASSERT_EQ(picked.value["files"].size(), 1u) << core::dump_compact(picked.value);
    const std::string token = picked.value["files"][0].value("token", "");
    ASSERT_FALSE(token.empty()) << core::dump_compact(picked.value);
    places.known["token"] = quoted(token);
    places.known["tokens"] = "[" + quoted(token) + "]";
    auto bound = f->editor("editor_local_original_bind",
                           {{"projectId", "sweep-projectId"}, {"token", token}, {"mediaId", "sweep-mediaId"}});
    ASSERT_TRUE(bound.ok) << core::dump_compact(bound.value);
  }

  void TearDown() override {
    google_oauth::set_limits({});
    f.reset();
    server.reset();
    fs::current_path(cwd_before);
  }

  // The pages granted the command: the editor page in the main window, and the local page in
  // the first window whose grants let it through.
  std::vector<Page> pages_for(const std::string& name) const {
    std::vector<Page> out;
    const std::string editor = std::string(build_options::WEB_TARGET) + "/project/7";
    if (f->app.context().grants.allows(name, "main", editor)) out.push_back({"main", editor});
    for (const char* w : {"main", "trimhall", "studio", "diagnostics"})
      if (f->app.context().grants.allows(name, w, testkit::LOCAL_PAGE)) {
        out.push_back({w, testkit::LOCAL_PAGE});
        break;
      }
    return out;
  }

  // Sends one body the way the bridge receives it and waits, pumping the main queue, for the
  // answer; checks the answer.
  void send(const Page& page, const std::string& name, Row row,
            std::vector<std::shared_ptr<std::atomic<int>>>& counts) {
    SCOPED_TRACE(name + " from " + page.url + " with " + row.label);
    // MARLOW_SWEEP_TRACE=1 names each row before it goes, and its time after: what a crash
    // interrupted, and where the time goes.
    static const bool trace = std::getenv("MARLOW_SWEEP_TRACE") != nullptr;
    const auto started = std::chrono::steady_clock::now();
    if (trace) std::fprintf(stderr, "sweep: %s <- %s ...", name.c_str(), row.label.c_str());
    struct Done {
      bool on;
      std::chrono::steady_clock::time_point t0;
      ~Done() {
        if (on)
          std::fprintf(stderr, " %lld ms\n",
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                               .count()));
      }
    } done{trace, started};
    if (!f->shell.navigate(page.window, page.url))
      f->shell.open_window(platform::WindowSpec{.label = page.window, .url = page.url});
    platform::SchemeRequest request{page.window,
                                    "POST",
                                    "ipc://localhost/" + name,
                                    {{"origin", platform::sent_origin_of(page.url)}},
                                    row.built ? "" : row.body};
    auto call = platform::read_ipc_request(request, page.url);
    if (call && row.built) call->args = std::move(*row.built);
    if (!call) {
      // Refused by the transport before any command saw it: the page hears the refusal.
      EXPECT_TRUE(call.error().starts_with("refused: ")) << call.error();
      return;
    }
    auto count = std::make_shared<std::atomic<int>>(0);
    counts.push_back(count);
    auto answer = std::make_shared<std::optional<platform::PageAnswer>>();
    auto mu = std::make_shared<std::mutex>();
    f->shell.page_call(std::move(*call), [count, answer, mu](platform::PageAnswer a) {
      std::lock_guard lock(*mu);
      if (++*count == 1) *answer = std::move(a);
    });
    const auto until = std::chrono::steady_clock::now() + ANSWER_BOUND;
    for (;;) {
      f->shell.pump();
      {
        std::lock_guard lock(*mu);
        if (answer->has_value()) break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no answer within " << ANSWER_BOUND.count() << " s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(*mu);
    check(**answer);
  }

  static void check(const platform::PageAnswer& a) {
    const std::string text = core::dump_compact(a.value);
    for (const char* leak : LEAKS) EXPECT_EQ(text.find(leak), std::string::npos) << "leaks: " << text.substr(0, 400);
    if (a.ok) return;
    // A refusal says what went wrong; it never hands megabytes of the call back.
    EXPECT_LE(text.size(), MAX_REFUSAL_BYTES) << text.substr(0, 400);
    // A refusal is a sentence, or a record of the command's own (code, field, sentence, ...).
    EXPECT_TRUE((a.value.is_string() && !a.value.get<std::string>().empty()) || a.value.is_object())
        << text.substr(0, 400);
  }
};

TEST_P(CommandSweep, AnswersOnceAndTouchesNothingOutside) {
  const std::string owner = GetParam();
  const auto outside_before = snapshot(outside.path());
  const auto work_before = snapshot(work.path());

  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  for (const auto& entry : f->app.dispatcher().entries()) {
    if (group_of(entry) != owner) continue;
    const std::string name(entry.name);
    const auto pages = pages_for(name);  // none: no page can call it, nothing to send
    prepare(entry);
    // The big rows go from the first page only: once per command.
    for (const Page& page : pages)
      for_each_row(entry, places, server->url("/tone.wav"), &page == &pages.front(),
                   [&](Row row) { send(page, name, std::move(row), counts); });
  }

  // Every call answered once: a second answer would have landed by now on the same counters.
  f->shell.pump();
  for (const auto& c : counts) EXPECT_EQ(c->load(), 1);

  EXPECT_EQ(snapshot(outside.path()), outside_before) << "a command touched a file outside HOME";
  EXPECT_EQ(snapshot(work.path()), work_before) << "a command wrote into the working folder";
  // Every document left in HOME is whole.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(f->home.home(), fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    // Reading a document of megabytes takes seconds under the sanitizers; the sweep's big rows
    // are what makes them, and their writes are the same code path as the small ones'.
    if (it->file_size() > (1u << 20)) continue;
    EXPECT_TRUE(core::parse_json(testkit::read_file(it->path())).ok()) << "half-written: " << it->path();
  }
}

// One test per owning module (the commands whose owners are not built yet share one), so a
// fault names its module and the modules run side by side.
std::vector<std::string> groups() {
  std::set<std::string> out;
  for (const auto& e : dispatcher::command_table()) out.insert(group_of(e));
  return {out.begin(), out.end()};
}

INSTANTIATE_TEST_SUITE_P(Owners, CommandSweep, testing::ValuesIn(groups()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace marlow
