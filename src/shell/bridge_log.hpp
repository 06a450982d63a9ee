// The page bridge log: every report a page sends through `log_bridge_event` becomes one line on
// standard error and in the log, and a few reports are handed on to the busy state, the session,
// the diagnostics snapshot and the menu fallback. Page text never reaches the log raw: control
// characters are escaped, long texts are cut on character boundaries, and addresses keep only
// their origin and path. Keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "platform/webshell.hpp"

namespace marlow::bridge_log {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
// Render figures come as one block of text; longer blocks are cut here.
inline constexpr std::size_t RENDER_NUMBERS_MAX_BYTES = 8192;
// Leads every line of a render-figures block after its first: no record of ours starts with it.
inline constexpr std::string_view RENDER_NUMBERS_CONTINUATION = "  | ";
inline constexpr std::size_t SENTENCE_MAX_BYTES = 1024;
// Bounds of what a page chooses freely: the event name, the data of a plain line, an address.
inline constexpr std::size_t EVENT_MAX_BYTES = 96;
inline constexpr std::size_t DATA_MAX_BYTES = 4096;
inline constexpr std::size_t ADDRESS_MAX_BYTES = 1024;

// Page text made safe for one log record: invalid UTF-8 replaced, every control character (C0,
// DEL, C1) and the Unicode line and paragraph separators written as \uXXXX, except the ASCII
// characters in `keep`.
std::string escape_controls(std::string_view text, std::string_view keep = {});

// At most max bytes of text, cut on a character boundary, with "..." when something was cut.
std::string bounded(std::string_view text, std::size_t max);

// The data of a report as one compact JSON text: the address members of an object ("href",
// "url", "navigating_to", "unreachable") reduced to origin and path, controls escaped, bounded.
std::string data_text(const core::Json& data);

// "[bridge] {event}: {data}"; for "desktop-handshake-voice-say" the data is replaced by
// {"stop":true} or {"chars":N}, so spoken words never reach the log.
std::string bridge_line(std::string_view event, const core::Json& data);

// The lines of the reports with their own wording.
std::string render_numbers_line(const core::Json& data);
std::string handshake_line(const core::Json& data);
std::string bind_report_line(const core::Json& data);

// The line a report writes, whichever its event.
std::string report_line(std::string_view event, const core::Json& data);

// The extra lines some reports add when the native side acted on them.
inline constexpr const char* MENU_FALLBACK_LINE = "[menu] the Editor did not take the command; Studio's fallback ran";
inline constexpr const char* WEB_SIGNED_OUT_LINE =
    "[session] the web signed out in the main window; this computer's paired session was forgotten";

// The command body: writes the report's lines and hands the report on, for the calling window.
// A report without data is logged with null. Never fails.
void log_bridge_event(platform::Webshell& shell, const core::Caller& caller, const std::string& event,
                      const std::optional<core::Json>& data);

// Writes a line to standard error, then logs it at info under LOG_TARGET.
void write_line(const std::string& line);

}  // namespace marlow::bridge_log
