// Private URI schemes and the page bridge on WebKitGTK: every scheme is registered secure and
// CORS-enabled; "ipc" is the bridge's own; the isolated world's message handler is the second
// path for pages whose policy refuses the scheme.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <libsoup/soup.h>

#include "core/log.hpp"
#include "platform/call_lanes.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace marlow::platform {
namespace {

struct SchemeData {
  GtkShell::Impl* impl;
  std::string scheme;
};

constexpr std::size_t READ_PIECE = 65536;

// Calls whose arguments pass INLINE_CALL_BYTES are read and parsed on their window's own reader,
// in the order they came: the main loop goes on answering the small ones meanwhile, and no window
// waits on another's. Made once and kept for the program's life (its readers may outlive a window).
CallLanes& lanes() {
  static auto* kept = new std::shared_ptr<CallLanes>([] {
    std::size_t most = WINDOW_CALL_BYTES;
#ifdef MARLOW_TEST_BUILD
    // Test builds may set a smaller share, so a flood that reaches it stays small.
    if (const char* v = std::getenv("MARLOW_E2E_WINDOW_CALL_BYTES")) {
      std::size_t n = 0;
      const char* end = v + std::char_traits<char>::length(v);
      if (auto [p, ec] = std::from_chars(v, end, n); ec == std::errc() && p == end && n > 0) most = n;
    }
#endif
    return std::make_shared<CallLanes>(most);
  }());
  return **kept;
}

// Reads on until the stream ends or more than `most` bytes are in `body`; answers whether it ended.
// A read error ends it too: what came is all there is. With a charge, each piece is counted
// against the window before it is read: false, with `refused` set, when the window has no room.
bool read_body(GInputStream* stream, std::string& body, std::size_t most, CallCharge* charge = nullptr,
               bool* refused = nullptr) {
  char buf[READ_PIECE];
  while (body.size() <= most) {
    if (charge && body.size() + sizeof buf > charge->bytes() && !charge->grow(sizeof buf)) {
      *refused = true;
      return false;
    }
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) return true;
    body.append(buf, std::size_t(n));
  }
  return false;
}

// The whole body's size as the request states it (its Content-Length) or as its stream can tell
// without reading (a stream that seeks); 0 when neither says.
std::size_t stated_body_bytes(const SchemeRequest& req, GInputStream* stream) {
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    std::size_t n = 0;
    const std::string& v = it->second;
    if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n); ec == std::errc() && p == v.data() + v.size())
      return n;
  }
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream))) {
    GSeekable* seek = G_SEEKABLE(stream);
    const goffset at = g_seekable_tell(seek);
    if (g_seekable_seek(seek, 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(seek);
      if (g_seekable_seek(seek, at, G_SEEK_SET, nullptr, nullptr) && end >= 0) return std::size_t(end);
    }
  }
  return 0;
}

// The request as the handlers see it; the body is left to the IPC scheme, the only one that takes one.
SchemeRequest describe(GtkShell::Impl* impl, WebKitURISchemeRequest* request) {
  SchemeRequest r;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view) r.window_label = impl->label_of(view);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, headers);
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      std::string key = name;
      for (auto& c : key) c = char(g_ascii_tolower(c));
      r.headers[key] = value;
    }
  }
  return r;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(r, guint(response.status),
                                        response.reason.empty() ? nullptr : response.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      std::string mime = value.substr(0, value.find(';'));
      webkit_uri_scheme_response_set_content_type(r, mime.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An answer may come from any thread; WebKit takes it on the main loop only, once.
std::function<void(SchemeResponse)> responder(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [request, once](SchemeResponse response) {
    if (once->exchange(true)) return;
    post_to_main([request, response = std::move(response)]() mutable {
      finish(request, std::move(response));
      g_object_unref(request);
    });
  };
}

void serve_ipc(GtkShell::Impl* impl, WebKitURISchemeRequest* request, SchemeRequest req) {
  const std::string origin = req.headers.count("origin") ? req.headers.at("origin") : std::string();
  auto respond = responder(request);
  if (req.method == "OPTIONS") return respond(ipc_preflight(origin));
  if (req.method != "POST") return respond(ipc_method_not_allowed(origin));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string page = shown ? shown : "";
  const std::string command = ipc_command(req.url).value_or("");
  const std::size_t cap = impl->call_bytes(command);
  // A big call's bytes stay counted against its window until it is answered.
  auto take = [impl, respond, origin, label = req.window_label](core::Result<PageCall> call,
                                                                std::shared_ptr<CallCharge> charge = nullptr) {
    if (!call) {
      core::log(GTK_LOG_TARGET, core::Level::Warn, "[bridge] refused a call in window {} from {}: {}",
                label.empty() ? "(none)" : label, origin.empty() ? "(no origin)" : origin, call.error());
      if (charge) charge->release();
      return respond(ipc_answer(PageAnswer::rejected(call.error()), origin));
    }
    impl->page_call(std::move(*call), [respond, origin, charge](PageAnswer answer) {
      if (charge) charge->release();
      respond(ipc_answer(answer, origin));
    });
  };
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return take(read_ipc_request(req, page, cap));
  if (read_body(stream, req.body, INLINE_CALL_BYTES)) {
    g_object_unref(stream);
    return take(read_ipc_request(req, page, cap));
  }
  // A big call: its caller and command are judged now, the rest of its body is read and parsed
  // off the main loop, and no more than the command takes is ever read.
  SchemeRequest head = req;
  head.body.clear();
  if (auto judged = read_ipc_request(head, page, cap); !judged) {
    g_object_unref(stream);
    return take(std::move(judged));
  }
  // A body that states more than the command takes is refused unread; the rest of a call is
  // counted against its window before it is read (all of it, when its size is stated).
  const std::size_t stated = stated_body_bytes(req, stream);
  if (stated > std::min(cap, MAX_CALL_BYTES)) {
    g_object_unref(stream);
    return take(core::err(refused_too_large(command, std::min(cap, MAX_CALL_BYTES))));
  }
  auto admitted = lanes().admit(req.window_label, command, std::max(stated, req.body.size()));
  if (!admitted.charge) {
    g_object_unref(stream);
    return take(core::err(admitted.refusal));
  }
  const std::string label = req.window_label;
  lanes().run(label, [stream, req = std::move(req), page, cap, take, command, charge = admitted.charge]() mutable {
    bool refused = false;
    read_body(stream, req.body, cap, charge.get(), &refused);
    auto call = std::make_shared<core::Result<PageCall>>(
        refused ? core::Result<PageCall>(
                      core::err(refused_in_flight(command, lanes().held(req.window_label), lanes().most())))
                : read_ipc_request(req, page, cap));
    req.body = std::string();
    post_to_main([stream, call, take, charge] {
      g_object_unref(stream);
      take(std::move(*call), charge);
    });
  });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  SchemeRequest req = describe(d->impl, request);
  if (d->scheme == IPC_SCHEME) {
    serve_ipc(d->impl, request, std::move(req));
    return;
  }
  auto it = d->impl->schemes.find(d->scheme);
  if (it == d->impl->schemes.end()) {
    responder(request)(SchemeResponse{404, "Not Found", {}, ""});
    return;
  }
  it->second(req, responder(request));
}

// A text member of the isolated world's message; none when it is missing or no text.
std::optional<std::string> text_member(JSCValue* message, const char* name) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

double number_member(JSCValue* message, const char* name) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  const double out = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : std::nan("");
  if (v) g_object_unref(v);
  return out;
}

// The isolated world's message: {origin, command, size, args}, the arguments as JSON text and
// size their length. Judged by its head before the arguments are copied out; big ones are parsed
// off the main loop.
gboolean on_world_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  GtkWindowRec* rec = impl->find_content(content);
  JSCContext* js = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Answers the page once, on the main loop, from any thread.
  auto answer = [reply, js, once](PageAnswer a) {
    if (once->exchange(true)) return;
    post_to_main([reply, js, text = world_reply(a)] {
      JSCValue* out = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!rec || !jsc_value_is_object(value)) {
    answer(PageAnswer::rejected(REFUSED_NO_CALLER));
    return TRUE;
  }
  const std::string label = rec->label;
  auto take = [impl, answer, label](core::Result<PageCall> call, std::shared_ptr<CallCharge> charge = nullptr) {
    if (!call) {
      core::log(GTK_LOG_TARGET, core::Level::Warn, "[bridge] refused a message in window {}: {}", label, call.error());
      if (charge) charge->release();
      return answer(PageAnswer::rejected(call.error()));
    }
    impl->page_call(std::move(*call), [answer, charge](PageAnswer a) {
      if (charge) charge->release();
      answer(std::move(a));
    });
  };
  const char* shown = webkit_web_view_get_uri(rec->view);
  const std::string page = shown ? shown : "";
  WorldCall message{text_member(value, "origin").value_or(""), text_member(value, "command").value_or(""), ""};
  const std::size_t cap = impl->call_bytes(message.command);
  if (auto refusal = refuse_world_head(message.origin, message.command, number_member(value, "size"), page, cap)) {
    take(core::err(*refusal));
    return TRUE;
  }
  // A big message is counted against its window before its arguments are copied out (a length in
  // UTF-16 units is at most its UTF-8 bytes; what the copy holds beyond it is counted after).
  const double units = number_member(value, "size");
  std::shared_ptr<CallCharge> charge;
  if (units > double(INLINE_CALL_BYTES)) {
    auto admitted = lanes().admit(label, message.command, std::size_t(units));
    if (!admitted.charge) {
      take(core::err(admitted.refusal));
      return TRUE;
    }
    charge = std::move(admitted.charge);
  }
  JSCValue* args = jsc_value_object_get_property(value, "args");
  const bool readable = args && (jsc_value_is_string(args) || jsc_value_is_undefined(args) || jsc_value_is_null(args));
  if (readable && jsc_value_is_string(args)) {
    gchar* text = jsc_value_to_string(args);
    message.args = text ? text : "";
    g_free(text);
  }
  if (args) g_object_unref(args);
  if (!readable) {
    take(core::err(REFUSED_BAD_ARGS), charge);
    return TRUE;
  }
  if (message.args.size() <= INLINE_CALL_BYTES) {
    take(read_world_call(message, label, page, cap), charge);
    return TRUE;
  }
  if (!charge) {
    auto admitted = lanes().admit(label, message.command, message.args.size());
    if (!admitted.charge) {
      take(core::err(admitted.refusal));
      return TRUE;
    }
    charge = std::move(admitted.charge);
  } else if (message.args.size() > charge->bytes() && !charge->grow(message.args.size() - charge->bytes())) {
    take(core::err(refused_in_flight(message.command, lanes().held(label), lanes().most())), charge);
    return TRUE;
  }
  lanes().run(label, [message = std::move(message), label, page, cap, take, charge]() mutable {
    auto call = std::make_shared<core::Result<PageCall>>(read_world_call(message, label, page, cap));
    message.args = std::string();
    post_to_main([call, take, charge] { take(std::move(*call), charge); });
  });
  return TRUE;
}

}  // namespace

void GtkShell::Impl::page_call(PageCall call, std::function<void(PageAnswer)> answer) {
  pass_call(page_call_handler, std::move(call), std::move(answer));
}

std::size_t GtkShell::Impl::call_bytes(const std::string& command) const {
  if (!call_size_limit) return MAX_CALL_BYTES;
  return std::min(call_size_limit(command), MAX_CALL_BYTES);
}

void GtkShell::Impl::register_scheme_now(const std::string& scheme) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, new SchemeData{this, scheme},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  core::log(GTK_LOG_TARGET, core::Level::Info, "URI scheme {} registered", scheme);
}

void GtkShell::Impl::register_pending_schemes() {
  register_scheme_now(IPC_SCHEME);
  for (const auto& [scheme, handler] : schemes) register_scheme_now(scheme);
}

void GtkShell::Impl::attach_bridge(GtkWindowRec& rec) {
  g_signal_connect(rec.content, (std::string("script-message-with-reply-received::") + BRIDGE_MESSAGE_HANDLER).c_str(),
                   G_CALLBACK(on_world_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(rec.content, BRIDGE_MESSAGE_HANDLER,
                                                                         BRIDGE_SCRIPT_WORLD);
  const std::string api = page_api_script(rec.label);
  const std::string world = page_world_script();
  WebKitUserScript* s = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(rec.content, s);
  webkit_user_script_unref(s);
  s = webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_SCRIPT_WORLD, nullptr,
                                       nullptr);
  webkit_user_content_manager_add_script(rec.content, s);
  webkit_user_script_unref(s);
}

}  // namespace marlow::platform
