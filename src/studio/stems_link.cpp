/*
 * Puts a link to three tests in turn, scheme, port and host, and answers with the first one that
 * fails.
 */
#include "studio/stems_link.hpp"

#include <string>

#include <fmt/format.h>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/text.hpp"

namespace marlow::stems_link {

core::Status server_url_ok(const core::Url& url) {
  if (url.scheme != "https")
    return core::err(fmt::format("refused: a stems file is fetched over https, not {}", url.scheme));
  const std::string host = core::to_valid_utf8(url.host);
  if (url.port) return core::err(fmt::format("refused: {} with a port of its own", host));
  if (host == build_options::CLOUD_STORAGE_HOST) return {};
  // Another host must pass the session's rule for a backend address; that rule's own reason gives
  // way to the sentence below.
  if (!host.empty() && session::check_api_base("https://" + host, session::OriginSource::Derived)) return {};
  return core::err(fmt::format("refused: {} is not a Fenwick or Cloud Storage host", host));
}

}  // namespace marlow::stems_link
