// A writer killed mid-work, as kill -9 would. The work runs in a fresh process of the test program
// (started anew from its file, never forked from the test process: a fork of a process whose other
// threads hold a lock, an allocator's or a logger's, inherits that lock held by no one and hangs
// or worse). A test registers its work by name at namespace scope; the fresh process runs only
// that work, before any test or fixture, with the environment and the arguments the test gave, and
// ends. The writer is killed once a part file in the folder whose name begins with `prefix` and
// ends ".part" holds bytes (or after the wait, which fails the caller).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace marlow::testkit {

// The work, given the arguments the test passed to kill_mid_part.
using WriterWork = void (*)(const std::vector<std::string>& args);

// Registers `work` under `name` for the fresh processes (call it from a namespace-scope
// initializer); answers true.
bool writer_work(const std::string& name, WriterWork work);

// Whether the writer running the work registered under `name` with `args` was killed while such
// a part file held bytes.
bool kill_mid_part(const std::filesystem::path& folder, const std::string& prefix, const std::string& name,
                   const std::vector<std::string>& args);

}  // namespace marlow::testkit
