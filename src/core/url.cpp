#include "core/url.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <unicode/uidna.h>

#include "core/text.hpp"

namespace marlow::core {
namespace {

// Past the last code point; compares unequal to every real one.
constexpr char32_t END = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower_cp(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower_cp(c) - 'a' + 10;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- percent-encoding -------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set) {
  auto among = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return among(U" \"<>`");
    case EncodeSet::query: return among(U" \"#<>");
    case EncodeSet::special_query: return among(U" \"#<>'");
    case EncodeSet::path: return among(U" \"#<>?`{}");
    case EncodeSet::userinfo: return among(U" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// ---- hosts ------------------------------------------------------------------------------

bool is_forbidden_host_cp(char32_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_cp(char32_t c) { return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : END; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != END) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address written in the last 32 bits.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != END) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (!v4) v4 = digit;
          else if (*v4 == 0) return std::nullopt;  // no leading zeros
          else v4 = *v4 * 10 + digit;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == END) return std::nullopt;
    } else if (at(p) != END) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = a[i]; v; v >>= 4) piece.insert(piece.begin(), HEX[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 host: decimal, 0x-hex or 0-octal. Values beyond 32 bits saturate, which
// is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
    else if (is_ascii_digit(c) && unsigned(c - '0') < radix) d = c - '0';
    else return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A domain whose last label is a number must be an IPv4 address (or nothing at all).
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// UTS #46 processing as browsers apply it: non-transitional, bidi and joiner rules checked,
// hyphen placement and DNS lengths not checked.
std::optional<std::string> idna_to_ascii(std::string_view domain) {
  struct Close {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  static const std::unique_ptr<UIDNA, Close> uts46 = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, Close>(U_SUCCESS(status) ? p : nullptr);
  }();
  if (!uts46) return std::nullopt;
  constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(uts46.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") plain = false;
  }
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  std::optional<std::string> ascii = plain ? std::optional<std::string>(ascii_lower(domain)) : idna_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  return ascii;
}

std::optional<std::string> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    if (is_forbidden_host_cp(c)) return std::nullopt;
    percent_encode(out, c, EncodeSet::c0_control);
  }
  return out;
}

// The serialised host, or nothing when the host is invalid.
std::optional<std::string> parse_host(std::u32string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  if (!special) return parse_opaque_host(in);
  std::string domain = to_valid_utf8(percent_decode(to_utf8(in)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- path segments ----------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  auto decoded = utf8_code_points(text.substr(b, e - b));
  if (!decoded) return std::nullopt;
  std::u32string in;
  for (char32_t c : *decoded)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  enum class State {
    scheme_start,
    scheme,
    path_or_authority,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment
  };
  Url url;
  State state = State::scheme_start;
  std::u32string buffer;  // scheme, authority and host text
  std::string segment;    // the path segment being read, already encoded
  std::vector<std::string> segments;
  std::optional<std::string> opaque_path;
  bool special = false, at_seen = false, inside_brackets = false, password_seen = false;
  std::uint32_t port = 0;
  bool port_digits = false;
  const auto size = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < size) ? in[i] : END; };
  // "?" and "#" open the query and the fragment; answers whether ch was one of them.
  auto open_query_or_fragment = [&](char32_t ch) {
    if (ch == '?') {
      url.query.emplace();
      state = State::query;
    } else if (ch == '#') {
      url.fragment.emplace();
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  };
  auto take_host = [&] {
    auto host = parse_host(buffer, special);
    if (!host) return false;
    url.host = *host;
    url.has_host = true;
    buffer.clear();
    return true;
  };
  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 && is_normalized_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return std::nullopt;  // no base URL: relative references fail
        buffer += ascii_lower_cp(c);
        state = State::scheme;
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower_cp(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A second "@" belongs to the user info, the last one ends it.
          if (at_seen) buffer = U"%40" + buffer;
          at_seen = true;
          for (char32_t u : buffer) {
            if (u == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            percent_encode(password_seen ? url.password : url.username, u, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty() || !take_host()) return std::nullopt;
          state = State::port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if ((special && buffer.empty()) || !take_host()) return std::nullopt;
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          port = port * 10 + (c - '0');
          port_digits = true;
          if (port > 65535) return std::nullopt;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (port_digits && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
      case State::file_slash:
        if (state == State::file) {
          url.host.clear();
          url.has_host = true;
        }
        if (c == '/' || c == '\\') {
          state = (state == State::file) ? State::file_slash : State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          std::string text = to_utf8(buffer);
          if (is_drive_letter(text)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            segment = text;
            state = State::path;
          } else if (buffer.empty()) {
            state = State::path_start;
          } else {
            if (!take_host()) return std::nullopt;
            if (url.host == "localhost") url.host.clear();
            state = State::path_start;
          }
          buffer.clear();
        } else {
          buffer += c;
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!open_query_or_fragment(c) && c != END) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) segments.emplace_back();
          } else {
            if (url.scheme == "file" && segments.empty() && is_drive_letter(segment)) segment[1] = ':';
            segments.push_back(segment);
          }
          segment.clear();
          open_query_or_fragment(c);
        } else {
          percent_encode(segment, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!open_query_or_fragment(c) && c != END) {
          percent_encode(*opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          open_query_or_fragment(c);
        } else if (c != END) {
          percent_encode(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != END) percent_encode(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    if (c == END && p == size) break;
  }

  if (opaque_path) {
    url.path = *opaque_path;
  } else {
    for (const auto& s : segments) url.path += "/" + s;
  }
  return url;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (default_port(scheme) != port) out += ":" + std::to_string(port);
  return out;
}

Origin origin_of(const Url& url) {
  Origin o;
  if (url.scheme == "blob") {
    auto inner = parse_url(url.path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return origin_of(*inner);
    return o;
  }
  auto def = default_port(url.scheme);
  if (!def) return o;  // file, data, about and every custom scheme
  o.opaque = false;
  o.scheme = url.scheme;
  o.host = url.host;
  o.port = url.port.value_or(*def);
  return o;
}

Origin origin_of(std::string_view text) {
  auto url = parse_url(text);
  return url ? origin_of(*url) : Origin{};
}

std::string origin_and_path(std::string_view address) {
  if (auto url = core::parse_url(address); url && url->has_host) {
    std::string out = url->scheme + "://" + url->host;
    if (url->port) out += ":" + std::to_string(*url->port);
    // An origin written without a path stays without one ("https://host", not "https://host/").
    const std::size_t authority = address.find("//");
    const std::string_view rest = authority == std::string_view::npos ? address : address.substr(authority + 2);
    if (rest.find('/') < rest.find_first_of("?#") || url->path != "/") out += url->path;
    return out;
  }
  // Not an absolute address (a relative one, or text): keep what stands before any query.
  return std::string(address.substr(0, address.find_first_of("?#")));
}

}  // namespace marlow::core
