// A raw HTTP client for tests of the program's own loopback servers: the exact bytes go out (any
// Host, any head, broken ones too) and the whole answer comes back as text.
#pragma once

#include <cstdint>
#include <string>

namespace marlow::testkit {

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// Sends raw bytes and reads until the server closes; "<no connection>" when none was made.
std::string raw_exchange(std::uint16_t port, const std::string& bytes);
// The status of an answer, -1 when it is not one.
int status_of(const std::string& answer);
// A header's value as written ("<none>" when absent).
std::string header_of(const std::string& answer, const std::string& name);
// What follows the head.
std::string body_of(const std::string& answer);

}  // namespace marlow::testkit
