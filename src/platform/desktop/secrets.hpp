// The desktop's Secret Service (org.freedesktop.secrets on the session bus) through libsecret:
// one secret per set of attributes, looked up by those attributes alone. Every call blocks on
// the bus (and the service may be started for it): never call from the main loop.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace marlow::platform::secrets {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Whether a session bus answers and something provides org.freedesktop.secrets on it: a
// running owner, or a service the bus can start.
bool service_available();

// Why a call did not do what was asked: the service's or the bus's own words.
struct Failure {
  std::string text;
};

// The secret stored under exactly these attributes, or nothing when there is none. A locked
// collection the service cannot open without asking, or any bus error, is a failure.
core::Result<std::optional<std::string>, Failure> lookup(const Attributes& attributes);

// Creates or replaces the item with these attributes in the default collection.
core::Result<void, Failure> store(const Attributes& attributes, const std::string& label, const std::string& secret);

// Removes every item with these attributes; none there is success.
core::Result<void, Failure> clear(const Attributes& attributes);

}  // namespace marlow::platform::secrets
