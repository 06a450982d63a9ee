// The machine-wide lock on the editor origin's fixed port (see PortLock in e2e_harness.hpp).
#pragma once

namespace marlow::e2e {

// Anything else that serves the port on this machine takes the same lock (flock(1) or flock(2),
// exclusive) for as long as it serves. Not /tmp/marlow-e2e.lock, which whole runs are wrapped in:
// a second open of one file is a second lock, and a test under such a wrapper would wait forever.
inline constexpr const char* PORT_LOCK_FILE = "/tmp/marlow-e2e-port-47443.lock";

}  // namespace marlow::e2e
