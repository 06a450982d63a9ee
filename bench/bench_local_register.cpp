// Registers the files named on the command line the way a drop of many files is registered:
// up to six files checked side by side (preflight, stamp, fingerprint), then each added to the
// registry. Prints the wall time in seconds and how many were added.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/editor_local.hpp"
#include "runtime/resources.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> added{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        auto checked = editor_local::probe_one(files[i], ffprobe);
        if (auto* f = std::get_if<editor_local::NewFile>(&checked)) {
          auto& store = editor_local::global_store();
          std::lock_guard lock(store.lock());
          store.register_file("bench", std::move(*f));
          ++added;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %zu\n", wall, added.load());
  return added.load() == files.size() ? 0 : 1;
}
