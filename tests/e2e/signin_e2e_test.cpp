// Google sign-in end to end: the editor page calls start_google_oauth in the real program, the
// desktop's default https handler (a scripted browser registered in the test's XDG folders)
// reads the sign-in address and calls the loopback listener as Google's redirect would, and the
// page gets the handoff and its event.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;
using namespace std::chrono_literals;

TEST(E2eSignin, TheBrowserComesBackThroughTheLoopback) {
  Harness h;
  const auto record = h.home() / "browser-record.txt";
  const auto browser = h.home() / "scripted-browser";
  // Reads state and port from the address it is given and calls "localhost" as the redirect names it.
  testkit::write_file(browser, R"(#!/usr/bin/python3
import sys, urllib.parse, urllib.request
q = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)
redirect = q["redirect_uri"][0]
back = redirect + "?" + urllib.parse.urlencode({"state": q["state"][0], "code": "4/e2e code"})
page = urllib.request.urlopen(back, timeout=30).read().decode()
with open(")" + record.string() + R"(", "w") as f:
    f.write(q["client_id"][0] + "\n" + page[page.index("<h1>") + 4:page.index("</h1>")] + "\n")
)");
  ::chmod(browser.c_str(), 0755);
  testkit::write_file(h.home() / ".local/share/applications/scripted-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Scripted Browser\nExec=" + browser.string() +
                          " %u\nMimeType=x-scheme-handler/https;\n");
  testkit::write_file(h.home() / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=scripted-browser.desktop\n");
  h.serve("/signin", {R"(<!doctype html><html><body><script>
addEventListener('load', async () => {
  const shell = window.__MARLOW_SHELL__;
  let armed = null;
  await shell.listen('marlow-oauth-handoff', (e) => { armed = e.payload; });
  const answer = await shell.invoke('start_google_oauth', { clientId: 'client id.apps' }).then(
    (v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
  for (let i = 0; i < 100 && armed === null; i++) await new Promise((r) => setTimeout(r, 50));
  fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'signed', data: { answer, armed } }) });
});
</script></body></html>)",
                      {}});
  h.launch(std::string(e2e::ORIGIN) + "/signin");
  auto r = h.wait_report("signed");
  ASSERT_EQ(r["answer"]["ok"], true) << r.dump();
  EXPECT_EQ(r["answer"]["value"]["code"], "4/e2e code");
  EXPECT_EQ(r["answer"]["value"]["code_verifier"].get<std::string>().size(), 64u);
  EXPECT_TRUE(r["answer"]["value"]["redirect_uri"].get<std::string>().starts_with("http://localhost:"));
  EXPECT_EQ(r["armed"], (core::Json{{"armed_ms", 180000}}));
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    seen = testkit::read_file(record);
    if (seen.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "client id.apps\nSigned in\n");
  EXPECT_TRUE(h.wait_log("[bridge] google-oauth: handoff complete")) << h.log();
  EXPECT_EQ(h.log().find("e2e code"), std::string::npos);
  EXPECT_EQ(h.stop(), 0);
}
