// Every end-to-end test process enters a network of its own as it starts (a Linux network
// namespace with its loopback up), so the editor origin's fixed port is this run's alone: runs
// from several build trees, and the tests of one run, serve their pages side by side without
// serving each other's. The origin the build is stamped with stays what it is.
#pragma once

#include <string>

#include <sys/types.h>

namespace marlow::e2e {

// Whether this process is in a network of its own. When the machine refuses one (no user
// namespaces for this user, a container's filter), it is not, and the harness falls back to the
// machine-wide lock on the port.
bool own_network();
// Why it is not (empty when it is).
const std::string& own_network_refusal();
// The inode of the network the process started in, and of the one it is in now.
ino_t started_network();
ino_t current_network();
// An open descriptor of the network the process started in (-1 when it could not be opened),
// for a thread that needs to stand in the machine's network (setns).
int started_network_fd();

}  // namespace marlow::e2e
