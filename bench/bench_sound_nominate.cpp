// Nomination chunks: 2,000 nominations through the desktop route's chunk loop (200 chunks of 10:
// each a client, a request, a read answer merged into the pass's result, counted in the ledger)
// beside curl posting the same 200 bodies, both to one loopback server that answers every
// request at once and closes the connection, so each side opens a connection per request. The
// ratio is the per-chunk overhead of ours to curl's. Plain http on 127.0.0.1: a bench build
// trusts no test certificate, and TLS would time the handshake of both alike.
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

  std::vector<sound::Nomination> nominations;
  for (std::size_t i = 0; i < NOMINATIONS; ++i) {
    auto n = sound::Nomination::from_json(core::Json::array(
        {fmt::format("n{}", i), static_cast<double>(i) * 0.5, 0.75, fmt::format("footsteps on gravel {}", i)}));
    nominations.push_back(std::move(*n));
  }

  // curl's side: the same 200 bodies from one config file, a connection per request.
  auto dir = core::make_temp_subdir("bench-sound-nominate-");
  if (!dir) {
    std::fprintf(stderr, "bench_sound_nominate: %s\n", dir.error().c_str());
    return 1;
  }
  const std::string config = (*dir / "requests.curl").string();
  {
    std::ofstream out(config);
    for (std::size_t at = 0; at < NOMINATIONS; at += sound::CHUNK_START) {
      core::Json list = core::Json::array();
      for (std::size_t i = at; i < std::min(NOMINATIONS, at + sound::CHUNK_START); ++i)
        list.push_back(nominations[i].to_json());
      core::Json body = core::Json::object();
      body["nominations"] = std::move(list);
      if (at != 0) out << "next\n";  // between requests only: one after the last is an empty request
      out << "url = \"" << base << sound::V2_PATH << "\"\nrequest = POST\n"
          << "header = \"content-type: application/json\"\nheader = \"Authorization: Bearer bench-token\"\n"
          << "header = \"Connection: close\"\n"
          << "data-binary = " << core::dump_compact(core::Json(core::dump_compact(body))) << "\n"
          << "output = /dev/null\n";
    }
  }

  const bench::Side ours{"nominate_v2", [&] {
                           const auto out = sound::nominate_v2(base, "bench-token", nominations, sound::CHUNK_START,
                                                               sound::CHUNK_CLOCK_S, {});
                           return out.kind == sound::RouteOutcome::Kind::Value &&
                                  out.value.value("count", 0) == static_cast<int>(NOMINATIONS) &&
                                  out.value.value("chunks", 0) == static_cast<int>(NOMINATIONS / sound::CHUNK_START);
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
  const auto times =
      bench::compare(fmt::format("{} nominations in {} chunks", NOMINATIONS, NOMINATIONS / sound::CHUNK_START), ours,
                     peer, bench::runs_from_env());
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return times.ok ? 0 : 1;
}
