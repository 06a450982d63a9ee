// The desktop services against stand-ins on a private session bus: python-dbusmock plays the
// session manager and the notification server, dbus-monitor hears the launcher signal. Nothing
// here touches the machine's own buses.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/child.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace desktop = marlow::platform::desktop;

namespace {

// Reads what a child has written so far, waiting up to `wait` for more.
std::string read_some(int fd, std::chrono::milliseconds wait) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    wait = 50ms;
  }
  return out;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testkit::ScopedHome();
    auto bus = core::spawn({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address"}});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new core::Child(std::move(*bus));
    std::string address = read_some(bus_->stdout_fd(), 10s);
    address = address.substr(0, address.find('\n'));
    ASSERT_FALSE(address.empty());
    // This process talks to the private bus only, and to no system bus at all.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/marlow-test-system-bus", 1);
    address_ = new std::string(address);
  }
  static void TearDownTestSuite() {
    desktop::drain();
    delete bus_;
    delete home_;
    delete address_;
  }

  // A mock service on the private bus, logging its calls to `log`.
  core::Child mock(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<std::string> all = {"-m", "dbusmock", "-l", log.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto c = core::spawn({.program = "/usr/bin/python3", .args = all, .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}}});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  bool owned(const std::string& name) {
    auto r = core::run_capture({.program = "gdbus",
                                .args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
                                .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}}});
    return r && r->out.find("true") != std::string::npos;
  }
  void add_method(const std::string& dest, const std::string& path, const std::string& method, const std::string& in,
                  const std::string& out, const std::string& code) {
    auto r = core::run_capture({.program = "gdbus",
                                .args = {"call", "--session", "--dest", dest, "--object-path", path, "--method",
                                         "org.freedesktop.DBus.Mock.AddMethod", "", method, in, out, code},
                                .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}}});
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  }

  static testkit::ScopedHome* home_;
  static core::Child* bus_;
  static std::string* address_;
};
testkit::ScopedHome* DesktopBus::home_ = nullptr;
core::Child* DesktopBus::bus_ = nullptr;
std::string* DesktopBus::address_ = nullptr;

}  // namespace

TEST_F(DesktopBus, KeepAwakeHoldsOneIdleInhibitorAndLetsItGo) {
  const auto log = home_->home() / "session-manager.log";
  auto sm = mock({"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"}, log);
  ASSERT_TRUE(eventually([&] { return owned("org.gnome.SessionManager"); }));
  add_method("org.gnome.SessionManager", "/org/gnome/SessionManager", "Inhibit", "susu", "u", "ret = 42");
  add_method("org.gnome.SessionManager", "/org/gnome/SessionManager", "Uninhibit", "u", "", "");

  desktop::keep_awake(true, "Marlow is working: uploads, exports, Canvas or Live");
  desktop::keep_awake(true, "again");
  desktop::drain();
  ASSERT_TRUE(eventually([&] { return file_text(log).find("Inhibit ") != std::string::npos; }));
  const std::string held = file_text(log);
  EXPECT_NE(held.find(R"(Inhibit "com.fenwick.marlow" 0 "Marlow is working: uploads, exports, Canvas or Live" 8)"),
            std::string::npos)
      << held;
  EXPECT_EQ(held.find("again"), std::string::npos) << "held once";
  desktop::keep_awake(false, "");
  desktop::drain();
  ASSERT_TRUE(eventually([&] { return file_text(log).find("Uninhibit 42") != std::string::npos; })) << file_text(log);
}

TEST_F(DesktopBus, TheLauncherHearsTheProgressAndItsEnd) {
  auto monitor = core::spawn({.program = "dbus-monitor",
                              .args = {"--session", "interface='com.canonical.Unity.LauncherEntry'"},
                              .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}}});
  ASSERT_TRUE(monitor) << monitor.error();
  std::string seen = read_some(monitor->stdout_fd(), 1s);  // its own greeting
  desktop::launcher_progress(true, 0.4);
  desktop::launcher_progress(false, 0);
  desktop::drain();
  for (int i = 0; i < 100 && seen.find("boolean false") == std::string::npos; ++i) seen += read_some(monitor->stdout_fd(), 100ms);
  EXPECT_NE(seen.find("member=Update"), std::string::npos) << seen;
  EXPECT_NE(seen.find("application://com.fenwick.marlow.desktop"), std::string::npos) << seen;
  EXPECT_NE(seen.find("double 0.4"), std::string::npos) << seen;
  EXPECT_NE(seen.find("boolean true"), std::string::npos) << seen;
  EXPECT_NE(seen.find("boolean false"), std::string::npos) << seen;
}

TEST_F(DesktopBus, TheFinishNoticeGoesToTheNotificationServerOrSaysItCouldNot) {
  std::atomic<int> failures{0};
  std::atomic<int> answers{0};
  std::atomic<bool> present{true};
  desktop::ask_notification_server([&](bool p) { present = p; ++answers; });
  desktop::notify("marlow-export-finished", "Export finished", "Saved on this computer.", [&] { ++failures; });
  desktop::drain();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_FALSE(present.load()) << "no server on the bus yet";
  EXPECT_EQ(failures.load(), 1) << "the caller hears that nobody took the notice";

  const auto log = home_->home() / "notifications.log";
  auto server = mock({"-t", "notification_daemon"}, log);
  ASSERT_TRUE(eventually([&] { return owned("org.freedesktop.Notifications"); }));
  desktop::ask_notification_server([&](bool p) { present = p; ++answers; });
  desktop::notify("marlow-export-finished", "Export finished", "Saved on this computer.", [&] { ++failures; });
  desktop::drain();
  EXPECT_TRUE(present.load());
  EXPECT_EQ(failures.load(), 1);
  ASSERT_TRUE(eventually([&] { return file_text(log).find("Notify ") != std::string::npos; })) << file_text(log);
  EXPECT_NE(file_text(log).find(R"("Export finished" "Saved on this computer.")"), std::string::npos) << file_text(log);
}
