/*
 * Gives tests their surroundings and their tools: temporary folders, environment variables put
 * back on destruction, a virtual display, child processes, media probes and process checks.
 * Commands mostly go through run(), which turns a finished or unstartable child into one
 * RunResult; the ffmpeg, ffprobe and ipc helpers add their arguments and read its output. The
 * scoped types change the whole process's environment, so scopes that touch the same variable must
 * end in reverse order. Some helpers report failures to gtest themselves, while others throw or
 * leave the result to the caller.
 */
#include "support/testkit.hpp"
#include "support/own_process.hpp"

#include "core/child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace marlow::testkit {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in this buffer, so it has to be a writable string,
  // and the path is taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "marlow-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Works through error codes, since an exception must not leave a destructor; what cannot be
// removed stays behind silently.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second check the permissions of a folder outside
    // this tree could be changed through a link. The iterator enters a folder only on the next
    // increment, after its permissions were widened here.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

namespace {
// Keeps an unset variable (nullopt) apart from one set to an empty string, so that restoring can
// unset it again.
std::optional<std::string> getenv_opt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void setenv_opt(const std::string& name, const std::optional<std::string>& v) {
  if (v) ::setenv(name.c_str(), v->c_str(), 1);
  else ::unsetenv(name.c_str());
}
}  // namespace

ScopedHome::ScopedHome() {
  // Each variable with its folder below the temporary one; the empty entry makes HOME that folder
  // itself.
  const std::map<std::string, std::string> vars = {{"HOME", ""},
                                                   {"XDG_DATA_HOME", ".local/share"},
                                                   {"XDG_STATE_HOME", ".local/state"},
                                                   {"XDG_CACHE_HOME", ".cache"},
                                                   {"XDG_CONFIG_HOME", ".config"},
                                                   {"TMPDIR", "tmp"}};
  for (const auto& [name, rel] : vars) {
    // The old value has to be saved before setenv replaces it below.
    saved_[name] = getenv_opt(name);
    fs::path p = rel.empty() ? dir_.path() : dir_.path() / rel;
    fs::create_directories(p);
    ::setenv(name.c_str(), p.c_str(), 1);
  }
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, v] : saved_) setenv_opt(name, v);
}

// A nullopt value unsets the variable for the scope's lifetime.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  saved_ = getenv_opt(name_);
  setenv_opt(name_, value);
}
ScopedEnv::~ScopedEnv() { setenv_opt(name_, saved_); }

// Returns only once the display number has been read, so the name can be used at once. On failure
// the test is marked failed and the name is not set here.
VirtualDisplay::VirtualDisplay() {
  // -displayfd: Xvfb takes a free display and writes its number there once it accepts clients.
  // -noreset: the server stays as it is when its last client leaves (the tests' probes come and
  // go between program launches), instead of tearing down and rebuilding itself each time.
  // Its own words go to a file, shown when it ends before the test does.
  core::Command cmd{.program = "/bin/sh",
                    .args = {"-c", "exec Xvfb \"$@\" 2>\"$0\"", (log_dir_ / "xvfb.log").string(), "-displayfd", "1",
                             "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                    .new_process_group = true,
                    .stderr_mode = core::Stdio::Null};
  auto started = core::spawn(cmd);
  if (!started) {
    ADD_FAILURE() << "cannot start Xvfb: " << started.error();
    return;
  }
  xvfb_ = std::move(started.value());
  std::string number;
  // Waits in slices of 100 ms, at most 600 of them.
  pollfd pfd{xvfb_.stdout_fd(), POLLIN, 0};
  // Xvfb starts in well under a second; a minute covers a machine under heavy load.
  for (int waited = 0; number.find('\n') == std::string::npos && waited < 600; ++waited) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[32];
    auto n = ::read(pfd.fd, buf, sizeof buf);
    // End of file before a newline means the server gave up; the check after the loop reports it.
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  ::close(xvfb_.take_stdout());
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not say which display it took\n" << state();
    return;
  }
  // The number "99" and its newline become the display name ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
  if (xvfb_.pid() <= 0) return;
  // Has to come before the kill, which would make an early end look like an ordinary one. A server
  // that crashed is still an unreaped zombie here, and process_gone counts that as gone.
  if (process_gone(xvfb_.pid())) ADD_FAILURE() << "the virtual display ended before the test did\n" << state();
  xvfb_.kill(SIGTERM);
  (void)xvfb_.wait();
}

std::string VirtualDisplay::state() const {
  std::string said = read_file(log_dir_ / "xvfb.log");
  // Keeps the tail of a long log, where the last words before an end stand.
  if (said.size() > 4000) said = "[...]" + said.substr(said.size() - 4000);
  // How it ended, read without reaping it: a crash (SIGSEGV, SIGABRT) or another's kill (SIGKILL).
  std::string how = " runs";
  // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; only a filled-in
  // si_pid tells that it ended. WNOWAIT leaves the child to be reaped by the destructor's wait.
  siginfo_t info{};
  if (xvfb_.pid() <= 0) {
    how = " never started";
  } else if (::waitid(P_PID, static_cast<id_t>(xvfb_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == xvfb_.pid()) {
    const bool exited = info.si_code == CLD_EXITED;
    how = " ended, " +
          core::ExitStatus{.exited = exited, .code = exited ? info.si_status : 0, .signal = exited ? 0 : info.si_status}
              .describe();
  }
  return "virtual display " + (name_.empty() ? std::string("(none)") : name_) + ": Xvfb " +
         std::to_string(xvfb_.pid()) + how + "; it said:\n" + said;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Replaces the first occurrence only. Throws when there is none, so a test cannot go on with a
// text it believes it has changed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("not in the text: " + std::string(from));
  return text.replace(at, from.size(), to);
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks with a list of folders still to visit, so one that cannot be opened is passed over without
// ending the walk. The result is sorted because directory order is unspecified.
std::vector<fs::path> regular_files_under(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      // The kind of the entry itself, not of a link's target: links are neither followed nor
      // listed, which also rules out endless loops.
      const fs::file_status kind = it->symlink_status(kind_ec);
      if (kind_ec) continue;
      if (fs::is_directory(kind)) folders.push_back(it->path());
      else if (fs::is_regular_file(kind)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The first item of argv is the program, and an empty list throws.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  RunResult r;
  core::Command cmd{.program = argv.at(0), .args = {argv.begin() + 1, argv.end()}, .env = env};
  auto captured = core::run_capture(cmd);
  if (!captured) {
    // The code a shell gives for a command it cannot find, so callers can check one exit code for
    // both cases.
    r.exit_code = 127;
    r.err = "spawn failed: " + captured.error();
    return r;
  }
  r.out = std::move(captured->out);
  r.err = std::move(captured->err);
  // A child ended by a signal has no exit code, so only the signal is filled in.
  if (captured->status.exited) r.exit_code = captured->status.code;
  else r.signal = captured->status.signal;
  return r;
}

// The parent starts this same program with a filter for the one test and an environment variable
// holding its name. The child reaches this function again, finds its own name there and runs the
// body, which is what stops the launching from repeating.
bool ran_in_own_process() {
  constexpr const char* OWN_PROCESS_VAR = "MARLOW_TEST_OWN_PROCESS";
  const auto* unit = ::testing::UnitTest::GetInstance();
  const auto* info = unit->current_test_info();
  // Outside a running test there is no name to filter by.
  if (!info) return false;
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv(OWN_PROCESS_VAR);
  // With just one test selected, this process already is the test's own.
  if ((mark && name == mark) || unit->test_to_run_count() == 1) return false;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test program to run " << name << " alone: " << ec.message();
    // The failure is already recorded; answering true keeps the body from running in the shared
    // process.
    return true;
  }
  const RunResult r = run({self.string(), "--gtest_filter=" + name}, {{OWN_PROCESS_VAR, name}});
  EXPECT_EQ(r.exit_code, 0) << name << ", run in a process of its own:\n" << r.out << r.err;
  return true;
}

fs::path source_dir() { return MARLOW_SOURCE_DIR_VALUE; }
fs::path stage_dir() { return MARLOW_STAGE_DIR_VALUE; }

// Overwrites existing outputs (-y) and fails the calling test when the command fails.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << "ffmpeg failed: " << r.err;
}

// Unlike ffmpeg(), leaves the exit code to the caller and the log at its usual level, so its
// messages can be examined in err.
RunResult run_ffmpeg(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-nostats"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

RunResult run_ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffprobe", "-hide_banner"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

namespace {
std::string without_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
}  // namespace

std::string ffprobe_text(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The "file:" prefix keeps a name with a colon in it from being taken for a protocol.
  argv.push_back("file:" + file.string());
  const RunResult r = run_ffprobe(argv);
  EXPECT_EQ(r.exit_code, 0) << "ffprobe failed: " << r.err;
  return without_line_ends(r.out);
}

// Asks for the first stream of the kind ("v" becomes "v:0") and prints the bare value without
// section or key. The exit code is not checked here.
std::string probe(const fs::path& file, const std::string& kind, const std::string& field) {
  return without_line_ends(run_ffprobe({"-v", "error", "-select_streams", kind + ":0", "-show_entries",
                                        "stream=" + field, "-of", "default=nw=1:nk=1", "file:" + file.string()})
                               .out);
}

// Decodes to raw 64-bit floats on stdout, with the channels interleaved. Without a filter the
// file's own rate and channel count stay.
std::vector<double> decoded_samples(const fs::path& file, const std::string& filters) {
  std::vector<std::string> args{"-v", "error", "-i", "file:" + file.string(), "-vn"};
  if (!filters.empty()) args.insert(args.end(), {"-af", filters});
  args.insert(args.end(), {"-f", "f64le", "-c:a", "pcm_f64le", "pipe:1"});
  const RunResult r = run_ffmpeg(args);
  EXPECT_EQ(r.exit_code, 0) << "ffmpeg could not decode " << file << ": " << r.err;
  // Eight bytes make one sample, so 16 bytes of output give 2; a failed decode gives an empty
  // list.
  std::vector<double> samples(r.exit_code == 0 ? r.out.size() / sizeof(double) : 0);
  std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(double));
  return samples;
}

IpcAnswer ipc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{(stage_dir() / "bin" / "marlow-ipc").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv, env);
  IpcAnswer a;
  a.exit_code = r.exit_code;
  // Output that is not JSON becomes the string "unparsed", so a test comparing values fails there
  // instead of throwing.
  a.value = core::parse_json(r.out).value_or(core::Json("unparsed"));
  // Each event is one line on stderr: "event <target> native-progress <payload>".
  const std::string prefix = "event * native-progress ";
  std::size_t at = 0;
  while ((at = r.err.find(prefix, at)) != std::string::npos) {
    at += prefix.size();
    // On a last line without a newline end is npos, and substr then simply takes the rest.
    const auto end = r.err.find('\n', at);
    if (auto e = core::parse_json(r.err.substr(at, end - at))) a.events.push_back(*e);
  }
  // Built before the two moves below, which empty the strings it is made from.
  a.raw = r.out + r.err;
  a.out = std::move(r.out);
  a.err = std::move(r.err);
  return a;
}

// Puts the command and its JSON arguments first, then the caller's window and, when given, its
// address, and passes the list to the other overload.
IpcAnswer ipc(const std::string& command, const std::string& args, const IpcCaller& caller,
              const std::vector<std::string>& more, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{command, args, "--window", caller.window};
  if (caller.url) argv.insert(argv.end(), {"--url", *caller.url});
  argv.insert(argv.end(), more.begin(), more.end());
  return ipc(argv, env);
}

// A zombie counts as gone: it has ended and only waits to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ")" is the one that closes it. In "42 (a) b) Z 1" the state is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  // Up to 500 waits of 10 ms, about five seconds; the state is then read once more for the answer.
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_gone(pid);
}

namespace {
// A process of the group that is not a zombie, from /proc/<pid>/stat (state, ppid, pgrp follow
// the command's closing parenthesis).
bool group_has_live_member(pid_t pgid) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    // Only the folders named by digits alone are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then no live member.
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}
}  // namespace

// Waits as eventually_gone does, but for the whole group, so children that outlive their leader
// are noticed too.
bool group_eventually_gone(pid_t pgid) {
  for (int i = 0; i < 500 && group_has_live_member(pgid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !group_has_live_member(pgid);
}

core::Result<TestCertificate> make_test_certificate(const std::filesystem::path& dir, const std::string& stem,
                                                    const std::vector<std::string>& extra_names) {
  TestCertificate made{dir / (stem + "-cert.pem"), dir / (stem + "-key.pem")};
  // Clients check the host against these names, so any further name a test connects by has to be
  // in extra_names; "a.test" adds ",DNS:a.test".
  std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2";
  for (const auto& n : extra_names) names += ",DNS:" + n;
  auto r = core::run_capture({.program = "openssl",
                              .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", made.key.string(), "-out", made.cert.string(), "-days", "2",
                                       "-subj", "/CN=localhost", "-addext", names}});
  if (!r) return core::err(r.error());
  if (!r->status.success()) return core::err("openssl could not make the test certificate: " + r->err);
  return made;
}

// Arrays one inside the other: a depth of 3 gives [[[]]], while 0 and 1 both give [].
core::Json nested(std::size_t depth) {
  core::Json root = core::Json::array();
  core::Json* at = &root;
  for (std::size_t i = 1; i < depth; ++i) {
    at->push_back(core::Json::array());
    // The pointer stays valid because each array gets a single item, and nothing is added to an
    // outer one afterwards.
    at = &at->back();
  }
  return root;
}

}  // namespace marlow::testkit
