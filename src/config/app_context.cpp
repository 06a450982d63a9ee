#include "config/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace marlow::app_context {
namespace {

constexpr const char* THREAD_NAME = "app-context";  // at most 15 bytes

struct ThreadWork {
  const Inputs* inputs;
  std::optional<core::Result<AppContext>> result;
};

void* context_thread(void* arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  try {
    work->result = build(*work->inputs);
  } catch (const std::exception& e) {
    work->result = core::err(fmt::format("exception while building: {}", e.what()));
  } catch (...) {
    work->result = core::err("unknown exception while building");
  }
  return nullptr;
}

[[noreturn]] void die(int status, const std::string& line) {
  // One line, written whole; nothing else of the program exists yet, so there is nothing to
  // flush or tear down.
  std::string text = line;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

Inputs Inputs::of_this_build(std::vector<std::string> app_commands) {
  Inputs in;
  in.config = app_config::Inputs::of_this_build();
  in.app_commands = std::move(app_commands);
  in.capabilities = capabilities::embedded();
  return in;
}

core::Result<AppContext> build(const Inputs& inputs) {
  auto config = app_config::build_config(inputs.config);
  if (!config) return core::err(config.error());
  auto package = app_config::package_info(*config);
  auto catalogue = permission_catalogue::build(inputs.app_commands);
  if (!catalogue) return core::err(catalogue.error());
  std::vector<capabilities::Capability> records;
  for (const auto& src : inputs.capabilities) {
    auto rec = capabilities::parse(src);
    if (!rec) return core::err(rec.error());
    records.push_back(std::move(*rec));
  }
  auto grants = grants::GrantTable::resolve(records, *catalogue);
  if (!grants) return core::err(grants.error());
  return AppContext{std::move(*config), std::move(package), app_config::default_window_icon(), std::move(*catalogue),
                    std::move(*grants)};
}

namespace {

// Starts the build of `work` on the dedicated thread.
pthread_t launch(ThreadWork& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) die(BUILD_FAILED_STATUS, fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, THREAD_NAME);
  return thread;
}

AppContext or_exit(core::Result<AppContext> context) {
  if (!context)
    die(BUILD_FAILED_STATUS,
        fmt::format("marlow-desktop: the generated application context failed during creation: {}", context.error()));
  return std::move(*context);
}

}  // namespace

core::Result<AppContext> build_on_context_thread(const Inputs& inputs) {
  ThreadWork work{&inputs, std::nullopt};
  pthread_join(launch(work), nullptr);
  return std::move(*work.result);
}

AppContext start(const Inputs& inputs) { return or_exit(build_on_context_thread(inputs)); }

struct PendingBuild::Running {
  Inputs inputs;
  ThreadWork work{nullptr, std::nullopt};
  pthread_t thread{};
  bool joined = false;
};

PendingBuild::PendingBuild(Inputs inputs) : running_(std::make_unique<Running>()) {
  running_->inputs = std::move(inputs);
  running_->work.inputs = &running_->inputs;
  running_->thread = launch(running_->work);
}

PendingBuild::~PendingBuild() {
  if (!running_->joined) pthread_join(running_->thread, nullptr);
}

AppContext PendingBuild::finish() {
  if (running_->joined) die(BUILD_FAILED_STATUS, "marlow-desktop: the application context was taken twice");
  pthread_join(running_->thread, nullptr);
  running_->joined = true;
  return or_exit(std::move(*running_->work.result));
}

}  // namespace marlow::app_context
