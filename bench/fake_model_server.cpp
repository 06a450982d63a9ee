// The stand-in model server of the tests, as a program for the momentpick bench: serves on a
// Unix socket until SIGTERM or SIGINT, answers every chunk with a small ClipSet built from the
// sentence ids in its prompt, and writes each request body it took to --bodies/<n>.json so the
// same requests can be replayed by a bare client.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "support/fake_model_server.hpp"

using namespace marlow;
using core::Json;

namespace {

std::string flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return {};
}

testkit::ModelReply clip_set(const std::string& prompt) {
  static const std::regex line(R"(\n\[(\d+)\] \()");
  std::vector<int> ids;
  for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), line); it != std::sregex_iterator(); ++it)
    ids.push_back(std::stoi((*it)[1]));
  Json clips = Json::array();
  if (!ids.empty())
    clips.push_back(Json{{"startId", ids.front()},
                         {"endId", ids.back()},
                         {"title", fmt::format("Moment {}", ids.front())},
                         {"hook", ""},
                         {"hookScore", ids.front() % 100},
                         {"retentionScore", 60},
                         {"payoffScore", 70},
                         {"standaloneScore", 50},
                         {"reason", "a clear payoff"}});
  return testkit::ModelReply::content(Json{{"clips", clips}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = flag(argc, argv, "socket"), key = flag(argc, argv, "key"),
                    bodies = flag(argc, argv, "bodies");
  if (socket.empty() || key.empty()) {
    std::fprintf(stderr, "usage: --socket path --key key [--bodies dir]\n");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start, so they inherit it

  int n = 0;
  testkit::FakeModelServer server(socket, key, [&](const Json& body, const std::string& prompt) {
    if (!bodies.empty()) std::ofstream(fmt::format("{}/{:05}.json", bodies, n++)) << body.dump();
    return clip_set(prompt);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
