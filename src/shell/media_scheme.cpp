/*
 * Carries media requests from a web view to editor_local and the answers back, changing only their
 * types on the way. The handler set by install hands respond on to the callback of
 * editor_local::protocol, so an answer may come after the handler has returned. The loopback start
 * comes after the registration, and its failure is logged without undoing it.
 */
#include "shell/media_scheme.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "media/media_listener.hpp"

namespace marlow::media_scheme {
namespace {

constexpr const char* LOG_TARGET = "shell::media_scheme";

#ifdef MARLOW_TEST_BUILD
// End-to-end tests register one file of theirs ("<projectId>:<path>") as a drop would.
void register_test_file() {
  const char* seed = std::getenv("MARLOW_E2E_REGISTER");
  if (!seed || !*seed) return;
  const std::string text = seed;
  // The first colon splits the text, so "p1:/a/b:c.mov" gives project "p1" and path "/a/b:c.mov".
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  core::runtime().spawn_blocking([project = text.substr(0, colon), path = text.substr(colon + 1)] {
    const core::Json row = editor_local::register_known(project, path);
    core::log(LOG_TARGET, core::Level::Info, "e2e file registered: {}", row.value("ok", false));
  });
}
#endif

}  // namespace

platform::SchemeResponse to_scheme_response(const editor_local::Served& served) {
  platform::SchemeResponse r;
  r.status = served.status;
  r.reason = std::string(editor_local::reason_phrase(served.status));
  for (const auto& [name, value] : served.headers) r.headers.emplace(name, value);
  r.body = served.body;
  return r;
}

void install(platform::Webshell& shell) {
  platform::Webshell* sh = &shell;
  shell.register_scheme(
      std::string(editor_local::MEDIA_SCHEME),
      [sh](const platform::SchemeRequest& req, std::function<void(platform::SchemeResponse)> respond) {
        // The window's address is read at each request, since the page may have changed since
        // install; it is empty when the shell has none for that label.
        editor_local::MediaRequest m{req.window_label, sh->window_url(req.window_label).value_or(""), req.method,
                                     req.url, req.headers};
        editor_local::protocol(
            std::move(m), [respond = std::move(respond)](editor_local::Served s) { respond(to_scheme_response(s)); });
      });
  if (auto st = editor_local::start_loopback(); !st)
    core::log(LOG_TARGET, core::Level::Error, "audio and video will not play: {}", st.error());
#ifdef MARLOW_TEST_BUILD
  register_test_file();
#endif
}

}  // namespace marlow::media_scheme
