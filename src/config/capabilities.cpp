#include "config/capabilities.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace marlow::capabilities {
namespace {

core::Result<std::vector<std::string>> strings(const core::Json& obj, const char* key, const Source& src) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array())
    return core::err(fmt::format("capability file {}: \"{}\" must be a list of strings", src.file, key));
  for (const auto& v : *it) {
    auto s = core::read_string(v);
    if (!s) return core::err(fmt::format("capability file {}: \"{}\": {}", src.file, key, s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

std::string_view default_text() {
  for (const auto& s : embedded())
    if (s.file == "default.json") return s.text;
  return {};
}

core::Result<Capability> parse(const Source& src) {
  auto doc = core::parse_json(src.text);
  if (!doc) return core::err(fmt::format("capability file {}: {}", src.file, doc.error()));
  if (!doc->is_object()) return core::err(fmt::format("capability file {}: not a JSON object", src.file));
  const core::Json& j = *doc;
  Capability c;
  auto id = j.find("identifier");
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty())
    return core::err(fmt::format("capability file {}: \"identifier\" must be a non-empty string", src.file));
  c.identifier = id->get<std::string>();
  if (auto d = j.find("description"); d != j.end() && d->is_string()) c.description = d->get<std::string>();
  if (auto l = j.find("local"); l != j.end()) {
    auto b = core::read_bool(*l);
    if (!b) return core::err(fmt::format("capability file {}: \"local\": {}", src.file, b.error()));
    c.local = *b;
  }
  for (auto [key, field] : {std::pair{"windows", &c.windows}, std::pair{"webviews", &c.webviews},
                            std::pair{"permissions", &c.permissions}, std::pair{"platforms", &c.platforms}}) {
    auto list = strings(j, key, src);
    if (!list) return core::err(list.error());
    *field = std::move(*list);
  }
  if (auto r = j.find("remote"); r != j.end()) {
    if (!r->is_object()) return core::err(fmt::format("capability file {}: \"remote\" must be an object", src.file));
    auto urls = strings(*r, "urls", src);
    if (!urls) return core::err(urls.error());
    c.remote_urls = std::move(*urls);
  }
  if (c.windows.empty() && c.webviews.empty())
    return core::err(fmt::format("capability file {}: names no window", src.file));
  return c;
}

}  // namespace marlow::capabilities
