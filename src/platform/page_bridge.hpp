// The native half of the page API's transport. Calls reach a window by the private IPC scheme (a
// POST to ipc://localhost/<command>) or, where a page's own policy shuts that scheme out, by a
// message from the bridge's isolated script world; both are tied to the window and the page it
// shows before the program's page-call handler sees them. Also the page-side scripts and the
// event delivery. Backends use it; it touches no toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::platform {

inline constexpr const char* IPC_SCHEME = "ipc";
// The page-side object every top frame gets: invoke, listen, emit, currentWindow.
inline constexpr const char* PAGE_API_GLOBAL = "__MARLOW_SHELL__";
// The message path: a handler reachable only from this script world, in the top frame.
inline constexpr const char* BRIDGE_MESSAGE_HANDLER = "marlowBridge";
inline constexpr const char* BRIDGE_SCRIPT_WORLD = "marlow-bridge";
// The most any call may carry, as the JSON text of its arguments; each command takes at most what
// the program's command table grants it (Webshell::set_call_size_limit), never more than this.
inline constexpr std::size_t MAX_CALL_BYTES = 256u << 20;
// Arguments up to this size are read and parsed where they arrive; larger ones on a worker, so the
// main loop answers other calls meanwhile.
inline constexpr std::size_t INLINE_CALL_BYTES = 64u << 10;

inline constexpr const char* REFUSED_NO_CALLER = "refused: the call names no calling page";
inline constexpr const char* REFUSED_OTHER_ORIGIN =
    "refused: a frame of another origin cannot call as this window's page";
inline constexpr const char* REFUSED_BAD_COMMAND = "refused: not a command name";
inline constexpr const char* REFUSED_BAD_ARGS = "refused: the arguments are not a JSON object";
inline constexpr const char* REFUSED_DUPLICATE = "refused: the call names a member twice";
inline constexpr const char* REFUSED_TOO_LARGE = "refused: the call is too large";
// "refused: the call is too large: save_to_downloads takes at most 268435456 bytes of arguments"
std::string refused_too_large(std::string_view command, std::size_t cap);
// "refused: the JSON nests deeper than 256 levels"
std::string refused_too_deep();

// What a page hears when no program handles its calls.
inline constexpr const char* NO_HANDLER = "the program does not take calls yet";

// Hands an attributed call to the program's handler, or answers NO_HANDLER without one.
void pass_call(const PageCallHandler& handler, PageCall call, std::function<void(PageAnswer)> answer);

// The origin a page URL's frame sends in its Origin header ("https://host[:port]",
// "marlow://localhost"); empty when the URL has none (about:blank, data:, unparsable text).
std::string sent_origin_of(std::string_view page_url);

// The command an IPC request's URL names, decoded; none when it names no command.
std::optional<std::string> ipc_command(std::string_view url);
// A request to the IPC scheme, attributed to the window whose web view made it and the page that
// window shows. The Origin header, set by the engine, must name that page's origin: a frame of
// another origin never calls as its page. A body of more than `cap` bytes is refused unread.
core::Result<PageCall> read_ipc_request(const SchemeRequest& request, const std::string& page_url,
                                        std::size_t cap = MAX_CALL_BYTES);
// The scheme's answers: 200 with the JSON value, 400 with the JSON reason; the caller's origin is
// echoed so the page can read either.
SchemeResponse ipc_answer(const PageAnswer& answer, const std::string& origin);
SchemeResponse ipc_preflight(const std::string& origin);
SchemeResponse ipc_method_not_allowed(const std::string& origin);

// A message of the isolated world: the calling document's origin and the command, as that world
// read them from the page's call, and the arguments as JSON text (empty: none).
struct WorldCall {
  std::string origin;
  std::string command;
  std::string args;
};
// Judges a message by what it says before its arguments are copied out of it: the origin, the
// command and the arguments' length in UTF-16 units (never more than their UTF-8 bytes). Answers
// the refusal, or nothing when the arguments may be read.
std::optional<std::string> refuse_world_head(const std::string& origin, const std::string& command, double units,
                                             const std::string& page_url, std::size_t cap);
// The message as a call, attributed like an IPC request.
core::Result<PageCall> read_world_call(const WorldCall& message, const std::string& label, const std::string& page_url,
                                       std::size_t cap = MAX_CALL_BYTES);
// The reply the isolated world hands back to the page: {"ok": bool, "value": ...}.
std::string world_reply(const PageAnswer& answer);

// The script that hands an application event to a page's listeners.
std::string event_delivery_script(const std::string& event, const core::Json& payload);
// Files dragged in from another program, as the page API's drag events describe them: the engine
// gives a page none of its own. One dropped file, as its File object reads.
struct DroppedFile {
  std::string name;  // the last component of its path
  std::uint64_t size = 0;
  double last_modified_ms = 0;  // since 1970, whole milliseconds
  std::string type;             // its media type; empty when unknown
};
// The script that tells a page whether a drag of files is over it, and the one that describes
// the files of a drop about to land (none for a drop of no files).
std::string files_dragged_script(bool over);
std::string files_dropped_script(const std::vector<DroppedFile>& files);

// The page API for one window's top frame (main world), and the isolated world's half.
std::string page_api_script(const std::string& label);
std::string page_world_script();

}  // namespace marlow::platform
