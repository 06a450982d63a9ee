// The fill launcher: once an analyze has answered, the background tracks its record still lacks
// are started here and nothing waits for them. The lexicon job, the speakers task, the queued
// descriptions and one measured-facts task, each reading the record only once it holds its turn.
// The measured-facts task fills its tracks side by side (none reads another's answer), as many at
// once as the cores the machine's load leaves allow: the picture tracks due together as one fill,
// read from one decode of the file, every other track as a fill of its own; each track is still
// written and announced on its own, as soon as its fill ends. The turns are first-come
// first-served and hold no thread while waiting:
//   facts_turn   one measured-facts task at a time, across every media
//   fill_turn    one speakers fill at a time
//   lexicon_turn one lexicon sidecar at a time, so that a page asking for many media cannot fill
//                the blocking pool with sidecars and hold up every blocking command
// Every way out of a task is silent; the page hears only of a written "ok" entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "facts/editor_analyze.hpp"
#include "facts/fills.hpp"
#include "analysis/editor_transcript.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::facts {

namespace facts_turn {
editor_transcript::FlightLock& T();
}
namespace fill_turn {
editor_transcript::FlightLock& T();
}
namespace lexicon_turn {
editor_transcript::FlightLock& T();
}

// What the analyze call hands on: whose media, where its source is known from, and the
// generation its run began at.
struct LaunchContext {
  std::string project_id;
  std::string media_id;
  std::string key;
  std::string url;
  std::uint64_t snapshot = 0;
};

// What the launched work stands on; `real_launch_setting` is this machine's.
struct LaunchSetting {
  std::function<core::Result<std::filesystem::path>()> cache_root;
  std::filesystem::path resources;
  // A source already held on this machine; never fetches.
  std::function<std::optional<std::string>(const std::filesystem::path& root, const std::string& key,
                                           const std::string& url)>
      present_source;
  std::function<Hold()> hold;
  FillTools tools;
  // Tells the page of a fill's outcome (only a written "ok" reaches it).
  std::function<void(const Fill&, const LaunchContext&, std::string_view track)> announce;
  // Hands the descriptions to their queue.
  std::function<void(const std::filesystem::path& record, const LaunchContext&)> queue_descriptions;
  // How many of one media's measured fills may run at once (at least one).
  std::function<unsigned()> side_by_side = [] { return 1u; };
};

// The measured fills one media may run at once with `free_cores` left idle by the machine's load:
// one per two of them (each fill's decode and measures run on threads of their own), at least one.
unsigned measured_side_by_side(unsigned free_cores);
LaunchSetting real_launch_setting(platform::Webshell& shell);

// Starts what the flags ask for and returns at once.
void launch_fills(const LaunchSetting& setting, const LaunchContext& context, const std::filesystem::path& record,
                  const FillFlags& flags);

// The analyze command's launcher for one call.
std::function<void(const std::filesystem::path&, const FillFlags&)> fill_launcher(platform::Webshell& shell,
                                                                                  LaunchContext context);

// Tasks and jobs started by a launch that have not ended yet (waiting for a turn included), and
// reads started ahead of their fills (see RunInput).
std::size_t fills_in_flight();

}  // namespace marlow::facts
