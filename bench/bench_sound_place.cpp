// Placement requests: 1,000 operations through the placement loop (a client, a request and a
// read answer each, counted in the ledger) beside curl sending the same 1,000 requests, both to
// one loopback server that answers every request at once and closes the connection, so each
// side opens a connection per request. The ratio is the per-request overhead of ours to curl's.
// Plain http on 127.0.0.1: a bench build trusts no test certificate, and TLS would time the
// handshake of both alike.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "curl_requests.hpp"
#include "instant_server.hpp"
#include "core/json.hpp"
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

  std::vector<studio::PlaceOp> ops;
  const char* kinds[] = {"create", "update", "select_sound"};
  for (int i = 0; i < OPS; ++i) {
    auto op = studio::PlaceOp::from_json(core::Json::parse(
        fmt::format(R"({{"op":"{}","body":{{"event":{},"sound":"s-{}","at_s":{}.5}}}})", kinds[i % 3], i, i, i)));
    ops.push_back(std::move(*op));
  }

  // curl's side: the same requests, a connection per request.
  bench::CurlRequests curl("bench-sound-place-");
  if (!curl.error().empty()) {
    std::fprintf(stderr, "bench_sound_place: %s\n", curl.error().c_str());
    return 1;
  }
  for (const auto& op : ops) curl.add(op.method(), base, op.path(), op.body);

  const studio::Pass pass{base, "bench-token"};
  const bench::Side ours{"sound_place", [&] {
                           const std::string answer = studio::place_ops(pass, ops, studio::session_total());
                           return answer.find(R"("ok":true)") != std::string::npos &&
                                  answer.find("stopped_at") == std::string::npos;
                         }};
  const bench::Side peer = curl.side();
  const auto times = bench::compare(fmt::format("{} placement requests", OPS), ours, peer, bench::runs_from_env());
  return times.ok ? 0 : 1;
}
