#include "support/killed_writer.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "core/json.hpp"

namespace marlow::testkit {
namespace fs = std::filesystem;

namespace {

// The work the fresh process is to run: {"name": ..., "args": [...]}.
constexpr const char* WORK_VAR = "MARLOW_TEST_WRITER_WORK";

std::map<std::string, WriterWork>& works() {
  static std::map<std::string, WriterWork> table;
  return table;
}

// Runs in the fresh process once every initializer has registered its work and before any test:
// the work, then the end of the process (no test of its own runs).
class WriterProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* asked = std::getenv(WORK_VAR);
    if (!asked) return;
    const auto work = core::parse_json(asked);
    const auto found = work && work->is_object() ? works().find(work->value("name", "")) : works().end();
    if (found == works().end()) {
      std::cerr << "no writer work registered for " << asked << "\n";
      std::_Exit(3);
    }
    std::vector<std::string> args;
    for (const auto& a : work->value("args", core::Json::array()))
      if (a.is_string()) args.push_back(a.get<std::string>());
    found->second(args);
    std::fflush(nullptr);
    std::_Exit(0);
  }
};

}  // namespace

bool writer_work(const std::string& name, WriterWork work) {
  if (works().empty()) ::testing::AddGlobalTestEnvironment(new WriterProcess);
  works()[name] = work;
  return true;
}

bool kill_mid_part(const fs::path& folder, const std::string& prefix, const std::string& name,
                   const std::vector<std::string>& args) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test program to start the writer: " << ec.message();
    return false;
  }
  // This test alone is selected, so that the process reaches the environments' set-up.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = info ? std::string(info->test_suite_name()) + "." + info->name() : "*";
  core::Json work{{"name", name}, {"args", args}};
  auto started = core::spawn(core::Command{.program = self.string(),
                                           .args = {"--gtest_filter=" + filter},
                                           .env = {{WORK_VAR, core::dump_compact(work)}},
                                           .stdout_mode = core::Stdio::Null,
                                           .stderr_mode = core::Stdio::Inherit});
  if (!started) {
    ADD_FAILURE() << "cannot start the writer: " << started.error();
    return false;
  }
  core::Child child = std::move(started.value());
  const auto writing = [&] {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(folder, e)) {
      const std::string n = entry.path().filename().string();
      if (n.starts_with(prefix) && n.ends_with(".part") && entry.is_regular_file(e) && entry.file_size(e) > 0)
        return true;
    }
    return false;
  };
  // A minute: the fresh process starts sanitized on a busy machine before it writes a byte.
  bool seen = false;
  std::optional<core::ExitStatus> ended;
  for (int k = 0; k < 3000 && !(seen = writing()) && !(ended = child.try_wait()); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ended) {
    child.kill(SIGKILL);
    auto status = child.wait();
    if (!status) {
      ADD_FAILURE() << "cannot wait for the writer: " << status.error();
      return false;
    }
    ended = *status;
  }
  if (!seen) ADD_FAILURE() << "no part file of " << prefix << " held bytes; the writer: " << ended->describe();
  return seen && !ended->exited && ended->signal == SIGKILL;
}

}  // namespace marlow::testkit
