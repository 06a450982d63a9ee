// Nomination chunks: 2,000 nominations through the desktop route's chunk loop (200 chunks of 10:
// each a client, a request, a read answer merged into the pass's result, counted in the ledger)
// beside curl posting the same 200 bodies, both to one loopback server that answers every
// request at once and closes the connection, so each side opens a connection per request. The
// ratio is the per-chunk overhead of ours to curl's. Plain http on 127.0.0.1: a bench build
// trusts no test certificate, and TLS would time the handshake of both alike.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_runner.hpp"
#include "curl_requests.hpp"
#include "instant_server.hpp"
#include "core/json.hpp"
#include "studio/sound_nominate.hpp"

using namespace marlow;

namespace {

constexpr std::size_t NOMINATIONS = 2000;

}  // namespace

int main() {
  bench::InstantServer server(R"({"count":10,"matched":5,"nominator":"llm","picks":[]})");
  if (server.base().empty()) {
    std::fprintf(stderr, "bench_sound_nominate: no loopback listener\n");
    return 1;
  }
  const std::string& base = server.base();

  std::vector<studio::Nomination> nominations;
  for (std::size_t i = 0; i < NOMINATIONS; ++i) {
    auto n = studio::Nomination::from_json(core::Json::array(
        {fmt::format("n{}", i), static_cast<double>(i) * 0.5, 0.75, fmt::format("footsteps on gravel {}", i)}));
    nominations.push_back(std::move(*n));
  }

  // curl's side: the same 200 bodies, a connection per request.
  bench::CurlRequests curl("bench-sound-nominate-");
  if (!curl.error().empty()) {
    std::fprintf(stderr, "bench_sound_nominate: %s\n", curl.error().c_str());
    return 1;
  }
  for (std::size_t at = 0; at < NOMINATIONS; at += studio::CHUNK_START) {
    core::Json list = core::Json::array();
    for (std::size_t i = at; i < std::min(NOMINATIONS, at + studio::CHUNK_START); ++i)
      list.push_back(nominations[i].to_json());
    core::Json body = core::Json::object();
    body["nominations"] = std::move(list);
    curl.add("POST", base, studio::V2_PATH, body);
  }

  const bench::Side ours{"nominate_v2", [&] {
                           const auto out = studio::nominate_v2(base, "bench-token", nominations, studio::CHUNK_START,
                                                                studio::CHUNK_CLOCK_S, {});
                           return out.kind == studio::RouteOutcome::Kind::Value &&
                                  out.value.value("count", 0) == static_cast<int>(NOMINATIONS) &&
                                  out.value.value("chunks", 0) == static_cast<int>(NOMINATIONS / studio::CHUNK_START);
                         }};
  const bench::Side peer = curl.side();
  const auto times =
      bench::compare(fmt::format("{} nominations in {} chunks", NOMINATIONS, NOMINATIONS / studio::CHUNK_START), ours,
                     peer, bench::runs_from_env());
  return times.ok ? 0 : 1;
}
