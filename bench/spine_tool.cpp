// One perception_analyze run as the command makes it, for spine.sh: the file hashed afresh (a
// new cache folder each run) and the named analyzers computed through the spine driver. Prints
// each analyzer's outcome and exits 0 when all succeeded, else 1.
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/spine_driver.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: spine-run <resources> <file> <analyzer>...\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cache = fs::temp_directory_path() / ("spine-run-cache-" + std::to_string(::getpid()));
  fs::remove_all(cache, ec);
  std::vector<std::string> names(argv + 3, argv + argc);
  auto doc = marlow::perception_spine::analyze_blocking_seeded(
      argv[1], cache, "", argv[2], names, {}, true, [](const marlow::core::Json&) {}, {}, std::nullopt);
  fs::remove_all(cache, ec);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().c_str());
    return 1;
  }
  auto parsed = marlow::core::parse_json(*doc);
  int status = 0;
  for (const auto& [name, r] : (*parsed)["analyzers"].items()) {
    const bool ok = r.value("ok", false);
    std::printf("%s %s\n", name.c_str(), ok ? "ok" : r.value("error", std::string("failed")).c_str());
    if (!ok) status = 1;
  }
  return status;
}
