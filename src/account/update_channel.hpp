// The update channel and self-update: which release feed this build reads, whether a newer
// release is offered on this computer, and the offer, download, signature check, install and
// restart. One check at a time (BUSY); the launch check speaks only to offer, the menu's check
// answers every outcome in an alert. Nothing is kept between checks but the downloaded part of
// an archive (resumed next time) under <data>/updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/update_install.hpp"
#include "config/semver.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::update_channel {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::update_channel";
inline constexpr std::string_view TARGET = "linux";
// The feed document is small; a longer answer is not a feed.
inline constexpr std::size_t MAX_FEED_BYTES = 256 * 1024;

extern std::atomic<bool> BUSY;

enum class Off { NoChannel, NoFeed, NotAChannelFeed, LegacyFeed, NotSelfUpdatable };
std::string_view off_name(Off off);

// The configured feed template with the channel filled in, or why updates are off. `bucket` is
// the release bucket's name, which tells the channel-less layout apart.
core::Result<std::string, Off> feed_url(const std::optional<std::string>& channel,
                                        const std::optional<core::Json>& feeds, std::string_view bucket);
// "{{target}}" and "{{arch}}" (also percent-encoded) filled in.
std::string fill_target(std::string url, std::string_view arch);
// The machine's name for its processor ("x86_64", "aarch64").
std::string machine_arch();

// A Debian version as (major, minor): "12.11" -> (12, 11), "12" -> (12, 0); 1 to 3 parts of
// ASCII digits each fitting 32 bits. "trixie/sid" and the like are unreadable.
struct DebianVersion {
  std::uint32_t major = 0, minor = 0;
};
std::optional<DebianVersion> parse_debian(std::string_view text);
// Nothing: unreadable (no minimum, a minimum not of exactly two parts, or this computer's text
// unreadable). Otherwise whether this computer is below the minimum.
std::optional<bool> floor_check(const std::optional<std::string>& minimum, const std::optional<std::string>& here);
// /etc/debian_version, trimmed; nothing when it cannot be read.
std::optional<std::string> this_debian();

// The window title while an update downloads: at most one change per whole percent.
class DownloadProgress {
 public:
  std::optional<std::string> add(std::uint64_t chunk, std::optional<std::uint64_t> total);
  std::uint64_t received() const { return received_; }

 private:
  std::optional<std::string> shown_;
  std::uint64_t received_ = 0;
};

// The main window's title, remembered when made, shown as "Marlow · <text>" and put back.
class UpdateTitle {
 public:
  explicit UpdateTitle(platform::Webshell& shell);
  void show(const std::string& text);
  void restore();

 private:
  platform::Webshell* shell_;
  bool window_ = false;
  std::optional<std::string> title_;
};

// One release as the feed offers it for this computer.
struct Release {
  std::string version_text;
  semver::Version version;
  std::string url;         // https
  std::string signature;   // base64 of the .minisig file
  std::string sha256;      // optional, 64 lower-case hex
  std::uint64_t size = 0;  // optional
  std::optional<std::string> minimum_debian;
};
// A version as the feed reader takes it: white space trimmed, one leading "v" dropped, at most
// 64 characters, a semantic version. Answers the text the reader keeps. Releases are made with
// the same rule (marlow-desktop --release-version), so none is published that no client reads.
core::Result<std::string> read_release_version(std::string_view text);

// The trusted comment a release's signature carries: "marlow <version> linux-<arch>".
std::string signed_comment(std::string_view version, std::string_view arch);

// The feed document, for the platform key "linux-<arch>".
core::Result<Release> parse_feed(std::string_view body, std::string_view platform_key);

// What a check reads. The program fills it from its configuration once at set-up; tests give
// their own.
struct Settings {
  std::optional<std::string> channel;
  std::optional<core::Json> endpoints;
  std::string pubkey;
  std::string running_version;
  std::string bucket;
  std::string config_name = "app_config";
  // Where this install lives, or why it cannot replace itself.
  std::function<core::Result<update_install::Layout>()> layout;
  std::function<std::optional<std::string>()> debian = this_debian;
  std::optional<std::filesystem::path> data_dir;
  std::chrono::milliseconds stall_limit{60'000};
  update_install::Limits limits;
  // Ends the program the normal way and starts the new release's own program in its place, same
  // arguments.
  std::function<void(const update_install::Layout& layout, const std::string& release)> restart;
};
void configure(Settings settings);

// How a check ended, for the log and the tests.
enum class Outcome {
  Busy,
  Off,
  Failed,
  UpToDate,
  Unreadable,
  BelowFloor,
  Deferred,
  InstallFailed,
  Installed,
  NotRetried
};

// At launch, before the check: a release on trial that is running now becomes current once its
// first page has painted (the release before it then goes; a crash before that leaves `current`
// on the release before); one that never came up is reported (log and alert) and the running
// release stays current. Then whole
// archives left in <data>/updates by an earlier run go (parts of a download stay, to resume).
update_install::TrialEnd settle_at_launch(platform::Webshell& shell, const Settings& settings);
// Removes what <folder> holds but the download part named `keep_part` (nothing kept when empty)
// and, unless `parts_too`, other parts; answers how many entries went.
std::size_t sweep_downloads(const std::filesystem::path& folder, bool parts_too, const std::string& keep_part = {});

// Starts a check on the blocking pool; nothing waits for it. The launch check (not interactive)
// settles a release on trial first.
void check(platform::Webshell& shell, bool interactive);
// A check with BUSY held; blocks.
Outcome check_now(platform::Webshell& shell, const Settings& settings, bool interactive);
// The check itself; blocks (alerts wait on the main loop).
Outcome run(platform::Webshell& shell, const Settings& settings, bool interactive);

// The program ends: an open offer is no longer waited for, a running download, check or
// unpack stops at its next step (an install already switching finishes its rename).
void stop_on_quit();

// An alert on the main loop; the chosen button's index, or `dismissed` when closed without one.
std::optional<int> show(platform::Webshell& shell, const std::string& title, const std::string& text,
                        const std::vector<std::string>& buttons, int dismissed = 0);
void alert(platform::Webshell& shell, const std::string& title, const std::string& text = {});

}  // namespace marlow::update_channel
