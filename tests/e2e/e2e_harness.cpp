/*
 * Runs the desktop program against a private X display and an HTTPS server on a loopback port, and
 * gives tests ways to drive and observe it. The constructor takes the port, makes a certificate
 * and starts the server; serve() fills its pages, and launch() starts the program and finds its
 * pid, which later signals and window searches need. Pages answer by posting reports, which server
 * threads store under mu_ and waiting tests read through cv_. Scripts travel through a file and a
 * signal and answer in the program's log, while xdotool supplies clicks and keys. Teardown ends
 * the program before the server.
 */
#include "e2e/e2e_harness.hpp"
#include "e2e/port_lock.hpp"
#include "e2e/private_network.hpp"
#include "e2e/xdnd_drop.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <thread>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marlow::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string. Callers count on that: a process may
// vanish between the listing of /proc and the read, and the log may not exist yet. Streaming to
// the end also suits /proc files, whose reported size is zero.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent pid of a process, from /proc/<pid>/stat (the field after the parenthesised name).
std::optional<pid_t> parent_of(pid_t pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  // The name may itself hold spaces and parentheses, so the last ')' is the one to split on. From
  // "812 (a) b) S 640 ..." the rest after ") " is "S 640 ...", giving state S and parent 640.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// A descendant of `root` whose command name is `comm`.
std::optional<pid_t> find_descendant(pid_t root, const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes; the test also keeps std::stoi below from throwing on a
    // name such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // The kernel ends comm with a newline and keeps at most 15 bytes of the name. "marlow-desktop"
    // has 14, so it can be compared whole.
    std::string c = read_text(entry.path() / "comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    if (c != comm) continue;
    // Climbs from the candidate towards pid 1 and accepts it only if `root` is met on the way, so
    // a process of the same name started elsewhere is passed over. Wrappers between the two do not
    // matter. A parent that vanishes meanwhile ends the climb without a match.
    for (pid_t p = pid; p > 1;) {
      auto up = parent_of(p);
      if (!up) break;
      if (*up == root) return pid;
      p = *up;
    }
  }
  return std::nullopt;
}

// The entries are separated by NUL bytes and split at the first '=', so "A=1\0B=x=y\0" gives A the
// value "1" and B the value "x=y". A process that is gone or unreadable gives an empty map, which
// callers see as a missing variable.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::string raw = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    std::string kv = raw.substr(start, end - start);
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

fs::path program_path() { return testkit::stage_dir() / "bin" / "marlow-desktop"; }

}  // namespace

void dismiss_alert(Harness& h, const std::string& id) {
  // A failed ASSERT returns from this helper only, not from the test that called it; a caller that
  // must not go on has to check for the fatal failure.
  ASSERT_TRUE(h.press_keys(id, {"Return"}).status.success());
  // xdotool failing to name the window is taken as the sign that it has closed. The sleeps bound
  // the wait at about ten seconds.
  for (int i = 0; i < 100; ++i) {
    if (!h.run_on_display("xdotool", {"getwindowname", id}).status.success()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the alert " << id << " stayed";
}

void drop_and_start(Harness& h, const std::string& id, const std::vector<std::filesystem::path>& files) {
  const auto g = h.geometry_of(id);
  ASSERT_TRUE(g);
  ASSERT_EQ(xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, files, std::chrono::seconds(60)).error,
            "");
  // The drop is handled by the page in its own time, so this waits until it holds as many pending
  // files as were dropped and shows the panel. The script answers null, not false, while it waits,
  // because evaluate_until takes false as an answer.
  ASSERT_EQ(h.evaluate_until("pendingIngest.length === " + std::to_string(files.size()) +
                                 " && !document.getElementById('ingest').classList.contains('hide') ? 1 : null",
                             "studio"),
            1)
      << h.log();
  // Leaves these four recipes unticked before starting. One that is already off is skipped, since
  // a click toggles it and would turn it on; each click is confirmed in the page's state before
  // the next.
  for (const char* recipe : {"multicam", "transcribe", "clean", "captions"}) {
    const std::string ticked = std::string("ingestRecipes.") + recipe + " === true";
    if (h.evaluate(ticked + " ? 1 : 0", "studio") != 1) continue;
    ASSERT_TRUE(h.click_element(id, "studio", std::string("#recipes [data-recipe=") + recipe + "]")) << recipe;
    ASSERT_EQ(h.evaluate_until("ingestRecipes." + std::string(recipe) + " !== true ? 1 : null", "studio"), 1) << recipe;
  }
  ASSERT_TRUE(h.click_element(id, "studio", "#ingestGo"));
}

std::filesystem::path record_opens(Harness& h, const std::string& name, const std::vector<std::string>& schemes) {
  const auto record = h.home() / (name + "-calls.txt");
  const auto program = h.home() / name;
  testkit::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  std::string types, defaults;
  // For the schemes http and https and the name "web", types becomes
  // "x-scheme-handler/http;x-scheme-handler/https;" and defaults gets one "...=web.desktop" line
  // per scheme. The desktop entry declares what the program can open, and mimeapps.list makes it
  // the chosen one.
  for (const auto& scheme : schemes) {
    types += "x-scheme-handler/" + scheme + ";";
    defaults += "x-scheme-handler/" + scheme + "=" + name + ".desktop\n";
  }
  testkit::write_file(h.home() / ".local/share/applications" / (name + ".desktop"),
                      "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program.string() +
                          " %u\nMimeType=" + types + "\n");
  testkit::write_file(h.home() / ".config/mimeapps.list", "[Default Applications]\n" + defaults);
  return record;
}

// The page reports "editor" as soon as its script runs; launch_on_editor waits for that name to
// know that the program has loaded a page.
Page editor_page() {
  return {
      "<!doctype html><html><body style=\"margin:0;height:100vh\"><p>editor</p><script>"
      "fetch('/report', {method: 'POST', body: JSON.stringify({what: 'editor', data: true})});</script></body></html>",
      {}};
}

PortLock::PortLock() {
  // Opened without O_CREAT when it exists: /tmp refuses O_CREAT on another user's file there
  // (protected_regular), and a shared lock file is exactly that. Made readable and writable by all.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    // Opens first and creates only when the file is missing. If another run creates it between the
    // two calls, O_EXCL fails with EEXIST and the next turn opens that run's file, so both lock
    // the same one. Reading rights are enough for flock.
    fd_ = ::open(PORT_LOCK_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = ::open(PORT_LOCK_FILE, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ >= 0) ::fchmod(fd_, 0666);  // past the umask; refused, harmlessly, on another user's file
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot open " << PORT_LOCK_FILE << ": " << std::strerror(errno)
                  << "; without it another run could serve this test's editor origin";
    return;
  }
  // Tried without blocking first, so that the message below appears only when there really is a
  // wait.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  std::fprintf(stderr, "waiting for %s: another end-to-end run is using port %d\n", PORT_LOCK_FILE, PORT);
  // A signal may interrupt the blocking call without the lock being taken, so EINTR asks again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

PortLock::~PortLock() {
  // Closing the descriptor releases the lock. O_CLOEXEC at the open matters for this: a spawned
  // program that inherited the descriptor would keep the port locked after the close.
  if (fd_ >= 0) ::close(fd_);
}

Harness::Harness() {
  // In a network of its own the fixed port cannot clash with another run and no lock is needed. If
  // the process is still in the network it started in, the port is shared and the lock is taken,
  // possibly after a wait. Anything in between is a failure. It all comes before the bind below.
  if (!own_network()) {
    if (current_network() != started_network()) {
      ADD_FAILURE() << "the test's own network is unusable: " << own_network_refusal();
      return;
    }
    port_lock_.emplace();
  }
  // A certificate for this run only, for both host names the tests use.
  auto made = testkit::make_test_certificate(home());
  // The early returns leave server_ empty, which is why the destructor and close_origin test it
  // before stopping anything.
  if (!made) {
    ADD_FAILURE() << made.error();
    return;
  }
  cert_ = made->cert;
  key_ = made->key;

  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  // The handlers run on the server's own threads while the test waits on another, so the lists and
  // pages_ are touched only under mu_. Waiters are woken after the lock is let go.
  server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    auto j = core::parse_json(req.body);
    {
      std::lock_guard lock(mu_);
      // A body that is not JSON is kept under the name "unreadable" with its raw text, so that it
      // appears in the list wait_for prints on failure.
      reports_.push_back(j ? *j : core::Json{{"what", "unreadable"}, {"data", req.body}});
    }
    cv_.notify_all();
    res.set_content("{}", "application/json");
  });
  // Must be registered before the catch-all below, since httplib takes the first GET pattern that
  // matches. The query parameters become the report, as in ?a=1 giving {"a": "1"}; of a repeated
  // one the last value stays.
  server_->Get("/local-report", [this](const httplib::Request& req, httplib::Response& res) {
    core::Json j = core::Json::object();
    for (const auto& [k, v] : req.params) j[k] = v;
    {
      std::lock_guard lock(mu_);
      local_reports_.push_back(j);
    }
    cv_.notify_all();
    res.set_content("<p>reported</p>", "text/html");
  });
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Looked up at each request, so a page given to serve() while the program runs counts from the
    // next request on.
    std::lock_guard lock(mu_);
    auto it = pages_.find(req.path);
    if (it == pages_.end()) {
      res.status = 404;
      return;
    }
    // A page's own Content-Type is the one it goes out with (a feed, an archive), else HTML.
    const auto& headers = it->second.headers;
    const bool typed = headers.count("Content-Type") != 0;
    // Content-Type is held back here because both ways of answering below are given it themselves.
    for (const auto& [k, v] : headers)
      if (k != "Content-Type") res.set_header(k, v);
    if (it->second.hangs) {
      const auto type = typed ? headers.at("Content-Type") : "text/html";
      // Sends the body as the first chunk and then keeps the response open, so the page never
      // finishes loading. The body is captured by copy: the provider runs after this handler has
      // released mu_, when serve() may already have replaced the page.
      res.set_chunked_content_provider(type,
                                       [this, body = it->second.body](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0 && !body.empty()) return sink.write(body.data(), body.size());
                                         // Nothing more, for as long as the peer and the server last.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         // Returning false ends the response. closing_ has to be
                                         // set before the server is stopped, or the thread serving
                                         // a hanging page would stay here and the join would wait
                                         // for it.
                                         return sink.is_writable() && !closing_.load();
                                       });
      return;
    }
    res.set_content(it->second.body, typed ? headers.at("Content-Type") : "text/html; charset=utf-8");
  });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mu_);
    // Records the method and the path without its query, as in "GET /editor", and includes
    // requests answered with 404.
    requested_.push_back(req.method + " " + req.path);
  });
  // Not httplib's default SO_REUSEPORT: with it a second server of the same user binds the same
  // port beside this one and the kernel hands each connection to either, so one run serves the
  // other's pages. Without it the second bind fails and says so.
  server_->set_socket_options([](int sock) {
    // Lets the next harness bind the fixed port while connections of the last one are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Binding happens here rather than on the server thread, so a failure is reported to the running
  // test, and connections made before the thread starts accepting are queued. After a failed bind
  // there is no thread, which stop_server allows for.
  if (!server_->bind_to_port("127.0.0.1", PORT)) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << PORT << " (is another end-to-end run using it?)";
    return;
  }
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
}

namespace {

// httplib's stop() does nothing until the server thread has begun listening, and that thread then
// listens for ever: a harness ended right after it began (nothing launched) waits for it first.
void stop_server(httplib::SSLServer& server, std::thread& thread) {
  // The wait is bounded at about a minute of sleeps. Without a joinable thread, after a failed
  // bind or an earlier close_origin, there is nothing to wait for.
  if (thread.joinable())
    for (int i = 0; i < 6000 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);
  server.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace

Harness::~Harness() {
  // The program goes first, while its origin still answers; then closing_ frees hanging responses,
  // and only then can the server thread be joined. A session already reaped is not signalled
  // again.
  if (program_ > 0 && !session_.reaped()) stop();
  closing_ = true;
  if (server_) stop_server(*server_, server_thread_);
}

void Harness::serve(const std::string& path, Page page) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(page);
}

void Harness::close_origin() {
  // Takes the origin away while the program keeps running. closing_ stays set and nothing here
  // starts the server again, so this is final for the harness.
  closing_ = true;
  if (server_) stop_server(*server_, server_thread_);
}

std::vector<std::string> Harness::requested_paths() const {
  std::lock_guard lock(mu_);
  return requested_;
}

std::map<std::string, std::string> Harness::program_env(const std::string& start_url) const {
  // The script path must be the one evaluate_once writes. The x11 backend keeps the program on the
  // display that xdotool works on.
  return {{"DISPLAY", display_.name()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"MARLOW_TEST_TLS_CERT", cert_.string()},
          {"MARLOW_E2E_EVAL_FILE", (home() / "e2e-eval.js").string()},
          {"MARLOW_E2E_START_URL", start_url}};
}

void Harness::launch(const std::string& start_url, const std::map<std::string, std::string>& extra_env,
                     const std::vector<std::string>& before) {
  ASSERT_FALSE(display_.name().empty());
  auto env = program_env(start_url);
  // Values from the caller replace the defaults of program_env.
  for (const auto& [k, v] : extra_env) env[k] = v;
  {
    std::lock_guard lock(mu_);
    // Reports of an earlier launch would otherwise satisfy a wait at once. requested_ is kept and
    // so runs across launches.
    reports_.clear();
    local_reports_.clear();
  }
  // "--" ends the options of dbus-run-session. `before` is put ahead of the program, so {"nice",
  // "-n", "5"} runs "nice -n 5 .../marlow-desktop" inside the new session bus.
  std::vector<std::string> args = {"--"};
  args.insert(args.end(), before.begin(), before.end());
  args.push_back(program_path().string());
  // Removing WAYLAND_DISPLAY and the inherited bus address cuts the program off from the desktop
  // the tests were started on. The process group of its own lets launch_on_editor kill the session
  // and its children together.
  auto s = core::spawn({.program = "dbus-run-session",
                        .args = args,
                        .env = env,
                        .env_remove = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                        .new_process_group = true,
                        .stdout_mode = core::Stdio::Inherit,
                        .stderr_mode = core::Stdio::Inherit});
  ASSERT_TRUE(s) << "cannot start the program: " << s.error();
  session_ = std::move(*s);
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  // The spawned process is dbus-run-session, so the program is looked for among its descendants;
  // program_ is that pid and session_ the wrapper's. The search ends early if the wrapper has
  // already exited.
  while (std::chrono::steady_clock::now() < deadline && !session_.try_wait()) {
    if (auto pid = find_descendant(session_.pid(), "marlow-desktop")) {
      program_ = *pid;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "marlow-desktop did not start";
}

namespace {

// Every thread's stack of a running process, read by gdb (bounded), for a note on a hung launch.
std::string thread_stacks(pid_t pid) {
  auto r = core::run_capture({.program = "timeout",
                              .args = {"60", "gdb", "-batch", "-nx", "-iex", "set print thread-events off", "-p",
                                       std::to_string(pid), "-ex", "thread apply all bt 30"}});
  if (!r) return "gdb could not run: " + r.error() + "\n";
  // The text is cut at 64000 bytes and marked, to keep a note on many threads readable in the test
  // output.
  return r->out.size() > 64000 ? r->out.substr(0, 64000) + "\n[...]\n" : r->out;
}

}  // namespace

void Harness::launch_on_editor(const std::map<std::string, std::string>& extra_env) {
  serve("/editor", editor_page());
  ASSERT_NO_FATAL_FAILURE(launch(std::string(ORIGIN) + "/editor", extra_env));
  // Now and then, on a busy machine, a launch stops in the toolkit's start-up before the web
  // engine comes up (its cause is not found yet). The tests on the editor are about what the
  // program does once up: such a launch is told, with its threads' stacks, killed and started
  // once more. A second launch that hangs fails the test.
  const bool up = wait_for_quietly(report_named("editor"));
  // Only a launch that is still running is retried. One that has ended falls through to
  // wait_report, which fails with the log. The second launch clears the reports, so it must report
  // for itself.
  if (!up && program_ > 0 && !session_.try_wait()) {
    std::printf("[   NOTE   ] the program did not come up on the editor page within %lld s; its threads:\n%s\n",
                static_cast<long long>(PATIENCE.count()), thread_stacks(program_).c_str());
    std::fflush(stdout);
    ::kill(-session_.pid(), SIGKILL);
    (void)session_.wait();
    // The old pid may be given to another process, so it is forgotten before the next launch,
    // which could fail and leave it in place.
    program_ = -1;
    ASSERT_NO_FATAL_FAILURE(launch(std::string(ORIGIN) + "/editor", extra_env));
  }
  ASSERT_EQ(wait_report("editor"), true) << log();
}

void Harness::open_studio(std::size_t nth) {
  constexpr const char* OPENED = "studio: window opened on";
  // One request may reach a page that is not ready for it, so it is repeated until the log shows
  // the nth opening since the log began. The trailing 1 makes the script answer with a plain value
  // instead of the call's result.
  for (int i = 0; i < 20 && log_count(OPENED) < nth; ++i) {
    evaluate("window.__MARLOW_SHELL__.invoke('studio_open_window', {}); 1");
    if (log_count(OPENED) < nth) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(wait_log_count(OPENED, nth)) << log();
}

int Harness::stop() {
  // The signal goes to the program itself and not to its wrapper, so the wrapper lives on to pass
  // back the program's status.
  if (program_ > 0 && !session_.reaped()) ::kill(program_, SIGTERM);
  return wait_end();
}

int Harness::wait_end() {
  // Cleared first, so that nothing afterwards signals a pid that may have been reused. The result
  // follows the shell's convention: an exit gives its code, and death by SIGTERM (15) gives 128 +
  // 15 = 143.
  program_ = -1;
  if (auto st = session_.try_wait()) return st->exited ? st->code : 128 + st->signal;
  // dbus-run-session ends with the program and answers its status.
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = session_.try_wait()) return st->exited ? st->code : 128 + st->signal;
    std::this_thread::sleep_for(50ms);
  }
  session_.kill(SIGKILL);
  (void)session_.wait();
  ADD_FAILURE() << "the program did not end";
  return -1;
}

pid_t Harness::program_pid() { return program_; }

int Harness::launch_again() {
  // The second copy must find the first on its session bus, whose address only the processes
  // inside that session have; it is read from the running program's environment. Call this while
  // program_ is alive, as an ended one gives no address. run_capture returns when the second copy
  // has ended.
  auto env = environ_of(program_);
  auto bus = env.find("DBUS_SESSION_BUS_ADDRESS");
  if (bus == env.end()) {
    ADD_FAILURE() << "the program has no session bus address";
    return -1;
  }
  auto extra = program_env(std::string(ORIGIN) + "/second");
  extra["DBUS_SESSION_BUS_ADDRESS"] = bus->second;
  auto r = core::run_capture({.program = program_path().string(), .env = extra, .env_remove = {"WAYLAND_DISPLAY"}});
  if (!r) {
    ADD_FAILURE() << r.error();
    return -1;
  }
  return r->status.exited ? r->status.code : 128 + r->status.signal;
}

core::Captured Harness::activate_action(const std::string& action) {
  // The object path is the application id with slashes for dots. "[]" passes no parameter to the
  // action and "{}" no platform data.
  return call_application("/com/fenwick/marlow", "org.gtk.Actions.Activate", {action, "[]", "{}"});
}

core::Captured Harness::call_application(const std::string& object_path, const std::string& method,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"call",          "--session", "--dest",   "com.fenwick.marlow",
                                   "--object-path", object_path, "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in_session("gdbus", std::move(argv));
}

core::Captured Harness::run_in_session(const std::string& program, std::vector<std::string> args) {
  // Joins the program's own session bus in the same way as launch_again. A command that could not
  // be run is reported as a failure and gives an empty result, so callers get no output rather
  // than an exception.
  auto env = environ_of(program_);
  auto bus = env.find("DBUS_SESSION_BUS_ADDRESS");
  if (bus == env.end()) {
    ADD_FAILURE() << "the program has no session bus address";
    return {};
  }
  auto r = core::run_capture({.program = program,
                              .args = std::move(args),
                              .env = {{"DISPLAY", display_.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus->second}}});
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error();
    return {};
  }
  return std::move(*r);
}

std::size_t Harness::log_count(const std::string& text) const {
  const std::string all = log();
  std::size_t n = 0;
  // Counts without overlap, moving on by the length of the text: "aa" occurs twice in "aaaa". The
  // text must not be empty, or the search would not advance.
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// The log is counted from its start, so to wait for something new a caller takes log_count first
// and asks for one more, as evaluate_once does.
bool Harness::wait_log_count(const std::string& text, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_count(text) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

namespace {

// The windows whose pages are ES modules, with the folder of ui/ that holds their files. A script
// evaluated on that page (not on another page the window shows) reads the modules' exports as
// names, as the modules' own code does: once the page has loaded, the modules are imported again
// (the engine hands back the very instances the page runs) and made one scope, live, that the
// script runs in. An export cannot be assigned from there: only its module does that.
const std::map<std::string, std::string, std::less<>> MODULE_PAGES = {{"studio", "studio"}, {"trimhall", "trimhall"}};
// Serves as a prefix: evaluate asks again for as long as an answer starts with it, and an import
// error may follow it.
constexpr std::string_view SCOPE_PENDING = "e2e: the page modules are not in scope yet";

std::string in_module_scope(const std::string& folder, const std::string& script) {
  std::vector<std::string> files;
  const fs::path root = fs::path(MARLOW_SOURCE_DIR) / "ui";
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") {
      files.push_back("/" + entry.path().lexically_relative(root).generic_string());
    }
  }
  // Directory order is unspecified. Sorting fixes which module answers when two export the same
  // name, since the scope takes the first that has it.
  std::sort(files.begin(), files.end());
  // The script has three ways to go. On another page it runs plainly. On the module page without a
  // scope it starts the imports, once, and answers that the scope is pending; a failed import
  // clears the marker so the next request tries again. With the scope made it runs inside `with`,
  // where names no module exports fall through to the globals. Doubled braces are fmt's escape for
  // single ones, and the script sits on its own lines so that a trailing comment in it cannot
  // swallow a brace.
  return fmt::format(R"JS(if (location.pathname !== '/{}.html') {{
{}
}} else if (!window.__marlowScope) {{
  if (document.readyState === 'complete' && !window.__marlowScopeMaking) {{
    window.__marlowScopeMaking = Promise.all({}.map(function (f) {{ return import(f); }})).then(function (ms) {{
      window.__marlowScope = new Proxy({{}}, {{
        has: function (t, k) {{ return ms.some(function (m) {{ return k in m; }}); }},
        get: function (t, k) {{ var m = ms.find(function (x) {{ return k in x; }}); return m ? m[k] : undefined; }},
        set: function (t, k) {{ throw new TypeError(String(k) + ' is exported by a module of the page: only that module assigns it'); }}
      }});
    }}, function (e) {{ window.__marlowScopeMaking = null; window.__marlowScopeError = String(e); }});
  }}
  '{}' + (window.__marlowScopeError ? ': ' + window.__marlowScopeError : '');
}} else with (window.__marlowScope) {{
{}
}})JS",
                     folder, script, core::Json(files).dump(), SCOPE_PENDING, script);
}

}  // namespace

core::Json Harness::evaluate(const std::string& script, const std::string& window) {
  const auto page = MODULE_PAGES.find(window);
  // Windows outside MODULE_PAGES get the script as it is. For the others each pending answer costs
  // a full round trip, repeated until the imports are done. A page that is loaded anew loses its
  // scope and goes through this again.
  if (page == MODULE_PAGES.end()) return evaluate_once(script, window);
  const std::string scoped = in_module_scope(page->second, script);
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  for (;;) {
    core::Json answer = evaluate_once(scoped, window);
    if (!answer.is_string() || !answer.get<std::string>().starts_with(SCOPE_PENDING)) return answer;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << answer.get<std::string>() << "\n" << log();
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
}

core::Json Harness::evaluate_once(const std::string& script, const std::string& window) {
  constexpr std::string_view MARK = "e2e eval: ";
  {
    // The block closes, and so flushes, both files before the signal asks the program to read
    // them. There is one pair of files, so evaluations must not overlap.
    std::ofstream out(home() / "e2e-eval.js", std::ios::binary | std::ios::trunc);
    out << script;
    std::ofstream label(home() / "e2e-eval.js.window", std::ios::binary | std::ios::trunc);
    label << window;
  }
  // Counted before the signal, so that an answer already in the log is not taken for this one.
  const std::size_t before = log_count(std::string(MARK));
  ::kill(program_, SIGUSR2);
  if (!wait_log_count(std::string(MARK), before + 1)) {
    ADD_FAILURE() << "the page evaluation did not answer\n" << log();
    return nullptr;
  }
  const std::string all = log();
  std::size_t at = std::string::npos;
  // Stops at mark number before + 1. With two earlier answers the loop runs for i = 0, 1 and 2,
  // and `at` ends on the third mark.
  for (std::size_t i = 0, from = 0; i <= before; ++i, from = at + MARK.size()) at = all.find(MARK, from);
  const std::size_t start = at + MARK.size();
  // The answer is what follows the mark up to the end of the line. Text that parses as JSON comes
  // back as its value, so 42 is a number and a JSON.stringify result an object; other text comes
  // back as a string.
  const std::string text = all.substr(start, all.find('\n', start) - start);
  auto parsed = core::parse_json(text);
  return parsed ? *parsed : core::Json(text);
}

core::Json Harness::evaluate_until(const std::string& script, const std::string& window) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  core::Json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = evaluate(script, window);
    // Only null and undefined, also when they arrive as text, mean "not yet"; 0 and false are
    // answers. The deadline is checked between evaluations, so a slow one can overrun it. Running
    // out gives null, and the caller decides whether that is a failure.
    if (!last.is_null() && last != "null" && last != "undefined") return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return nullptr;
}

core::Captured Harness::run_on_display(const std::string& program, std::vector<std::string> args) {
  auto r = core::run_capture({.program = program, .args = std::move(args), .env = {{"DISPLAY", display_.name()}}});
  // Only a command that could not be run is a failure here. A nonzero exit is left to the caller,
  // and dismiss_alert polls for just that.
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error();
    return {};
  }
  return std::move(*r);
}

std::optional<Harness::Geometry> Harness::window_geometry() {
  auto found =
      run_on_display("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(program_), "--class", "marlow"});
  std::istringstream ids(found.out);
  std::string id;
  // Of several matching windows the first one listed is taken.
  if (!(ids >> id)) return std::nullopt;
  return geometry_of(id);
}

std::optional<Harness::Geometry> Harness::geometry_of(const std::string& id) {
  auto shape = run_on_display("xdotool", {"getwindowgeometry", "--shell", id});
  Geometry g;
  std::istringstream lines(shape.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The --shell form prints lines such as "WIDTH=1280": '=' is at index 5 and the number is read
    // from index 6. Other keys are ignored, and a width that is not above zero counts as no
    // geometry.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  if (g.width <= 0) return std::nullopt;
  return g;
}

namespace {

// xdotool matches names as extended regular expressions: the text is matched literally.
std::string literal_pattern(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    // "Save (1)?" becomes "Save \(1\)\?".
    if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

std::optional<std::string> Harness::wait_window(const std::string& title) {
  // Anchored at both ends, so a longer title containing this one does not match;
  // wait_window_titled_from leaves the end open.
  return wait_window_matching("^" + literal_pattern(title) + "$");
}

std::optional<std::string> Harness::wait_window_titled_from(const std::string& prefix) {
  return wait_window_matching("^" + literal_pattern(prefix));
}

std::optional<std::string> Harness::wait_window_matching(const std::string& pattern) {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    // A program that has ended shows no more windows: say so, with the display's state, at once.
    if (program_ <= 0 || testkit::process_gone(program_)) {
      std::printf("[   NOTE   ] no window matching %s: the program has ended\n%s\n", pattern.c_str(),
                  display_.state().c_str());
      std::fflush(stdout);
      return std::nullopt;
    }
    // --all: the program's windows AND that name (xdotool's default is either).
    auto found = run_on_display(
        "xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(program_), "--name", pattern});
    // The first id listed is returned. When none turns up in time the result is empty and no
    // failure is recorded here.
    std::istringstream ids(found.out);
    if (std::string id; ids >> id) return id;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

core::Captured Harness::press_keys(const std::string& window, const std::vector<std::string>& keys) {
  // --sync waits until the server reports the focus there; timeout bounds that wait.
  std::vector<std::string> args = {
      std::to_string(PATIENCE.count()), "xdotool", "windowfocus", "--sync", window, "key", "--delay", "100"};
  // The keys go to whichever window holds the focus, as no window is named for them, so the focus
  // must have arrived first. All of them are pressed in one xdotool run, in the order given.
  args.insert(args.end(), keys.begin(), keys.end());
  return run_on_display("timeout", std::move(args));
}

core::Captured Harness::type_text(const std::string& window, const std::string& text) {
  // "--" ends the options, so text that starts with a dash is typed and not parsed.
  return run_on_display("timeout", {std::to_string(PATIENCE.count()), "xdotool", "windowfocus", "--sync", window,
                                    "type", "--delay", "30", "--", text});
}

std::optional<std::pair<long, long>> Harness::screen_point(const std::string& id, const std::string& label, double x,
                                                           double y) {
  const core::Json view = evaluate(
      "JSON.stringify({ w: window.innerWidth, h: window.innerHeight, r: window.devicePixelRatio || 1 })", label);
  const auto g = geometry_of(id);
  if (!view.is_object() || !g) return std::nullopt;
  const double r = view["r"].get<double>();
  // The web view fills the window below any title bar or menu bar the toolkit draws.
  const double left = std::max(0.0, g->width - view["w"].get<double>() * r);
  const double top = std::max(0.0, g->height - view["h"].get<double>() * r);
  return std::pair{std::lround(g->x + left + x * r), std::lround(g->y + top + y * r)};
}

core::Captured Harness::accessible_controls(const std::string& mode, const std::vector<std::string>& names) {
  std::vector<std::string> args = {std::string(MARLOW_SOURCE_DIR) + "/tests/e2e/menu_popover.py",
                                   std::to_string(program_pid()), std::to_string(PATIENCE.count()), mode};
  args.insert(args.end(), names.begin(), names.end());
  return run_in_session("/usr/bin/python3", std::move(args));
}

bool Harness::click_page(const std::string& id, const std::string& label, double x, double y) {
  // The window is raised so that no other covers the point, and --sync waits for the pointer to
  // arrive before the click. True means that xdotool succeeded, not that the page has reacted.
  const auto at = screen_point(id, label, x, y);
  if (!at) return false;
  const auto done =
      run_on_display("timeout", {std::to_string(PATIENCE.count()), "xdotool", "windowraise", id, "mousemove", "--sync",
                                 std::to_string(at->first), std::to_string(at->second), "click", "1"});
  return done.status.success();
}

std::optional<std::array<int, 3>> Harness::page_pixel(const std::string& id, const std::string& label, double x,
                                                      double y) {
  const auto at = screen_point(id, label, x, y);
  if (!at) return std::nullopt;
  // What the display shows there, as ImageMagick reads the screen: "0,0: (r,g,b) ...".
  const auto shot = run_on_display(
      "import", {"-window", "root", "-crop", fmt::format("1x1+{}+{}", at->first, at->second), "-depth", "8", "txt:-"});
  if (!shot.status.success()) return std::nullopt;
  const auto open = shot.out.find("0,0: (");
  if (open == std::string::npos) return std::nullopt;
  std::array<int, 3> rgb{};
  // The offset 6 is the length of "0,0: (", so "0,0: (18,52,86)" gives 18, 52 and 86. Colours
  // printed in another form do not yield three integers and give an empty result.
  if (std::sscanf(shot.out.c_str() + open + 6, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) return std::nullopt;
  return rgb;
}

bool Harness::click_element(const std::string& id, const std::string& label, const std::string& selector) {
  // Asks once, without waiting or scrolling: an element that is missing or has no size gives
  // false. The selector is passed as a JSON string, which quotes it for JavaScript.
  const core::Json box = evaluate(
      "(function (e) { if (!e) return null; var r = e.getBoundingClientRect();"
      " return r.width > 0 && r.height > 0 ? JSON.stringify({ x: r.left + r.width / 2, y: r.top + r.height / 2 }) : "
      "null;"
      " })(document.querySelector(" +
          core::Json(selector).dump() + "))",
      label);
  if (!box.is_object()) return false;
  return click_page(id, label, box["x"].get<double>(), box["y"].get<double>());
}

std::vector<core::Json> Harness::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool Harness::wait_for_quietly(const std::function<std::optional<core::Json>()>& find) {
  std::unique_lock lock(mu_);
  // `find` runs with mu_ held, so it reads the lists directly and must not lock mu_ itself, as
  // reports() does.
  return cv_.wait_for(lock, PATIENCE, [&] { return find().has_value(); });
}

core::Json Harness::wait_for(const std::function<std::optional<core::Json>()>& find, const std::string& what) {
  std::unique_lock lock(mu_);
  std::optional<core::Json> found;
  // The value is kept from the very check that succeeded, still under the lock. On a timeout the
  // failure lists every report received, and null is returned.
  cv_.wait_for(lock, PATIENCE, [&] { return (found = find()).has_value(); });
  if (found) return *found;
  std::string seen;
  for (const auto& r : reports_) seen += core::dump_compact(r) + "\n";
  ADD_FAILURE() << "no " << what << " arrived; the pages reported:\n" << seen << "log:\n" << log();
  return nullptr;
}

std::function<std::optional<core::Json>()> Harness::report_named(const std::string& what) {
  return [this, what]() -> std::optional<core::Json> {
    for (const auto& r : reports_) {
      // The first report of that name wins. One without data gives a null value, which still
      // counts as found.
      if (r.value("what", "") == what) return r.contains("data") ? r["data"] : core::Json();
    }
    return std::nullopt;
  };
}

core::Json Harness::wait_report(const std::string& what) {
  // Reports are not used up: waiting again for the same name returns the same one at once, until
  // launch() clears the list.
  return wait_for(report_named(what), "report \"" + what + "\"");
}

core::Json Harness::wait_local_report() {
  return wait_for(
      [&]() -> std::optional<core::Json> {
        if (local_reports_.empty()) return std::nullopt;
        // The oldest local report since the last launch, and the same one again on a further call.
        return local_reports_.front();
      },
      "local page report");
}

std::string Harness::log() const { return read_text(home() / ".local/state/com.fenwick.marlow/logs/Marlow.log"); }

bool Harness::wait_log(const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    // Text logged before the call counts too; wait_log_count is the one to use for a fresh
    // occurrence.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What the page shows of the offline card: in the document, displayed, visible, opaque, with a
// real box, and the topmost thing at the centre of its dialog.
const char* const CARD_SHOWN = R"JS(JSON.stringify((() => {
  const host = document.querySelector('[data-marlow-offline]');
  if (!host) return { found: false };
  const root = host.shadowRoot;
  const dialog = root && root.querySelector('[role=alertdialog]');
  const hs = getComputedStyle(host);
  const out = { found: true, connected: host.isConnected, display: hs.display, visibility: hs.visibility,
    dialog: !!dialog };
  if (!dialog) return out;
  const ds = getComputedStyle(dialog);
  const r = dialog.getBoundingClientRect();
  out.dialogVisibility = ds.visibility;
  out.opaque = Number(hs.opacity) > 0 && Number(ds.opacity) > 0;
  out.box = r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  out.onTop = document.elementFromPoint(x, y) === host && dialog.contains(root.elementFromPoint(x, y));
  return out;
})()))JS";

// Asks the page until the card's dialog is there (it is drawn a moment after the log line), then
// checks that it is really shown.
void expect_offline_card_shown(Harness& h) {
  core::Json seen;
  for (int i = 0; i < 100; ++i) {
    seen = h.evaluate(CARD_SHOWN);
    // Opacity is waited for along with the dialog, so a card that is still fading in is not judged
    // too early. The other properties are left to the checks below, which name what is wrong.
    if (seen.is_object() && seen.value("dialog", false) && seen.value("opaque", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  // Fatal, because value() throws on anything but an object. Without a dialog the page leaves out
  // dialogVisibility, opaque, box and onTop, and the defaults given below then fail those checks.
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen.value("found", false), true) << seen.dump();
  EXPECT_EQ(seen.value("connected", false), true) << seen.dump();
  EXPECT_NE(seen.value("display", ""), "none") << seen.dump();
  EXPECT_EQ(seen.value("visibility", ""), "visible") << seen.dump();
  EXPECT_EQ(seen.value("dialogVisibility", ""), "visible") << seen.dump();
  EXPECT_EQ(seen.value("opaque", false), true) << seen.dump();
  EXPECT_EQ(seen.value("box", false), true) << seen.dump();
  EXPECT_EQ(seen.value("onTop", false), true) << seen.dump();
}

core::Json offline_card_control(Harness& h, const std::string& id) {
  // The control is looked up in the host's shadow root, which a document query does not reach
  // into. Until it exists with some width the script answers null and is asked again. The result
  // is its centre in page coordinates, the form click_page takes.
  return h.evaluate_until(
      "JSON.stringify((() => { const host = document.querySelector('[data-marlow-offline]');"
      " const b = host && host.shadowRoot && host.shadowRoot.getElementById(" +
      core::Json(id).dump() +
      "); if (!b) return null; const r = b.getBoundingClientRect();"
      " return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null; })())");
}

}  // namespace marlow::e2e
