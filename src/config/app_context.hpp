// The application context the shell is handed at start-up: the configuration record, the
// package information, the window icon, the permission catalogue and the grant table. Built
// once, on a thread of its own with an 8 MiB stack, while the main thread waits; read only
// afterwards.
#pragma once

#include <memory>

#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "config/grants.hpp"
#include "config/permission_catalogue.hpp"
#include "core/result.hpp"

namespace marlow::app_context {

// Exit status when the context cannot be built; nothing of the shell exists yet.
inline constexpr int BUILD_FAILED_STATUS = 101;
inline constexpr std::size_t THREAD_STACK_BYTES = 8 * 1024 * 1024;

struct Inputs {
  app_config::Inputs config;
  std::vector<std::string> app_commands;  // every name the dispatcher routes
  std::vector<capabilities::Source> capabilities;

  // This build's values; the command names come from the dispatcher's table.
  static Inputs of_this_build(std::vector<std::string> app_commands);
};

struct AppContext {
  app_config::Config config;
  app_config::PackageInfo package;
  app_config::Icon icon;
  permission_catalogue::Catalogue catalogue;
  grants::GrantTable grants;
};

// Builds the context on the calling thread, in order: configuration, package information,
// catalogue, grants.
core::Result<AppContext> build(const Inputs& inputs);

// Builds the context on a dedicated thread (8 MiB stack) and waits for it. The error is one
// line: a failed value or an exception thrown while building, caught on that thread.
core::Result<AppContext> build_on_context_thread(const Inputs& inputs);

// The start-up step: as above, but a failure ends the process. A failed build writes one
// line to standard error and exits with status 101; a thread that cannot be created is fatal.
AppContext start(const Inputs& inputs);

// The start-up step split in two, so the build runs while the caller does other work (the shell
// brings up its toolkit meanwhile): the constructor starts the dedicated thread, finish() joins
// it where the context is needed and ends the process on a failure, as start() does.
class PendingBuild {
 public:
  explicit PendingBuild(Inputs inputs);
  ~PendingBuild();  // joins a build that was never finished
  PendingBuild(const PendingBuild&) = delete;
  PendingBuild& operator=(const PendingBuild&) = delete;

  // Once only.
  AppContext finish();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace marlow::app_context
