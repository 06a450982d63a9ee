// A fixture for the desktop services against stand-ins on private buses: python-dbusmock plays
// the desktop portal, the GNOME session manager, PowerManagement and the notification server on
// a session bus of the test's own, and logind on a second bus that stands for the system bus.
// Nothing here touches the machine's own buses.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/child.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

using namespace std::chrono_literals;

// Reads what a child has written so far, waiting up to `wait` for more.
inline std::string read_some(int fd, std::chrono::milliseconds wait) {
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

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
inline bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ScopedHome();
    auto bus = core::spawn({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address"}});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new core::Child(std::move(*bus));
    std::string address = read_some(bus_->stdout_fd(), 10s);
    address = address.substr(0, address.find('\n'));
    ASSERT_FALSE(address.empty());
    // A second private bus stands for the system bus: this process never reaches the machine's.
    auto system = core::spawn({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address"}});
    ASSERT_TRUE(system) << system.error();
    system_bus_ = new core::Child(std::move(*system));
    std::string system_address = read_some(system_bus_->stdout_fd(), 10s);
    system_address = system_address.substr(0, system_address.find('\n'));
    ASSERT_FALSE(system_address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_address.c_str(), 1);
    address_ = new std::string(address);
    system_address_ = new std::string(system_address);
  }
  static void TearDownTestSuite() {
    platform::desktop::drain();
    delete bus_;
    delete system_bus_;
    delete home_;
    delete address_;
    delete system_address_;
  }

  // A mock service on the private session bus, logging its calls to `log`.
  core::Child mock(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<std::string> all = {"-m", "dbusmock", "-l", log.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto c =
        core::spawn({.program = "/usr/bin/python3", .args = all, .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}}});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // logind's stand-in on the bus that stands for the system bus.
  core::Child logind() {
    auto c = core::spawn({.program = "/usr/bin/python3",
                          .args = {"-m", "dbusmock", "--system", "-t", "logind"},
                          .env = {{"DBUS_SYSTEM_BUS_ADDRESS", *system_address_}}});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  static std::vector<std::string> gdbus_env_args(bool system) { return {"call", system ? "--system" : "--session"}; }
  core::Captured gdbus(bool system, std::vector<std::string> rest) {
    auto args = gdbus_env_args(system);
    args.insert(args.end(), rest.begin(), rest.end());
    auto r = core::run_capture(
        {.program = "gdbus",
         .args = args,
         .env = {{"DBUS_SESSION_BUS_ADDRESS", *address_}, {"DBUS_SYSTEM_BUS_ADDRESS", *system_address_}}});
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : core::Captured{};
  }
  bool owned(const std::string& name, bool system = false) {
    auto r = gdbus(system, {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", name});
    return r.out.find("true") != std::string::npos;
  }
  void add_method(const std::string& dest, const std::string& path, const std::string& method, const std::string& in,
                  const std::string& out, const std::string& code) {
    auto r = gdbus(false, {"--dest", dest, "--object-path", path, "--method", "org.freedesktop.DBus.Mock.AddMethod", "",
                           method, in, out, code});
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  // logind's inhibitors as it lists them, one "(what, who, why, mode)" each.
  std::vector<std::string> logind_inhibitors() {
    auto r = gdbus(true, {"--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1", "--method",
                          "org.freedesktop.login1.Manager.ListInhibitors"});
    std::vector<std::string> out;
    for (auto at = r.out.find("('"); at != std::string::npos; at = r.out.find("('", at + 1))
      out.push_back(r.out.substr(at, r.out.find(", uint32", at) - at) + ")");
    return out;
  }

  // The session's three inhibitor services, each answering as the real one does and logging
  // its calls; the portal's request is an object of its own that Close releases.
  core::Child portal(const std::filesystem::path& log) {
    auto c = mock(
        {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit"}, log);
    EXPECT_TRUE(eventually([&] { return owned("org.freedesktop.portal.Desktop"); }));
    add_method("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit", "sua{sv}", "o",
               "ret = dbus.ObjectPath('/org/freedesktop/portal/desktop/request/1/' + args[2]['handle_token']); "
               "self.AddObject(ret, 'org.freedesktop.portal.Request', {}, [('Close', '', '', '')])");
    return c;
  }
  core::Child session_manager(const std::filesystem::path& log) {
    auto c = mock({"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"}, log);
    EXPECT_TRUE(eventually([&] { return owned("org.gnome.SessionManager"); }));
    add_method("org.gnome.SessionManager", "/org/gnome/SessionManager", "Inhibit", "susu", "u", "ret = 42");
    add_method("org.gnome.SessionManager", "/org/gnome/SessionManager", "Uninhibit", "u", "", "");
    return c;
  }
  core::Child power_management(const std::filesystem::path& log) {
    auto c = mock({"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                   "org.freedesktop.PowerManagement.Inhibit"},
                  log);
    EXPECT_TRUE(eventually([&] { return owned("org.freedesktop.PowerManagement"); }));
    add_method("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", "Inhibit", "ss", "u",
               "ret = 7");
    add_method("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", "UnInhibit", "u", "", "");
    return c;
  }
  // Ends a mock and waits until its name has left the bus.
  void end(core::Child& c, const std::string& name, bool system = false) {
    c.kill(SIGTERM);
    (void)c.wait();
    EXPECT_TRUE(eventually([&] { return !owned(name, system); })) << name;
  }

  inline static ScopedHome* home_ = nullptr;
  inline static core::Child* bus_ = nullptr;
  inline static core::Child* system_bus_ = nullptr;
  inline static std::string* address_ = nullptr;
  inline static std::string* system_address_ = nullptr;
};

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline constexpr const char* REASON = "Marlow is working: uploads, exports, Canvas or Live";

}  // namespace marlow::testkit
