#include "assets/bundle_build.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "assets/local_pages.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/text.hpp"

namespace marlow::asset_bundle::build {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view TAMPER_MARK = "/* changed after hashing */";

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      same = core::ascii_lower(hay.substr(i + k, 1))[0] == needle[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct ScriptElement {
  bool has_src = false;
  std::size_t body_begin = 0, body_end = 0;
};

// Walks the script elements of a page, skipping comments. An unterminated element ends the walk.
std::vector<ScriptElement> script_elements(std::string_view html) {
  std::vector<ScriptElement> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t tag = find_ci(html, "<script", pos);
    std::size_t comment = html.find("<!--", pos);
    if (tag == std::string_view::npos) break;
    if (comment != std::string_view::npos && comment < tag) {
      std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t i = tag + 7;
    if (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') {
      pos = i;  // <scripts>, <script-x>: not a script element
      continue;
    }
    ScriptElement el;
    // Attributes up to the closing ">", minding quoted values.
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_begin = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>') ++i;
      std::string name = core::ascii_lower(html.substr(name_begin, i - name_begin));
      if (name == "src") el.has_src = true;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          char q = html[i++];
          while (i < html.size() && html[i] != q) ++i;
          if (i < html.size()) ++i;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (i >= html.size()) break;
    el.body_begin = i + 1;
    std::size_t close = find_ci(html, "</script", el.body_begin);
    if (close == std::string_view::npos) break;
    el.body_end = close;
    out.push_back(el);
    pos = close + 8;
  }
  return out;
}

// Bytes as adjacent string literals: printable ASCII as is, the rest as three-digit octal
// escapes (which never swallow a following digit).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      out += fmt::format("\\{:03o}", c);
      line += 4;
    }
    if (line >= 120) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  out += "\"";
  return out;
}

std::string view_of(std::string_view bytes) {
  return fmt::format("std::string_view({}, {})", literal(bytes), bytes.size());
}

}  // namespace

core::Result<std::vector<SourceFile>> read_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return core::err(fmt::format("{} is not a folder", folder.string()));
  std::vector<SourceFile> out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) return core::err(fmt::format("cannot read {}", it->path().string()));
    out.push_back({"/" + fs::relative(it->path(), folder).generic_string(), ss.str()});
  }
  if (ec) return core::err(fmt::format("cannot walk {}: {}", folder.string(), ec.message()));
  return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  for (const auto& el : script_elements(html)) {
    if (el.has_src) continue;
    out.emplace_back(html.substr(el.body_begin, el.body_end - el.body_begin));
  }
  return out;
}

std::string hash_source(std::string_view text) {
  auto digest = core::sha256(text);
  return "'sha256-" +
         core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

std::optional<std::string> brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

core::Result<std::string> generate_source(const Inputs& inputs) {
  std::map<std::string, std::string> files;  // sorted by key: the program looks keys up by bisection
  for (const auto& f : inputs.files) {
    std::string bytes = f.bytes;
    if (!inputs.notices.empty() && f.key.ends_with(".html")) bytes = page_notices::fill(bytes, inputs.notices);
    if (!files.emplace(f.key, std::move(bytes)).second)
      return core::err(fmt::format("{} is in the bundle twice", f.key));
  }
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::string>> page_hashes;
  for (auto& [key, bytes] : files) {
    if (key.ends_with(".js")) script_hashes.push_back(hash_source(bytes));
    if (!key.ends_with(".html")) continue;
    auto scripts = inline_scripts(bytes);
    if (scripts.size() > 1)
      return core::err(fmt::format("{} has {} inline scripts; a page has one", key, scripts.size()));
    if (scripts.empty()) continue;
    for (const char* placeholder : {local_pages::STYLE_NONCE_PLACEHOLDER, local_pages::SCRIPT_NONCE_PLACEHOLDER}) {
      if (scripts[0].find(placeholder) != std::string::npos) {
        return core::err(fmt::format("{}: the inline script holds {}, which serving would change", key, placeholder));
      }
    }
    page_hashes.emplace_back(key, hash_source(scripts[0]));
  }
  for (const auto& key : inputs.tamper) {
    auto it = files.find(key);
    if (it == files.end()) return core::err(fmt::format("cannot tamper with {}: not in the bundle", key));
    auto elements = script_elements(it->second);
    auto inline_el = std::find_if(elements.begin(), elements.end(), [](const ScriptElement& e) { return !e.has_src; });
    if (inline_el == elements.end()) return core::err(fmt::format("cannot tamper with {}: no inline script", key));
    it->second.insert(inline_el->body_end, TAMPER_MARK);
  }

  std::string src =
      "// Generated by marlow-bundle-gen from the page folders; edit those, not this.\n"
      "#include \"assets/asset_bundle.hpp\"\n\nnamespace marlow::asset_bundle {\nnamespace {\n\n";
  src += "const Entry ENTRIES[] = {\n";
  for (const auto& [key, bytes] : files) {
    auto packed = brotli_compress(bytes);
    if (!packed) return core::err(fmt::format("brotli could not compress {}", key));
    src += fmt::format("  {{{}, {}}},\n", view_of(key), view_of(*packed));
  }
  src += "};\n\n";
  // Empty arrays are not allowed; a trailing sentinel keeps every table valid and is cut off below.
  src += "const std::string_view SCRIPT_HASHES[] = {\n";
  for (const auto& h : script_hashes) src += fmt::format("  {},\n", view_of(h));
  src += "  std::string_view()};\n\nconst PageHash PAGE_HASHES[] = {\n";
  for (const auto& [page, h] : page_hashes) src += fmt::format("  {{{}, {}}},\n", view_of(page), view_of(h));
  src += "  {}};\n\nconst PlainCopy PLAIN_COPIES[] = {\n";
  for (const auto& name : inputs.plain) {
    auto it = files.find("/" + name);
    if (it == files.end()) return core::err(fmt::format("plain copy {} is not in the bundle", name));
    src += fmt::format("  {{{}, {}}},\n", view_of(name), view_of(it->second));
  }
  src += "  {}};\n\n}  // namespace\n\n";
  src += "const Bundle& embedded() {\n  static const Bundle bundle{\n";
  src += "      std::span<const Entry>(ENTRIES),\n";
  src += "      std::span<const std::string_view>(SCRIPT_HASHES, std::size(SCRIPT_HASHES) - 1),\n";
  src += "      std::span<const PageHash>(PAGE_HASHES, std::size(PAGE_HASHES) - 1),\n";
  src += "      std::span<const PlainCopy>(PLAIN_COPIES, std::size(PLAIN_COPIES) - 1),\n";
  src += fmt::format("      {}}};\n  return bundle;\n}}\n\n}}  // namespace marlow::asset_bundle\n",
                     view_of(inputs.capability));
  return src;
}

}  // namespace marlow::asset_bundle::build
