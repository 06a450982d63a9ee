// A new user's first hour in the real program: a first load that fails shows the offline card,
// whose Try again reaches the editor once it answers; a cookie the editor sets is still there
// after a quit and a relaunch, kept in an owner-only store under the program's data folder, and
// the web engine keeps nothing in folders named after the executable; every window carries the
// application id as both halves of its class, exactly; and the editor window has the menu bar
// without the overlay title bar, with F10 opening it. A mail link leaves the editor where it was,
// closing the editor while the shortcuts sheet is open ends the program, and the offline chip of
// the Studio and Trimhall is drawn with its own style under their content policy. The licence
// notices without a file manager say why on screen.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/private_network.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A port on 127.0.0.2 that nobody listens on now (a connection there is refused).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000002);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The editor host coming back: a TLS server on 127.0.0.2 at `port` whose every page is `body`.
class ComingBack {
 public:
  ComingBack(const Harness& h, int port, std::string body)
      : server_(h.cert_file().c_str(), h.key_file().c_str()), body_(std::move(body)) {
    server_.Get(R"(/.*)",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(body_, "text/html"); });
    if (server_.bind_to_port("127.0.0.2", port)) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ComingBack() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return thread_.joinable(); }

 private:
  httplib::SSLServer server_;
  std::string body_;
  std::thread thread_;
};

std::size_t windows_with_class(Harness& h, const char* option, const std::string& pattern) {
  auto r = h.run_on_display("xdotool", {"search", "--all", "--pid", std::to_string(h.program_pid()), option, pattern});
  std::size_t n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

// The WM_CLASS of each of the program's windows as the X server holds it, xprop's line after "=".
std::vector<std::string> wm_classes(Harness& h) {
  auto ids = h.run_on_display("xdotool", {"search", "--all", "--pid", std::to_string(h.program_pid()), "--name", ""});
  std::vector<std::string> out;
  std::istringstream lines(ids.out);
  for (std::string id; std::getline(lines, id);) {
    auto prop = h.run_on_display("xprop", {"-id", id, "WM_CLASS"});
    const auto eq = prop.out.find(" = ");
    if (prop.status.success() && eq != std::string::npos) out.push_back(prop.out.substr(eq + 3));
  }
  return out;
}

// Reads the cookie store as SQLite itself sees it: "name=value" lines.
std::string stored_cookies(const fs::path& store) {
  auto r = core::run_capture(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import sqlite3, sys\n"
                "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                "for name, value in db.execute('select name, value from moz_cookies order by name'):\n"
                "    print(name + '=' + value)\n",
                store.string()}});
  if (!r || !r->status.success()) return "unreadable: " + (r ? r->err : r.error());
  return r->out;
}

}  // namespace

TEST(E2eFirstHour, AFirstLoadThatIsRefusedShowsTheCardAndTryAgainReachesTheEditor) {
  Harness h;
  const int port = free_port();
  ASSERT_GT(port, 0) << "127.0.0.2 is not reachable on this machine";
  const std::string url = "https://127.0.0.2:" + std::to_string(port) + "/editor";
  h.launch(url);
  ASSERT_TRUE(h.wait_log("offline: " + url + " could not load (")) << h.log();
  // The card is in the live document, drawn over the whole window.
  e2e::expect_offline_card_shown(h);
  const auto title = h.evaluate(R"JS(JSON.stringify((() => {
    const host = document.querySelector('[data-marlow-offline]');
    const t = host && host.shadowRoot && host.shadowRoot.getElementById('marlowOfflineTitle');
    return t ? t.textContent : null;
  })()))JS");
  EXPECT_EQ(title, "Marlow cannot reach 127.0.0.2:" + std::to_string(port)) << title.dump();

  // The host answers again; the person presses Try again and the editor comes.
  ComingBack back(h, port, "<!doctype html><html><head><title>editor is back</title></head><body>editor</body></html>");
  ASSERT_TRUE(back.listening());
  const auto window = h.wait_window("Marlow · Editor");
  ASSERT_TRUE(window) << h.log();
  const auto retry = e2e::offline_card_control(h, "marlowOfflineRetry");
  ASSERT_TRUE(retry.is_object()) << retry.dump();
  ASSERT_TRUE(h.click_page(*window, "main", retry.value("x", 0.0), retry.value("y", 0.0)));
  const auto back_title = h.evaluate_until("document.title === 'editor is back' ? 'yes' : null");
  EXPECT_EQ(back_title, "yes") << h.log();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eFirstHour, AnEditorCookieOutlivesTheRunInAPrivateStoreUnderTheProgramsOwnFolders) {
  Harness h;
  h.serve("/set", {R"(<!doctype html><html><body><script>
fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'set', data: document.cookie }) });
</script></body></html>)",
                   {{"Set-Cookie", "marlow_e2e=signed-in; Max-Age=86400; Path=/; Secure; SameSite=Lax"}}});
  h.serve("/read", {R"(<!doctype html><html><body><script>
fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'read', data: document.cookie }) });
</script></body></html>)",
                    {}});
  h.launch(std::string(e2e::ORIGIN) + "/set");
  EXPECT_EQ(h.wait_report("set"), "marlow_e2e=signed-in");

  // The desktop knows every window by the application id, the desktop entry's name.
  EXPECT_GE(windows_with_class(h, "--classname", "^com\\.fenwick\\.marlow$"), 1u);
  EXPECT_GE(windows_with_class(h, "--class", "^com\\.fenwick\\.marlow$"), 1u);
  EXPECT_EQ(windows_with_class(h, "--classname", "marlow-desktop"), 0u);
  // Both halves are the desktop entry's StartupWMClass, letter for letter (a desktop matches it
  // case-sensitively; xdotool's search does not).
  const auto classes = wm_classes(h);
  ASSERT_FALSE(classes.empty());
  for (const auto& c : classes) EXPECT_EQ(c, "\"com.fenwick.marlow\", \"com.fenwick.marlow\"\n");
  EXPECT_EQ(h.stop(), 0);

  const fs::path data = h.home() / ".local/share/com.fenwick.marlow/webkit";
  const fs::path store = data / "cookies.sqlite";
  struct stat st {};
  ASSERT_EQ(::lstat(store.c_str(), &st), 0) << store;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(stored_cookies(store), "marlow_e2e=signed-in\n");
  EXPECT_TRUE(fs::is_directory(h.home() / ".cache/com.fenwick.marlow/webkit"));
  for (const char* stray : {".local/share/marlow-desktop", ".cache/marlow-desktop"})
    EXPECT_FALSE(fs::exists(h.home() / stray)) << stray;

  h.launch(std::string(e2e::ORIGIN) + "/read");
  EXPECT_EQ(h.wait_report("read"), "marlow_e2e=signed-in");
  EXPECT_EQ(h.stop(), 0);
}

// Without the overlay title bar (every test build, and MARLOW_OVERLAY_TITLEBAR=0) the editor
// window shows the menu bar, and F10 opens it, as a screen reader and a person see it.
TEST(E2eFirstHour, WithoutTheOverlayTheEditorWindowHasTheMenuBarAndF10OpensIt) {
  Harness h;
  h.launch_on_editor({{"MARLOW_OVERLAY_TITLEBAR", "0"}, {"NO_AT_BRIDGE", "0"}});
  auto menu = [&](const std::string& mode, const std::vector<std::string>& names) {
    return h.accessible_controls(mode, names);
  };
  auto bar = menu("shown", {"Marlow", "Tools", "Help"});
  ASSERT_TRUE(bar.status.success()) << "the editor window shows no menu bar: " << bar.err;
  EXPECT_EQ(h.log_count("window diagnostics opened on"), 0u) << "only the editor window is open";

  const auto main = h.window_geometry();
  ASSERT_TRUE(main);
  auto f10 = h.run_on_display("xdotool",
                              {"mousemove", "--sync", std::to_string(main->x + main->width / 2),
                               std::to_string(main->y + main->height / 2), "click", "1", "sleep", "0.3", "key", "F10"});
  ASSERT_TRUE(f10.status.success()) << f10.err;
  auto opened = menu("shown", {"About Marlow", "Quit Marlow"});
  ASSERT_TRUE(opened.status.success()) << "F10 did not open the menu bar: " << opened.err;
  ASSERT_TRUE(h.run_on_display("xdotool", {"key", "Escape"}).status.success());

  auto chosen = menu("press", {"Tools", "Diagnostics"});
  ASSERT_TRUE(chosen.status.success()) << chosen.err;
  EXPECT_TRUE(h.wait_log("window diagnostics opened on marlow://localhost/diagnostics.html")) << h.log();
  EXPECT_EQ(h.stop(), 0);
}

// A mail link without a target, clicked in the editor, goes through the link gate to the desktop's
// mail program, and the editor stays where it was: no error page, no reload, its state kept. A
// link of a scheme the gate refuses goes nowhere, and a load of a mail address the page starts
// without a click neither replaces the page nor reaches the mail program.
TEST(E2eFirstHour, AMailLinkWithoutATargetGoesThroughTheLinkGateAndTheEditorStays) {
  Harness h;
  const auto record = e2e::record_opens(h, "fake-mail", {"mailto", "tel"});
  h.serve("/editor", {R"(<!doctype html><html><body style="margin:0">
<a id="mail" href="mailto:help@example.invalid?subject=Hello&attach=/etc/passwd"
   style="display:block;height:45vh;background:#444">mail us</a>
<a id="tel" href="tel:+15550100" style="display:block;height:45vh;background:#666">call us</a>
<script>
window.editorState = 'an edit not yet saved';
addEventListener('load', () => {
  location.href = 'mailto:nobody@example.invalid';
  setTimeout(() => fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'ready', data: true }) }), 500);
});
</script></body></html>)",
                      {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  EXPECT_EQ(h.wait_report("ready"), true);
  ASSERT_TRUE(h.wait_log("window main: a mailto: address the page loaded without a click was not opened")) << h.log();

  const auto window = h.wait_window("Marlow · Editor");
  ASSERT_TRUE(window) << h.log();
  ASSERT_TRUE(h.click_element(*window, "main", "#mail"));
  ASSERT_TRUE(h.wait_log("[new-window] browser mailto:")) << h.log();
  ASSERT_TRUE(h.click_element(*window, "main", "#tel"));
  ASSERT_TRUE(h.wait_log("[new-window] denied tel:")) << h.log();

  // The mail program is started and not waited for: its record may take a moment to appear.
  const std::string want = "mailto:help@example.invalid?subject=Hello\n";
  std::string calls;
  for (int i = 0; i < 300 && calls != want; ++i) {
    calls = testkit::read_file(record);
    if (calls != want) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calls, want);

  // The editor is the same page, never left: same address, same state, loaded once.
  const auto page = h.evaluate("JSON.stringify([location.href, document.title, window.editorState])");
  EXPECT_EQ(page, (core::Json{std::string(e2e::ORIGIN) + "/editor", "", "an edit not yet saved"})) << page.dump();
  std::size_t loads = 0;
  for (const auto& p : h.requested_paths()) loads += p == "GET /editor";
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(h.log_count("could not load"), 0u) << h.log();
  EXPECT_EQ(h.stop(), 0);
}

// The editor closed while the shortcuts sheet is open: nothing could bring the editor back, so
// the program ends with it (the sheet goes too), and a later launch starts afresh.
TEST(E2eFirstHour, ClosingTheEditorWhileTheShortcutsSheetIsOpenEndsTheProgram) {
  Harness h;
  const std::filesystem::path settings = h.home() / ".config" / "gtk-3.0" / "settings.ini";
  std::filesystem::create_directories(settings.parent_path());
  // The close button first at the window's leading edge: the overlay puts it at the page's corner.
  std::ofstream(settings) << "[Settings]\ngtk-decoration-layout=close,minimize,maximize:menu\n";
  h.serve("/editor", e2e::editor_page());
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"MARLOW_OVERLAY_TITLEBAR", "1"}});
  EXPECT_EQ(h.wait_report("editor"), true);
  const auto window = h.wait_window("Marlow · Editor");
  ASSERT_TRUE(window) << h.log();
  ASSERT_TRUE(h.press_keys(*window, {"ctrl+slash"}).status.success());
  ASSERT_TRUE(h.wait_log("window help opened on marlow://localhost/help.html")) << h.log();

  // The sheet may have opened over the editor's corner: the editor comes to the top first.
  ASSERT_TRUE(h.run_on_display("xdotool", {"windowraise", *window}).status.success());
  const auto g = h.geometry_of(*window);
  ASSERT_TRUE(g);
  auto click = h.run_on_display(
      "xdotool", {"mousemove", "--sync", std::to_string(g->x + 24), std::to_string(g->y + 20), "click", "1"});
  ASSERT_TRUE(click.status.success()) << click.err;
  ASSERT_TRUE(h.wait_log("window main closed")) << h.log();
  EXPECT_EQ(h.wait_end(), 0) << h.log();
  EXPECT_EQ(h.log_count("the last Marlow window (main) closed; Marlow quits"), 1u) << h.log();

  h.launch(std::string(e2e::ORIGIN) + "/editor");
  EXPECT_TRUE(h.wait_window("Marlow · Editor")) << h.log();
  EXPECT_EQ(h.stop(), 0);
}

// The offline chip in the Studio and Trimhall windows, under the content policy those local pages
// are served with (style nonces, so no inline style): a card fixed in the window's lower left
// corner with its own colour and round buttons, over the page rather than bare text in its flow.
TEST(E2eFirstHour, TheOfflineChipInTheStudioAndTrimhallIsDrawnWithItsStyle) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_E2E_WORKSPACES", "1"}}));
  ASSERT_NO_FATAL_FAILURE(h.open_studio());
  ASSERT_TRUE(h.wait_window_titled_from("Marlow · Studio")) << h.log();
  h.evaluate("window.__MARLOW_SHELL__.invoke('trimhall_open_window', {}); 1");
  ASSERT_TRUE(h.wait_window("Marlow · Trimhall")) << h.log();
  constexpr const char* CHIP = R"JS(JSON.stringify((() => {
    const host = document.querySelector('[data-marlow-offline]');
    const root = host && host.shadowRoot;
    const chip = root && root.querySelector('.chip');
    const retry = root && root.getElementById('marlowOfflineRetry');
    if (!chip || !retry) return null;
    const c = getComputedStyle(chip), b = getComputedStyle(retry), r = chip.getBoundingClientRect();
    return { host: getComputedStyle(host).position, hostPointer: getComputedStyle(host).pointerEvents,
             chip: c.position, background: c.backgroundColor, radius: b.borderTopLeftRadius,
             button: b.backgroundColor, left: r.left, gap: innerHeight - r.bottom, width: r.width };
  })()))JS";
  for (const char* label : {"studio", "trimhall"}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(h.evaluate_until("window.__MARLOW_NET__ ? 1 : null", label), 1) << h.log();
    h.evaluate("window.__MARLOW_NET__.simulate('offline'); 1", label);
    const core::Json chip = h.evaluate_until(CHIP, label);
    ASSERT_TRUE(chip.is_object()) << chip.dump() << h.log();
    EXPECT_EQ(chip.value("host", ""), "fixed") << chip.dump();
    EXPECT_EQ(chip.value("hostPointer", ""), "none") << chip.dump();
    EXPECT_EQ(chip.value("chip", ""), "fixed") << chip.dump();
    EXPECT_NE(chip.value("background", ""), "rgba(0, 0, 0, 0)") << chip.dump();
    EXPECT_EQ(chip.value("radius", ""), "999px") << chip.dump();
    EXPECT_NE(chip.value("button", ""), "rgba(0, 0, 0, 0)") << chip.dump() << " (Try again is the filled button)";
    EXPECT_EQ(chip.value("left", 0.0), 16.0) << chip.dump();
    EXPECT_EQ(chip.value("gap", 0.0), 16.0) << chip.dump();
    EXPECT_LE(chip.value("width", 1e9), 320.0) << chip.dump();
  }
  EXPECT_EQ(h.stop(), 0);
}

// Tools, Third-Party Licenses, on a desktop with no file manager: the person reads why in an
// alert, and the log says it once, without its prefix twice.
TEST(E2eFirstHour, TheLicenceNoticesWithoutAFileManagerSayWhyOnScreen) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.launch_on_editor({{"MARLOW_OVERLAY_TITLEBAR", "0"}, {"NO_AT_BRIDGE", "0"}}));
  auto pressed = h.accessible_controls("press", {"Tools", "Third-Party Licenses"});
  ASSERT_TRUE(pressed.status.success()) << pressed.err;
  const auto alert = h.wait_window("The licence notices could not be opened");
  ASSERT_TRUE(alert) << h.log();
  ASSERT_NO_FATAL_FAILURE(e2e::dismiss_alert(h, *alert));
  EXPECT_EQ(h.log_count("[menu] could not open the licences folder: ") +
                h.log_count("[menu] licence notices missing from this install: "),
            1u)
      << h.log();
  EXPECT_EQ(h.log_count("could not open the licences folder: could not open"), 0u) << h.log();
  EXPECT_EQ(h.stop(), 0);
}
