#include "shell/links.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace marlow::links {
namespace {

// Trims white space: Unicode white space for valid UTF-8, ASCII otherwise.
std::string_view trimmed(std::string_view url) {
  if (core::is_valid_utf8(url)) return core::trim_unicode(url);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  return url;
}

// The header fields a mail link keeps: whom it goes to and what it says. Any other field
// ("attach", "attachment", "X-...") is dropped: a mail program may take one for a file to send.
bool safe_mail_field(std::string_view field) {
  const std::string name = core::ascii_lower(core::percent_decode(field.substr(0, field.find('='))));
  return name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body";
}

// A mail link with only its addresses and safe header fields, rebuilt from its parsed form (so
// a tab or line break inside the scheme or a field name hides nothing); the fragment goes too,
// since mail programs do not agree on whether a "?" after a "#" starts the fields.
std::string plain_mail_link(const core::Url& url) {
  std::string out = "mailto:" + url.path;
  std::string_view fields = url.query ? std::string_view(*url.query) : std::string_view();
  char joint = '?';
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
    if (field.empty() || !safe_mail_field(field)) continue;
    out += joint;
    out += field;
    joint = '&';
  }
  return out;
}

}  // namespace

std::string outgoing_link(std::string_view url) {
  const std::string_view text = trimmed(url);
  auto parsed = core::parse_url(text);
  if (parsed && parsed->scheme == "mailto") return plain_mail_link(*parsed);
  return std::string(text);
}

core::Status check_openable_url(std::string_view url) {
  std::string_view text = trimmed(url);
  if (text.empty()) return core::err("refused: empty URL");
  if (text.front() == '.' || text.front() == '/' || text.front() == '~') {
    return core::err("refused: not a URL (looks like a filesystem path)");
  }
  auto parsed = core::parse_url(text);
  if (!parsed) return core::err("refused: not a URL");
  const std::string& scheme = parsed->scheme;  // the parser lower-cases it
  if (scheme == "mailto") return {};
  if (scheme == "http" || scheme == "https") {
    if (parsed->host.empty()) return core::err("refused: URL has no host");
    return {};
  }
  return core::err(fmt::format("refused: scheme `{}` is not openable", scheme));
}

std::optional<std::string> open_in_system_browser(platform::Webshell& shell, std::string_view url) {
  // The desktop opener gets the link without the white space the check ignored, and a mail link
  // without the fields that could name a file.
  return shell.open_uri(outgoing_link(url));
}

core::Status open_url_in_browser(platform::Webshell& shell, std::string_view url) {
  if (auto error = open_in_system_browser(shell, url)) return core::err(fmt::format("Failed to open URL: {}", *error));
  return {};
}

core::Status open_external_url(platform::Webshell& shell, std::string_view url) {
  if (auto checked = check_openable_url(url); !checked) return checked;
  return open_url_in_browser(shell, url);
}

std::string log_label(std::string_view url) {
  auto parsed = core::parse_url(trimmed(url));
  if (!parsed) return "(not a URL)";
  if (parsed->scheme == "http" || parsed->scheme == "https") return core::origin_of(*parsed).serialize();
  return parsed->scheme + ":";
}

}  // namespace marlow::links
