// Placement requests: 1,000 operations through the placement loop (a client, a request and a
// read answer each, counted in the ledger) beside curl sending the same 1,000 requests, both to
// one loopback server that answers every request at once and closes the connection, so each
// side opens a connection per request. The ratio is the per-request overhead of ours to curl's.
// Plain http on 127.0.0.1: a bench build trusts no test certificate, and TLS would time the
// handshake of both alike.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "instant_server.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "studio/sound_place.hpp"

using namespace marlow;

namespace {

constexpr int OPS = 1000;

}  // namespace

int main() {
  bench::InstantServer server(R"({"id":1,"ok":true})");
  if (server.base().empty()) {
    std::fprintf(stderr, "bench_sound_place: no loopback listener\n");
    return 1;
  }
  const std::string& base = server.base();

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
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return times.ok ? 0 : 1;
}
