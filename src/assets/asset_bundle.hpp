// The program's own pages, page modules, style sheet and fonts, compiled in as one read-only
// bundle: each file brotli-compressed under its key ("/index.html"), the script hashes that the
// page policy admits, plain copies of the page modules the native side injects, and the default
// capability text. Built from ui/ and shared/ at build time; immutable and lock-free to read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marlow::asset_bundle {

struct Entry {
  std::string_view key;   // "/" + the file's path in the page folder
  std::string_view data;  // one brotli stream
};

struct PageHash {
  std::string_view page;  // key of an ".html" file
  std::string_view hash;  // its one inline script's source expression
};

struct PlainCopy {
  std::string_view name;  // "window-drag.js"
  std::string_view text;
};

struct Bundle {
  std::span<const Entry> entries;                   // sorted by key
  std::span<const std::string_view> script_hashes;  // one per ".js" file: "'sha256-<base64>'"
  std::span<const PageHash> page_hashes;
  std::span<const PlainCopy> plain_copies;
  std::string_view default_capability;  // the capability "default", verbatim
};

// The bundle compiled into this program.
const Bundle& embedded();

// A key without a leading "/" gets one.
std::string normalize_key(std::string_view key);
// The plain bytes under a key; nothing when absent or when its data does not decompress.
std::optional<std::string> get(const Bundle& bundle, std::string_view key);
bool contains(const Bundle& bundle, std::string_view key);
// Every script-file hash, then the hashes of that page's inline script (none for a non-page).
std::vector<std::string> hashes_for_page(const Bundle& bundle, std::string_view key);
// A page module kept uncompressed for injection; nothing when the bundle has no such copy.
std::optional<std::string_view> plain_copy(const Bundle& bundle, std::string_view name);

// One brotli stream in, its plain bytes out; nothing when the data is not a whole valid stream.
std::optional<std::string> brotli_decompress(std::string_view data);

}  // namespace marlow::asset_bundle
