// URLs and origins, parsed the WHATWG way for the special schemes (http, https, ws, wss, ftp,
// file) and for custom schemes (marlow:, ipc:, blob:, ...). One module for the whole program:
// the caller check, the permission table, the link gate and the cache identities use it.
// Non-ASCII domains of special URLs go through UTS #46 (ICU), as the browser engines do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlow::core {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::string host;                   // serialised host: lower-case ASCII domain, IPv4 dotted, "[v6]"; empty when none
  bool has_host = false;              // "//" authority present (host may still be empty for file:)
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The WHATWG serialisation (the href).
  std::string href() const;
};

// An absolute URL, or nothing when the text does not parse.
std::optional<Url> parse_url(std::string_view text);

struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the default port filled in
  bool operator==(const Origin& o) const {
    return !opaque && !o.opaque && scheme == o.scheme && host == o.host && port == o.port;
  }
  // "scheme://host[:port]" with the default port left out; "null" when opaque.
  std::string serialize() const;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);
// The origin of a parsed URL (blob: takes the origin of its inner http(s) URL).
Origin origin_of(const Url& url);
// Parses first; an unparsable text has an opaque origin.
Origin origin_of(std::string_view text);

// An address as logs show it: scheme, host, port and path; never the user, query or fragment,
// where sign-in codes and tokens travel. Text that is not an absolute address keeps what stands
// before any "?" or "#".
std::string origin_and_path(std::string_view address);

}  // namespace marlow::core
