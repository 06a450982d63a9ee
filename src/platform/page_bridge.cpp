/*
 * Turns what a page sends into a PageCall, and turns answers and events back into responses or
 * script text. Calls come in two ways, as requests to the ipc address or as world messages, and
 * both go through the same checks in the same order: the caller's origin, the command name, then
 * the arguments as text and as JSON. The first check that fails ends the reading with its refusal
 * text. Values that go into scripts are written as compact JSON, so the page reads them as
 * literals.
 */
#include "platform/page_bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/url.hpp"
#include "platform/bridge_scripts.hpp"

namespace marlow::platform {
namespace {

constexpr std::string_view IPC_PREFIX = "ipc://localhost/";
// The quotes are part of the placeholder, because the JSON string put in its place brings its own.
constexpr const char* WINDOW_LABEL_PLACEHOLDER = "\"__MARLOW_WINDOW_LABEL__\"";
constexpr std::size_t MAX_COMMAND_BYTES = 128;

// Command names are what pages type: printable ASCII without blanks.
bool is_command_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_COMMAND_BYTES) return false;
  for (unsigned char c : name) {
    // Leaves 0x21 to 0x7E. Bytes of non-ASCII characters in UTF-8 are 0x80 or higher, so they fail
    // here too.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Size and nesting are judged on the text, before anything is built from it.
std::optional<std::string> refuse_text(std::string_view text, std::string_view command, std::size_t cap) {
  // A command's cap can lower the general limit but not raise it, and a text of exactly the limit
  // passes. Testing size first also bounds how much text the nesting scan reads.
  if (text.size() > std::min(cap, MAX_CALL_BYTES)) return refused_too_large(command, std::min(cap, MAX_CALL_BYTES));
  if (core::text_nests_deeper_than(text, core::MAX_JSON_DEPTH)) return refused_too_deep();
  return std::nullopt;
}

// A member named twice anywhere in a call is refused by name: the parser would keep only the
// last, and a reader that refuses repeated members (the sound calls' among them) must see it.
std::string refused_parse(const std::string& why) {
  // Depends on how the JSON parser words its error. If that opening changes, repeated members are
  // still refused, but only as bad arguments.
  if (why.starts_with("duplicate field")) return fmt::format("{}: {}", REFUSED_DUPLICATE, why);
  return REFUSED_BAD_ARGS;
}

core::Result<core::Json> read_args(std::string_view body, std::string_view command, std::size_t cap) {
  if (auto refusal = refuse_text(body, command, cap)) return core::err(*refusal);
  // A call without a body counts as one without arguments, so handlers get an object either way.
  if (body.empty()) return core::Json::object();
  auto parsed = core::parse_json_unique(body);
  if (!parsed) return core::err(refused_parse(parsed.error()));
  // Valid JSON is not enough: a list such as [1] parses but is refused, since arguments are looked
  // up by name.
  if (!parsed->is_object()) return core::err(REFUSED_BAD_ARGS);
  return std::move(*parsed);
}

// The caller's origin must be the window page's own.
std::optional<std::string> check_origin(std::string_view origin, const std::string& page_url) {
  // Browsers send the text null for an opaque origin, such as that of a sandboxed frame, so it
  // names no caller.
  if (origin.empty() || origin == "null") return std::string(REFUSED_NO_CALLER);
  // Compared as exact text. A page address without a usable origin gives an empty string here,
  // which no caller can match because empty origins were refused above.
  if (origin != sent_origin_of(page_url)) return std::string(REFUSED_OTHER_ORIGIN);
  return std::nullopt;
}

std::string header(const SchemeRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

std::map<std::string, std::string> cors_headers(const std::string& origin) {
  // The caller's origin is echoed in the answer, so Vary tells caches that it differs from caller
  // to caller.
  std::map<std::string, std::string> h{{"Cache-Control", "no-store"}, {"Vary", "Origin"}};
  if (!origin.empty()) h["Access-Control-Allow-Origin"] = origin;
  return h;
}

}  // namespace

std::string refused_too_deep() { return "refused: " + core::too_deep_message(core::MAX_JSON_DEPTH); }

std::string refused_too_large(std::string_view command, std::size_t cap) {
  return fmt::format("{}: {} takes at most {} bytes of arguments", REFUSED_TOO_LARGE, command, cap);
}

void pass_call(const PageCallHandler& handler, PageCall call, std::function<void(PageAnswer)> answer) {
  if (!handler) {
    // Answered on the spot, so a caller waiting for the answer is not left hanging.
    answer(PageAnswer::rejected(NO_HANDLER));
    return;
  }
  handler(std::move(call), std::move(answer));
}

std::string sent_origin_of(std::string_view page_url) {
  auto url = core::parse_url(page_url);
  // An address that does not parse or has no host gives an empty origin, which check_origin turns
  // into a refusal.
  if (!url || url->host.empty()) return {};
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out;
}

std::optional<std::string> ipc_command(std::string_view url) {
  if (url.substr(0, IPC_PREFIX.size()) != IPC_PREFIX) return std::nullopt;
  std::string_view encoded = url.substr(IPC_PREFIX.size());
  // Cut before decoding, so an encoded question mark stays in the name and does not end it. For
  // example, notes%2Eopen?x=1 is cut to notes%2Eopen and decoded to notes.open.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string command = core::percent_decode(encoded);
  // Checked after decoding; otherwise an encoded blank, %20, would pass as three printable
  // characters.
  if (!is_command_name(command)) return std::nullopt;
  return command;
}

core::Result<PageCall> read_ipc_request(const SchemeRequest& request, const std::string& page_url, std::size_t cap) {
  // Comes first, so a caller from another origin gets the same refusal whatever command or
  // arguments it sends.
  if (auto refusal = check_origin(header(request, "origin"), page_url)) return core::err(*refusal);
  auto command = ipc_command(request.url);
  if (!command) return core::err(REFUSED_BAD_COMMAND);
  auto args = read_args(request.body, *command, cap);
  if (!args) return core::err(args.error());
  return PageCall{request.window_label, page_url, std::move(*command), std::move(*args)};
}

SchemeResponse ipc_answer(const PageAnswer& answer, const std::string& origin) {
  SchemeResponse r;
  // A rejected call is still a full JSON answer: the status tells the page which way it went, and
  // the body holds the value in both cases.
  r.status = answer.ok ? 200 : 400;
  r.reason = answer.ok ? "OK" : "Bad Request";
  r.headers = cors_headers(origin);
  r.headers["Content-Type"] = "application/json";
  r.body = core::dump_compact(answer.value);
  return r;
}

SchemeResponse ipc_preflight(const std::string& origin) {
  SchemeResponse r{204, "No Content", cors_headers(origin), ""};
  // Answers the OPTIONS request a browser sends before a cross-origin POST with a JSON content
  // type. Without these two headers the browser would not send the POST itself.
  r.headers["Access-Control-Allow-Methods"] = "POST";
  r.headers["Access-Control-Allow-Headers"] = "Content-Type";
  return r;
}

SchemeResponse ipc_method_not_allowed(const std::string& origin) {
  // The inner quotes make the body a JSON string, so a page can parse it like any other answer.
  SchemeResponse r{405, "Method Not Allowed", cors_headers(origin), "\"the page bridge takes POST only\""};
  r.headers["Allow"] = "POST, OPTIONS";
  r.headers["Content-Type"] = "application/json";
  return r;
}

// Judges a call by its announced length, before its arguments are at hand. It does not replace
// read_world_call, which repeats the checks and measures the real text.
std::optional<std::string> refuse_world_head(const std::string& origin, const std::string& command, double units,
                                             const std::string& page_url, std::size_t cap) {
  if (auto refusal = check_origin(origin, page_url)) return refusal;
  if (!is_command_name(command)) return std::string(REFUSED_BAD_COMMAND);
  // A length that is no count, or more units than the command takes bytes, is refused unread.
  if (!(units >= 0)) return std::string(REFUSED_BAD_ARGS);
  const std::size_t most = std::min(cap, MAX_CALL_BYTES);
  // With most at 1000, a length of 1000 passes while 1001 and infinity are refused.
  if (units > double(most)) return refused_too_large(command, most);
  return std::nullopt;
}

core::Result<PageCall> read_world_call(const WorldCall& message, const std::string& label, const std::string& page_url,
                                       std::size_t cap) {
  if (auto refusal = check_origin(message.origin, page_url)) return core::err(*refusal);
  if (!is_command_name(message.command)) return core::err(REFUSED_BAD_COMMAND);
  auto args = read_args(message.args, message.command, cap);
  if (!args) return core::err(args.error());
  // The label and page address come from the caller of this function, not from the message, so a
  // page cannot name another window as its own.
  return PageCall{label, page_url, message.command, std::move(*args)};
}

std::string world_reply(const PageAnswer& answer) {
  core::Json j = core::Json::object();
  j["ok"] = answer.ok;
  j["value"] = answer.value;
  return core::dump_compact(j);
}

std::string event_delivery_script(const std::string& event, const core::Json& payload) {
  // Doubled braces are fmt's way of writing single ones. The test on s makes the script do nothing
  // in a page where the API is not set up, and JSON escapes any quotes in the event name.
  return fmt::format("(function(){{var s=window.{};if(s&&s.__deliver)s.__deliver({},{});}})();", PAGE_API_GLOBAL,
                     core::dump_compact(core::Json(event)), core::dump_compact(payload));
}

std::string files_dragged_script(bool over) {
  return fmt::format("(function(){{var s=window.{};if(s&&s.__filesDragged)s.__filesDragged({});}})();", PAGE_API_GLOBAL,
                     over ? "true" : "false");
}

std::string files_dropped_script(const std::vector<DroppedFile>& files) {
  core::Json list = core::Json::array();
  for (const auto& f : files)
    list.push_back(
        core::Json{{"name", f.name}, {"size", f.size}, {"lastModified", f.last_modified_ms}, {"type", f.type}});
  // No files gives an empty list, and the page is still called with it.
  return fmt::format("(function(){{var s=window.{};if(s&&s.__filesDropped)s.__filesDropped({});}})();", PAGE_API_GLOBAL,
                     core::dump_compact(list));
}

std::string page_api_script(const std::string& label) {
  std::string text = bridge_scripts::PAGE_API;
  auto at = text.find(WINDOW_LABEL_PLACEHOLDER);
  // Only the first placeholder is replaced. A label main goes in as "main" with its quotes, and a
  // quote inside a label is escaped. Without a placeholder the script is returned unchanged.
  if (at != std::string::npos)
    text.replace(at, std::string_view(WINDOW_LABEL_PLACEHOLDER).size(), core::dump_compact(core::Json(label)));
  return text;
}

std::string page_world_script() { return bridge_scripts::PAGE_WORLD; }

}  // namespace marlow::platform
