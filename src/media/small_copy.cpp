// The small upload copy of a kept original: one ffmpeg encode (H.264 + AAC, at most 540 lines)
// sized to a fixed bit budget, at most two attempts, run in a process group of its own so that
// binding or forgetting the media can stop it. Part of the local_originals module.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/child.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "media/editor_local.hpp"
#include "av/ffmpeg_input.hpp"
#include "media/local_originals.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::local_originals {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "marlow::local_originals";
// The wait loop sleeps this long between looks at the child, so a finished or overdue encode is
// noticed up to half a second late.
constexpr std::chrono::milliseconds POLL{500};
// The duration probe reads one container header; a file that keeps it busy longer is refused.
constexpr std::chrono::seconds PROBE_DEADLINE{300};
constexpr std::size_t PROBE_OUTPUT_CAP = 64 * 1024;

// Counted up only while small_copy_make holds the jobs lock. The first make gets 1, and each later
// one gets a higher number, which tells a stale make from the one that replaced it.
std::atomic<std::uint64_t> GENERATION{0};

// Runs under the table's lock: whether `generation` is still the media's current make.
bool current(std::string_view media_id, std::uint64_t generation) {
  // A missing row counts as not current, so a make whose row was removed is treated like one that
  // was replaced. Callers hold small_jobs_lock() across this check and whatever they do with its
  // answer.
  auto& rows = detail::small_jobs();
  auto it = rows.find(media_id);
  return it != rows.end() && it->second.generation == generation;
}

// A plain decimal number as ffprobe prints one ("12.345000"); nothing else (N/A, nan, inf, hex).
std::optional<double> decimal(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  bool digit = false, dot = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !dot) dot = true;
    else if ((c == '-' || c == '+') && i == 0) continue;
    else return std::nullopt;
  }
  // A lone ".", "-" or "+" gets through the loop without a digit and stops here, while ".5" and
  // "5." pass. A minus sign is accepted too; probe_duration turns negative values away.
  if (!digit) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

// Asks ffprobe for the bare duration, with no key or wrapper around it, so the trimmed output must
// be one number. A failed start, a timeout, cut output or any other text gives nothing, which
// make_small reports as "unreadable".
std::optional<double> probe_duration(const std::string& ffprobe, const fs::path& link) {
  std::vector<std::string> args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"};
  const auto input = ffmpeg_input::input_args(link);
  args.insert(args.end(), input.begin(), input.end());
  core::Command cmd{.program = ffprobe, .args = std::move(args), .env = child_runner::tool_env()};
  auto r = child_runner::capture(cmd, {.deadline = PROBE_DEADLINE, .max_bytes = PROBE_OUTPUT_CAP});
  if (!r || r->timed_out || r->overflowed) return std::nullopt;
  const std::string out = core::to_valid_utf8(r->out);
  auto d = decimal(core::trim_unicode(out));
  // plan_small divides by this value, so zero, negative and non-finite durations must not get past
  // here.
  if (!d || !(*d > 0) || !std::isfinite(*d)) return std::nullopt;
  return d;
}

enum class Attempt { Done, Failed };

// One encode to the part file; Done only when ffmpeg exited 0 within the limit.
Attempt run_attempt(const std::string& media_id, std::uint64_t generation, const std::string& ffmpeg,
                    std::vector<std::string> args, std::chrono::seconds limit) {
  core::Command cmd{.program = ffmpeg,
                    .args = std::move(args),
                    .env = child_runner::tool_env(),
                    .new_process_group = true,
                    .stdout_mode = core::Stdio::Null,
                    .stderr_mode = core::Stdio::Null};
  auto child = child_runner::start(cmd);
  // When the child cannot start there is no process group to publish, and the row is left as it
  // was.
  if (!child) return Attempt::Failed;
  {
    // The child leads a process group of its own, so its pid is also the group's number. Storing
    // it under the lock, right after checking that the make is still current, keeps a stale make
    // from writing its group into a newer make's row.
    std::lock_guard lock(detail::small_jobs_lock());
    if (!current(media_id, generation)) return Attempt::Failed;  // the Child kills and reaps on the way out
    detail::small_jobs().find(media_id)->second.group = child->pid();
  }
  const auto started = Clock::now();
  std::optional<core::ExitStatus> status;
  for (;;) {
    // The child is asked before the clock is read, so an encode that ended during the last sleep
    // counts by its exit status even if the limit has passed meanwhile.
    status = child->try_wait();
    if (status) break;
    if (Clock::now() >= started + limit) {
      core::log(LOG_TARGET, core::Level::Warn, "small copy of media {} passed its {}s limit; stopped", media_id,
                limit.count());
      // The wait after the kill reaps the child. `status` stays empty on this path, so the attempt
      // ends as Failed.
      child->kill(SIGKILL);
      (void)child->wait();
      break;
    }
    std::this_thread::sleep_for(POLL);
  }
  {
    // Once the child is reaped the system may give its number to another process, so the row must
    // stop naming it. A row that belongs to a newer make is left alone.
    std::lock_guard lock(detail::small_jobs_lock());
    if (current(media_id, generation)) detail::small_jobs().find(media_id)->second.group = 0;
  }
  return status && status->success() ? Attempt::Done : Attempt::Failed;
}

}  // namespace

// Spreads a fixed number of bits over `d` seconds, takes the audio's share off and gives the rest
// to video, up to a ceiling. `d` must be positive and finite. Audio drops to 64,000 bits a second
// only above 7200 seconds; exactly two hours still gets 128,000.
core::Result<SmallPlan> plan_small(double d) {
  SmallPlan p;
  p.audio_rate = d > 7200 ? 64'000 : 128'000;
  const double budget = static_cast<double>(SMALL_BIT_BUDGET) / d;
  // Converting a double that does not fit into a 64-bit integer is undefined in C++. A tiny
  // duration can push the quotient that high, so it is held at the largest value instead.
  const std::uint64_t b =
      budget >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(budget);
  // This check comes before the subtraction below, which is unsigned and would wrap to a huge rate
  // if the audio took more than the whole budget.
  if (b < p.audio_rate + LOWEST_VIDEO_RATE) return core::err("too_long");
  p.first_rate = std::min(b - p.audio_rate, HIGHEST_VIDEO_RATE);
  // The fallback for a first encode that came out too big: 1,000,000 becomes 750,000. Multiplying
  // before dividing avoids losing the fraction early. This rate is not held to the lowest video
  // rate.
  p.second_rate = 3 * p.first_rate / 4;
  // Four times the running time, but at least ten minutes: a 100 second clip gets 600 seconds, not
  // 400, and a 3600 second one gets 14,400.
  p.time_limit_s = static_cast<std::uint64_t>(std::max(std::ceil(4 * d), 600.0));
  return p;
}

std::vector<std::string> small_args(const fs::path& source_link, const fs::path& output, std::uint64_t r,
                                    std::uint64_t a) {
  // With "-nostdin" ffmpeg does not wait for input, and "-y" lets it write over a leftover part
  // file without asking.
  std::vector<std::string> args = {"-v", "error", "-nostdin", "-y"};
  const auto input = ffmpeg_input::input_args(source_link);
  args.insert(args.end(), input.begin(), input.end());
  // The "?" makes the audio optional, so a silent source still encodes. The height is the smaller
  // of SMALL_LINES and the source's own, so nothing is enlarged, and -2 picks a matching even
  // width. The quotes keep the comma inside min() from ending the filter. With r = 1,000,000 the
  // peak rate is 1,250,000 over a buffer of 1,000,000 bits. The "file:" prefix stops ffmpeg from
  // reading a path with a colon as a protocol.
  args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf", fmt::format("scale=-2:'min({},ih)'", SMALL_LINES),
                           "-fps_mode", "passthrough",
                           // Software H.264 stands in for the platform's hardware encoder; the fast preset keeps
                           // an hour of footage within the attempt's time limit on an ordinary machine.
                           "-c:v", "libx264", "-preset", "veryfast", "-b:v", std::to_string(r), "-maxrate",
                           std::to_string(5 * r / 4), "-bufsize", std::to_string(r), "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-b:a", std::to_string(a), "-movflags", "+faststart", "-f", "mp4",
                           "file:" + core::to_valid_utf8(output.string())});
  return args;
}

fs::path part_path(const fs::path& root, std::string_view media_id, std::uint64_t generation) {
  // The generation in the name keeps a stale make that is still winding down from writing to or
  // deleting a newer make's part file. Generation 7 writes small.7.part.mp4.
  return media_dir(root, media_id) / fmt::format("small.{}.part.mp4", generation);
}

// Checks the source, probes its length, plans the rates and encodes to a part file that takes the
// final name only when it fits the ceiling and the make is still current. It returns the copy's
// size in bytes or a short error code. The part file is unlinked on each path that does not rename
// it.
core::Result<std::uint64_t> make_small(const fs::path& root, const Bound& record, const SmallTools& tools,
                                       std::uint64_t generation) {
  if (auto code = still_there(record)) return core::err(*code);
  const fs::path link = link_path(root, record);
  auto d = probe_duration(tools.ffprobe, link);
  if (!d) return core::err("unreadable");
  auto plan = plan_small(*d);
  if (!plan) return core::err(plan.error());
  // The limit holds for one attempt, so a make that needs both may run for about twice as long.
  const std::chrono::seconds limit(tools.time_limit_s.value_or(plan->time_limit_s));
  const fs::path part = part_path(root, record.media_id, generation);
  const fs::path done = small_path(root, record.media_id);

  // The second, lower rate is tried only when the first encode worked but came out above the
  // ceiling. A failed encode ends the make at once.
  for (const std::uint64_t rate : {plan->first_rate, plan->second_rate}) {
    const Attempt a =
        run_attempt(record.media_id, generation, tools.ffmpeg, small_args(link, part, rate, plan->audio_rate), limit);
    struct stat st {};
    // An exit status of 0 is not enough by itself: the part must also be a regular file with
    // something in it.
    const bool have = ::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (a == Attempt::Failed || !have || st.st_size == 0) {
      ::unlink(part.c_str());
      return core::err("encode_failed");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= tools.ceiling) {
      // The lock is held over both the check and the rename, so the row cannot change between them
      // and a stale copy cannot take the final name.
      std::lock_guard lock(detail::small_jobs_lock());
      // A bind or forget since this make began means this copy is of a source no longer kept.
      if (!current(record.media_id, generation)) {
        ::unlink(part.c_str());
        return core::err("encode_failed");
      }
      // The rename replaces an earlier copy in one step, so a reader of the final path does not
      // meet a half-written file.
      if (::rename(part.c_str(), done.c_str()) != 0) {
        ::unlink(part.c_str());
        return core::err("cache_unavailable");
      }
      return size;
    }
    ::unlink(part.c_str());
  }
  // Both rates were encoded and both results were larger than the ceiling.
  return core::err("too_big");
}

// Registers the make under the lock, hands the encode to a blocking task and returns "running"
// without waiting. The outcome reaches the page through `sink` and stays in the table for
// editor_small_copy_status.
core::Result<Json, Refusal> small_copy_make(const core::Caller& caller, const std::string& media_id,
                                            const SmallTools& tools, Sink sink) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  auto record = read_record(*root, media_id);
  if (!record) return core::Err{refuse("not_bound", "media_id", "this clip's file is not kept on this computer")};
  const Json running{{"ok", true}, {"state", "running"}};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(detail::small_jobs_lock());
    auto& rows = detail::small_jobs();
    auto it = rows.find(media_id);
    // A second request while a make runs joins it. A row in another state is overwritten below, so
    // a failed or finished copy can be made again.
    if (it != rows.end() && it->second.state == "running") return running;
    generation = ++GENERATION;
    rows[media_id] = SmallJob{"running", 0, std::nullopt, generation, 0};
  }
  // The task outlives this call, so it takes its own copies of everything it needs.
  core::runtime().spawn_blocking([root = *root, record = *record, tools, generation, sink = std::move(sink)] {
    core::Result<std::uint64_t> made = core::err("encode_failed");
    // An exception that escaped here would leave the row at "running", and each later request
    // would then be answered as if the make were still going.
    try {
      made = make_small(root, record, tools, generation);
    } catch (...) {
      made = core::err("encode_failed");
    }
    SmallJob row{made ? "done" : "failed", made ? *made : 0, made ? std::nullopt : std::optional(made.error()),
                 generation, 0};
    // The event goes out even for a make that is no longer current; only the table row is guarded
    // by the generation.
    Json event{{"stage", "small-copy"},
               {"media_id", record.media_id},
               {"phase", row.state},
               {"bytes", row.bytes},
               {"code", row.code ? Json(*row.code) : Json(nullptr)}};
    {
      std::lock_guard lock(detail::small_jobs_lock());
      // Only the make that is still current may say how the media's copy stands.
      if (current(record.media_id, generation)) detail::small_jobs()[record.media_id] = row;
    }
    core::log(LOG_TARGET, core::Level::Info, "small copy of media {}: {} {}", record.media_id, row.state,
              row.code.value_or(std::to_string(row.bytes)));
    // The sink runs after the lock is released, so a slow one does not hold up other jobs, and a
    // throwing one does not undo the recorded outcome.
    try {
      sink(event);
    } catch (...) {
    }
  });
  return running;
}

core::Result<Json, Refusal> editor_small_copy_make(platform::Webshell& shell, const core::Caller& caller,
                                                   const std::string& media_id) {
  SmallTools tools{runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"),
                   runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe")};
  // The shell is captured by reference and used from the background task, so it must outlive the
  // make.
  return small_copy_make(caller, media_id, tools,
                         [&shell](const Json& event) { shell.emit(native_events::PROGRESS_EVENT, event); });
}

core::Result<Json, Refusal> editor_small_copy_status(const core::Caller& caller, const std::string& media_id) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  // The table is asked before the disk, so a running or failed remake is reported as such even
  // while an earlier copy still exists.
  if (auto row = small_job(media_id))
    return Json{{"ok", true},
                {"state", row->state},
                {"bytes", row->bytes},
                {"code", row->code ? Json(*row->code) : Json(nullptr)}};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  struct stat st {};
  // The table lives in memory only. After a restart the finished file alone shows that a copy was
  // made.
  if (::stat(small_path(*root, media_id).c_str(), &st) == 0)
    return Json{{"ok", true}, {"state", "done"}, {"bytes", static_cast<std::uint64_t>(st.st_size)}};
  return Json{{"ok", true}, {"state", "none"}, {"bytes", 0}};
}

}  // namespace marlow::local_originals
