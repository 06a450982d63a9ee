// The asset protocol (asset://localhost/<path>): serves files from disk to the program's own
// pages within the configured asset scope. GET and HEAD; one byte range per request, at most
// 4 MiB per answer of the scheme. A request whose window shows a remote page is refused, whatever the path.
#pragma once

#include <functional>

#include "config/app_config.hpp"
#include "config/asset_scope.hpp"
#include "media/media_listener.hpp"
#include "platform/webshell.hpp"

namespace marlow::asset_protocol {

inline constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The path a request names: the URL path, percent-decoded; nothing when it does not decode.
std::optional<std::filesystem::path> requested_path(std::string_view url);

// Answers one request. `page_of` gives the URL of the page a window shows now.
platform::SchemeResponse answer(const asset_scope::Scope& scope, const platform::SchemeRequest& request,
                                const std::function<std::optional<std::string>(const std::string&)>& page_of);

// The same for a request known to come from a local page (true) or not.
platform::SchemeResponse answer_for(const asset_scope::Scope& scope, const platform::SchemeRequest& request,
                                    bool local);

// Registers the scheme on the shell; the scope must outlive the shell's use.
void install(platform::Webshell& shell, const asset_scope::Scope& scope);

// The asset protocol's loopback twin, for the workspace pages' audio and video: the engine's
// media player reads no private scheme. It answers on the media listener's port under a secret
// of its own, made for each run: the path "/<secret>/<the asset path, encoded>", the same scope
// decision (every link resolved), Host 127.0.0.1:<port> only, no Origin or the local pages'
// origin only, with the cross-origin headers that let Web Audio read the samples. Its answers
// carry the whole span asked (the whole file without a range, to the end for "bytes=N-"), sent
// from the open file, with one Content-Length.
editor_local::Served loopback_answer(const asset_scope::Scope& scope, const media_listener::Request& request,
                                     std::string_view secret, std::uint16_t port);
// Adds (or, called again, replaces) the twin's route on the media listener, answering with a
// copy of `scope`.
core::Status install_loopback(asset_scope::Scope scope);
// "http://127.0.0.1:<port>/<secret>/" once the twin answers; nothing before. Handed only to the
// local pages of the workspace windows (page_api's asset_loopback_base).
std::optional<std::string> loopback_base();
// The local pages' policy with the twin's origin ("http://127.0.0.1:<port>") among the media and
// connect sources, once the media listener runs (the policy as given before).
std::vector<app_config::CspDirective> with_loopback_sources(std::vector<app_config::CspDirective> policy);

}  // namespace marlow::asset_protocol
