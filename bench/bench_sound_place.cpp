// Placement requests: 1,000 operations through the placement loop (a client, a request and a
// read answer each, counted in the ledger) beside curl sending the same 1,000 requests, both to
// one loopback server that answers every request at once and closes the connection, so each
// side opens a connection per request. The ratio is the per-request overhead of ours to curl's.
// Plain http on 127.0.0.1: a bench build trusts no test certificate, and TLS would time the
// handshake of both alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "studio/sound_place.hpp"

using namespace marlow;

namespace {

constexpr int OPS = 1000;

// Reads one request (head and a Content-Length body), answers 200 with a small JSON body, closes.
void answer_one(int fd) {
  std::string got;
  char buf[8192];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto at = got.find(name); at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
      want = end + 4 + length;
    }
  }
  const std::string body = R"({"id":1,"ok":true})";
  const std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                      "Connection: close\r\n\r\n{}",
                                      body.size(), body);
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "bench_sound_place: no loopback listener\n");
    return 1;
  }
  std::thread server([listener] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      answer_one(fd);
    }
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  std::vector<sound::PlaceOp> ops;
  const char* kinds[] = {"create", "update", "select_sound"};
  for (int i = 0; i < OPS; ++i) {
    auto op = sound::PlaceOp::from_json(core::Json::parse(
        fmt::format(R"({{"op":"{}","body":{{"event":{},"sound":"s-{}","at_s":{}.5}}}})", kinds[i % 3], i, i, i)));
    ops.push_back(std::move(*op));
  }

  // curl's side: the same requests from one config file, a connection per request.
  auto dir = core::make_temp_subdir("bench-sound-place-");
  if (!dir) {
    std::fprintf(stderr, "bench_sound_place: %s\n", dir.error().c_str());
    return 1;
  }
  const std::string config = (*dir / "requests.curl").string();
  {
    std::ofstream out(config);
    for (const auto& op : ops) {
      if (&op != &ops.front()) out << "next\n";  // between requests only: one after the last is an empty request
      out << "url = \"" << base << op.path() << "\"\nrequest = " << op.method() << "\n"
          << "header = \"content-type: application/json\"\nheader = \"Authorization: Bearer bench-token\"\n"
          << "header = \"Connection: close\"\n"
          << "data-binary = " << core::dump_compact(core::Json(core::dump_compact(op.body))) << "\n"
          << "output = /dev/null\n";
    }
  }

  const sound::Pass pass{base, "bench-token"};
  const bench::Side ours{"sound_place", [&] {
                           const std::string answer = sound::place_ops(pass, ops, sound::session_total());
                           return answer.find(R"("ok":true)") != std::string::npos &&
                                  answer.find("stopped_at") == std::string::npos;
                         }};
  const bench::Side peer{"curl", [&] {
                           core::Command cmd{.program = "curl", .args = {"-s", "-f", "-K", config}};
                           cmd.stdin_mode = core::Stdio::Null;
                           cmd.stdout_mode = core::Stdio::Null;
                           cmd.stderr_mode = core::Stdio::Null;
                           auto child = core::spawn(cmd);
                           if (!child) return false;
                           auto status = child->wait();
                           return status && status->success();
                         }};
  const auto times = bench::compare(fmt::format("{} placement requests", OPS), ours, peer, bench::runs_from_env());
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return times.ok ? 0 : 1;
}
