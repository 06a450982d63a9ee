// A private session bus for one test, and on it, when asked, a real Secret Service:
// gnome-keyring-daemon with its login keyring made and unlocked by a test password, in a HOME
// of the test's own. The bus starts nothing by itself (its only service folder is empty), so a
// test without the keyring sees a bus on which nothing provides the Secret Service, and a locked
// collection cannot be opened by a prompt. Nothing here touches the machine's own buses.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/child.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

class SecretBus {
 public:
  explicit SecretBus(bool with_keyring) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "services");
    fs::create_directories(dir_.path() / "bus");
    fs::create_directories(home_.home() / "run");
    fs::permissions(home_.home() / "run", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path conf = dir_.path() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>\n"
                        << "<listen>unix:tmpdir=" << (dir_.path() / "bus").string() << "</listen>\n"
                        << "<servicedir>" << (dir_.path() / "services").string() << "</servicedir>\n"
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    auto bus = core::spawn({.program = "dbus-daemon",
                            .args = {"--config-file=" + conf.string(), "--nofork", "--print-address"},
                            .stderr_mode = core::Stdio::Null});
    if (!bus) {
      ADD_FAILURE() << bus.error();
      return;
    }
    bus_.emplace(std::move(*bus));
    address_ = first_line(bus_->stdout_fd());
    if (address_.empty()) {
      ADD_FAILURE() << "the private bus gave no address";
      return;
    }
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    runtime_env_.emplace("XDG_RUNTIME_DIR", (home_.home() / "run").string());
    if (with_keyring) start_keyring();
  }

  ~SecretBus() {
    if (keyring_) keyring_->kill(SIGTERM);
    if (keyring_) (void)keyring_->wait();
    if (bus_) bus_->kill(SIGTERM);
    if (bus_) (void)bus_->wait();
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_.home(); }

  // The environment a child needs to reach this bus and this HOME.
  std::map<std::string, std::string> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_},
            {"HOME", home_.home().string()},
            {"XDG_DATA_HOME", (home_.home() / ".local/share").string()},
            {"XDG_RUNTIME_DIR", (home_.home() / "run").string()},
            {"DISPLAY", ""}};
  }

  // Locks the default collection through the service's own method.
  void lock_login() {
    auto r = core::run_capture(
        {.program = "gdbus",
         .args = {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                  "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
         .env = env()});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->status.success()) << r->err;
  }

  // secret-tool against this bus: "lookup" or "store" of the paired session's item.
  RunResult secret_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env());
  }

 private:
  static std::string first_line(int fd) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.substr(0, out.find('\n'));
  }

  void start_keyring() {
    // In the foreground, so the test owns the process; the password comes on stdin.
    auto k = core::spawn({.program = "gnome-keyring-daemon",
                          .args = {"--foreground", "--unlock", "--components=secrets"},
                          .env = env(),
                          .stdin_mode = core::Stdio::Pipe,
                          .stdout_mode = core::Stdio::Null,
                          .stderr_mode = core::Stdio::Null});
    if (!k) {
      ADD_FAILURE() << k.error();
      return;
    }
    keyring_.emplace(std::move(*k));
    (void)::write(keyring_->stdin_fd(), "test-password", 13);
    keyring_->close_stdin();
    for (int i = 0; i < 200; ++i) {
      auto r = core::run_capture(
          {.program = "gdbus",
           .args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
           .env = env()});
      if (r && r->out.find("true") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "gnome-keyring-daemon did not take org.freedesktop.secrets";
  }

  TempDir dir_;
  ScopedHome home_;
  std::optional<core::Child> bus_;
  std::optional<core::Child> keyring_;
  std::string address_;
  std::optional<ScopedEnv> bus_env_;
  std::optional<ScopedEnv> runtime_env_;
};

}  // namespace marlow::testkit
