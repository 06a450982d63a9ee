// The backend origin, the session's requests and the wording of their statuses.
#include <cstdlib>

#include <fmt/format.h>

#include "account/build_id.hpp"
#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace marlow::session {
namespace {

// An environment value that is set, valid UTF-8 and not blank.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A value that fails the test counts as unset, so a blank variable does not hide the next source
  // in api_base_from.
  if (!v || !core::is_valid_utf8(v) || core::trim_unicode(v).empty()) return std::nullopt;
  return std::string(v);
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

core::Result<std::string> check_api_base(std::string_view candidate, OriginSource source) {
  // Spaces go first, then every trailing slash, so a value ending in "//" still passes the path
  // test below.
  const std::string value = trim_trailing_slashes(core::trim_unicode(candidate));
  if (value.empty()) return core::err("no backend origin");
  if (value.find('*') != std::string::npos) return core::err(fmt::format("refused: wildcard origin {}", value));
  const auto url = core::parse_url(value);
  if (!url) return core::err(fmt::format("refused: unparseable origin {}", value));
  if (url->scheme != "https") return core::err(fmt::format("refused: non-https origin {}", value));
  if (!url->path.empty() && url->path != "/") return core::err(fmt::format("refused: origin carries a path {}", value));
  if (!url->has_host || url->host.empty()) return core::err(fmt::format("refused: no host in {}", value));
  const std::string& host = url->host;
  const std::string domain = build_options::MAKER_DOMAIN;
  // The added dot makes the match end at a label: for a domain example.com, api.example.com passes
  // and notexample.com does not.
  if (host == domain || host.ends_with("." + domain)) return "https://" + host;
  if (host.ends_with(build_options::SANDBOX_SUFFIX)) {
    // The same host is accepted or refused depending on who named it: only a target set in the
    // environment may be a sandbox.
    if (source == OriginSource::Environment) return "https://" + host;
    return core::err(
        fmt::format("refused: {} is a sandbox backend, and a build will not point itself at one. Set the target in the "
                    "environment to use it.",
                    host));
  }
  return core::err(fmt::format("refused: {} is not a Fenwick backend", host));
}

// The first source present decides alone. If it fails the check its error is returned, and no
// later source is tried.
core::Result<std::string> api_base_from(const OriginInputs& in) {
  if (in.sound_target) return check_api_base(*in.sound_target, OriginSource::Environment);
  if (in.api_base) return check_api_base(*in.api_base, OriginSource::Environment);
  // An empty stamp counts as absent and falls through to the web target.
  if (in.stamped && !in.stamped->empty()) return check_api_base(*in.stamped, OriginSource::Stamped);
  const std::string target = trim_trailing_slashes(core::trim_unicode(in.web_target));
  const std::pair<const char*, const char*> pairs[] = {
      {build_options::ORIGIN_PRODUCTION, build_options::BACKEND_PRODUCTION},
      {build_options::ORIGIN_ACCEPTANCE, build_options::BACKEND_ACCEPTANCE},
      {build_options::ORIGIN_DEVELOPMENT, build_options::BACKEND_DEVELOPMENT},
  };
  // The web target must equal a known editor origin exactly once trimmed; its paired backend still
  // goes through the same check.
  for (const auto& [editor, backend] : pairs)
    if (target == editor) return check_api_base(backend, OriginSource::Derived);
  return core::err(
      "This build was not told which Fenwick backend to sign in against, so it will not guess. Reinstall the "
      "signed build, or set the target in the environment.");
}

core::Result<std::string> api_base() {
  OriginInputs in;
  in.sound_target = env_value("MARLOW_SOUND_TARGET");
  in.api_base = env_value("MARLOW_API_BASE");
  // The build's own stamp and target are read only when the environment names nothing, as
  // api_base_from would not look at them otherwise.
  if (!in.sound_target && !in.api_base) {
    const std::string text = build_id::current_plist_text();
    in.stamped = build_id::plist_string(text, "MarlowApiBase");
    in.web_target = build_id::BuildId::current().target;
  }
  return api_base_from(in);
}

// Success is an empty status; otherwise the error is a sentence for the user, with what worded to
// fit inside it, as in "that request".
core::Status read_status(std::uint16_t status, std::string_view what) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403)
    return core::err("Fenwick did not accept this connection. Press Reconnect to sign in again.");
  if (status == 404) return core::err(fmt::format("This backend does not answer {} yet.", what));
  if (status == 429) return core::err("Fenwick is rate limiting this connection. Wait a minute.");
  if (status >= 500 && status <= 599)
    return core::err(fmt::format("Fenwick could not finish {}. Try again in a moment.", what));
  return core::err(fmt::format("Fenwick refused {} ({}).", what, status));
}

// Empty means no response was opened. Once a status has arrived an Answer is returned even if its
// body fails, so callers must check the status and also expect an empty body.
std::optional<Answer> send(std::string_view method, const std::string& url, const std::string& json_body,
                           const std::optional<std::string>& bearer) {
  core::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  if (method != "GET") req.headers.emplace_back("content-type", "application/json");
  req.body = json_body;
  req.bearer = bearer;
  // A redirect is answered as a status: a refresh token, a pairing id or a bearer token never
  // goes anywhere but the origin the session was checked against.
  req.follow_redirects = false;
  req.https_only = true;
  // The same limit is set on connecting, on the whole request, on the wait for the head and on a
  // stall, so a silent server cannot hold the caller indefinitely.
  req.connect_timeout = REQUEST_LIMIT;
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_LIMIT);
  req.head_wait = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_LIMIT);
  req.stall_limit = std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_LIMIT);
  auto stream = core::HttpStream::open(req);
  if (!stream) return std::nullopt;
  Answer out;
  out.status = static_cast<std::uint16_t>(stream->head().status);
  std::string body;
  for (;;) {
    auto step = stream->next();
    if (!step) {
      body.clear();  // a broken or late body reads as unreadable
      break;
    }
    if (*step == core::HttpStream::Step::End) break;
    if (*step == core::HttpStream::Step::Data) {
      const auto piece = stream->data();
      // Tested before the append, so the buffer never passes the limit. An oversized body is
      // dropped whole, because a cut-off JSON text would be of no use.
      if (body.size() + piece.size() > MAX_ANSWER_BYTES) {
        body.clear();
        break;
      }
      body.append(piece);
    }
  }
  out.body = std::move(body);
  return out;
}

}  // namespace marlow::session
