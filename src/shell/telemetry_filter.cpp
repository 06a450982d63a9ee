#include "shell/telemetry_filter.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace marlow::telemetry_filter {
namespace {

constexpr std::string_view LIST_START = "var DENIED = [";
constexpr std::size_t MAX_HOSTS = 256;
constexpr std::size_t MAX_HOST_BYTES = 253;

// Lower-case letters, digits, "-" and inner dots: nothing a rule's pattern would read as syntax
// beyond the dots it escapes.
bool is_host_name(std::string_view h) {
  if (h.empty() || h.size() > MAX_HOST_BYTES || h.front() == '.' || h.back() == '.' || h.front() == '-') return false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && h[i - 1] != '.');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<std::vector<std::string>> denied_hosts(std::string_view script) {
  const std::size_t start = script.find(LIST_START);
  if (start == std::string_view::npos) return core::err("the guard script has no denied-host list");
  std::vector<std::string> hosts;
  for (std::size_t i = start + LIST_START.size(); i < script.size(); ++i) {
    const char c = script[i];
    if (c == ']') {
      if (hosts.empty()) return core::err("the guard script's denied-host list is empty");
      return hosts;
    }
    if (c == '/' && i + 1 < script.size() && script[i + 1] == '/') {
      i = script.find('\n', i);  // a comment runs to the end of its line
      if (i == std::string_view::npos) break;
    } else if (c == '\'') {
      const std::size_t end = script.find('\'', i + 1);
      if (end == std::string_view::npos) break;
      const std::string_view host = script.substr(i + 1, end - i - 1);
      if (!is_host_name(host))
        return core::err(fmt::format("the guard script denies a host that is not a host name: {}",
                                     core::dump_compact(core::Json(std::string(host)))));
      if (hosts.size() == MAX_HOSTS) return core::err("the guard script denies too many hosts");
      hosts.emplace_back(host);
      i = end;
    } else if (c != ',' && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      return core::err(fmt::format("the guard script's denied-host list holds something else at byte {}", i));
    }
  }
  return core::err("the guard script's denied-host list is not closed");
}

std::string block_rules(const std::vector<std::string>& hosts) {
  core::Json rules = core::Json::array();
  for (const auto& host : hosts) {
    std::string escaped;
    for (char c : host) {
      if (c == '.') escaped += "\\.";
      else escaped += c;
    }
    // Any scheme, any user part, the host itself or any name below it, then a port or the path
    // (the engine writes every http, https, ws and wss address with one). The engine's patterns
    // know no alternation, so one rule per host.
    rules.push_back({{"trigger", {{"url-filter", "^[^:]+://+([^/]*[@.])?" + escaped + "\\.?[:/?#]"}}},
                     {"action", {{"type", "block"}}}});
  }
  return core::dump_compact(rules);
}

}  // namespace marlow::telemetry_filter
