// Shared test fixtures: a fresh temporary HOME with XDG folders, small file helpers, running a
// program and reading its output.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::testkit {

// A temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and TMPDIR at a
// fresh folder for the lifetime of the object, and restores them after.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or with nullopt unsets) one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// An X display of its own (Xvfb, which picks a free number) for the life of the object: for
// tests that start the real program, whose windows need one. Fails the test when Xvfb cannot
// start; name() is then empty.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N", what DISPLAY takes.
  const std::string& name() const { return name_; }
  // Whether Xvfb still runs, and what it said: for a failure's message.
  std::string state() const;

 private:
  TempDir log_dir_;
  core::Child xvfb_;
  std::string name_;
};

// Whether the process is gone (or only a zombie waiting for its new parent).
bool process_gone(pid_t pid);
// The same, asked again for up to five seconds.
bool eventually_gone(pid_t pid);
// Whether no process of the group is left but zombies, asked again for up to five seconds.
bool group_eventually_gone(pid_t pgid);

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The text with its first `from` made `to`: a stored file edited where it stands. Throws when
// `from` is not in it (the edit the test meant was not made).
std::string replaced(std::string text, std::string_view from, std::string_view to);

// A value of `depth` nested one-element arrays, built without recursion.
core::Json nested(std::size_t depth);
std::string read_file(const std::filesystem::path& path);
// Every regular file under `root` (links not followed), for a look at what a program left on disk.
// Entries that vanish during the walk (a helper daemon still tidying its socket folder, a temporary
// file renamed into place) are passed over, never thrown on, and never end the walk early.
std::vector<std::filesystem::path> regular_files_under(const std::filesystem::path& root);

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};
// Runs argv (no shell) with extra environment entries, stdin from /dev/null.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

std::filesystem::path source_dir();
std::filesystem::path stage_dir();

// The one way tests run ffmpeg and ffprobe (a lint refuses any other in tests/).
// Runs ffmpeg quietly ("-nostdin -hide_banner -loglevel error -y" before `args`, output path last);
// fails the test, with what ffmpeg said, when it fails.
void ffmpeg(const std::vector<std::string>& args);
// Runs ffmpeg ("-nostdin -hide_banner -nostats" before `args`) and keeps what it said: for a run
// whose output the test reads (a meter's summary on stderr, samples on "pipe:1") or whose
// failure it expects. Fails nothing itself.
RunResult run_ffmpeg(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// Runs ffprobe ("-hide_banner" before `args`) and keeps what it said; fails nothing itself.
RunResult run_ffprobe(const std::vector<std::string>& args);
// ffprobe's answer (quiet, trailing line ends cut) for the arguments, the file given as "file:"
// plus its path; fails the test when ffprobe does.
std::string ffprobe_text(const std::filesystem::path& file, const std::vector<std::string>& args);
// One field of ffprobe's answer for the first stream of a kind ("v" or "a"), e.g. "width"; empty
// when there is none.
std::string probe(const std::filesystem::path& file, const std::string& kind, const std::string& field);
// The file's sound decoded by ffmpeg as 64-bit samples, channels interleaved, after the audio
// filters `filters` (none: as it is); empty, with the test failed, when ffmpeg fails.
std::vector<double> decoded_samples(const std::filesystem::path& file, const std::string& filters = "");

// A call as a page makes it, through the staged marlow-ipc: the real grant check, dispatcher and
// caller checks, in a child process.
struct IpcAnswer {
  int exit_code = -1;
  core::Json value;  // the answer it printed, parsed; the string "unparsed" when it is not JSON
  std::string out, err;
  std::string raw;                 // out then err, for a failure's message
  std::vector<core::Json> events;  // the "native-progress" events it printed, in order
};
// The page a call comes from: its window and its address.
struct IpcCaller {
  std::string window = "main";
  std::optional<std::string> url;  // none: the main window's own page
};
// marlow-ipc with `args` as they stand ("--list", several calls joined by "--then", ...).
IpcAnswer ipc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// One command with its arguments (a JSON text) from `caller`, then any further marlow-ipc flags.
IpcAnswer ipc(const std::string& command, const std::string& args, const IpcCaller& caller,
              const std::vector<std::string>& more = {}, const std::map<std::string, std::string>& env = {});

// A self-signed certificate and its key, made by openssl into `dir` for this run only, valid for
// localhost, 127.0.0.1 and 127.0.0.2; the error text of openssl when it could not make them.
struct TestCertificate {
  std::filesystem::path cert, key;
};
// Valid for localhost, 127.0.0.1 and 127.0.0.2, and for each of `extra_names` (DNS names the
// tests map onto a loopback peer with MARLOW_TEST_CONNECT_TO).
core::Result<TestCertificate> make_test_certificate(const std::filesystem::path& dir, const std::string& stem = "tls",
                                                    const std::vector<std::string>& extra_names = {});

}  // namespace marlow::testkit
