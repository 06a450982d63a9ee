// The telemetry guard's network half: the denied hosts, read from the guard script itself (its one
// list), become content-blocking rules the web engine applies to every load of every frame, so a
// tag in the markup or a frame's own beacon is stopped before any byte leaves. The script keeps
// its console lines and what the page sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlow::telemetry_filter {

// The identifier the rules are compiled under.
inline constexpr const char* FILTER_ID = "marlow-telemetry-guard";

// The host suffixes of the guard script's `var DENIED = [...]` list, in order. Fails when the list
// is missing, empty, unterminated or holds anything but lower-case host names.
core::Result<std::vector<std::string>> denied_hosts(std::string_view guard_script);

// Content-blocking rules (a JSON array) that block every load whose host is one of the hosts or
// ends with "." and one of them, whatever the scheme, frame or resource kind.
std::string block_rules(const std::vector<std::string>& hosts);

}  // namespace marlow::telemetry_filter
