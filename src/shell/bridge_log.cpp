#include "shell/bridge_log.hpp"

#include <chrono>
#include <cstdio>
#include <array>

#include <fmt/format.h>

#include "shell/diagnostics.hpp"
#include "account/session.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "shell/editor_state.hpp"
#include "shell/menu.hpp"

namespace marlow::bridge_log {
namespace {

constexpr std::string_view CUT_MARK = "...";
constexpr std::array<std::string_view, 4> ADDRESS_KEYS = {"href", "url", "navigating_to", "unreachable"};

void append_escape(std::string& out, char32_t cp) { out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp)); }

bool is_true(const core::Json& data, const char* key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

const core::Json* member(const core::Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string event_text(std::string_view event) { return bounded(escape_controls(event), EVENT_MAX_BYTES); }

std::string plain_line(std::string_view event, std::string_view data) {
  return fmt::format("[bridge] {}: {}", event_text(event), data);
}

std::string voice_say_summary(const core::Json& data) {
  if (is_true(data, "stop")) return R"({"stop":true})";
  std::size_t chars = 0;
  if (const auto* text = member(data, "text"); text && text->is_string()) {
    const std::string valid = core::to_valid_utf8(text->get<std::string>());
    for (unsigned char c : valid) chars += (c & 0xC0) != 0x80;
  }
  return fmt::format(R"({{"chars":{}}})", chars);
}

// Page text kept on several lines: controls other than line feeds and tabs escaped, and every
// line after the first led by the continuation mark, so no line of it can pass for a record of
// our own (those start with "[").
std::string continued_lines(std::string_view text) {
  const std::string kept = escape_controls(text, "\n\t");
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (kept[i] == '\n' && i + 1 < kept.size()) out += RENDER_NUMBERS_CONTINUATION;
  }
  return out;
}

std::string bind_item(const char* name, const core::Json& data, const char* key) {
  return fmt::format("{}={}", name, is_true(data, key) ? "bound" : "missing");
}

}  // namespace

std::string escape_controls(std::string_view text, std::string_view keep) {
  const std::string valid = core::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      if (keep.find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
      else append_escape(out, c);
      ++i;
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      append_escape(out, static_cast<unsigned char>(valid[i + 1]));  // C1: U+0080..U+009F
      i += 2;
    } else if (c == 0xE2 && valid.compare(i, 2, "\xE2\x80") == 0 && i + 2 < valid.size() &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      append_escape(out, valid[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out += valid[i];
      ++i;
    }
  }
  return out;
}

std::string bounded(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, core::char_boundary_floor(text, max)));
  out += CUT_MARK;
  return out;
}

std::string data_text(const core::Json& data) {
  if (!data.is_object()) return bounded(escape_controls(core::dump_compact(data)), DATA_MAX_BYTES);
  core::Json shown = data;
  for (auto key : ADDRESS_KEYS) {
    auto it = shown.find(std::string(key));
    if (it != shown.end() && it->is_string()) *it = core::origin_and_path(it->get<std::string>());
  }
  return bounded(escape_controls(core::dump_compact(shown)), DATA_MAX_BYTES);
}

std::string bridge_line(std::string_view event, const core::Json& data) {
  if (event == "desktop-handshake-voice-say") return plain_line(event, voice_say_summary(data));
  return plain_line(event, data_text(data));
}

std::string render_numbers_line(const core::Json& data) {
  const auto* text = member(data, "text");
  if (!text || !text->is_string()) return bridge_line("render-numbers", data);
  const std::string block = core::to_valid_utf8(text->get<std::string>());
  if (core::is_unicode_whitespace_only(block)) return bridge_line("render-numbers", data);
  // The block is the figures table itself: its line feeds and tabs are its layout.
  if (block.size() <= RENDER_NUMBERS_MAX_BYTES) return continued_lines(block);
  const std::size_t n = core::char_boundary_floor(block, RENDER_NUMBERS_MAX_BYTES);
  return fmt::format("{}\n[bridge] numbers block truncated at {} bytes", continued_lines(block.substr(0, n)),
                     RENDER_NUMBERS_MAX_BYTES);
}

std::string handshake_line(const core::Json& data) {
  const auto* sentence = member(data, "sentence");
  if (sentence && sentence->is_string()) {
    const std::string valid = core::to_valid_utf8(sentence->get<std::string>());
    const std::string_view trimmed = core::trim_unicode(valid);
    if (!trimmed.empty()) {
      if (trimmed.size() > SENTENCE_MAX_BYTES) {
        const std::size_t n = core::char_boundary_floor(trimmed, SENTENCE_MAX_BYTES);
        return fmt::format("[bridge] desktop-handshake: {}...", escape_controls(trimmed.substr(0, n)));
      }
      return fmt::format("[bridge] desktop-handshake: {}", escape_controls(trimmed));
    }
  }
  return bridge_line("desktop-handshake", data);
}

std::string bind_report_line(const core::Json& data) {
  std::string href;
  if (const auto* h = member(data, "href"); h && h->is_string())
    href = bounded(escape_controls(core::origin_and_path(h->get<std::string>())), ADDRESS_MAX_BYTES);
  if (is_true(data, "pre_auth")) {
    return fmt::format(
        "[bridge] desktop-bind-report: not signed in yet, desktop couplings bind after login (pre_auth=true, href={})",
        href);
  }
  std::string voice = "off-by-build";
  if (is_true(data, "voiceEnabled")) voice = is_true(data, "marlowNav") ? "bound" : "missing";
  const std::string items =
      fmt::format("{}, {}, {}, {}, {}, voice-nav={}", bind_item("nav-slot", data, "navSlot"),
                  bind_item("studio-nav", data, "studioNav"), bind_item("trimhall-nav", data, "trimhallNav"),
                  bind_item("app-bridge", data, "appBridge"), bind_item("auth-cookie", data, "authReadable"), voice);
  std::uint64_t nav_items = 0;
  if (const auto* n = member(data, "navDataItems"); n) nav_items = core::read_u64(*n).value_or(0);
  std::string version = "null";
  if (const auto* v = member(data, "bridgeVersion"); v)
    version = bounded(escape_controls(core::dump_compact(*v)), DATA_MAX_BYTES);
  return fmt::format(
      "[bridge] desktop-bind-report: signed in, {} (pre_auth=false, nav-items={}, bridge-version={}, href={})", items,
      nav_items, version, href);
}

std::string report_line(std::string_view event, const core::Json& data) {
  if (event == "render-numbers") return render_numbers_line(data);
  if (event == "desktop-handshake") return handshake_line(data);
  if (event == "desktop-bind-report") return bind_report_line(data);
  return bridge_line(event, data);
}

void write_line(const std::string& line) {
  // Bridge lines go to standard error whole, beside the log's own record of them.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  core::log_line(LOG_TARGET, core::Level::Info, line);
}

void log_bridge_event(platform::Webshell& shell, const core::Caller& caller, const std::string& event,
                      const std::optional<core::Json>& given) {
  const core::Json data = given.value_or(core::Json(nullptr));
  const std::string& window_label = caller.label;
  const std::string line = report_line(event, data);
  std::optional<std::string> extra;

  if (event == "desktop-handshake") {
    diagnostics::record_handshake(line);
    editor_state::note_handshake(window_label, data);
  } else if (event == "desktop-bind-report") {
    diagnostics::record_bind_report(line);
  } else if (event == "desktop-handshake-busy") {
    editor_state::note_busy(window_label, data);
  } else if (event == "desktop-handshake-command") {
    if (auto name = editor_state::note_command(window_label, data, std::chrono::steady_clock::now())) {
      // The fallback runs after this report, never inside it.
      if (*name == "show-shortcuts") shell.run_on_main([&shell] { menu::open_help(shell); });
      extra = MENU_FALLBACK_LINE;
    }
  } else if (event == "desktop-handshake-session") {
    if (const auto* s = member(data, "signed_in"); s && s->is_boolean()) {
      if (session::note_web_session(window_label, s->get<bool>())) extra = WEB_SIGNED_OUT_LINE;
    }
  }

  write_line(line);
  if (extra) write_line(*extra);
}

}  // namespace marlow::bridge_log
