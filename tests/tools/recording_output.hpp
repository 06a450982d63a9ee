// A tool frame output for tests: records every write and turns the process exit into an
// exception the test can catch, so a tool's whole run can be driven in-process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.hpp"

namespace marlow::fixtures {

struct Exited {
  int status;
};

class RecordingOutput final : public frame::Output {
 public:
  std::vector<std::string> writes;  // unbuffered writes to standard output, one entry per write
  std::string buffered_text;
  std::string error;
  void unbuffered(std::string_view b) override { writes.emplace_back(b); }
  void buffered(std::string_view b) override { buffered_text += b; }
  void error_text(std::string_view b) override { error += b; }
  [[noreturn]] void exit(int status) override { throw Exited{status}; }
  std::string stdout_bytes() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all + buffered_text;
  }
};

// Standard output as one text, for tools that write from several threads (each write whole);
// the exit throws the status.
class LockedCapture final : public frame::Output {
 public:
  void unbuffered(std::string_view b) override {
    std::lock_guard<std::mutex> hold(m);
    out += b;
  }
  void buffered(std::string_view b) override { unbuffered(b); }
  void error_text(std::string_view) override {}
  [[noreturn]] void exit(int status) override { throw status; }
  std::mutex m;
  std::string out;
};

// A tool's frame over the arguments that follow its name.
inline frame::Frame frame_for(const frame::ToolSpec& tool, std::vector<std::string> args, frame::Output& out) {
  args.insert(args.begin(), std::string(tool.name));
  return frame::Frame(tool, args, out);
}

inline int exit_status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exited& e) {
    return e.status;
  }
  ADD_FAILURE() << "the routine returned instead of ending the tool";
  return -1;
}

}  // namespace marlow::fixtures
