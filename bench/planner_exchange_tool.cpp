// The plan exchange as editor_plan makes it (the body written, sent over the server's socket to
// its own process only, the answer read and held to the schema), `--count` times one after
// another, for planner_exchange.sh; not a bench of its own.
#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "models/local_planner.hpp"

using namespace marlow;
using core::Json;

namespace {

std::string flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = flag(argc, argv, "socket"), key = flag(argc, argv, "key"), pid = flag(argc, argv, "pid");
  const int count = std::atoi(flag(argc, argv, "count").c_str());
  if (socket.empty() || key.empty() || pid.empty() || count <= 0) {
    std::fprintf(stderr, "usage: --socket path --key key --pid server-pid --count n\n");
    return 1;
  }
  auto request = local_planner::Request::check(
      "tighten the opening and keep the strongest answer", Json{{"clip", "interview"}, {"seconds", 1800}},
      Json{{"version", "bench-1"}, {"prompt", "Plan the cut as JSON."}, {"schema", Json{{"type", "object"}}}});
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().c_str());
    return 1;
  }
  local_planner::Manager m;
  const local_planner::Launch nowhere{"/nonexistent", "/nonexistent", std::nullopt, "/nonexistent"};
  const local_planner::Endpoint endpoint{socket, key, std::atoi(pid.c_str())};
  for (int i = 0; i < count; ++i) {
    auto got = m.ask(nowhere, endpoint, *request);
    if (!std::holds_alternative<Json>(got)) {
      std::fprintf(stderr, "exchange %d: %s\n", i,
                   std::string(local_planner::text(std::get<local_planner::Unavailable>(got))).c_str());
      return 1;
    }
  }
  return 0;
}
