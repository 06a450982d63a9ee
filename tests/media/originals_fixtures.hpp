// What the kept-original, small-copy and upload tests share: the main window as caller, files
// put into the registry as registration leaves them, and a sink that keeps every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "media/editor_local.hpp"

namespace marlow::originals_test {

namespace fs = std::filesystem;

inline core::Caller main_caller() { return {"main", std::string(build_options::WEB_TARGET) + "/project/7"}; }
inline core::Caller other_caller() { return {"studio", std::string(build_options::WEB_TARGET) + "/project/7"}; }

// The file in the registry for the project, stamped as registration stamps it; its entry.
inline editor_local::Entry add_file(const std::string& project, const fs::path& file) {
  char* real = ::realpath(file.c_str(), nullptr);
  EXPECT_NE(real, nullptr) << file;
  editor_local::NewFile f;
  f.path = real ? real : "";
  std::free(real);
  f.name = file.filename().string();
  f.kind = "video";
  f.content_type = "video/mp4";
  struct stat st {};
  EXPECT_EQ(::stat(f.path.c_str(), &st), 0);
  auto stamp = editor_local::stamp_of(st);
  f.bytes = stamp ? stamp->bytes : 0;
  f.modified_ms = stamp ? stamp->modified_ms : 0;
  f.dev = static_cast<std::int64_t>(st.st_dev);
  f.ino = static_cast<std::uint64_t>(st.st_ino);
  auto& store = editor_local::global_store();
  std::lock_guard lock(store.lock());
  const std::string token = store.register_file(project, f);
  return *store.find_any(token);
}

// Keeps every event; waits for one that satisfies a test.
class Events {
 public:
  void operator()(const core::Json& e) {
    std::lock_guard lock(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  std::vector<core::Json> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // The event number `index` (from 0) of those that pass `want`, waiting at most `limit` for it
  // (a guard against a hang, not a measure).
  template <typename Pred>
  core::Json wait_for(Pred want, std::size_t index = 0, std::chrono::seconds limit = std::chrono::seconds(240)) {
    std::unique_lock lock(mu_);
    core::Json found;
    cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : all_)
        if (want(e) && n++ == index) {
          found = e;
          return true;
        }
      return false;
    });
    EXPECT_FALSE(found.is_null()) << "no such event came";
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Json> all_;
};

// A sink that feeds an Events kept alive by the test.
inline std::function<void(const core::Json&)> sink_to(Events& events) {
  return [&events](const core::Json& e) { events(e); };
}

}  // namespace marlow::originals_test
