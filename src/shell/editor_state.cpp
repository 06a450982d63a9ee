/*
 * Tracks the work in progress and decides whether quitting, closing or reloading must first be
 * confirmed. Page messages fill the atomics, while native exports and web view downloads are
 * counted elsewhere; snapshot() copies all of them, leave_alert() turns a copy into a question or
 * into nothing, and confirm_leave_while_busy() asks it and hands the answer to a callback.
 * guarded_quit() and guarded_close() go ahead without a question when nothing runs or a quit or
 * close is already under way. Separately, one command sent to the page is remembered until
 * note_command() learns whether anything there received it.
 */
#include "shell/editor_state.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/export_tracker.hpp"
#include "shell/quit_flush.hpp"

namespace marlow::editor_state {

std::atomic<bool> BUSY{false};
std::atomic<std::uint32_t> UPLOADS{0};
std::atomic<std::uint32_t> EXPORTS{0};
std::atomic<std::uint32_t> CANVAS{0};
std::atomic<std::uint32_t> LIVE{0};
std::atomic<std::uint32_t> LIVE_RATE{0};
// Raised and lowered by WebviewDownloads, not by page reports.
std::atomic<std::uint32_t> DOWNLOADS{0};
// True from the moment a leave alert is about to open until it is answered.
std::atomic<bool> PROMPTING{false};
std::atomic<bool> COMMANDS_BOUND{false};
std::atomic<bool> MARKERS_BOUND{false};

namespace {

constexpr const char* MAIN = "main";
constexpr auto FALLBACK_WINDOW = std::chrono::seconds(2);

struct Pending {
  std::string name;
  std::chrono::steady_clock::time_point at;
};
// Guards PENDING_COMMAND, a single slot: a newer command replaces the older one.
std::mutex PENDING_MU;
std::optional<Pending> PENDING_COMMAND;

// The result points into `data` and is valid only as long as `data` is. A missing key and a value
// that is no object both give null.
const core::Json* member(const core::Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

bool holds_string(const core::Json& list, const char* text) {
  return std::any_of(list.begin(), list.end(), [&](const core::Json& v) { return v.is_string() && v == text; });
}

const char* verb(Leave kind) {
  switch (kind) {
    case Leave::Quit: return "quit";
    case Leave::Close: return "close";
    case Leave::Reload: return "reload";
  }
  return "quit";
}

const char* leave_button(Leave kind) {
  switch (kind) {
    case Leave::Quit: return "Quit Anyway";
    case Leave::Close: return "Close Anyway";
    case Leave::Reload: return "Reload Anyway";
  }
  return "Quit Anyway";
}

// The figures of one leave: exports count the native ones for quit and for close (closing the
// editor's window ends the program on this desktop, and the exports with it; a reload does not),
// and a reload leaves a Live session and the web view's downloads running.
Counts figures(Leave kind, const Snapshot& s) {
  Counts c;
  c.uploads = s.uploads;
  // The larger figure, not the sum: 1 from the page and 2 native give 2, so an export known to
  // both sides is not counted twice.
  c.exports = kind == Leave::Reload ? s.exports : std::max<std::uint64_t>(s.exports, s.native_exports);
  c.canvas = s.canvas;
  c.live = kind == Leave::Reload ? 0 : s.live;
  c.downloads = kind == Leave::Reload ? 0 : s.downloads;
  return c;
}

void log_outcome(Leave kind, const Counts& c, const Snapshot& s, const std::string& outcome) {
  const std::string downloads = c.downloads > 0 ? fmt::format(", downloads={}", c.downloads) : std::string();
  // Live comes from the snapshot, not from the figures, so a reload that leaves the session
  // running still logs it.
  core::log(LOG_TARGET, core::Level::Info,
            "[busy-guard] {} while busy (uploads={}, exports={}, canvas={}, live={}{}): {}", verb(kind), c.uploads,
            c.exports, c.canvas, s.live, downloads, outcome);
}

}  // namespace

// Anything but a non-negative integer reads as 0: a missing key, a string, -1 or 2.5. Larger
// values are cut to COUNT_MAX before narrowing, so a huge figure cannot wrap round to a small one.
std::uint32_t read_count(const core::Json& data, const char* key) {
  const auto* v = member(data, key);
  if (!v) return 0;
  if (v->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), COUNT_MAX));
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v->get<std::int64_t>(), COUNT_MAX));
  return 0;
}

// A report without a boolean `busy` changes nothing. With `busy` false the counts become 0,
// whatever figures come with it.
void note_busy(const std::string& window_label, const core::Json& data) {
  if (window_label != MAIN) return;
  const auto* busy = member(data, "busy");
  if (!busy || !busy->is_boolean()) return;
  const bool on = busy->get<bool>();
  const std::uint32_t u = on ? read_count(data, "uploads") : 0;
  const std::uint32_t e = on ? read_count(data, "exports") : 0;
  const std::uint32_t c = on ? read_count(data, "canvas") : 0;
  const std::uint32_t l = on ? read_count(data, "live") : 0;
  const std::uint32_t rate = on ? read_count(data, "live_rate") : 0;
  UPLOADS = u;
  EXPORTS = e;
  CANVAS = c;
  LIVE = l;
  LIVE_RATE = rate;
  // Stored after the counts: while a report that ends the work is being stored, a snapshot still
  // sees busy, so guard_quiet() does not turn true halfway.
  BUSY = on;
  export_tracker::page_report({u, e, c, l});
}

// Each handshake replaces both flags; one without a `bound` array clears them.
void note_handshake(const std::string& window_label, const core::Json& data) {
  if (window_label != MAIN) return;
  const auto* bound = member(data, "bound");
  const bool list = bound && bound->is_array();
  COMMANDS_BOUND = list && holds_string(*bound, "commands");
  MARKERS_BOUND = list && holds_string(*bound, "markers");
}

// Gives the command's name back only when the page reports zero deliveries soon enough after
// set_pending().
std::optional<std::string> note_command(const std::string& window_label, const core::Json& data,
                                        std::chrono::steady_clock::time_point now) {
  if (window_label != MAIN) return std::nullopt;
  const auto* name = member(data, "name");
  const auto* delivered = member(data, "delivered");
  if (!name || !name->is_string() || !delivered) return std::nullopt;
  // Checked before the slot is touched, so a malformed report leaves the command pending. It also
  // rules out negatives for the unsigned read below.
  const bool count =
      delivered->is_number_unsigned() || (delivered->is_number_integer() && delivered->get<std::int64_t>() >= 0);
  if (!count) return std::nullopt;
  std::lock_guard lock(PENDING_MU);
  if (!PENDING_COMMAND || PENDING_COMMAND->name != name->get<std::string>()) return std::nullopt;
  const Pending pending = *PENDING_COMMAND;
  // Used up whatever the outcome: a second report for the same command finds nothing.
  PENDING_COMMAND.reset();
  // Cut down to whole seconds: 1.9 s becomes 1 and is inside the window, 2.0 s is outside.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - pending.at);
  if (delivered->get<std::uint64_t>() == 0 && waited < FALLBACK_WINDOW) return pending.name;
  return std::nullopt;
}

void set_pending(const std::string& name, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(PENDING_MU);
  PENDING_COMMAND = Pending{name, now};
}

// The name must match, so that clearing an old command does not drop a newer one.
void clear_pending(const std::string& name) {
  std::lock_guard lock(PENDING_MU);
  if (PENDING_COMMAND && PENDING_COMMAND->name == name) PENDING_COMMAND.reset();
}

// Forgets what the page reported. DOWNLOADS must stay: WebviewDownloads later subtracts its
// pending entries, and an unsigned counter zeroed here would wrap.
void reset() {
  BUSY = false;
  UPLOADS = 0;
  EXPORTS = 0;
  CANVAS = 0;
  LIVE = 0;
  LIVE_RATE = 0;
  COMMANDS_BOUND = false;
  MARKERS_BOUND = false;
  export_tracker::page_reset();
}

// The singular is used as it stands; every other number, 0 included, takes the plural with each
// {n} filled in.
std::string Counts::lines(std::uint32_t n, const std::string& singular, const std::string& plural) {
  if (n == 1) return singular;
  std::string out = plural;
  const std::string number = std::to_string(n);
  for (auto at = out.find("{n}"); at != std::string::npos; at = out.find("{n}", at + number.size()))
    out.replace(at, 3, number);
  return out;
}

// The atomics are loaded one by one, so this is not a single instant. Question, wording and log
// line then share one copy and agree with each other.
Snapshot snapshot() {
  Snapshot s;
  s.uploads = UPLOADS;
  s.exports = EXPORTS;
  s.canvas = CANVAS;
  s.live = LIVE;
  s.busy = BUSY;
  s.native_exports = export_tracker::RUNNING;
  s.downloads = DOWNLOADS;
  return s;
}

// For quit and close this is true exactly when leave_alert() has nothing to ask; a new kind of
// work has to be added to both.
bool guard_quiet(const Snapshot& s) {
  const std::uint64_t exports = std::max<std::uint64_t>(s.exports, s.native_exports);
  return s.uploads == 0 && exports == 0 && s.canvas == 0 && s.live == 0 && s.downloads == 0 && !s.busy;
}

std::optional<Alert> leave_alert(Leave kind, const Snapshot& s) {
  const Counts c = figures(kind, s);
  // Summed in 64 bits so that large counts cannot wrap to 0. A page that is busy but counts
  // nothing still gets an alert.
  const std::uint64_t sum = std::uint64_t(c.uploads) + c.exports + c.canvas + c.live + c.downloads;
  // A page busy with only a Live session may reload: the session goes on.
  if (sum == 0 && (!s.busy || std::uint64_t(s.canvas) + s.live > 0)) return std::nullopt;

  // Only a single kind of work gets its own title: 2 uploads alone give "Uploads are still
  // running", 2 uploads and 1 download keep the general one.
  const int reasons = (c.uploads > 0) + (c.exports > 0) + (c.canvas > 0) + (c.live > 0) + (c.downloads > 0);
  std::string title = "Marlow is still working";
  if (reasons == 1) {
    if (c.uploads > 0) title = c.uploads == 1 ? "An upload is still running" : "Uploads are still running";
    else if (c.exports > 0) title = "An export on this computer is still running";
    else if (c.canvas > 0) title = "Marlow is still sending your Canvas plan";
    else if (c.downloads > 0) title = c.downloads == 1 ? "A download is still running" : "Downloads are still running";
    else title = "Your Live session is still running";
  }
  std::string text = fmt::format("If you {} now:", verb(kind));
  if (c.uploads > 0)
    text += "\n" + Counts::lines(c.uploads, "1 upload stops and has to start again.",
                                 "{n} uploads stop and have to start again.");
  if (c.exports > 0)
    text += "\n" + Counts::lines(c.exports, "The export on this computer stops. Nothing is saved.",
                                 "{n} exports on this computer stop. Nothing is saved.");
  if (c.canvas > 0)
    text += "\n" + Counts::lines(c.canvas, "1 Canvas run has not been sent yet and will not be sent.",
                                 "{n} Canvas runs have not been sent yet and will not be sent.");
  if (c.downloads > 0)
    text += "\n" + Counts::lines(c.downloads, "1 download stops. Nothing of it is saved.",
                                 "{n} downloads stop. Nothing of them is saved.");
  if (c.live > 0) text += "\nLive keeps running on Fenwick until you end it in Live.";
  // Busy without any count: otherwise nothing would follow the "If you ... now:" line.
  if (reasons == 0) text += "\nThe work in the Editor stops.";
  return Alert{title, text, "Keep Working", leave_button(kind)};
}

// `done` may run before this returns (nothing to ask, or a prompt already open) or later, from the
// alert's answer.
void confirm_leave_while_busy(platform::Webshell& shell, Leave kind, std::function<void(bool)> done) {
  const Snapshot s = snapshot();
  auto alert = leave_alert(kind, s);
  if (!alert) return done(true);
  // Tests and sets in one step, so two requests cannot both open an alert; the later one is
  // answered with "stay".
  if (PROMPTING.exchange(true)) {
    core::log(LOG_TARGET, core::Level::Info, "[busy-guard] {} while busy: a prompt is already open, ignored",
              verb(kind));
    return done(false);
  }
  const Counts c = figures(kind, s);
  platform::AlertSpec spec{.parent_label = MAIN,
                           .title = alert->title,
                           .message = alert->message,
                           .buttons = {alert->keep_button, alert->leave_button},
                           .style = platform::AlertStyle::Warning};
  shell.show_alert(spec, [kind, c, s, leave = alert->leave_button, done = std::move(done)](int pressed) {
    // Released before `done`, which may itself lead to another leave request.
    PROMPTING = false;
    // Keep Working is the first button, index 0; the order in `spec.buttons` must stay that way.
    const bool go = pressed != 0;
    log_outcome(kind, c, s, go ? leave : "Keep Working");
    done(go);
  });
}

// The callback holds `shell` by reference, so the shell must outlive an open alert.
void guarded_quit(platform::Webshell& shell) {
  if (guard_quiet(snapshot()) || quit_flush::QUITTING || quit_flush::CLOSING) {
    quit_flush::quit(shell);
    return;
  }
  confirm_leave_while_busy(shell, Leave::Quit, [&shell](bool go) {
    if (go) quit_flush::quit(shell);
  });
}

bool guarded_close(platform::Webshell& shell) {
  if (guard_quiet(snapshot()) || quit_flush::QUITTING || quit_flush::CLOSING) return quit_flush::take_over_close(shell);
  // The answer arrives through the callback, so true is returned below even if the person then
  // stays. On "go", the window is closed here only if quit_flush does not take the close over.
  confirm_leave_while_busy(shell, Leave::Close, [&shell](bool go) {
    if (!go || quit_flush::take_over_close(shell)) return;
    // Destroyed, not asked again: the guard has had its say.
    if (!shell.close_window(MAIN))
      core::log(LOG_TARGET, core::Level::Error, "could not close the editor window: {}", "the window is gone");
  });
  return true;
}

}  // namespace marlow::editor_state
