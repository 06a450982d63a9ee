// The "marlow-media" scheme: registered files (and the film strip sheets made for them) served
// to the editor page by address, never by path. One byte range per answer, at most 4 MiB of a
// registered file, nothing cached by the page, the cross-origin headers the editor's origin needs.
// The same answers reach media elements through the loopback twin (media_listener), because
// the engine's media player cannot read a private scheme.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/editor_local.hpp"

namespace marlow::editor_local {

inline constexpr std::string_view MEDIA_SCHEME = "marlow-media";
inline constexpr std::uint64_t ANSWER_CAP = 4'194'304;
inline constexpr std::uint64_t STRIP_CAP = 33'554'432;
inline constexpr std::size_t STRIP_NAME_MAX = 48;

// One answer before the transport writes it.
struct Served {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  std::string body;
  // Or the body as a span of an open file, for a server that sends it from the file itself (the
  // loopback twin); `body` is then empty. Every other answer holds its bytes in `body`.
  std::shared_ptr<const OpenFile> file;
  std::uint64_t file_at = 0;
  std::uint64_t file_length = 0;

  // The status with "Cache-Control: no-store" and nothing else.
  static Served plain(std::uint16_t status);
  // The first header of that name (exact case), or nothing.
  const std::string* header(std::string_view name) const;
};

// The standard reason phrase of a status this handler answers.
std::string_view reason_phrase(std::uint16_t status);

// The main window on this build's own origin, exactly the registry's caller check.
bool page_ok(std::string_view label, std::string_view page, std::string_view target);
// "scheme://host[:port]" of an address, or nothing when it does not parse or its origin is opaque.
std::optional<std::string> origin_of(std::string_view page);
// The first and last byte a Range value asks for (before the 4 MiB cap), or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);
// "sprite" + a-z, 0-9, "_" + ".jpg", at most 48 characters.
bool valid_strip_name(std::string_view name);

// The folder of a file's derived products, named after its content alone, and its film strips'
// folder. Neither creates anything.
std::filesystem::path derived_dir(const std::filesystem::path& cache_root, std::string_view fingerprint);
std::filesystem::path strip_dir(const std::filesystem::path& cache_root, std::string_view fingerprint);

// Bytes of an open file of `size` bytes: whole, or the one range asked, or 416/500. With
// `by_span` the bytes are not read: the answer names their span (file_at, file_length) and the
// caller attaches the file.
Served serve_bytes(const OpenFile& file, std::uint64_t size, std::string_view content_type,
                   std::optional<std::string_view> range, bool head, std::uint64_t cap, bool by_span = false);
// Everything after the caller checks: the method, the address form, the registry, the file.
// With `by_span` a file's bytes come as the open file and their span, not read (film strips,
// small, are read either way).
Served serve(std::string_view method, std::string_view host, std::string_view path,
             std::optional<std::string_view> range, const std::optional<std::filesystem::path>& cache_root,
             bool by_span = false);
// The four cross-origin headers for the page's origin.
void add_cross_origin(Served& answer, std::string_view origin);

// A header value as the handler takes it: visible ASCII and tabs only, else none at all.
std::optional<std::string_view> visible_header(const std::map<std::string, std::string>& headers,
                                               const std::string& lower_name);

// One request of the scheme as the shell hands it: the requesting window's label, the address
// of the page it shows (empty when unknown), the request's method, address and headers (lower-case
// names). The build's editor origin is `target`.
struct MediaRequest {
  std::string label;
  std::string page;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
};
Served answer(const MediaRequest& request, std::string_view target,
              const std::optional<std::filesystem::path>& cache_root);

// The scheme handler: the request goes to one task of the answer pool, which answers through
// `respond` exactly once; this returns at once. The request body is never read.
void protocol(MediaRequest request, std::function<void(Served)> respond);

}  // namespace marlow::editor_local
