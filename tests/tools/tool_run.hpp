// Running a staged native tool and reading what it said: exit status, the answer after its
// marker, every progress object.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlow::fixtures {

// For comparing objects by content whatever their key order (the answers are sorted, objects
// built in a test are not).
inline nlohmann::json plain(const core::Json& j) { return nlohmann::json::parse(j.dump()); }

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
  core::Json answer;                  // the JSON after the last marker (null when none)
  std::vector<core::Json> progress;   // every progress object, in order
};

// The staged tool of that name (resources/trimhall/sidecar/<name>).
std::filesystem::path tool_exe(std::string_view name);

Run run_tool(const std::filesystem::path& exe, std::string_view marker, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace marlow::fixtures
