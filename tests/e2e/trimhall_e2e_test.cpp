// The Trimhall page in a test build's Trimhall window on the real program under Xvfb: the setup
// card from the real runtime status (up while whisper-cli is not staged, gone with the stand-ins
// of tests/fakes), a dropped file's thumbnail through the asset twin and its probe, the pickers'
// Open panels cancelled, the render flows ending on the renderer's failure sentences with no
// button left busy, the drawer's keys, the way
// back to the Editor, and a drop on another window that never reaches this page.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/playback_checks.hpp"
#include "e2e/xdnd_drop.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
using namespace std::chrono_literals;
using e2e::Harness;

namespace {

std::optional<std::string> open_trimhall(Harness& h, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all{{"MARLOW_E2E_WORKSPACES", "1"}};
  all.insert(env.begin(), env.end());
  h.launch_on_editor(all);
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  h.evaluate("window.__MARLOW_SHELL__.invoke('trimhall_open_window', {}); 1");
  return h.wait_window("Marlow · Trimhall");
}

// Waits until the page has started (the harness then reads its modules' exports as names).
bool page_started(Harness& h) { return h.evaluate_until("window.__marlowStarted ? 1 : null", "trimhall") == 1; }

// The setup check run again by the page itself and awaited, with what it left on screen.
constexpr const char* SETUP = R"JS(
window.__setup = null;
Promise.all([invoke('trimhall_runtime_status', {}), setupCheck()]).then(function (r) {
  var card = document.getElementById('setupCard');
  window.__setup = { rows: r[0], shown: card.style.display !== 'none' && !card.classList.contains('hide'),
    text: card.textContent, pick: document.getElementById('pick').disabled, pod: document.getElementById('pickpod').disabled,
    tip: document.getElementById('pick').title };
}, function (e) { window.__setup = { error: String(e) }; });
1
)JS";

// Every button that still reads busy.
constexpr const char* BUSY =
    "JSON.stringify(Array.from(document.querySelectorAll('button')).filter(function (b) {"
    " return b.classList.contains('busy') || b.getAttribute('aria-busy') === 'true'; }).map(function (b) { return "
    "b.id; }))";

}  // namespace

TEST(E2eTrimhall, TheSetupCardFollowsTheRealRuntimeStatus) {
  Harness h;
  // The runtime's real status with the speech recogniser pointed at a name that holds nothing.
  const auto w = open_trimhall(h, {{"TRIMHALL_WHISPER_BIN", (h.home() / "no-whisper-cli").string()}});
  ASSERT_TRUE(w) << h.log();
  ASSERT_TRUE(page_started(h)) << h.log();
  EXPECT_EQ(h.evaluate("document.title", "trimhall"), "Trimhall");
  h.evaluate(SETUP, "trimhall");
  const core::Json s = h.evaluate_until("window.__setup ? JSON.stringify(window.__setup) : null", "trimhall");
  ASSERT_TRUE(s.contains("rows")) << s.dump() << "\n" << h.log();
  bool missing = false;
  for (const auto& r : s["rows"]) missing = missing || (r["required"] == true && r["found"] == false);
  EXPECT_TRUE(missing) << s.dump();
  EXPECT_EQ(s["shown"], missing) << s.dump();
  EXPECT_EQ(s["pick"], missing);
  EXPECT_EQ(s["pod"], missing);
  EXPECT_EQ(s["tip"], "Reinstall Marlow to use Trimhall");
  EXPECT_EQ(s["text"].get<std::string>().rfind("This copy of Marlow is incomplete", 0), 0u) << s.dump();
  EXPECT_NE(s["text"].get<std::string>().find("whisper-cli"), std::string::npos) << s.dump();
  EXPECT_EQ(h.stop(), 0);
}

TEST(E2eTrimhall, ADroppedFilePlaysFromTheTwinAndRenderFlowsEndWithTheirSentences) {
  Harness h;
  std::filesystem::create_directories(h.home() / "Videos");
  const auto clip = media_test::make_clip(h.home() / "Videos/-take <one>.mp4", 3);
  const std::string fake = std::string(MARLOW_SOURCE_DIR) + "/tests/fakes/fake_tool.sh";
  const auto w = open_trimhall(h, {{"TRIMHALL_WHISPER_BIN", fake},
                                   {"TRIMHALL_NODE_BIN", fake},
                                   {"TRIMHALL_FFMPEG_BIN", fake},
                                   {"TRIMHALL_FFPROBE_BIN", fake}});
  ASSERT_TRUE(w) << h.log();
  ASSERT_TRUE(page_started(h)) << h.log();
  h.evaluate(SETUP, "trimhall");
  const core::Json s = h.evaluate_until("window.__setup ? JSON.stringify(window.__setup) : null", "trimhall");
  EXPECT_EQ(s["shown"], false) << s.dump();
  EXPECT_EQ(s["pick"], false) << s.dump();

  // A drop on this window: the page loads the file, its thumbnail comes through the twin, and
  // the probe ends the pass with the preflight's sentence.
  const auto g = h.geometry_of(*w);
  ASSERT_TRUE(g);
  const auto drop = e2e::xdnd_drop(h.display(), g->x + g->width / 2, g->y + g->height / 2, {clip}, 60s);
  ASSERT_EQ(drop.error, "");
  const core::Json thumb = h.evaluate_until(
      "(function (t) { return t.videoWidth > 0 ? JSON.stringify({ w: t.videoWidth, src: t.src, name: "
      "document.getElementById('fname').textContent,"
      " meta: document.getElementById('fmeta').textContent }) : null; })(document.getElementById('thumb'))",
      "trimhall");
  ASSERT_TRUE(thumb.is_object()) << thumb.dump() << "\n" << h.log();
  EXPECT_EQ(thumb["w"], 64);
  EXPECT_EQ(thumb["src"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << thumb.dump();
  EXPECT_EQ(thumb["name"], "-take <one>.mp4");
  const core::Json meta = h.evaluate_until(
      "(function (m) { return m === 'Reading the file' ? null : JSON.stringify(m); "
      "})(document.getElementById('fmeta').textContent)",
      "trimhall");
  // The probe runs the preflight with the stand-in ffprobe, which reads nothing: the page shows
  // the preflight's own refusal, not a record.
  EXPECT_EQ(meta, "Marlow could not read -take <one>.mp4. The media reader said: fake_tool: unknown mode -v.")
      << h.log();

  // The pickers show the real Open panel with their own message; closing it with Escape is a
  // cancel: the single pickers end quietly, the angles picker asks for two.
  struct Pick {
    std::string start;
    const char* panel;
    std::string want;
  };
  const Pick picks[] = {
      {"return pickFile()", "Choose a video or podcast for Trimhall", ""},
      {"return pickPod()", "Choose the camera angles for your pod", "Pick at least 2 camera angles"},
      {"return matchReference()", "Choose a video or podcast for Trimhall", ""},
  };
  for (const auto& p : picks) {
    h.evaluate(
        "document.getElementById('toast').textContent = ''; window.__done = false;"
        "Promise.resolve((function () { " +
            p.start + " })()).then(function () { window.__done = true; }); 1",
        "trimhall");
    const auto panel = h.wait_window(p.panel);
    ASSERT_TRUE(panel) << p.start << ": the Open panel never showed\n" << h.log();
    ASSERT_TRUE(h.press_keys(*panel, {"Escape"}).status.success());
    ASSERT_EQ(h.evaluate_until("window.__done ? 1 : null", "trimhall"), 1) << p.start << "\n" << h.log();
    EXPECT_EQ(h.evaluate("document.getElementById('toast').textContent", "trimhall"), p.want) << p.start;
    EXPECT_EQ(h.evaluate(BUSY, "trimhall"), core::Json::array()) << p.start;
  }

  // The render flows end on the renderer's own failure (node is the stand-in here, which answers
  // nothing), with the warm-up's failure after it, and no button left busy.
  struct Flow {
    std::string start;
    const char* wait;
    std::string want;
  };
  const std::string sidecar = std::string(MARLOW_STAGE_DIR) + "/lib/marlow/resources/trimhall/sidecar/";
  const std::string renderer =
      "render produced no result (stderr: fake_tool: unknown mode " + sidecar +
      "render.mjs) (the video renderer also failed to prepare: ensure_browser failed: no result "
      "(stderr: fake_tool: unknown mode " +
      sidecar + "ensure_browser.mjs))";
  const Flow flows[] = {
      {"state.path = " + core::Json(clip.string()).dump() +
           "; state.clips = [{ title: 'a', start_ms: 0, end_ms: 2000 }];"
           " state.sel = 0; state.edl = buildLocalEdl(state.clips[0], [], {}); state.track = null; return exportClip()",
       "toast", "Export failed: " + renderer},
      {"state.clips = [{ title: 'a', start_ms: 0, end_ms: 1000 }, { title: 'b', start_ms: 1000, end_ms: 2000 }];"
       " state.montageSel = new Set([0, 1]); return weaveMontage()",
       "toast", "Montage failed: " + renderer},
  };
  for (const auto& f : flows) {
    h.evaluate("document.getElementById('" + std::string(f.wait) +
                   "').textContent = ''; window.__done = false;"
                   "Promise.resolve((function () { " +
                   f.start + " })()).then(function () { window.__done = true; }); 1",
               "trimhall");
    const core::Json said = h.evaluate_until("window.__done && document.getElementById('" + std::string(f.wait) +
                                                 "').textContent ? "
                                                 "JSON.stringify(document.getElementById('" +
                                                 std::string(f.wait) + "').textContent) : null",
                                             "trimhall");
    EXPECT_EQ(said, f.want) << f.start << "\n" << h.log();
    EXPECT_EQ(h.evaluate(BUSY, "trimhall"), core::Json::array()) << f.start;
  }

  // The preview plays an ordinary recording of tens of MB whose index sits at its end through the
  // twin, from the start and from a seek far past the first 4 MiB.
  const auto big = e2e::make_long_recording(h.home() / "Videos/long take.mp4", false);
  ASSERT_FALSE(HasFailure());
  constexpr const char* VID = "document.getElementById('vid')";
  h.evaluate("fileUrl(" + core::Json(big.string()).dump() +
                 ").then(function (u) { var v = document.getElementById('vid');"
                 " v.muted = true; v.src = u; v.play().catch(function () {}); }); 1",
             "trimhall");
  ASSERT_TRUE(e2e::expect_media_at(h, "trimhall", VID, 1.0).is_object());
  h.evaluate("document.getElementById('vid').currentTime = 9; 1", "trimhall");
  ASSERT_TRUE(e2e::expect_media_at(h, "trimhall", VID, 9.0).is_object());
  h.evaluate("document.getElementById('vid').pause(); 1", "trimhall");

  // The drawer: hidden as drawn (what the engine computes, not what a script wrote), shown by the
  // account button, and closed by Escape as a key pressed on the real window.
  constexpr const char* DRAWN = "getComputedStyle(document.getElementById('drawer')).display";
  EXPECT_EQ(h.evaluate(DRAWN, "trimhall"), "none");
  h.evaluate("document.getElementById('acctBtn').click(); 1", "trimhall");
  ASSERT_EQ(h.evaluate_until("drawerOpen() ? 1 : null", "trimhall"), 1);
  EXPECT_EQ(h.evaluate(DRAWN, "trimhall"), "flex");
  ASSERT_TRUE(h.press_keys(*w, {"Escape"}).status.success());
  EXPECT_EQ(h.evaluate_until("drawerOpen() ? null : 1", "trimhall"), 1) << h.log();
  EXPECT_EQ(h.evaluate(DRAWN, "trimhall"), "none");

  // Back to the Editor brings the main window forward.
  h.evaluate(
      "document.getElementById('toast').textContent = ''; backToEditor().then(function () { "
      "window.__back = true; }); 1",
      "trimhall");
  ASSERT_EQ(h.evaluate_until("window.__back ? 1 : null", "trimhall"), 1);
  // Both window commands were taken: a refusal of either would have toasted "The Editor window is not open".
  EXPECT_EQ(h.evaluate("document.getElementById('toast').textContent", "trimhall"), "") << h.log();

  // A drop on the Editor's window never reaches this page.
  const core::Json before = h.evaluate("passNo", "trimhall");
  const auto mg = h.window_geometry();
  ASSERT_TRUE(mg);
  const auto other = e2e::xdnd_drop(h.display(), mg->x + mg->width / 2, mg->y + mg->height / 2, {clip}, 60s);
  ASSERT_EQ(other.error, "");
  EXPECT_TRUE(h.wait_log("dropped on window main")) << h.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.evaluate("passNo", "trimhall"), before);
  EXPECT_EQ(h.stop(), 0);
}
