/*
 * Runs the speakers sidecar on a source, one run at a time across the process, and gives way to
 * exports. run_speakers goes through cheap checks, sound extraction where needed, the diarizer
 * lock and the spawn, then polls the child while two threads empty its pipes, and finally reads
 * the marked answer from its output. Runs and exports share one SpeakerGate: an export raises a
 * count that bars new spawns, kills the registered children and marks their runs; the run itself
 * reaps its child and reads the mark. Each eviction needs its release, or later runs stay paused.
 */
#include "analysis/speaker_gate.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/speakers_model_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/native_events.hpp"

namespace marlow::perception_spine {

namespace fs = std::filesystem;

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view STAGE = "speakers";
constexpr const char* CANCELLED = "speakers cancelled";
constexpr const char* PAUSED = "speakers paused for an export";
constexpr const char* BUSY = "speakers deferred: the diarizer is busy";

// Lock order: a run takes diarizer first and live inside it; nothing takes diarizer while holding
// live, which is why an export never waits for a running diarization.
struct SpeakerGate {
  std::mutex live;  // over the four members below
  std::map<std::uint64_t, core::Child> children;
  std::set<std::uint64_t> evicted;
  std::uint64_t next_run = 0;
  std::uint32_t exports = 0;
  // Held by a run from the moment it may start its child until the child has been reaped.
  std::mutex diarizer;
};

SpeakerGate& gate() {
  static SpeakerGate g;
  return g;
}

// One run's place in the gate. Leaving it takes the run's mark away and, when the child is still
// registered, kills and reaps it: no way out of a run leaves a diarizer behind.
struct Registered {
  explicit Registered(std::uint64_t r) : run(r) {}
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  std::uint64_t run;
  // Locks live, so it must not run on a thread that already holds it. The kill comes before the
  // wait, which would otherwise last as long as the diarizer does.
  ~Registered() {
    SpeakerGate& g = gate();
    std::lock_guard lock(g.live);
    g.evicted.erase(run);
    auto it = g.children.find(run);
    if (it == g.children.end()) return;
    it->second.kill(SIGKILL);
    (void)it->second.wait();
    g.children.erase(it);
  }
};

// What a reader thread has read and not yet handed over, and whether it is done.
struct Channel {
  std::mutex mu;
  std::string bytes;
  bool done = false;
};

// Reads a pipe until its end, an error or the stop flag; `keep` > 0 keeps only the newest bytes.
void read_pipe(int fd, Channel& ch, const std::atomic<bool>& stop, std::size_t keep, const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
  char buf[8192];
  while (!stop.load(std::memory_order_acquire)) {
    pollfd p{fd, POLLIN, 0};
    // The timeout bounds how long a silent pipe can keep the thread from seeing the stop flag:
    // about 50 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(SPEAKERS_POLL.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(ch.mu);
    ch.bytes.append(buf, static_cast<std::size_t>(n));
    if (keep > 0 && ch.bytes.size() > keep) ch.bytes.erase(0, ch.bytes.size() - keep);
  }
  ::close(fd);
  std::lock_guard lock(ch.mu);
  // Set after the last append, so a take that follows a true finished gets everything that was
  // read.
  ch.done = true;
}

std::string take(Channel& ch) {
  std::lock_guard lock(ch.mu);
  return std::exchange(ch.bytes, {});
}
bool finished(Channel& ch) {
  std::lock_guard lock(ch.mu);
  return ch.done;
}

// The two reader threads of one child; stopped and joined on every way out.
struct Readers {
  Channel out, err;
  std::atomic<bool> stop{false};
  std::thread out_thread, err_thread;
  ~Readers() {
    // The flag has to come before the joins: a process that still holds the write end would keep a
    // reader going without it. joinable is false for a thread that was never started or is already
    // joined.
    stop.store(true, std::memory_order_release);
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }
};

std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Every manifest file present, regular and of its exact size.
bool model_present(const SpeakerModel& model, const fs::path& folder) {
  for (const auto& f : model.files) {
    std::error_code ec;
    const fs::path p = folder / f.path;
    if (!fs::is_regular_file(p, ec) || ec) return false;
    const auto size = fs::file_size(p, ec);
    if (ec || size != f.size) return false;
  }
  return true;
}

core::Result<std::string> answer_of(const std::string& out, const core::ExitStatus& status) {
  auto raw = marked_raw(out, SPEAKERS_MARKER);
  if (!raw) return core::err(fmt::format("speakers produced no result ({})", status.describe()));
  auto doc = core::parse_json(*raw);
  if (!doc) return core::err(fmt::format("speakers answer unreadable: {}", doc.error()));
  const Json& d = *doc;
  const auto ok = d.find("ok");
  const auto segments = d.find("segments");
  // The text is parsed only to check it and goes back as printed. The exit status does not decide
  // here: a valid answer from a child that exited with 1 is still a result.
  if (ok != d.end() && ok->is_boolean() && ok->get<bool>() && segments != d.end() && segments->is_array()) return *raw;
  const auto error = d.find("error");
  if (error != d.end() && error->is_string())
    return core::err(fmt::format("speakers failed: {}", error->get<std::string>()));
  return core::err(std::string("speakers failed: no segments in the answer"));
}

}  // namespace

std::optional<SpeakerModel> speaker_model_from(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& d = *doc;
  const auto revision = d.find("revision");
  const auto dir = d.find("dir");
  const auto files = d.find("files");
  if (revision == d.end() || !revision->is_string() || dir == d.end() || !dir->is_string() || files == d.end() ||
      !files->is_array())
    return std::nullopt;
  SpeakerModel model{revision->get<std::string>(), dir->get<std::string>(), {}};
  for (const Json& f : *files) {
    if (!f.is_object()) return std::nullopt;
    const auto path = f.find("path");
    const auto size = f.find("size");
    // One bad entry rejects the whole manifest; a size must be a non-negative integer, so -1 and
    // 12.5 are refused.
    if (path == f.end() || !path->is_string() || size == f.end() || !size->is_number_unsigned()) return std::nullopt;
    model.files.push_back(SpeakerModelFile{path->get<std::string>(), size->get<std::uint64_t>()});
  }
  return model;
}

const std::optional<SpeakerModel>& speaker_model() {
  static const std::optional<SpeakerModel> model = speaker_model_from(speakers_model_text::SPEAKERS_MODEL);
  return model;
}

bool speakers_paused() {
  std::lock_guard lock(gate().live);
  return gate().exports > 0;
}

void evict_speakers_for_export() {
  SpeakerGate& g = gate();
  std::lock_guard lock(g.live);
  // Stops at the maximum instead of wrapping to 0, which would let runs in during an export.
  if (g.exports < UINT32_MAX) ++g.exports;
  for (auto& [run, child] : g.children) {
    // The child is only signalled here; its run finds it ended at a later poll and reaps it. A
    // registered child is not yet reaped, and live keeps it so, which means the signal cannot hit
    // a reused process id.
    child.kill(SIGKILL);
    g.evicted.insert(run);
  }
}

void release_speakers_after_export() {
  std::lock_guard lock(gate().live);
  if (gate().exports > 0) --gate().exports;
}

core::Result<std::string> run_speakers(const fs::path& resources, const fs::path& source, const fs::path& scratch,
                                       const Observer& observer, const std::function<bool()>& keep_going,
                                       bool wait_for_speakers) {
  SpeakerGate& g = gate();
  const fs::path sidecar = resources / "sidecar" / "speakers";
  std::error_code ec;
  if (!fs::exists(fs::status(sidecar, ec))) return core::err(std::string("speakers sidecar missing"));
  const auto& model = speaker_model();
  if (!model) return core::err(std::string("speakers model pin unreadable"));
  const fs::path model_dir = resources / "models" / model->dir;
  if (!model_present(*model, model_dir)) return core::err(std::string("speakers model missing"));
  if (speakers_paused()) return core::err(std::string(PAUSED));
  if (!keep_going()) return core::err(std::string(CANCELLED));
  if (!wait_for_speakers) {
    // Only a look, so a caller that will not wait learns it before a costly extraction. The lock
    // is released at the end of this block, since trying it again below while this thread held it
    // would be undefined.
    std::unique_lock probe(g.diarizer, std::try_to_lock);
    if (!probe.owns_lock()) return core::err(std::string(BUSY));
  }

  fs::path sound = source;
  // "TALK.WAV" is used as it is. An extraction happens before the diarizer lock is taken, so it
  // does not hold up another run.
  if (!core::ascii_lower(source.string()).ends_with(".wav")) {
    sound = scratch / "speakers.wav";
    if (!extract_wav(source, sound, observer)) return core::err(std::string("speakers could not read the audio"));
  }
  core::Command cmd;
  cmd.program = sidecar.string();
  cmd.args = {"--models", model_dir.string(), "--in", sound.string(), "--scratch", scratch.string()};
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Pipe;
  // A group of its own: an eviction or a stop reaches whatever the diarizer started.
  cmd.new_process_group = true;
  if (!keep_going()) return core::err(std::string(CANCELLED));

  std::unique_lock diarizer(g.diarizer, std::try_to_lock);
  if (!wait_for_speakers && !diarizer.owns_lock()) return core::err(std::string(BUSY));
  // Polled instead of blocking in lock(), so a caller's stop is noticed within about 50 ms.
  while (!diarizer.owns_lock()) {
    std::this_thread::sleep_for(SPEAKERS_POLL);
    if (!keep_going()) return core::err(std::string(CANCELLED));
    diarizer.try_lock();
  }
  if (!keep_going()) return core::err(std::string(CANCELLED));

  // The count is checked and the child registered under one lock: an export that begins after
  // the check always finds this child and kills it.
  Readers readers;
  // Destruction runs in reverse: the child is killed and reaped first, then the readers are
  // joined, and the diarizer lock goes last, so the next run cannot start beside a living child.
  std::optional<Registered> registered;
  std::uint64_t run = 0;
  int out_fd = -1, err_fd = -1;
  {
    std::lock_guard lock(g.live);
    if (g.exports > 0) return core::err(std::string(PAUSED));
    auto spawned = child_runner::start(cmd);
    if (!spawned) return core::err(fmt::format("speakers spawn failed: {}", spawned.error()));
    out_fd = spawned->take_stdout();
    err_fd = spawned->take_stderr();
    run = ++g.next_run;
    g.children.emplace(run, std::move(*spawned));
    registered.emplace(run);
  }
  try {
    // Stdout is kept whole (0) because the answer is in it; stderr keeps only its tail, but must
    // be read too, or the child could block on a full pipe. Each thread closes its own descriptor,
    // and -1 marks it as handed over so that the handler closes only what no thread took.
    readers.out_thread =
        std::thread(read_pipe, out_fd, std::ref(readers.out), std::cref(readers.stop), 0, "speakers-stdout");
    out_fd = -1;
    readers.err_thread = std::thread(read_pipe, err_fd, std::ref(readers.err), std::cref(readers.stop),
                                     FACTS_STDERR_KEEP, "speakers-stderr");
    err_fd = -1;
  } catch (const std::system_error& e) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return core::err(fmt::format("speakers reader failed: {}", e.what()));
  }

  observer(Json{{"phase", "start"}, {"stage", std::string(STAGE)}});
  const auto t0 = Clock::now();
  LineCollector collected(STAGE, observer);
  bool stop_requested = false;
  bool was_evicted = false;
  std::optional<std::string> wait_failure;
  std::optional<core::ExitStatus> status;
  for (;;) {
    collected.feed(take(readers.out));
    {
      std::lock_guard lock(g.live);
      auto it = g.children.find(run);
      if (it == g.children.end()) {
        wait_failure = "speakers wait failed: the run left the gate";
        break;
      }
      // Asks without reaping, so the process id stays reserved until wait() and the erase below,
      // under the same lock.
      auto ended = core::ended_unreaped(it->second.pid());
      if (ended && *ended) {
        auto reaped = it->second.wait();
        if (reaped) status = *reaped;
        else wait_failure = fmt::format("speakers wait failed: {}", reaped.error());
      } else if (!ended) {
        wait_failure = fmt::format("speakers wait failed: {}", ended.error());
      }
      if (wait_failure || status) {
        // The child is reaped (or beyond reach); the guard has nothing left to kill.
        if (wait_failure) {
          it->second.kill(SIGKILL);
          (void)it->second.wait();
        }
        // With the mark read and the child unregistered under one lock, a later eviction can no
        // longer touch this run.
        was_evicted = g.evicted.erase(run) > 0;
        g.children.erase(it);
        break;
      }
    }
    if (!stop_requested && !keep_going()) {
      std::lock_guard lock(g.live);
      if (auto it = g.children.find(run); it != g.children.end()) it->second.kill(SIGKILL);
      stop_requested = true;
    }
    std::this_thread::sleep_for(SPEAKERS_POLL);
  }
  const std::int64_t wall_ms = ms_since(t0);

  // An eviction takes precedence over the caller's stop, and either one discards the output, even
  // if the child had already finished on its own.
  if (was_evicted || stop_requested) {
    observer(Json{{"note", was_evicted ? "export" : "cancelled"},
                  {"ok", false},
                  {"phase", "failed"},
                  {"stage", std::string(STAGE)},
                  {"wall_ms", wall_ms}});
    return core::err(std::string(was_evicted ? PAUSED : CANCELLED));
  }
  if (wait_failure) {
    observer(Json{{"ok", false}, {"phase", "failed"}, {"stage", std::string(STAGE)}, {"wall_ms", wall_ms}});
    return core::err(*wait_failure);
  }
  // Output still on its way is read; a grandchild that keeps the pipe open is given up on after
  // the drain time.
  const auto exited_at = Clock::now();
  while (!finished(readers.out) && Clock::now() - exited_at < native_events::EXIT_DRAIN) {
    collected.feed(take(readers.out));
    std::this_thread::sleep_for(SPEAKERS_POLL);
  }
  // The join comes before the last take, so no bytes can arrive after it.
  readers.stop.store(true, std::memory_order_release);
  if (readers.out_thread.joinable()) readers.out_thread.join();
  collected.feed(take(readers.out));
  collected.finish();
  const bool success = status->success();
  const Json code = status->exited ? Json(status->code) : Json(nullptr);
  observer(Json{{"code", code},
                {"ok", success},
                {"phase", success ? "done" : "failed"},
                {"stage", std::string(STAGE)},
                {"wall_ms", wall_ms}});
  // The answer decides, not the event: exit code 0 without segments sends "done" and still returns
  // an error.
  return answer_of(collected.take(), *status);
}

}  // namespace marlow::perception_spine
