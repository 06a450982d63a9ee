// The native half of the page API's transport. Calls reach a window by the private IPC scheme (a
// POST to ipc://localhost/<command>) or, where a page's own policy shuts that scheme out, by a
// message from the bridge's isolated script world; both are tied to the window and the page it
// shows before the program's page-call handler sees them. Also the page-side scripts and the
// event delivery. Backends use it; it touches no toolkit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
// Big enough for the audio chunks pages hand over in one call.
inline constexpr std::size_t MAX_CALL_BYTES = 256u << 20;

inline constexpr const char* REFUSED_NO_CALLER = "refused: the call names no calling page";
inline constexpr const char* REFUSED_OTHER_ORIGIN = "refused: a frame of another origin cannot call as this window's page";
inline constexpr const char* REFUSED_BAD_COMMAND = "refused: not a command name";
inline constexpr const char* REFUSED_BAD_ARGS = "refused: the arguments are not a JSON object";
inline constexpr const char* REFUSED_DUPLICATE = "refused: the call names a member twice";
inline constexpr const char* REFUSED_TOO_LARGE = "refused: the call is too large";
// "refused: the JSON nests deeper than 256 levels"
std::string refused_too_deep();

// What a page hears when no program handles its calls.
inline constexpr const char* NO_HANDLER = "the program does not take calls yet";

// Hands an attributed call to the program's handler, or answers NO_HANDLER without one.
void pass_call(const PageCallHandler& handler, PageCall call, std::function<void(PageAnswer)> answer);

// The origin a page URL's frame sends in its Origin header ("https://host[:port]",
// "marlow://localhost"); empty when the URL has none (about:blank, data:, unparsable text).
std::string sent_origin_of(std::string_view page_url);

// A request to the IPC scheme, attributed to the window whose web view made it and the page that
// window shows. The Origin header, set by the engine, must name that page's origin: a frame of
// another origin never calls as its page.
core::Result<PageCall> read_ipc_request(const SchemeRequest& request, const std::string& page_url);
// The scheme's answers: 200 with the JSON value, 400 with the JSON reason; the caller's origin is
// echoed so the page can read either.
SchemeResponse ipc_answer(const PageAnswer& answer, const std::string& origin);
SchemeResponse ipc_preflight(const std::string& origin);
SchemeResponse ipc_method_not_allowed(const std::string& origin);

// A message of the isolated world ({origin, command, args}), attributed like an IPC request.
core::Result<PageCall> read_world_message(std::string_view message, const std::string& label,
                                          const std::string& page_url);
// The reply the isolated world hands back to the page: {"ok": bool, "value": ...}.
std::string world_reply(const PageAnswer& answer);

// The script that hands an application event to a page's listeners.
std::string event_delivery_script(const std::string& event, const core::Json& payload);
// The page API for one window's top frame (main world), and the isolated world's half.
std::string page_api_script(const std::string& label);
std::string page_world_script();

}  // namespace marlow::platform
