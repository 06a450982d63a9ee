// The editor origin's fixed port: a harness's server is the only one on it that the program can
// reach. In a network of its own no other run's server is there at all; without one, the harness
// holds the machine-wide lock on the port for its whole life. Either way its server does not let
// another server bind the port beside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "e2e/e2e_harness.hpp"
#include "e2e/port_lock.hpp"
#include "e2e/private_network.hpp"

namespace marlow::e2e {
namespace {

// Whether an exclusive lock on the port's lock file can be had at once, from an open file
// description of its own (as another run has).
bool lock_is_free() {
  const int fd = ::open(PORT_LOCK_FILE, O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << PORT_LOCK_FILE;
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A second server on the port as httplib makes one by default (SO_REUSEPORT): answers whether
// it could bind.
bool another_server_binds() {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(sock, 0);
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(PORT);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  const bool bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(sock, 1) == 0;
  ::close(sock);
  return bound;
}

// A server in the network the process started in (the machine's, where every other run's
// servers are), on a port of the system's choice: answers whether this process's network reaches
// it. Nothing when this process may not stand in that network (setns needs privileges there).
std::optional<bool> machine_server_reachable() {
  const int machine = started_network_fd();
  if (machine < 0) return std::nullopt;
  int listener = -1;
  std::thread([&] {
    if (::setns(machine, CLONE_NEWNET) != 0) return;  // this thread only
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  }).join();
  if (listener < 0) return std::nullopt;
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool reached = ::connect(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(sock);
  ::close(listener);
  return reached;
}

TEST(E2ePort, HeldForTheHarnessLifeAndServedByItAlone) {
  {
    Harness h;
    EXPECT_FALSE(another_server_binds());
    if (own_network()) {
      EXPECT_NE(current_network(), started_network());
      // Another run's server, in the machine's network, is out of this test's reach.
      const auto reached = machine_server_reachable();
      if (reached) {
        EXPECT_FALSE(*reached);
      }
    } else {
      EXPECT_FALSE(lock_is_free());
      struct stat st {};
      ASSERT_EQ(::stat(PORT_LOCK_FILE, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Every user's runs open the same file.
      if (st.st_uid == ::getuid()) {
        EXPECT_EQ(st.st_mode & 0777, 0666u);
      }
    }
  }
  if (!own_network()) {
    EXPECT_TRUE(lock_is_free());
  }
}

}  // namespace
}  // namespace marlow::e2e
