// A writer killed mid-work, as kill -9 would: the work runs in a forked child, which is killed
// once a part file in the folder whose name begins with `prefix` and ends ".part" holds bytes (or
// after the wait, which fails the caller).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace marlow::testkit {

// Whether the child was killed while such a part file held bytes.
inline bool kill_mid_part(const std::filesystem::path& folder, const std::string& prefix,
                          const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    work();
    ::_exit(0);
  }
  const auto writing = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".part") && e.is_regular_file(ec) && e.file_size(ec) > 0)
        return true;
    }
    return false;
  };
  bool seen = false;
  for (int k = 0; k < 3000 && !(seen = writing()); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return seen && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace marlow::testkit
