/*
 * Checks a release feed, offers a newer release to the person, downloads and verifies its archive,
 * hands it to the installer and asks for a restart. check copies the configured settings and moves
 * to a blocking thread, where a launch check first settles the release on trial and check_now then
 * lets one run through at a time. run is a chain of gates, and a gate that refuses ends it with an
 * Outcome. BUSY, the settings under their mutex and the STOP flag are shared between threads.
 * configure has to come before check, or the check works with default settings.
 */
#include "account/update_channel.hpp"

#include <future>
#include <mutex>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "account/update_signature.hpp"
#include "core/file_io.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/startup_clock.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/webshell.hpp"
#include "runtime/model_downloads.hpp"

namespace marlow::update_channel {
namespace fs = std::filesystem;

// True while a check runs. A second caller finds it set and gets Busy at once instead of waiting
// its turn.
std::atomic<bool> BUSY{false};

namespace {

// The placeholder is looked for in its plain and its percent-encoded spelling, since braces may be
// encoded in a configured address.
constexpr std::string_view CHANNEL = "{{channel}}";
constexpr std::string_view CHANNEL_PERCENT = "%7B%7Bchannel%7D%7D";
constexpr const char* MAIN = "main";
constexpr const char* UPDATES_OFF = "Updates are off in this build.";
constexpr const char* UNREACHABLE = "Could not reach the update server. Try again later.";
constexpr const char* OFFER_TEXT =
    "Marlow downloads it in the background, then quits and reopens by itself, usually within a few minutes. "
    "The window title shows the progress. An export or finish in progress will stop.";
constexpr const char* INSTALL = "Install and Restart";
constexpr const char* LATER = "Later";
constexpr const char* INSTALLING = "Installing update…";
// How the resumable download names the part it resumes from.
constexpr std::string_view PART_SUFFIX = ".part";

// Guards CONFIGURED and is held just long enough to store or copy it, so a long check never blocks
// configure.
std::mutex SETTINGS_MU;
// Set at quit: an alert still open stops being waited for, a running check stops at its next step.
const std::shared_ptr<std::atomic<bool>> STOP = std::make_shared<std::atomic<bool>>(false);
std::optional<Settings> CONFIGURED;

// The text is formatted first and then passed as an argument to "{}", so braces inside it, say
// from a feed error, are not read as format fields.
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  core::log(LOG_TARGET, core::Level::Info, "{}", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  core::log(LOG_TARGET, core::Level::Warn, "{}", fmt::format(f, std::forward<Args>(args)...));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The search goes on behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. `from` must not be empty: an empty string is found at every
// position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string debug_form(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", core::glance(*v, 60)) : "None";
}

// Dotted parts of ASCII digits, each within 32 bits; nothing when any part is not.
std::optional<std::vector<std::uint32_t>> numeric_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  text = trim(text);
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Ten digits hold the largest 32-bit value, and the largest ten-digit number is far below the
    // 64-bit limit, so `v` cannot overflow before its range check. The empty test turns away "",
    // "12." and ".5".
    if (part.empty() || part.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Checked before the narrowing cast, which would turn 4294967296 into 0.
    if (v > 0xFFFFFFFFull) return std::nullopt;
    parts.push_back(static_cast<std::uint32_t>(v));
    if (parts.size() > 3) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Lenient on purpose of the parse that follows: a missing or empty type and the generic types
// pass, because parse_feed still has to accept the body. Parameters are cut at the semicolon, so
// "Application/JSON; charset=utf-8" compares as "application/json".
bool json_content_type(const std::optional<std::string>& header) {
  if (!header) return true;
  std::string type = core::ascii_lower(std::string(trim(header->substr(0, header->find(';')))));
  return type.empty() || type == "application/json" || type == "text/json" || type == "text/plain" ||
         type == "application/octet-stream" || (type.size() > 5 && type.ends_with("+json"));
}

struct FeedAnswer {
  bool no_update = false;  // 204: the server says there is nothing newer
  std::string body;
};

core::Result<FeedAnswer> fetch_feed(const std::string& url) {
  core::HttpRequest request{.url = url};
  request.https_only = true;
  request.head_wait = std::chrono::milliseconds(30'000);
  request.stall_limit = std::chrono::milliseconds(30'000);
  request.total_timeout = std::chrono::milliseconds(120'000);
  request.headers.emplace_back("Accept", "application/json");
  auto response = core::http_fetch(request, MAX_FEED_BYTES);
  if (!response) return core::err(response.error());
  // The feed is judged where it was asked for: a redirect to another origin is not its answer.
  if (!(core::origin_of(response->head.url) == core::origin_of(url)))
    return core::err(
        fmt::format("the feed redirected to another origin ({})", core::origin_of(response->head.url).serialize()));
  // Comes after the origin check, so a 204 from another origin cannot pass for "nothing newer".
  if (response->head.status == 204) return FeedAnswer{true, {}};
  if (response->head.status != 200) return core::err(fmt::format("feed HTTP {}", response->head.status_text()));
  if (!json_content_type(response->head.header("content-type")))
    return core::err(fmt::format("the feed answered {}, not JSON",
                                 core::glance(response->head.header("content-type").value_or(""), 60)));
  return FeedAnswer{false, std::move(response->body)};
}

// An absent optional member comes back as an empty string, so the caller treats absent and empty
// alike. A member that is present but that read_string refuses is an error even when it is
// optional.
core::Result<std::string> text_member(const core::Json& object, const char* key, bool required) {
  if (!object.contains(key)) {
    if (required) return core::err(fmt::format("the feed has no `{}`", key));
    return std::string();
  }
  auto v = core::read_string(object[key]);
  if (!v) return core::err(fmt::format("the feed's `{}`: {}", key, v.error()));
  return *v;
}

}  // namespace

// The switch has no default, which lets a compiler warn about an enumerator without a case; the
// last return answers for a value outside the enum.
std::string_view off_name(Off off) {
  switch (off) {
    case Off::NoChannel: return "NoChannel";
    case Off::NoFeed: return "NoFeed";
    case Off::NotAChannelFeed: return "NotAChannelFeed";
    case Off::LegacyFeed: return "LegacyFeed";
    case Off::NotSelfUpdatable: return "NotSelfUpdatable";
  }
  return "Off";
}

// Only the first feed entry is read. The channel is filled in before the bucket test, so that test
// sees the address with its channel, while target and arch placeholders stay for fill_target. With
// channel "beta", "x/{{channel}}/{{target}}" becomes "x/beta/{{target}}".
core::Result<std::string, Off> feed_url(const std::optional<std::string>& channel,
                                        const std::optional<core::Json>& feeds, std::string_view bucket) {
  if (!channel) return core::Err<Off>{Off::NoChannel};
  // The order matters: the array is known to have an entry before [0] is read, and that entry is
  // known to be a string before get_ref asks for one.
  if (!feeds || !feeds->is_array() || feeds->empty() || !(*feeds)[0].is_string() ||
      trim((*feeds)[0].get_ref<const std::string&>()).empty())
    return core::Err<Off>{Off::NoFeed};
  std::string url = (*feeds)[0].get<std::string>();
  if (url.find(CHANNEL) == std::string::npos && url.find(CHANNEL_PERCENT) == std::string::npos)
    return core::Err<Off>{Off::NotAChannelFeed};
  replace_all(url, CHANNEL, *channel);
  replace_all(url, CHANNEL_PERCENT, *channel);
  if (!bucket.empty()) {
    // Refuses an address where the target follows directly after the bucket's updater folder,
    // written out or as a placeholder. With bucket "b", "b/updater/{{target}}" is refused and
    // "b/updater/beta/{{target}}" passes. An empty bucket skips the test, because the stem would
    // then match the updater folder of any host.
    const std::string stem = std::string(bucket) + "/updater/";
    if (url.find(stem + std::string(TARGET) + "-") != std::string::npos ||
        url.find(stem + "{{target}}") != std::string::npos ||
        url.find(stem + "%7B%7Btarget%7D%7D") != std::string::npos)
      return core::Err<Off>{Off::LegacyFeed};
  }
  return url;
}

std::string fill_target(std::string url, std::string_view arch) {
  replace_all(url, "{{target}}", TARGET);
  replace_all(url, "%7B%7Btarget%7D%7D", TARGET);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  return url;
}

// The kernel's own spelling, such as "x86_64". It goes into the feed address, the platform key,
// the archive name and the signed comment, so a release has to be published under exactly this
// spelling.
std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// "12.5" gives 12 and 5, "13" gives 13 and 0, and a third part is dropped. A name such as
// "trixie/sid" gives nothing.
std::optional<DebianVersion> parse_debian(std::string_view text) {
  auto parts = numeric_parts(text);
  if (!parts) return std::nullopt;
  return DebianVersion{(*parts)[0], parts->size() > 1 ? (*parts)[1] : 0};
}

// True means this computer is below the minimum; nothing means it cannot be told, which run treats
// as a refusal. The minimum needs exactly two parts. Against "12.4", "12.2" and "11.11" are below,
// while "12.10" and "13" are not, because the parts compare as numbers.
std::optional<bool> floor_check(const std::optional<std::string>& minimum, const std::optional<std::string>& here) {
  if (!minimum || !here) return std::nullopt;
  auto min_parts = numeric_parts(*minimum);
  if (!min_parts || min_parts->size() != 2) return std::nullopt;
  auto mine = parse_debian(*here);
  if (!mine) return std::nullopt;
  const DebianVersion floor{(*min_parts)[0], (*min_parts)[1]};
  return mine->major < floor.major || (mine->major == floor.major && mine->minor < floor.minor);
}

std::optional<std::string> this_debian() {
  auto text = core::read_regular_file("/etc/debian_version", 256);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// Answers a text only when it differs from the last one, so the title is not rewritten for each
// chunk. With a total of 1000, 333 bytes give 33300 / 1000 = 33%, and 5 more bytes still give 33%
// and therefore nothing. Sum and product saturate instead of wrapping, and a body longer than
// announced stays at 100%.
std::optional<std::string> DownloadProgress::add(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  received_ = chunk > UINT64_MAX - received_ ? UINT64_MAX : received_ + chunk;
  std::string text;
  if (total && *total != 0) {
    const std::uint64_t scaled = received_ > UINT64_MAX / 100 ? UINT64_MAX : received_ * 100;
    text = fmt::format("Downloading update {}%…", std::min<std::uint64_t>(scaled / *total, 100));
  } else {
    text = "Downloading update…";
  }
  if (shown_ == text) return std::nullopt;
  shown_ = text;
  return text;
}

// The title is remembered here, so the object has to be made before the first show; otherwise
// restore would put a progress text back. The shell is held by pointer and must outlive it.
UpdateTitle::UpdateTitle(platform::Webshell& shell) : shell_(&shell) {
  window_ = shell.has_window(MAIN);
  if (window_) title_ = shell.window_title(MAIN);
}

void UpdateTitle::show(const std::string& text) {
  if (!window_) return;
  (void)shell_->set_title(MAIN, fmt::format("Marlow · {}", text));
}

void UpdateTitle::restore() {
  if (!window_ || !title_) return;
  (void)shell_->set_title(MAIN, *title_);
}

// Answers the text without surrounding space and without one leading "v": " v1.4.0" becomes
// "1.4.0". Length and form are checked here because run builds a file name and the expected signed
// comment from this text.
core::Result<std::string> read_release_version(std::string_view text) {
  std::string_view v = trim(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.size() > 64) return core::err("version is too long");
  auto parsed = semver::parse(v);
  if (!parsed) return core::err(fmt::format("version {} is not a version: {}", core::glance(v, 40), parsed.error()));
  return std::string(v);
}

// verify_file gets this as the comment to expect, so changing the wording here makes signatures
// made with the old wording fail.
std::string signed_comment(std::string_view version, std::string_view arch) {
  return fmt::format("marlow {} {}-{}", version, TARGET, arch);
}

// The first problem ends the parse with its text, so a Release that comes back has a parsed
// version, an https address and a signature within its length limit. The checksum and the size are
// optional, but a malformed one still refuses the whole feed.
core::Result<Release> parse_feed(std::string_view body, std::string_view platform_key) {
  if (body.size() > MAX_FEED_BYTES) return core::err("the feed is too long");
  auto doc = core::parse_json(body, 16);
  if (!doc) return core::err(fmt::format("the feed is not JSON: {}", doc.error()));
  if (!doc->is_object()) return core::err("the feed is not a JSON object");
  Release r;
  auto version = text_member(*doc, "version", true);
  if (!version) return core::err(version.error());
  auto v = read_release_version(*version);
  if (!v) return core::err(fmt::format("the feed's {}", v.error()));
  r.version_text = *v;
  // The dereference holds because read_release_version has just parsed this same text.
  r.version = *semver::parse(*v);
  // A value that is not a string counts as absent instead of failing the parse; floor_check then
  // has no answer and the release is not offered.
  if (doc->contains("minimum_debian") && (*doc)["minimum_debian"].is_string())
    r.minimum_debian = (*doc)["minimum_debian"].get<std::string>();
  if (!doc->contains("platforms") || !(*doc)["platforms"].is_object()) return core::err("the feed has no `platforms`");
  const auto& platforms = (*doc)["platforms"];
  const std::string key(platform_key);
  if (!platforms.contains(key) || !platforms[key].is_object())
    return core::err(fmt::format("the feed has no release for {}", key));
  const auto& entry = platforms[key];
  auto url = text_member(entry, "url", true);
  if (!url) return core::err(url.error());
  auto parsed_url = core::parse_url(*url);
  if (!parsed_url || parsed_url->scheme != "https" || parsed_url->host.empty())
    return core::err("the feed's archive address is not an https address");
  r.url = *url;
  auto signature = text_member(entry, "signature", true);
  if (!signature) return core::err(signature.error());
  if (signature->empty() || signature->size() > 2 * update_signature::MAX_SIGNATURE_TEXT)
    return core::err("the feed's signature is empty or too long");
  r.signature = *signature;
  auto sha = text_member(entry, "sha256", false);
  if (!sha) return core::err(sha.error());
  if (!sha->empty()) {
    const bool hex = sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return core::err("the feed's sha256 is not 64 lower-case hex digits");
    r.sha256 = *sha;
  }
  if (entry.contains("size")) {
    auto size = core::read_u64(entry["size"]);
    if (!size) return core::err(fmt::format("the feed's size: {}", size.error()));
    r.size = *size;
  }
  return r;
}

// Takes effect with the next check; one already started keeps its own copy.
void configure(Settings settings) {
  std::lock_guard lock(SETTINGS_MU);
  CONFIGURED = std::move(settings);
}

// Answers the index of the chosen button, or nothing when the program quits first. It blocks its
// thread until then, so it must not be called on the thread that delivers the answer.
std::optional<int> show(platform::Webshell& shell, const std::string& title, const std::string& text,
                        const std::vector<std::string>& buttons, int dismissed) {
  // Shared with the callback, so an answer that arrives after the wait was given up still finds a
  // live promise.
  auto chosen = std::make_shared<std::promise<int>>();
  auto answer = chosen->get_future();
  platform::AlertSpec spec;
  spec.parent_label = shell.has_window(MAIN) ? MAIN : "";
  spec.title = title;
  spec.message = text;
  spec.buttons = buttons;
  spec.dismissed = dismissed;
  shell.show_alert(spec, [chosen](int index) { chosen->set_value(index); });
  // The alert waits for a person: no time limit, but the program's end or a shell that drops
  // the answer ends the wait.
  while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready)
    if (STOP->load()) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void alert(platform::Webshell& shell, const std::string& title, const std::string& text) {
  (void)show(shell, title, text, {"OK"});
}

// `interactive` decides whether a refusal or a failed check is shown or only logged. The offer
// itself and a failed installation are shown in both cases.
Outcome run(platform::Webshell& shell, const Settings& s, bool interactive) {
  const std::string running = s.running_version;
  auto say = [&](const std::string& title) {
    if (interactive) alert(shell, title);
  };

  auto url = feed_url(s.channel, s.endpoints, s.bucket);
  if (!url) {
    // feed_url tests the channel first, so any reason other than NoChannel means the channel is
    // set and the later branches may dereference it.
    const Off off = url.error();
    if (off == Off::NoChannel) info("[updater] off in this build (MarlowUpdateChannel={})", "off");
    else if (off == Off::NoFeed)
      info("[updater] off in this build (MarlowUpdateChannel={}, no feed in {})", *s.channel, s.config_name);
    else
      warn("[updater] off in this build (MarlowUpdateChannel={}, refusing the configured feed: {})", *s.channel,
           off_name(off));
    say(UPDATES_OFF);
    return Outcome::Off;
  }
  // A build without a usable update key could never install what it offers: it says so at once
  // rather than after the person has accepted.
  if (auto key = update_signature::parse_public_key(s.pubkey); !key) {
    info("[updater] off in this build (MarlowUpdateChannel={}, {})", *s.channel, key.error());
    say(UPDATES_OFF);
    return Outcome::Off;
  }
  auto layout = s.layout ? s.layout() : core::Result<update_install::Layout>(core::err("no install layout"));
  if (!layout) {
    info("[updater] off in this build (MarlowUpdateChannel={}, this install cannot replace itself: {})", *s.channel,
         layout.error());
    say(UPDATES_OFF);
    return Outcome::Off;
  }
  // What an earlier install left behind, and releases no longer needed, go first.
  if (std::size_t removed = update_install::prune(*layout); removed != 0)
    info("[updater] removed {} leftover entries of earlier installs", removed);

  const std::string arch = machine_arch();
  const std::string address = fill_target(*url, arch);
  auto running_version = semver::parse(running);
  core::Result<Release> release = core::err("");
  bool newer = false;
  {
    auto answer = core::parse_url(address) ? fetch_feed(address)
                                           : core::Result<FeedAnswer>(core::err("the feed address does not parse"));
    if (!answer) {
      warn("[updater] check failed: {}", answer.error());
      say(UNREACHABLE);
      return Outcome::Failed;
    }
    if (!answer->no_update) {
      release = parse_feed(answer->body, fmt::format("{}-{}", TARGET, arch));
      if (!release) {
        warn("[updater] check failed: {}", release.error());
        say(UNREACHABLE);
        return Outcome::Failed;
      }
      newer = !running_version || semver::compare(release->version, *running_version) > 0;
    }
  }
  // A 204 answer ends here too, with `release` still holding its initial error. Past this point
  // both `release` and `running_version` hold a value, and the code below dereferences them
  // without asking again.
  if (!newer || !running_version) {
    info("[updater] up to date ({})", running);
    say(fmt::format("Marlow {} is up to date.", running));
    return Outcome::UpToDate;
  }
  const std::string& v = release->version_text;
  const std::string file_name = fmt::format("marlow-{}-{}-{}.tar.gz", v, TARGET, arch);
  // Parts of downloads of releases no longer offered go; this release's part stays to resume.
  if (s.data_dir) (void)sweep_downloads(*s.data_dir / "updates", true, file_name + std::string(PART_SUFFIX));
  // A release that did not come up here is not offered again by the launch check; the menu's
  // check still offers it, the person's choice.
  if (!interactive && update_install::did_not_start(*layout) == std::optional<std::string>(v)) {
    info("[updater] {} not offered: it did not start here", v);
    return Outcome::NotRetried;
  }

  const std::optional<std::string> here = s.debian ? s.debian() : std::nullopt;
  const auto below = floor_check(release->minimum_debian, here);
  if (!below) {
    warn("[updater] {} not offered: minimum_debian {} or this computer's version {} is unreadable", v,
         debug_form(release->minimum_debian), debug_form(here));
    say(fmt::format("Marlow {} could not be checked against this computer, so it was not offered.", v));
    return Outcome::Unreadable;
  }
  if (*below) {
    // floor_check answers only when both versions are present, so both dereferences hold.
    info("[updater] {} needs Debian {}, this computer is {}; not offered", v, *release->minimum_debian, *here);
    say(fmt::format("Marlow {} needs Debian {} or later.", v, *release->minimum_debian));
    return Outcome::BelowFloor;
  }

  UpdateTitle title(shell);
  auto chosen = show(shell, fmt::format("Marlow {} is available. You have {}.", v, running), OFFER_TEXT,
                     {INSTALL, LATER}, /*dismissed=*/1);
  // Index 0 is the install button. Later, a dismissed alert (1) and a quit during the wait
  // (nothing) all count as deferred.
  if (chosen != std::optional<int>(0)) {
    info("[updater] {} offered, deferred", v);
    return Outcome::Deferred;
  }

  // The archive goes before anything else happens, whatever the ending: the failure alert may
  // be the last thing this run does.
  std::optional<fs::path> archive;
  // Reached from `failed`, before the restart and from Drop's destructor. The reset makes a
  // repeated call do nothing, and before the download has succeeded there is no path to remove.
  auto drop_archive = [&] {
    if (!archive) return;
    std::error_code ec;
    fs::remove(*archive, ec);
    archive.reset();
  };
  auto failed = [&](const std::string& why) {
    drop_archive();
    // Put back before the alert, which waits for a person; until it is answered the window would
    // go on showing progress.
    title.restore();
    warn("[updater] install failed: {}", why);
    alert(shell, fmt::format("The update could not be installed. Marlow {} is still running.", running));
    return Outcome::InstallFailed;
  };
  // The key is checked before a byte is fetched: a build without a usable key installs nothing.
  if (auto key = update_signature::parse_public_key(s.pubkey); !key) return failed(key.error());
  if (!s.data_dir) return failed("no data folder to download into (HOME is not set)");

  const fs::path folder = *s.data_dir / "updates";
  runtime::ModelRow row{"update", file_name, release->url, release->size, release->sha256, true};
  DownloadProgress progress;
  std::uint64_t seen = 0;
  // Progress carries a running total while DownloadProgress adds up chunks, so the difference is
  // passed on: totals of 100, 250 and 250 become 100, 150 and 0. A total that falls back gives 0
  // instead of wrapping. A `p.total` of 0 is passed on as unknown.
  auto sink = [&](const runtime::Progress& p) {
    const std::uint64_t chunk = p.received > seen ? p.received - seen : 0;
    seen = std::max(seen, p.received);
    if (auto text = progress.add(chunk, p.total ? std::optional<std::uint64_t>(p.total) : std::nullopt))
      title.show(*text);
  };
  runtime::DownloadParams params;
  params.stall_limit = s.stall_limit;
  params.cancel = STOP;
  auto downloaded = runtime::download_row(row, folder, sink, params);
  if (!downloaded) return failed(downloaded.error().message);
  archive = downloaded->path;
  // Removes the archive when an exception leaves the steps below as well. It is declared after
  // `archive` and `drop_archive`, so it is destroyed before the variables its function refers to.
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{drop_archive};
  title.show(INSTALLING);

  // Nothing of the archive is unpacked, let alone run, before its signature holds, and the
  // signature must say it is this version for this processor.
  if (auto ok = update_signature::verify_file(s.pubkey, release->signature, downloaded->path, STOP.get(),
                                              signed_comment(v, arch));
      !ok)
    return failed(ok.error());
  if (auto ok =
          update_install::install(*layout, downloaded->path, release->version, *running_version, s.limits, STOP.get());
      !ok)
    return failed(ok.error());
  // The archive goes and the log is flushed before the restart: if that call ends the process,
  // neither Drop's destructor nor a later flush would run.
  drop_archive();
  info("[updater] installed {}, restarting", v);
  core::flush_log();
  if (s.restart) s.restart(*layout, release->version.to_string());
  return Outcome::Installed;
}

Outcome check_now(platform::Webshell& shell, const Settings& settings, bool interactive) {
  if (BUSY.exchange(true)) {
    info("[updater] a check is already running");
    return Outcome::Busy;
  }
  // Made only after the exchange has won the flag, so a caller that was turned away cannot clear
  // it for the check still running. The destructor clears it on an exception too.
  struct Clear {
    ~Clear() { BUSY.store(false); }
  } clear;
  return run(shell, settings, interactive);
}

// A missing folder gives 0. With "a.gz", "a.gz.part" and "b.gz.part" inside, `parts_too` false
// removes only "a.gz"; true with "a.gz.part" to keep removes the other two. Skipped entries count
// towards the bound as well.
std::size_t sweep_downloads(const fs::path& folder, bool parts_too, const std::string& keep_part) {
  std::size_t removed = 0, seen = 0;
  std::error_code ec;
  // Bounded: the folder is ours, but nothing outside input drives an unbounded walk.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && seen < 10'000; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!keep_part.empty() && name == keep_part) continue;
    if (!parts_too && name.ends_with(PART_SUFFIX)) continue;
    // A separate error code, so an entry that cannot be removed is left out of the count without
    // ending the walk.
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // a link goes as a link
    if (!rm) ++removed;
  }
  return removed;
}

namespace {
void say_started(const update_install::TrialEnd& end) {
  if (end.error.empty()) info("[updater] {} started; it is the current release now", end.release);
  else warn("[updater] {} started, but could not become the current release: {}", end.release, end.error);
}

// The running release, on trial, has painted its first page: it becomes current and the release
// before it goes. Nothing when the record meanwhile names another release (a newer install).
void settle_painted(const update_install::Layout& layout) {
  if (update_install::release_on_trial(layout) != std::optional<std::string>(layout.running)) return;
  const auto end = update_install::settle_trial(layout);
  if (end.kind != update_install::TrialEnd::Kind::Started) return;
  // Only when the switch succeeded: after an error the release before may still be the current one
  // and has to stay.
  if (end.error.empty()) (void)update_install::prune(layout);
  say_started(end);
}
}  // namespace

// Partial downloads are left alone so that a later offer can resume them. Without an install
// layout there is no trial to settle, and the default TrialEnd is answered.
update_install::TrialEnd settle_at_launch(platform::Webshell& shell, const Settings& s) {
  update_install::TrialEnd end;
  if (s.data_dir) {
    if (std::size_t n = sweep_downloads(*s.data_dir / "updates", false); n != 0)
      info("[updater] removed {} downloaded archives an earlier run left", n);
  }
  auto layout = s.layout ? s.layout() : core::Result<update_install::Layout>(core::err("no install layout"));
  if (!layout) return end;
  using Kind = update_install::TrialEnd::Kind;
  // A new release that crashes after its window opens but before its first page paints must
  // not be the one every launch runs: `current` stays on the release before, and that release
  // stays, until this one has painted.
  if (update_install::release_on_trial(*layout) == std::optional<std::string>(layout->running)) {
    end.kind = Kind::Waiting;
    end.release = layout->running;
    // Both lambdas hold their own copy of the layout, as they may run after this function has
    // returned. The paint callback only starts blocking work, which keeps the file removal out of
    // the callback itself.
    core::when_first_page_painted(
        [layout = *layout] { core::runtime().spawn_blocking([layout] { settle_painted(layout); }); });
    return end;
  }
  end = update_install::settle_trial(*layout);
  if (end.kind == Kind::Started) {
    say_started(end);
  } else if (end.kind == Kind::DidNotStart) {
    warn("[updater] {} did not start; back on {}", core::glance(end.release, 60), layout->running);
    // Waits for its answer, so the launch check that follows does not put its offer on top of this
    // alert.
    alert(shell, fmt::format("Marlow {} did not start, so Marlow {} is back.", core::glance(end.release, 60),
                             s.running_version));
  }
  return end;
}

// Nothing sets the flag back, so after this call an alert still unanswered at its next poll is
// given up, and downloads, verification and installation are handed a flag that is already set.
void stop_on_quit() { STOP->store(true); }

// Returns before the check has run. The settings move into the job, but the shell is captured by
// reference and must outlive it.
void check(platform::Webshell& shell, bool interactive) {
  std::optional<Settings> settings;
  {
    std::lock_guard lock(SETTINGS_MU);
    settings = CONFIGURED;
  }
  if (!settings) settings.emplace();
  core::runtime().spawn_blocking([&shell, interactive, s = std::move(*settings)] {
    if (!interactive) (void)settle_at_launch(shell, s);
    (void)check_now(shell, s, interactive);
  });
}

}  // namespace marlow::update_channel
