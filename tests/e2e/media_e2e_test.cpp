// Local media end to end: the real program registers a lavfi video, the editor page gets its
// address from the registry, plays it through the loopback twin, draws a film strip sheet from
// the media scheme; a frame of another origin gets neither an address nor bytes, and the twin
// refuses requests without this run's secret.
#include <regex>

#include <gtest/gtest.h>

#include "core/http.hpp"
#include "e2e/e2e_harness.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

// Runs its steps one after another and posts a named report after each, so a missing report shows
// where it stopped. The names it uses but does not define, OTHER_ORIGIN and helpers such as report
// and settle, must be declared ahead of it in the same script element. The image asks for
// anonymous CORS because a tainted canvas would make getImageData throw.
constexpr const char* EDITOR_SCRIPT = R"JS(
(async () => {
  const shell = await pageShell('url');
  if (!shell) return;
  const files = await registeredFiles(shell, 'url');
  if (!files) return;
  const f = files[0];
  await report('url', f.url);

  const frame = document.createElement('iframe');
  frame.src = OTHER_ORIGIN + '/frame?token=' + f.token;
  document.body.appendChild(frame);

  try {
    const r = await fetch('marlow-media://localhost/' + f.token, { headers: { Range: 'bytes=0-9' } });
    await report('scheme', { status: r.status, range: r.headers.get('Content-Range'), length: (await r.arrayBuffer()).byteLength });
  } catch (e) { await report('scheme', 'failed: ' + e); }

  const v = document.createElement('video');
  v.muted = true;
  v.src = f.url;
  document.body.appendChild(v);
  const played = await new Promise((resolve) => {
    v.addEventListener('error', () => resolve({ error: v.error ? v.error.code : 'unknown' }));
    v.addEventListener('timeupdate', () => { if (v.currentTime > 0.5) resolve({ currentTime: v.currentTime }); });
    v.play().catch((e) => resolve({ error: String(e) }));
  });
  v.pause();
  await report('played', played);

  const strip = await settle(shell.invoke('editor_local_filmstrip', { projectId: 'e2e', token: f.token }));
  if (!strip.ok) { await report('strip', strip); return; }
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = strip.value.urls[0][0];
  try {
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = Array.from(g.getImageData(20, 20, 1, 1).data);
    await report('strip', { width: img.naturalWidth, height: img.naturalHeight, alpha: px[3], sheets: strip.value.urls.flat().length });
  } catch (e) { await report('strip', 'failed: ' + e); }
})();
)JS";

// The frame is handed a valid token in its query, so a refusal is about its origin and not about
// an unknown file. It tries the registry by raw fetch, since it may have no page API, and turns
// each failure into text so that the report is still sent.
constexpr const char* FRAME_PAGE = R"HTML(<!doctype html><html><body><script>
(async () => {
  const token = new URLSearchParams(location.search).get('token');
  const out = { api: typeof window.__MARLOW_SHELL__ };
  try {
    const r = await fetch('ipc://localhost/editor_local_list', { method: 'POST', body: JSON.stringify({ projectId: 'e2e' }) });
    out.list = r.status + ' ' + (await r.text());
  } catch (e) { out.list = 'failed: ' + e.name; }
  try {
    const r = await fetch('marlow-media://localhost/' + token);
    out.scheme = String(r.status);
  } catch (e) { out.scheme = 'failed: ' + e.name; }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ what: 'frame', data: out }) });
})();
</script></body></html>)HTML";

// Asks for the first 100 bytes, so a served file answers 206 rather than 200. A request that gets
// no response at all gives -1, which cannot pass for a refusal's 404.
int status_of(const std::string& url) {
  core::HttpRequest req;
  req.url = url;
  req.headers = {{"Range", "bytes=0-99"}};
  req.total_timeout = std::chrono::milliseconds(30'000);
  auto r = core::http_fetch(req, 1024);
  return r ? r->head.status : -1;
}

}  // namespace

TEST(E2eMedia, TheEditorPlaysARegisteredVideoAndDrawsItsStrip) {
  Harness h;
  // The clip has to exist before launch, because the program is given its path in the environment.
  const auto video = h.home() / "clip.webm";
  media_test::make_media(video, {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=4", "-f", "lavfi", "-i",
                                 "sine=f=440:d=4", "-c:v", "libvpx", "-b:v", "300k", "-c:a", "libvorbis", "-shortest"});
  h.serve(
      "/editor",
      {std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>const OTHER_ORIGIN = '") +
           e2e::OTHER_ORIGIN + "';\n" + e2e::PAGE_HELPERS + EDITOR_SCRIPT + "</script></body></html>",
       {}});
  h.serve("/frame", {FRAME_PAGE, {}});
  // The "e2e" before the colon is the project id that both pages name in their calls.
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"MARLOW_E2E_REGISTER", "e2e:" + video.string()}});

  // The registry hands the page the twin's address: loopback, this run's secret, the token.
  const core::Json url = h.wait_report("url");
  ASSERT_TRUE(url.is_string()) << url.dump();
  // The match keeps iterators into the matched string, so the address is a named string that
  // outlives it.
  std::smatch m;
  const std::string address = url.get<std::string>();
  ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/([0-9a-f]{32}))")))
      << address;
  const std::string port = m[1], secret = m[2], token = m[3];

  // Both ends of a byte range count: 0-9 is ten bytes. The total after the slash is left open, as
  // it depends on the encoder.
  const core::Json scheme = h.wait_report("scheme");
  EXPECT_EQ(scheme["status"], 206) << scheme.dump();
  EXPECT_EQ(scheme["length"], 10);
  EXPECT_TRUE(scheme["range"].get<std::string>().starts_with("bytes 0-9/")) << scheme.dump();

  const core::Json played = h.wait_report("played");
  // A playback error is reported under "error" instead, with no currentTime.
  ASSERT_TRUE(played.contains("currentTime")) << played.dump();
  EXPECT_GT(played["currentTime"].get<double>(), 0.5);

  const core::Json strip = h.wait_report("strip");
  ASSERT_TRUE(strip.is_object()) << strip.dump();
  EXPECT_EQ(strip["height"], 90);
  EXPECT_GE(strip["width"].get<int>(), 300);
  // An untouched canvas pixel has alpha 0, so 255 shows that the sheet was really drawn.
  EXPECT_EQ(strip["alpha"], 255);
  EXPECT_GE(strip["sheets"].get<int>(), 4);

  // A frame of another origin has no page API, no answer from the registry, no bytes.
  const core::Json frame = h.wait_report("frame");
  EXPECT_EQ(frame["api"], "undefined");
  EXPECT_EQ(frame["list"].get<std::string>().find("\"files\""), std::string::npos) << frame.dump();
  // The report holds text, either a status or "failed: " and an error name; any outcome but a
  // served file passes.
  EXPECT_NE(frame["scheme"], "200");
  EXPECT_NE(frame["scheme"], "206");

  // The twin itself: the address plays; without the secret, with another one, or for a token
  // it never gave out, nothing.
  EXPECT_EQ(status_of(address), 206);
  const std::string base = "http://127.0.0.1:" + port + "/";
  std::string wrong = secret;
  // Changing one digit to another hex digit keeps the secret well formed, so only its value is
  // wrong.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(status_of(base + token), 404);
  EXPECT_EQ(status_of(base + wrong + "/" + token), 404);
  EXPECT_EQ(status_of(base + secret + "/" + std::string(32, '7')), 404);
  EXPECT_EQ(h.stop(), 0);
}
