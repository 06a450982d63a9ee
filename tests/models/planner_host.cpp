// A program that runs a local model server the way marlow-desktop does, for the tests that
// end it abruptly. "serve PROGRAM MODEL RUN_ROOT": starts a server, prints "<pid> <run folder>"
// once it answers, then waits to be killed. "quit-first": the exit hook before any use, then
// whether that made the manager.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "models/local_planner.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "quit-first") {
    local_planner::stop_on_quit();
    std::printf("created=%d\n", local_planner::global_created() ? 1 : 0);
    return 0;
  }
  if (mode != "serve" || argc != 5) return 2;
  local_planner::Launch launch{argv[2], argv[3], std::nullopt, argv[4]};
  local_planner::Manager& m = local_planner::global();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto got = m.ensure(launch, false);
    if (auto* e = std::get_if<local_planner::Endpoint>(&got)) {
      std::printf("%d %s\n", e->pid, e->socket.parent_path().c_str());
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (std::holds_alternative<local_planner::Unavailable>(got)) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 4;
}
