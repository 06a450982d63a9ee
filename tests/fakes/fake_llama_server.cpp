// A stand-in for llama-server, started by the program's manager exactly as the real one is.
// It serves on the Unix socket after "--host" with the testkit's model server, in this one
// process (it never forks: the socket's peer is the process the manager started), and takes the
// key from LLAMA_API_KEY. What it does comes from the JSON file given after "-m":
//   "record":              a file it writes first: {"argv", "env", "fds", "pid"}
//   "healthy_after_ms":    /health answers 503 until then; below 0: never healthy
//   "exit_after_requests": it exits once it has answered this many chat requests
//   "chat":                {"content": text} | {"status": n, "body": text} | {"stall": true} |
//                          {"repeat": text, "times": n} (the content is text n times over)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/fake_model_server.hpp"

extern char** environ;

namespace {

using marlow::core::Json;

std::string arg_after(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

// Descriptors open at start, each with what it points at.
Json open_fds() {
  Json fds = Json::array();
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds.push_back(Json{{"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""}});
  }
  ::closedir(d);
  return fds;
}

void write_record(const std::string& path, int argc, char** argv) {
  Json record = Json::object();
  record["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = Json::array();
  for (char** e = environ; e && *e; ++e) record["env"].push_back(*e);
  record["fds"] = open_fds();
  record["pid"] = ::getpid();
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << record.dump();
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model = arg_after(argc, argv, "-m");
  const std::string socket = arg_after(argc, argv, "--host");
  std::stringstream text;
  {
    std::ifstream in(model);
    text << in.rdbuf();
  }
  Json scenario = Json::parse(text.str(), nullptr, false);
  if (!scenario.is_object()) scenario = Json::object();
  if (scenario.contains("record")) write_record(scenario["record"].get<std::string>(), argc, argv);
  if (socket.empty()) return 2;

  const char* key = std::getenv("LLAMA_API_KEY");
  const long healthy_after = scenario.value("healthy_after_ms", 0L);
  const long exit_after = scenario.value("exit_after_requests", 0L);
  const Json chat = scenario.value("chat", Json{{"content", "ok"}});
  std::atomic<long> answered{0};

  marlow::testkit::FakeModelServer server(socket, key ? key : "", [&](const Json&, const std::string&) {
    if (exit_after > 0 && ++answered >= exit_after)
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
      }).detach();
    if (chat.value("stall", false)) return marlow::testkit::ModelReply::stall();
    if (chat.contains("status"))
      return marlow::testkit::ModelReply::http_status(chat["status"].get<int>(), chat.value("body", ""));
    if (chat.contains("repeat")) {
      const std::string piece = chat["repeat"].get<std::string>();
      std::string content;
      const long times = chat.value("times", 1L);
      content.reserve(piece.size() * static_cast<std::size_t>(times > 0 ? times : 0));
      for (long i = 0; i < times; ++i) content += piece;
      return marlow::testkit::ModelReply::content(std::move(content));
    }
    return marlow::testkit::ModelReply::content(chat.value("content", ""));
  });
  server.set_health(healthy_after == 0 ? 200 : 503);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (healthy_after > 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(healthy_after))
      server.set_health(200);
  }
}
