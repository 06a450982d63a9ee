// The export tracker: native exports the program renders and the work the main page reports
// (uploads, exports, Canvas runs, Live sessions). From them it keeps the computer from idle
// sleep while work runs, shows the running exports' average progress on the launcher icon, and
// announces a native export that ended well while the user was in another application (a
// notification, or the window's urgency hint when no notification server answers). It publishes
// the number of running native exports for the leave guards. The tracker's rules take the time
// as an argument, so they run on any clock; the process-wide operations use the monotonic one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <vector>

namespace marlow::export_tracker {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::export_tracker";

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds EXPORT_AWAKE_LIMIT{14400};
inline constexpr std::chrono::seconds PAGE_BUSY_LIMIT{14400};
inline constexpr std::chrono::seconds REPORT_FRESH{180};
inline constexpr std::chrono::milliseconds CHECK_DELAY{1500};
inline constexpr std::chrono::milliseconds CHECK_THREAD_SLEEP{1600};
inline constexpr std::chrono::seconds WATCHDOG_PERIOD{30};
inline constexpr std::chrono::seconds NOTICE_GAP{60};

inline constexpr const char* AWAKE_REASON = "Marlow is working: uploads, exports, Canvas or Live";
inline constexpr const char* NOTICE_ID = "marlow-export-finished";
inline constexpr const char* NOTICE_TITLE = "Export finished";
inline constexpr const char* NOTICE_BODY = "Saved on this computer.";

// Notification permission: 0 not decided, 1 granted (a notification server answers), 2 denied.
enum class Auth : int { Unknown = 0, Granted = 1, Denied = 2 };

// What the tracker does to the desktop. The program's are the desktop services and the editor
// window; tests record.
class Effects {
 public:
  virtual ~Effects() = default;
  virtual void hold(bool on) = 0;                 // keep-awake, begun or ended
  virtual void bar(bool shown, int percent) = 0;  // the launcher's progress bar
  virtual bool frontmost() = 0;                   // the program is the active application
  virtual void ask_auth() = 0;                    // answers later through set_auth
  virtual void post_notice() = 0;                 // the finish notification
  virtual void attention() = 0;                   // the stand-in when no notice can be posted
};

// Page counts in this order: uploads, exports, Canvas runs, Live sessions.
using PageCounts = std::array<std::uint32_t, 4>;

// The rules, on a clock of the caller's. Not thread-safe: the process-wide operations below hold
// TRACKER around every call.
class Tracker {
 public:
  explicit Tracker(Effects& effects) : fx_(&effects) {}

  void export_begin(std::uint64_t id, Instant now, Auth auth);
  void export_progress(float fraction, Instant now);
  void export_finish(std::uint64_t id);
  void export_end(std::uint64_t id, bool ok, Instant now);
  void page_report(const PageCounts& counts, Instant now);
  void page_reset(Instant now);
  void release_all(Instant now);
  void sync(Instant now);
  void tick(Instant now, Auth auth);

  bool awake() const { return awake_; }
  bool bar_shown() const { return bar_shown_; }
  int bar_percent() const { return bar_percent_; }
  std::size_t running() const { return running_.size(); }
  std::optional<Instant> notify_at() const { return notify_at_; }

 private:
  struct Running {
    std::optional<float> progress;
    Instant started;
  };
  bool page_reports_export(Instant now) const;
  void schedule_check(Instant now);

  Effects* fx_;
  std::optional<Instant> busy_since_;
  PageCounts page_counts_{};
  std::optional<Instant> reported_at_;
  std::map<std::uint64_t, Running> running_;
  std::optional<Instant> notify_at_;
  std::optional<Instant> last_posted_;
  bool bar_shown_ = false;
  int bar_percent_ = 0;
  bool awake_ = false;
  bool ended_ok_ = false;
  bool ended_failed_ = false;
  bool auth_asked_ = false;
  std::optional<bool> frontmost_at_finish_;
};

// The bar's percent for a set of progress values: NaN and infinities count 0, the rest clamped
// to 0..1, averaged, rounded half away from zero. Nothing without values.
std::optional<int> average_percent(const std::vector<float>& values);

// ---- the process-wide tracker ----------------------------------------------------------

extern std::atomic<std::uint64_t> NEXT_ID;
extern std::atomic<std::size_t> RUNNING;
extern std::atomic<bool> WATCHDOG;

// Installs the program's effects (once; later calls change nothing). Until then nothing is held,
// drawn or posted.
void init(std::shared_ptr<Effects> effects);
// The answer to ask_auth.
void set_auth(Auth auth);

std::uint64_t export_begin();
void export_progress(float fraction);
void export_finish(std::uint64_t id);
void export_end(std::uint64_t id, bool ok);
void page_report(const PageCounts& counts);
void page_reset();
void release_all();

// What an export does to background work: `evict` as it begins, `release` exactly once as it
// ends. Installed by the shell at set-up; until then exports touch nothing.
struct BackgroundHooks {
  std::function<void()> evict;
  std::function<void()> release;
};
void set_background_hooks(BackgroundHooks hooks);

// Every native export runs inside one: its end runs exactly once, on every path out.
class ExportScope {
 public:
  ExportScope();
  ~ExportScope();
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;

  std::uint64_t id() const { return id_; }
  void progress(float fraction) const { export_progress(fraction); }
  // The output is complete.
  void complete();
  // Ends the export now (the destructor then does nothing).
  void end();

 private:
  std::uint64_t id_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace marlow::export_tracker
