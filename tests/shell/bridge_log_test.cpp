// The page bridge log: the line every report writes, bounded and safe whatever the page sends,
// and the command as a page calls it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/bridge_log.hpp"
#include "shell_fixture.hpp"

using namespace marlow;
using bridge_log::report_line;
using core::Json;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// Joins n copies of s, so n counts copies and not bytes: 512 copies of a two-byte character give
// 1,024 bytes, and an n of 0 gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(BridgeLog, PlainLinesAndTheirBounds) {
  struct Case {
    std::string event;
    Json data;
    std::string line;
  };
  // Lines are compared whole, so the data's keys must come out in the order the page sent them:
  // held, reason, have, need is not alphabetical. In the voice cases, chars counts characters, not
  // bytes: the greeting is 11 bytes long but counts as 7, with the two-byte letter and the
  // four-byte emoji as one each. A stop that is the string "true" does not count as stop, and a
  // text that is a number counts as 0 characters.
  const std::vector<Case> cases = {
      {"first-run-gate", parse(R"({"held":true,"reason":"consent not recorded","have":0,"need":2})"),
       R"([bridge] first-run-gate: {"held":true,"reason":"consent not recorded","have":0,"need":2})"},
      {"desktop-handshake-export", Json(nullptr), "[bridge] desktop-handshake-export: null"},
      // Addresses keep their origin and path: queries and fragments can carry tokens.
      {"desktop-handshake-unknown-event", parse(R"({"href":"https://u:p@Editor.Example:8443/p/1?token=abc#x","n":1})"),
       R"([bridge] desktop-handshake-unknown-event: {"href":"https://editor.example:8443/p/1","n":1})"},
      {"first-run-consent", parse(R"({"accepted":true,"navigating_to":"https://editor.example/p?code=1"})"),
       R"([bridge] first-run-consent: {"accepted":true,"navigating_to":"https://editor.example/p"})"},
      {"x", parse(R"({"url":"consent.html?next=https%3A%2F%2Fa"})"), R"([bridge] x: {"url":"consent.html"})"},
      {"first-run-gate", parse(R"({"held":false,"unreachable":"https://localhost:47443"})"),
       R"([bridge] first-run-gate: {"held":false,"unreachable":"https://localhost:47443"})"},
      {"x", parse(R"({"href":"https://editor.example?x=1"})"), R"([bridge] x: {"href":"https://editor.example"})"},
      {"x", parse(R"({"href":"marlow://localhost/consent.html?next=a#privacy"})"),
       R"([bridge] x: {"href":"marlow://localhost/consent.html"})"},
      // Control characters never reach the log raw, in the name or in the data.
      {"evil\n[bridge] forged", parse(R"({"t":"a\u0085b\u2028c\u007f"})"),
       R"([bridge] evil\u000a[bridge] forged: {"t":"a\u0085b\u2028c\u007f"})"},
      // Spoken words never reach the log.
      {"desktop-handshake-voice-say", parse(R"({"stop":true,"text":"secret"})"),
       R"([bridge] desktop-handshake-voice-say: {"stop":true})"},
      {"desktop-handshake-voice-say", parse("{\"text\":\"h\u00e9llo \xF0\x9F\x98\x80\"}"),
       R"([bridge] desktop-handshake-voice-say: {"chars":7})"},
      {"desktop-handshake-voice-say", parse(R"({"stop":"true","text":5})"),
       R"([bridge] desktop-handshake-voice-say: {"chars":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_line(c.event, c.data), c.line) << c.event;

  // The name has its own bound, apart from the data's: the first EVENT_MAX_BYTES bytes are kept,
  // three dots mark the cut, and the colon and data still follow. The 300 bytes have to stay above
  // that bound for this case to test the cut.
  const std::string long_event(300, 'e');
  EXPECT_EQ(report_line(long_event, Json(1)), "[bridge] " + std::string(bridge_log::EVENT_MAX_BYTES, 'e') + "...: 1");

  // The JSON opening {"text":" takes 9 bytes, so each two-byte character starts at an odd offset
  // and an even byte limit falls inside one. The cut may then give up a byte, which is why the
  // size check is an upper bound, with 3 bytes added for the dots.
  Json big = Json::object();
  big["text"] = repeat("\xC3\xA9", 5000);  // 10,000 bytes of two-byte characters
  const std::string line = report_line("big", big);
  EXPECT_LE(line.size(), std::string("[bridge] big: ").size() + bridge_log::DATA_MAX_BYTES + 3);
  EXPECT_EQ(line.substr(line.size() - 3), "...");
  EXPECT_TRUE(core::is_valid_utf8(line)) << "the cut split a character";
}

TEST(BridgeLog, RenderNumbersBlock) {
  // This event's text is written without the usual "[bridge] name: " prefix. The truncation notice
  // comes on a line of its own after the 8,192 kept bytes, so it is not counted in the limit.
  Json ascii = Json::object();
  ascii["text"] = std::string(10000, 'x');
  EXPECT_EQ(report_line("render-numbers", ascii),
            std::string(8192, 'x') + "\n[bridge] numbers block truncated at 8192 bytes");

  // A block that fits is the text itself: its tabs and line feeds are its layout; other controls
  // are escaped, and every line after the first carries the continuation mark, so a page cannot
  // write a line that passes for one of our own records.
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"  loudness\t-14.0 LUFS\n  peak\t-1.2 dBTP\r\x1b[2J\n",
       "  loudness\t-14.0 LUFS\n  |   peak\t-1.2 dBTP\\u000d\\u001b[2J\n"},
      {"one line", "one line"},
      {"fps 60\n[2026-01-01][00:00:00][marlow_desktop_lib][ERROR] forged\n\n[bridge] forged too",
       "fps 60\n  | [2026-01-01][00:00:00][marlow_desktop_lib][ERROR] forged\n  | \n  | [bridge] forged too"},
      {"a\n\n", "a\n  | \n"},
  };
  for (const auto& c : cases) {
    Json table = Json::object();
    table["text"] = c.text;
    EXPECT_EQ(report_line("render-numbers", table), c.line) << c.text;
  }
  // The limit counts the page's own bytes, before the continuation marks are added: "a\n" is 2
  // bytes, so 8,190 brackets fit. The 4 bytes of the mark come on top, and the written block is
  // longer than 8,192 bytes.
  Json forged = Json::object();
  forged["text"] = "a\n" + std::string(9000, '[');
  EXPECT_EQ(report_line("render-numbers", forged),
            "a\n  | " + std::string(8190, '[') + "\n[bridge] numbers block truncated at 8192 bytes");

  // A character straddling byte 8192 moves the cut back to its first byte.
  Json straddle = Json::object();
  straddle["text"] = std::string(8191, 'x') + "\xE2\x82\xAC" + "tail";
  // The notice still names 8192, the limit, although 8,191 bytes were kept.
  EXPECT_EQ(report_line("render-numbers", straddle),
            std::string(8191, 'x') + "\n[bridge] numbers block truncated at 8192 bytes");

  // With a blank text, a text that is no string, or no record at all, there is no block to print,
  // so the event falls back to the ordinary line with its data as JSON. The blank text is shown
  // there as sent, untrimmed and with its controls escaped.
  EXPECT_EQ(report_line("render-numbers", parse(R"({"text":" \n\t "})")),
            R"([bridge] render-numbers: {"text":" \n\t "})");
  EXPECT_EQ(report_line("render-numbers", parse(R"({"text":42})")), R"([bridge] render-numbers: {"text":42})");
  EXPECT_EQ(report_line("render-numbers", Json(nullptr)), "[bridge] render-numbers: null");
}

TEST(BridgeLog, HandshakeSentence) {
  // A usable sentence stands in for the whole record: it is trimmed, printed without quotes, and
  // the other keys, here mode, are left out.
  EXPECT_EQ(report_line("desktop-handshake", parse(R"({"sentence":"  desktop handshake bound  ","mode":"bound"})")),
            "[bridge] desktop-handshake: desktop handshake bound");

  // 2,000 bytes of two-byte characters are cut at byte 1024 exactly; one byte earlier in phase,
  // the character straddling byte 1024 moves the cut back to 1023.
  Json even = Json::object();
  even["sentence"] = repeat("\xC3\xA9", 1000);
  EXPECT_EQ(report_line("desktop-handshake", even), "[bridge] desktop-handshake: " + repeat("\xC3\xA9", 512) + "...");
  Json odd = Json::object();
  // The single leading byte shifts the characters to odd offsets: 1 + 511 * 2 = 1023 bytes are
  // kept, since the next character would fill bytes 1023 and 1024.
  odd["sentence"] = "a" + repeat("\xC3\xA9", 1000);
  EXPECT_EQ(report_line("desktop-handshake", odd), "[bridge] desktop-handshake: a" + repeat("\xC3\xA9", 511) + "...");

  // A sentence of spaces counts as absent, so the full record is printed and mode is not lost. In
  // the case after it, a line feed inside a sentence is escaped, not continued as in a numbers
  // block, which keeps the report on one line.
  EXPECT_EQ(report_line("desktop-handshake", parse(R"({"sentence":"   ","mode":"silent"})")),
            R"([bridge] desktop-handshake: {"sentence":"   ","mode":"silent"})");
  EXPECT_EQ(report_line("desktop-handshake", parse(R"({"sentence":"one\ntwo"})")),
            R"([bridge] desktop-handshake: one\u000atwo)");
}

TEST(BridgeLog, BindReport) {
  // Before sign-in the couplings are not listed at all, even though navSlot is true here; the line
  // gives just the state and the address without its query.
  EXPECT_EQ(report_line("desktop-bind-report",
                        parse(R"({"pre_auth":true,"navSlot":true,"href":"https://editor.example/login?next=%2Fp"})")),
            "[bridge] desktop-bind-report: not signed in yet, desktop couplings bind after login (pre_auth=true, "
            "href=https://editor.example/login)");
  // A coupling is bound when its value is the boolean true: trimhallNav is 1 and reads as missing.
  // Without voiceEnabled, voice-nav is off-by-build although marlowNav is true. The absent keys
  // show their defaults: pre_auth=false, nav-items=0 and bridge-version=null.
  EXPECT_EQ(report_line("desktop-bind-report", parse(R"({"navSlot":true,"studioNav":false,"trimhallNav":1,
              "appBridge":true,"authReadable":true,"marlowNav":true,"href":"https://editor.example/"})")),
            "[bridge] desktop-bind-report: signed in, nav-slot=bound, studio-nav=missing, trimhall-nav=missing, "
            "app-bridge=bound, auth-cookie=bound, voice-nav=off-by-build (pre_auth=false, nav-items=0, "
            "bridge-version=null, href=https://editor.example/)");
  // With voiceEnabled true, marlowNav decides between bound and missing. The version is printed as
  // JSON, so a string keeps its quotes, and an absent href leaves nothing after the equals sign.
  EXPECT_EQ(report_line("desktop-bind-report", parse(R"({"pre_auth":false,"voiceEnabled":true,"marlowNav":false,
              "navDataItems":7,"bridgeVersion":"2"})")),
            "[bridge] desktop-bind-report: signed in, nav-slot=missing, studio-nav=missing, trimhall-nav=missing, "
            "app-bridge=missing, auth-cookie=missing, voice-nav=missing (pre_auth=false, nav-items=7, "
            "bridge-version=\"2\", href=)");
  // A negative item count is reported as 0, and a version that is an object is printed as compact
  // JSON.
  EXPECT_EQ(report_line("desktop-bind-report", parse(R"({"voiceEnabled":true,"marlowNav":true,"navDataItems":-3,
              "bridgeVersion":{"v":1}})")),
            "[bridge] desktop-bind-report: signed in, nav-slot=missing, studio-nav=missing, trimhall-nav=missing, "
            "app-bridge=missing, auth-cookie=missing, voice-nav=bound (pre_auth=false, nav-items=0, "
            "bridge-version={\"v\":1}, href=)");
}

namespace {

// Standard error of this process, redirected to a file while the object lives.
class CaptureStderr {
 public:
  // Flushing first sends text already buffered to the old destination. The swap is made on
  // descriptor 2 itself, so both stdio output and direct writes to that descriptor land in the
  // file, which is emptied on opening.
  explicit CaptureStderr(const std::filesystem::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // The flush has to come before the descriptor is restored; otherwise text still buffered would
  // go to the original standard error and be absent from the file.
  ~CaptureStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // A duplicate of the original descriptor 2, owned by this object and closed once it has been put
  // back.
  int saved_ = -1;
};

}  // namespace

TEST(BridgeLog, TheCommandWritesStandardErrorAndTheLogAndAnswersNull) {
  testkit::ShellFixture app;
  const auto log_file = app.home.home() / "bridge.log";
  // The log has to be open before the calls, since their lines are looked up in it afterwards.
  ASSERT_TRUE(core::open_log_file(log_file));
  const auto err_file = app.home.home() / "stderr.txt";
  platform::PageAnswer from_editor, from_gate, bare;
  {
    // The inner scope ends the capture before the file is read and before the expectations run, so
    // their failure messages reach the real standard error. The answers are declared outside it to
    // outlive the capture.
    CaptureStderr capture(err_file);
    from_editor = app.editor("log_bridge_event",
                             parse(R"({"event":"telemetry-blocked","data":{"kind":"fetch","path":"/ingest"}})"));
    from_gate = app.local(
        "main", "log_bridge_event",
        parse(R"({"event":"first-run-gate","data":{"held":false,"navigating_to":"https://editor.example"}})"));
    bare = app.local("main", "log_bridge_event", parse(R"({"event":"no-data"})"));
  }
  // The log file is read below, so lines still waiting to be written have to be on disk first.
  core::flush_log();
  EXPECT_TRUE(from_editor.ok);
  EXPECT_EQ(from_editor.value, Json(nullptr));
  EXPECT_TRUE(from_gate.ok);
  EXPECT_TRUE(bare.ok);

  const std::string err = testkit::read_file(err_file);
  EXPECT_NE(err.find("[bridge] telemetry-blocked: {\"kind\":\"fetch\",\"path\":\"/ingest\"}\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[bridge] first-run-gate: {\"held\":false,\"navigating_to\":\"https://editor.example\"}\n"),
            std::string::npos)
      << err;
  const std::string log = testkit::read_file(log_file);
  EXPECT_NE(
      log.find("[marlow_desktop_lib][INFO] [bridge] telemetry-blocked: {\"kind\":\"fetch\",\"path\":\"/ingest\"}"),
      std::string::npos)
      << log;
  // A call without data is logged as if it had sent null.
  EXPECT_NE(log.find("[marlow_desktop_lib][INFO] [bridge] no-data: null"), std::string::npos) << log;

  // The event name is required; a page of another origin is refused by the grants first.
  auto nameless = app.local("main", "log_bridge_event", parse(R"({"data":1})"));
  // The failed answer carries its reason in value, the same field that holds the result of a
  // successful call.
  EXPECT_FALSE(nameless.ok);
  EXPECT_EQ(nameless.value, Json("command log_bridge_event missing required key event"));
  auto stranger = app.call("main", "https://elsewhere.example/", "log_bridge_event", parse(R"({"event":"x"})"));
  EXPECT_FALSE(stranger.ok);
}
