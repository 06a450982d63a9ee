// Private URI schemes and the page bridge on WebKitGTK: every scheme is registered secure and
// CORS-enabled; "ipc" is the bridge's own; the isolated world's message handler is the second
// path for pages whose policy refuses the scheme.
#include <libsoup/soup.h>

#include "core/log.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace marlow::platform {
namespace {

struct SchemeData {
  GtkShell::Impl* impl;
  std::string scheme;
};

// Reads the whole request body, refusing more than the bridge takes.
std::string read_body(WebKitURISchemeRequest* request, bool* too_large) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    if (body.size() + std::size_t(n) > MAX_CALL_BYTES) {
      *too_large = true;
      break;
    }
    body.append(buf, std::size_t(n));
  }
  g_object_unref(stream);
  return body;
}

SchemeRequest describe(GtkShell::Impl* impl, WebKitURISchemeRequest* request, bool* too_large) {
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
  r.body = read_body(request, too_large);
  return r;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(r, guint(response.status), response.reason.empty() ? nullptr : response.reason.c_str());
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

void serve_ipc(GtkShell::Impl* impl, WebKitURISchemeRequest* request, const SchemeRequest& req, bool too_large) {
  const std::string origin = req.headers.count("origin") ? req.headers.at("origin") : std::string();
  auto respond = responder(request);
  if (req.method == "OPTIONS") return respond(ipc_preflight(origin));
  if (req.method != "POST") return respond(ipc_method_not_allowed(origin));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  auto call = too_large ? core::Result<PageCall>(core::err(REFUSED_TOO_LARGE)) : read_ipc_request(req, page ? page : "");
  if (!call) {
    core::log(GTK_LOG_TARGET, core::Level::Warn, "[bridge] refused a call in window {} from {}: {}",
              req.window_label.empty() ? "(none)" : req.window_label, origin.empty() ? "(no origin)" : origin, call.error());
    return respond(ipc_answer(PageAnswer::rejected(call.error()), origin));
  }
  impl->page_call(std::move(*call), [respond, origin](PageAnswer answer) { respond(ipc_answer(answer, origin)); });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  bool too_large = false;
  SchemeRequest req = describe(d->impl, request, &too_large);
  if (d->scheme == IPC_SCHEME) {
    serve_ipc(d->impl, request, req, too_large);
    return;
  }
  auto it = d->impl->schemes.find(d->scheme);
  if (it == d->impl->schemes.end()) {
    responder(request)(SchemeResponse{404, "Not Found", {}, ""});
    return;
  }
  if (too_large) {
    responder(request)(SchemeResponse{413, "Payload Too Large", {}, ""});
    return;
  }
  it->second(req, responder(request));
}

gboolean on_world_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  GtkWindowRec* rec = impl->find_content(content);
  JSCContext* js = jsc_value_get_context(value);
  auto answer_with = [reply, js](const std::string& text) {
    JSCValue* out = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
  };
  if (!rec || !jsc_value_is_string(value)) {
    answer_with(world_reply(PageAnswer::rejected(REFUSED_NO_CALLER)));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  const char* page = webkit_web_view_get_uri(rec->view);
  auto call = read_world_message(text ? text : "", rec->label, page ? page : "");
  g_free(text);
  if (!call) {
    core::log(GTK_LOG_TARGET, core::Level::Warn, "[bridge] refused a message in window {}: {}", rec->label, call.error());
    answer_with(world_reply(PageAnswer::rejected(call.error())));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto once = std::make_shared<std::atomic<bool>>(false);
  impl->page_call(std::move(*call), [reply, js, once](PageAnswer answer) {
    if (once->exchange(true)) return;
    post_to_main([reply, js, text = world_reply(answer)] {
      JSCValue* out = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

}  // namespace

void GtkShell::Impl::page_call(PageCall call, std::function<void(PageAnswer)> answer) {
  pass_call(page_call_handler, std::move(call), std::move(answer));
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
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_SCRIPT_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(rec.content, s);
  webkit_user_script_unref(s);
}

}  // namespace marlow::platform
