// The desktop services against stand-ins on private buses: python-dbusmock plays the desktop
// portal, the GNOME session manager, PowerManagement and the notification server on a session
// bus of the test's own, and logind on a second bus that stands for the system bus; dbus-monitor
// hears the launcher signal. Nothing here touches the machine's own buses.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/child.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/desktop_bus.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace desktop = marlow::platform::desktop;

using testkit::count;
using testkit::DesktopBus;
using testkit::eventually;
using testkit::file_text;
using testkit::read_some;
using testkit::REASON;

TEST_F(DesktopBus, KeepAwakeHoldsOneSuspendInhibitorAndLetsItGo) {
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
  EXPECT_NE(held.find(R"(Inhibit "com.fenwick.marlow" 0 "Marlow is working: uploads, exports, Canvas or Live" 4)"),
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
  for (int i = 0; i < 100 && seen.find("boolean false") == std::string::npos; ++i)
    seen += read_some(monitor->stdout_fd(), 100ms);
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
  desktop::ask_notification_server([&](bool p) {
    present = p;
    ++answers;
  });
  desktop::notify("marlow-export-finished", "Export finished", "Saved on this computer.", [&] { ++failures; });
  desktop::drain();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_FALSE(present.load()) << "no server on the bus yet";
  EXPECT_EQ(failures.load(), 1) << "the caller hears that nobody took the notice";

  const auto log = home_->home() / "notifications.log";
  auto server = mock({"-t", "notification_daemon"}, log);
  ASSERT_TRUE(eventually([&] { return owned("org.freedesktop.Notifications"); }));
  desktop::ask_notification_server([&](bool p) {
    present = p;
    ++answers;
  });
  desktop::notify("marlow-export-finished", "Export finished", "Saved on this computer.", [&] { ++failures; });
  desktop::drain();
  EXPECT_TRUE(present.load());
  EXPECT_EQ(failures.load(), 1);
  ASSERT_TRUE(eventually([&] { return file_text(log).find("Notify ") != std::string::npos; })) << file_text(log);
  EXPECT_NE(file_text(log).find(R"("Export finished" "Saved on this computer.")"), std::string::npos) << file_text(log);
}

// Which inhibitors keep-awake takes for each set of services that answer: the first of the
// portal, the session manager and PowerManagement, each with the suspend flag, and logind's
// idle lock beside it; held once however often it is asked for, and each released once.
TEST_F(DesktopBus, KeepAwakeTakesTheFirstSessionInhibitorThatAnswersAndLogindBesideIt) {
  enum Holder { None, Portal, SessionManager, Power };
  struct Row {
    const char* what;
    bool portal, session_manager, power, login;
    Holder holder;
  };
  const Row rows[] = {
      {"everything answers", true, true, true, true, Portal},
      {"no portal", false, true, true, true, SessionManager},
      {"only PowerManagement and logind", false, false, true, true, Power},
      {"only logind", false, false, false, true, None},
      {"the portal without a system service", true, false, false, false, Portal},
      {"the session manager alone", false, true, false, false, SessionManager},
      {"nothing answers", false, false, false, false, None},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto dir = home_->home() / ("row" + std::to_string(++n));
    std::filesystem::create_directories(dir);
    const auto portal_log = dir / "portal.log", sm_log = dir / "sm.log", power_log = dir / "power.log";
    std::optional<core::Child> portal_mock, sm_mock, power_mock, login_mock;
    if (r.portal) portal_mock = portal(portal_log);
    if (r.session_manager) sm_mock = session_manager(sm_log);
    if (r.power) power_mock = power_management(power_log);
    if (r.login) {
      login_mock = logind();
      ASSERT_TRUE(eventually([&] { return owned("org.freedesktop.login1", true); }));
    }

    desktop::keep_awake(true, REASON);
    desktop::keep_awake(true, "asked again");
    desktop::drain();
    EXPECT_EQ(count(file_text(portal_log), " Inhibit "), r.holder == Portal ? 1u : 0u);
    EXPECT_EQ(count(file_text(sm_log), " Inhibit "), r.holder == SessionManager ? 1u : 0u);
    EXPECT_EQ(count(file_text(power_log), " Inhibit "), r.holder == Power ? 1u : 0u);
    if (r.holder == Portal) {
      EXPECT_NE(file_text(portal_log).find(std::string(R"( Inhibit "" 4 {"reason": ")") + REASON), std::string::npos)
          << file_text(portal_log);
    }
    if (r.holder == SessionManager) {
      EXPECT_NE(file_text(sm_log).find(std::string(R"( Inhibit "com.fenwick.marlow" 0 ")") + REASON + "\" 4"),
                std::string::npos)
          << file_text(sm_log);
    }
    if (r.holder == Power) {
      EXPECT_NE(file_text(power_log).find(std::string(R"( Inhibit "Marlow" ")") + REASON + "\""), std::string::npos)
          << file_text(power_log);
    }
    if (r.login) {
      EXPECT_EQ(logind_inhibitors(),
                std::vector<std::string>{std::string("('idle', 'Marlow', '") + REASON + "', 'block')"});
    }

    desktop::keep_awake(false, "");
    desktop::keep_awake(false, "");
    desktop::drain();
    EXPECT_EQ(count(file_text(portal_log), " Close"), r.holder == Portal ? 1u : 0u) << file_text(portal_log);
    EXPECT_EQ(count(file_text(sm_log), " Uninhibit 42"), r.holder == SessionManager ? 1u : 0u) << file_text(sm_log);
    EXPECT_EQ(count(file_text(power_log), " UnInhibit 7"), r.holder == Power ? 1u : 0u) << file_text(power_log);
    if (r.login) {
      EXPECT_TRUE(eventually([&] { return logind_inhibitors().empty(); })) << "logind's lock let go";
    }

    if (portal_mock) end(*portal_mock, "org.freedesktop.portal.Desktop");
    if (sm_mock) end(*sm_mock, "org.gnome.SessionManager");
    if (power_mock) end(*power_mock, "org.freedesktop.PowerManagement");
    if (login_mock) end(*login_mock, "org.freedesktop.login1", true);
  }
}

// A service that went away while it held the inhibitor is told once (and fails quietly); the
// next hold goes to whoever answers then, and only that one is released. A whole session bus
// that goes away ends nothing but its own connection: the program lives on and holds again on
// the bus it finds next.
TEST_F(DesktopBus, AnInhibitorWhoseServiceOrBusWentAwayIsForgottenAndTheNextHoldStandsAlone) {
  const auto first_log = home_->home() / "first-sm.log";
  auto first = session_manager(first_log);
  auto login = logind();
  ASSERT_TRUE(eventually([&] { return owned("org.freedesktop.login1", true); }));
  desktop::keep_awake(true, REASON);
  desktop::drain();
  ASSERT_EQ(count(file_text(first_log), " Inhibit "), 1u);
  end(first, "org.gnome.SessionManager");
  end(login, "org.freedesktop.login1", true);
  desktop::keep_awake(false, "");
  desktop::drain();

  const auto second_log = home_->home() / "second-sm.log";
  auto second = session_manager(second_log);
  desktop::keep_awake(true, REASON);
  desktop::keep_awake(false, "");
  desktop::drain();
  EXPECT_EQ(count(file_text(second_log), " Inhibit "), 1u) << file_text(second_log);
  EXPECT_EQ(count(file_text(second_log), " Uninhibit 42"), 1u) << file_text(second_log);
  end(second, "org.gnome.SessionManager");

  // The whole session bus goes away under a held inhibitor (this test's process ends after it,
  // so the suite's bus may go): only the module's own connection ends with it.
  const auto gone_log = home_->home() / "gone-sm.log";
  auto gone = session_manager(gone_log);
  desktop::keep_awake(true, REASON);
  desktop::drain();
  ASSERT_EQ(count(file_text(gone_log), " Inhibit "), 1u) << file_text(gone_log);
  bus_->kill(SIGTERM);
  (void)bus_->wait();
  (void)gone.wait();
  desktop::keep_awake(false, "");
  desktop::drain();

  // A new session bus: the next hold finds it and stands alone there.
  auto fresh = core::spawn({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address"}});
  ASSERT_TRUE(fresh) << fresh.error();
  std::string fresh_address = read_some(fresh->stdout_fd(), 10s);
  fresh_address = fresh_address.substr(0, fresh_address.find('\n'));
  ASSERT_FALSE(fresh_address.empty());
  *address_ = fresh_address;
  testkit::ScopedEnv moved("DBUS_SESSION_BUS_ADDRESS", fresh_address);
  const auto fresh_log = home_->home() / "fresh-pm.log";
  auto power = power_management(fresh_log);
  desktop::keep_awake(true, REASON);
  desktop::keep_awake(false, "");
  desktop::drain();
  EXPECT_EQ(count(file_text(fresh_log), " Inhibit "), 1u) << file_text(fresh_log);
  EXPECT_EQ(count(file_text(fresh_log), " UnInhibit 7"), 1u) << file_text(fresh_log);
  // The mock's lines start with a timestamp, which may hold any digits: look for the cookie as
  // the argument of a call.
  EXPECT_EQ(count(file_text(fresh_log), "Inhibit 42"), 0u) << "a cookie of a bus that is gone is never sent anywhere";
  end(power, "org.freedesktop.PowerManagement");
}
