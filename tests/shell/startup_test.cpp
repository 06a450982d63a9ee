// Start-up: the "--render-clip" mode that bypasses the shell, the set-up hook's effects, and
// the program ending cleanly on a signal.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "core/child.hpp"
#include "core/log.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/lib.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

std::string desktop() { return (testkit::stage_dir() / "bin" / "marlow-desktop").string(); }

std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root).string());
  return out;
}

}  // namespace

TEST(Startup, RenderClipIsAnArgumentComparedWhole) {
  const struct {
    std::vector<std::string> args;
    bool render;
  } cases[] = {
      {{"marlow-desktop", "--render-clip"}, true},
      {{"marlow-desktop", "--render-clip", "--in", "a.mp4"}, true},
      {{"marlow-desktop", "--in", "a.mp4", "--render-clip"}, true},
      {{"marlow-desktop", "--in", "--render-clip", "a.mp4"}, true},
      {{"--render-clip"}, true},
      {{"marlow-desktop"}, false},
      {{"marlow-desktop", "--render-clip=x"}, false},
      {{"marlow-desktop", "--Render-Clip"}, false},
      {{"marlow-desktop", "--RENDER-CLIP"}, false},
      {{"marlow-desktop", "--render-clip "}, false},
      {{"marlow-desktop", "-render-clip"}, false},
      {{"marlow-desktop", "--render-clips"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(lib::wants_render_clip(c.args), c.render) << joined;
  }
}

// The clip render is not built yet: its entry says so and ends with status 2. The mode
// creates nothing of the shell: no log file, no data folder.
TEST(Startup, RenderClipModeBypassesTheShell) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--render-clip", "--in", "x.mp4"},
                                               {"--in", "x.mp4", "--render-clip"},
                                               {"--in", "--render-clip", "x.mp4"}}) {
    testkit::ScopedHome home;
    std::vector<std::string> argv{desktop()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testkit::run(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "\n__MARLOW_RENDER_CLIP__ {\"error\":\"--src is required\",\"ok\":false}\n");
    EXPECT_TRUE(files_below(home.home()).empty()) << files_below(home.home())[0];
  }
}

// The mode renders with the media module staged beside the program, before any window exists.
TEST(Startup, RenderClipModeRendersWithTheStagedMediaModule) {
  testkit::ScopedHome home;
  const fs::path src = home.home() / "source.mp4";
  const fs::path out = home.home() / "clip.mp4";
  auto made =
      testkit::run_ffmpeg({"-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "1",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", src.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto r = testkit::run({desktop(), "--render-clip", "--src", src.string(), "--out", out.string(), "--end-ms", "200"},
                        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("\n__MARLOW_RENDER_CLIP__ {\"bytes\":")) << r.out;
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  auto probed = testkit::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                      "-of", "csv=p=0", "--", out.string()});
  EXPECT_EQ(probed.out, "1080,1920\n") << probed.err;
}

// FFmpeg and the codec libraries under it are opened on the first media use, from the module
// staged beside the program, never mapped while the window comes up (the dynamic loader's share
// of the start-up grows with every library). The loader's own listing of what the program maps.
TEST(Startup, TheProgramMapsNoFfmpegLibraryAtStartAndHasItsModuleBesideIt) {
  auto r = testkit::run({desktop()}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libwebkit2gtk-4.1.so"), std::string::npos) << r.out;
  for (const char* lib : {"libavformat.so", "libavcodec.so", "libavutil.so", "libswresample.so", "libx264.so"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib;
  }
  EXPECT_TRUE(fs::is_regular_file(testkit::stage_dir() / "lib" / "marlow" / "marlow-av.so"));
}

// "--help" (and "-h") print how the program is called and end at once, as "--version" does: no
// display is needed, nothing is written under the home.
TEST(Startup, HelpPrintsTheUsageAndEndsWithoutAWindow) {
  for (const char* help : {"--help", "-h"}) {
    testkit::ScopedHome home;
    auto r = testkit::run({desktop(), help}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.exit_code, 0) << help << r.err;
    EXPECT_EQ(r.out, lib::USAGE) << help;
    EXPECT_TRUE(r.out.starts_with("Usage: marlow-desktop\n")) << r.out;
    for (const char* arg : {"--version", "--help", "--release-version", "--render-clip"})
      EXPECT_NE(r.out.find(arg), std::string::npos) << arg;
    EXPECT_TRUE(files_below(home.home()).empty()) << files_below(home.home())[0];
  }
}

// What the log says of arguments nobody takes: each quoted on one line as valid UTF-8, a long one
// cut, and past a few only how many more.
TEST(Startup, ArgumentsTheProgramDoesNotTakeAreQuotedForTheLog) {
  EXPECT_TRUE(lib::ignored_arguments({"marlow-desktop"}).empty());
  EXPECT_EQ(lib::ignored_arguments({"marlow-desktop", "--help", "x"}),
            (std::vector<std::string>{"\"--help\"", "\"x\""}));
  EXPECT_EQ(lib::ignored_arguments({"marlow-desktop", "a\nb", std::string("\xff\xfe-", 3), "-"}),
            (std::vector<std::string>{"\"a\\nb\"", "\"\xef\xbf\xbd\xef\xbf\xbd-\"", "\"-\""}));
  const auto long_one = lib::ignored_arguments({"marlow-desktop", std::string(100000, 'a')});
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_LT(long_one[0].size(), 100u);
  std::vector<std::string> many{"marlow-desktop"};
  for (int i = 0; i < 20; ++i) many.push_back("--x" + std::to_string(i));
  const auto named = lib::ignored_arguments(many);
  ASSERT_EQ(named.size(), 9u);
  EXPECT_EQ(named[7], "\"--x7\"");
  EXPECT_EQ(named[8], "… and 12 more");
}

// Without the mode (an argument that only looks like it) the program starts: its log file
// appears, and a signal ends it cleanly. It runs on a display of its own and without a session
// bus, so it is its own single instance.
TEST(Startup, LookalikeArgumentsStartTheProgram) {
  testkit::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  for (const char* lookalike : {"--render-clip=x", "--RENDER-CLIP"}) {
    testkit::ScopedHome home;
    const fs::path log = home.home() / ".local/state/com.fenwick.marlow/logs/Marlow.log";
    core::Command cmd{.program = desktop(),
                      .args = {lookalike},
                      .env = {{"DISPLAY", display.name()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}},
                      .env_remove = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}};
    auto child = core::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    // Wait (without a time limit of our own) until set-up has written its first line.
    while (!(fs::exists(log) && testkit::read_file(log).find("log target installed") != std::string::npos)) {
      ASSERT_FALSE(child->try_wait()) << "the program ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child->kill(SIGTERM);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_NE(testkit::read_file(log).find("[marlow_desktop_lib][INFO] [bridge] log target installed: file + stderr"),
              std::string::npos);
    // The argument it does not take is named, not silently dropped.
    EXPECT_NE(testkit::read_file(log).find(std::string("ignoring the argument \"") + lookalike +
                                           "\" (marlow-desktop --help lists those it takes)"),
              std::string::npos)
        << testkit::read_file(log);
  }
}

// A session bus that takes the connection and then never answers (a hung or stopped daemon)
// holds the start for a bounded while only: the start says what it waits for, gives the bus up
// and comes up alone.
TEST(Startup, ASessionBusThatNeverAnswersIsGivenUpAndTheProgramComesUpAlone) {
  testkit::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  testkit::ScopedHome home;
  // Listens and never accepts: a connection is made (the kernel's backlog), no answer ever comes.
  const fs::path socket_path = home.home() / "bus";
  const int bus = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(bus, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(bus, 16), 0);

  const fs::path log = home.home() / ".local/state/com.fenwick.marlow/logs/Marlow.log";
  const fs::path err = home.home() / "stderr.txt";
  core::Command cmd{.program = "/bin/sh",
                    .args = {"-c", "exec \"$0\" 2>\"$1\"", desktop(), err.string()},
                    .env = {{"DISPLAY", display.name()},
                            {"GDK_BACKEND", "x11"},
                            {"NO_AT_BRIDGE", "1"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string()}},
                    .env_remove = {"WAYLAND_DISPLAY"}};
  auto child = core::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  // Wait (without a time limit of our own) until set-up has written its first line.
  while (!(fs::exists(log) && testkit::read_file(log).find("log target installed") != std::string::npos)) {
    ASSERT_FALSE(child->try_wait()) << "the program ended early: " << testkit::read_file(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child->kill(SIGTERM);
  auto status = child->wait();
  ::close(bus);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << status->describe();
  const std::string said = testkit::read_file(err);
  EXPECT_NE(said.find("start-up: waiting for the session bus (the single-instance name com.fenwick.marlow) for 5 s"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("start-up: the session bus did not answer within 20 s; giving it up"), std::string::npos) << said;
  EXPECT_NE(said.find("single instance unavailable: no session bus; this instance runs alone"), std::string::npos)
      << said;
}

TEST(Startup, SetupOpensTheMainWindowOnTheLaunchPageWithItsTitle) {
  testkit::ScopedHome home;
  platform::HeadlessShell shell;
  lib::App app(shell, lib::start_context());
  ASSERT_TRUE(lib::setup(app).ok());
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "marlow://localhost/index.html");
  EXPECT_EQ(main->title, "Marlow · Editor");
  EXPECT_EQ(main->spec.width, 1440);
  EXPECT_EQ(main->spec.height, 900);
  EXPECT_EQ(main->spec.min_width, 1024);
  EXPECT_EQ(main->spec.min_height, 640);
  EXPECT_EQ(main->spec.background, "#0a0a0a");
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
  core::flush_log();
  EXPECT_TRUE(fs::exists(home.home() / ".local/state/com.fenwick.marlow/logs/Marlow.log"));
  lib::exit_hooks(app);
}
