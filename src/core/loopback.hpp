// A listening TCP socket on 127.0.0.1 at a port the system picks: the program's loopback media
// server, the tests' stand-in peers and the benches' sinks all open theirs here.
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace marlow::core {

struct LoopbackSocket {
  int fd = -1;  // listening, close-on-exec; the caller owns it
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 only (never every address), listens with `backlog`, and says which port it got.
Result<LoopbackSocket> listen_on_loopback(int backlog);

}  // namespace marlow::core
