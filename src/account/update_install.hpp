// Where an installed Marlow keeps its releases and how a verified update replaces it.
//
//   <prefix>/bin/marlow-desktop -> ../lib/com.fenwick.marlow/current/bin/marlow-desktop
//   <prefix>/lib/com.fenwick.marlow/current -> releases/<version>
//   <prefix>/lib/com.fenwick.marlow/releases/<version>/{bin,lib/marlow/...}
//
// An update is unpacked into releases/.incoming-<random> (only regular files, folders and links
// that stay inside; no absolute names, "..", devices, FIFOs, sockets, hard links or set-id bits;
// entry, size and depth caps), checked, flushed, renamed to releases/<version>, and `current` is
// left for the new release to take: `current` keeps naming the running release, and a record
// beside it names the release on trial. The new release, started once by its own path, makes
// itself current when it has come up; a release that never comes up leaves `current` where it
// was, so the next launch runs the previous release, which drops the record, says so and
// remembers not to offer that version again by itself. `current` is always swapped by renaming a
// fresh link over it: a crash at any moment leaves it naming a whole release. Nothing unpacked
// here is ever run by this module. Callers verify the archive's signature first.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/semver.hpp"
#include "core/result.hpp"

namespace marlow::update_install {

inline constexpr std::string_view INSTALL_DIR_NAME = "com.fenwick.marlow";
inline constexpr std::string_view PROGRAM_NAME = "marlow-desktop";
inline constexpr std::string_view INCOMING_PREFIX = ".incoming-";
inline constexpr std::string_view NEW_LINK_PREFIX = ".current-";
// <root>/<TRIAL_RECORD>: the release installed but not yet seen to start, and the one before it.
inline constexpr std::string_view TRIAL_RECORD = "release-on-trial.json";
// <root>/<DID_NOT_START>: the version of the last release that did not start here.
inline constexpr std::string_view DID_NOT_START = "release-did-not-start";

struct Layout {
  std::filesystem::path prefix;  // <prefix>
  std::filesystem::path root;    // <prefix>/lib/com.fenwick.marlow
  std::string running;           // the running release's folder name under releases/

  std::filesystem::path releases() const { return root / "releases"; }
  std::filesystem::path current() const { return root / "current"; }
  // What the desktop entry starts, and what a restart runs.
  std::filesystem::path launcher() const { return prefix / "bin" / std::string(PROGRAM_NAME); }
  // A release's own program, run by its real path.
  std::filesystem::path program_of(const std::string& release) const {
    return releases() / release / "bin" / std::string(PROGRAM_NAME);
  }
};

// The layout around a program at `exe` (its real path), or why this install cannot replace
// itself (a build tree, a package manager's install, a folder this user cannot write).
core::Result<Layout> layout_for_exe(const std::filesystem::path& exe);

struct Limits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_bytes = 4ull << 30;  // all regular files together, as unpacked
  std::size_t max_depth = 64;
  std::size_t max_name = 1024;
};

// Unpacks a .tar.gz into a fresh releases/.incoming-<random>; answers that folder. On any
// refusal nothing of it is left.
core::Result<std::filesystem::path> unpack(const std::filesystem::path& archive, const std::filesystem::path& releases,
                                           const Limits& limits = {}, const std::atomic<bool>* cancel = nullptr);

// An unpacked tree is a release of `offered`, newer than `running`: bin/marlow-desktop is an
// executable regular file and lib/marlow/Info.plist states that version.
core::Status check_release(const std::filesystem::path& tree, const semver::Version& offered,
                           const semver::Version& running);

// Installs a verified archive of `offered` as releases/<offered> on trial: `current` stays on
// the running release until the new one has started (settle_trial).
core::Status install(const Layout& layout, const std::filesystem::path& archive, const semver::Version& offered,
                     const semver::Version& running, const Limits& limits = {},
                     const std::atomic<bool>* cancel = nullptr);

// Points `current` at releases/<release> by renaming a fresh link over it.
core::Status point_current(const Layout& layout, const std::string& release);

// The release `current` names (its folder name), if it names one under releases/.
std::optional<std::string> current_release(const Layout& layout);

// The release the trial record names, if a readable record names one.
std::optional<std::string> release_on_trial(const Layout& layout);

// What the launch found of a release on trial.
struct TrialEnd {
  // Waiting: the running release is on trial and settles once its first page has painted.
  enum class Kind { None, Started, DidNotStart, Waiting };
  Kind kind = Kind::None;
  std::string release;   // the release that was on trial
  std::string previous;  // the release that installed it
  std::string error;     // Started: why `current` could not be moved (empty when it was)
};
// Called once the running release is up: a record naming it makes it current and is dropped;
// a record naming another release means that one never came up, so the record is dropped,
// `current` stays (or goes back) on the running release and the version is remembered.
TrialEnd settle_trial(const Layout& layout);

// The version of the release that last did not start here, if any; cleared when a release starts.
std::optional<std::string> did_not_start(const Layout& layout);

// Removes what an interrupted install left (incoming folders, new links) and every release but
// the running one and the one `current` names. Answers how many entries went.
std::size_t prune(const Layout& layout);

}  // namespace marlow::update_install
