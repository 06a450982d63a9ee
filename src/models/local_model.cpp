/*
 * Reports whether the local model's files are on disk, fetches the missing ones in the background
 * and builds what the planner needs to launch. File checks against the catalogue decide what is
 * ready; the shared state adds only the running download's flag, its percentage and the last
 * error. start_download claims that state before it spawns fetch_slot, cancel_download releases it
 * at once, and the worker compares its own flag with the active one to learn whether it still owns
 * it. The editor commands at the end pass the page gate before doing anything.
 */
#include "models/local_model.hpp"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

#include <fmt/format.h>

#include "account/machine.hpp"
#include "cache/cache.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::local_model {
namespace {

using local_planner::Unavailable;
using runtime::FailureClass;
using runtime::ModelRow;

const ModelRow* row_named(const std::vector<ModelRow>& catalogue, const std::string& name) {
  auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const ModelRow& r) { return r.name == name; });
  // The pointer refers into the caller's vector and is good only as long as that vector lives
  // unchanged.
  return it == catalogue.end() ? nullptr : &*it;
}

const char* class_word(FailureClass cls) {
  switch (cls) {
    case FailureClass::Network: return "network";
    case FailureClass::Disk: return "disk";
    case FailureClass::Checksum: return "checksum";
    case FailureClass::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators; the switch covers the four named classes.
  return "network";
}

core::Json progress_payload(const char* phase, std::uint64_t pct) {
  core::Json j = core::Json::object();  // keys in ascending order
  j["phase"] = phase;
  j["pct"] = pct;
  j["stage"] = PROGRESS_STAGE;
  return j;
}

// Two downloads never write model files at the same time.
std::mutex& file_turn() {
  // Allocated once and never freed, so a download still running while the process exits does not
  // find a destroyed mutex.
  static std::mutex* t = new std::mutex();
  return *t;
}

core::Result<std::vector<ModelRow>> catalogue() { return runtime::model_catalogue(); }

// The caller holds the shared state's lock. The model file alone decides between ready and not
// ready; a missing projector only lowers `vision`, so a text-only setup still counts as Ready
// while the projector downloads.
ModelState state_locked(const fs::path& models, const std::vector<ModelRow>& rows, const State& s) {
  ModelState m;
  if (!slot_files(models, rows, model_rows())) {
    if (s.active) {
      m.kind = ModelState::Kind::Downloading;
      m.pct = s.pct;
    } else {
      m.kind = ModelState::Kind::Absent;
      // The last failure is shown only while no download is active; start_download clears it.
      m.error = s.error;
    }
    return m;
  }
  m.kind = ModelState::Kind::Ready;
  if (slot_files(models, rows, vision_rows())) {
    m.vision = "ready";
  } else if (s.active) {
    m.vision = "downloading";
    m.pct = s.pct;
  } else {
    m.vision = "absent";
    m.error = s.error;
  }
  return m;
}

}  // namespace

const std::vector<std::string>& model_rows() {
  static const std::vector<std::string> rows = {MODEL_ROW};
  return rows;
}
const std::vector<std::string>& vision_rows() {
  static const std::vector<std::string> rows = {MODEL_ROW, PROJECTOR_ROW};
  return rows;
}

// Never freed, for the same reason as the file turn: background tasks may still use it at exit.
Shared& state() {
  static Shared* s = new Shared();
  return *s;
}

core::Json ModelState::to_json() const {
  core::Json j = core::Json::object();
  switch (kind) {
    case Kind::Unsupported:
      j["state"] = "unsupported";
      j["reason"] = reason;
      break;
    case Kind::Absent:
      j["state"] = "absent";
      if (error) j["error"] = *error;
      break;
    case Kind::Downloading:
      j["state"] = "downloading";
      j["pct"] = pct.value_or(0);
      break;
    case Kind::Ready:
      j["state"] = "ready";
      j["vision"] = vision;
      // A ready model carries a percentage only while its projector is being fetched, and an error
      // only after such a fetch failed.
      if (pct) j["pct"] = *pct;
      if (error) j["error"] = *error;
      break;
  }
  return j;
}

core::Result<fs::path> models_dir() {
  auto data = cache::app_data_dir();
  if (!data) return core::err(data.error());
  return *data / "models";
}

bool complete(const fs::path& models, const ModelRow& row) {
  struct stat st {};
  const fs::path p = models / row.file;
  // lstat does not follow links, so a symbolic link in place of the file counts as missing. Only
  // the size is compared here, not the checksum, which keeps this cheap enough for each status
  // request.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == row.size;
}

// All or nothing: one incomplete file, or a name the catalogue lacks, gives no list. The paths
// keep the order of `list`, which launch_here relies on.
std::optional<std::vector<fs::path>> slot_files(const fs::path& models, const std::vector<ModelRow>& rows,
                                                const std::vector<std::string>& list) {
  std::vector<fs::path> out;
  for (const auto& name : list) {
    const ModelRow* row = row_named(rows, name);
    if (!row || !complete(models, *row)) return std::nullopt;
    out.push_back(models / row->file);
  }
  return out;
}

// A name the catalogue lacks is skipped here, though slot_files treats it as missing. An empty
// result therefore does not prove that the slot is complete.
std::vector<ModelRow> missing_rows(const fs::path& models, const std::vector<ModelRow>& rows,
                                   const std::vector<std::string>& list) {
  std::vector<ModelRow> out;
  for (const auto& name : list)
    if (const ModelRow* row = row_named(rows, name); row && !complete(models, *row)) out.push_back(*row);
  return out;
}

std::optional<std::string> reason_for(bool has_server, std::optional<std::uint64_t> ram_bytes) {
  if (!has_server) return "runtime";
  // An unknown amount of memory is treated like too little, and exactly the floor is enough.
  if (ram_bytes && *ram_bytes >= machine::FLOOR_BYTES) return std::nullopt;
  return "memory";
}

std::optional<std::string> this_mac() {
  const bool has_server = runtime::bundled_tool(SERVER_PROGRAM).has_value();
  // The machine's profile is read only when the server program is present, since its absence
  // already settles the answer.
  if (!has_server) return reason_for(false, std::nullopt);
  return reason_for(true, machine::profile().ram_bytes);
}

ModelState state_in(const fs::path& models, const std::vector<ModelRow>& rows,
                    const std::optional<std::string>& reason) {
  // An unsupported machine is reported as such even when the files are on disk or a download is
  // active.
  if (reason) {
    ModelState m;
    m.kind = ModelState::Kind::Unsupported;
    m.reason = *reason;
    return m;
  }
  Shared& sh = state();
  std::lock_guard lock(sh.mu);
  return state_locked(models, rows, sh.s);
}

// The checks run from lasting to passing causes: Unsupported for the machine, Failed when folders
// or catalogue cannot be had, Absent when the model is not complete.
core::Result<local_planner::Launch, Unavailable> launch_here() {
  auto program = runtime::bundled_tool(SERVER_PROGRAM);
  if (!program || this_mac()) return core::Err{Unavailable::Unsupported};
  local_planner::Launch launch;
  launch.program = *program;
  auto models = models_dir();
  auto data = cache::app_data_dir();
  auto rows = catalogue();
  if (!models || !data || !rows) return core::Err{Unavailable::Failed};
  auto model = slot_files(*models, *rows, model_rows());
  if (!model) return core::Err{Unavailable::Absent};
  launch.model = model->front();
  // Index 1 is the projector because vision_rows() lists it second. Without it the launch still
  // goes ahead, with no projector set.
  if (auto both = slot_files(*models, *rows, vision_rows())) launch.projector = (*both)[1];
  launch.run_root = local_planner::run_root(*data);
  return launch;
}

std::pair<ModelState, std::uint64_t> vision_here() {
  auto models = models_dir();
  auto rows = catalogue();
  if (!models || !rows) return {ModelState{}, 0};
  ModelState m = state_in(*models, *rows, this_mac());
  std::uint64_t bytes = 0;
  // Counts whole files still to fetch: if only the projector is missing, the sum is the
  // projector's size alone.
  for (const auto& row : missing_rows(*models, *rows, vision_rows())) bytes += row.size;
  return {m, bytes};
}

// ---- downloads ----

void fetch_slot(const fs::path& models, std::shared_ptr<std::atomic<bool>> flag, const EmitProgress& emit,
                std::chrono::milliseconds stall_limit) {
  // The clock starts before the wait for the file turn, so the logged time includes time spent
  // behind another download.
  const auto started = std::chrono::steady_clock::now();
  std::optional<FailureClass> failed;
  {
    std::lock_guard turn(file_turn());
    auto rows = catalogue();
    std::vector<ModelRow> todo;
    if (!rows) failed = FailureClass::Disk;
    else todo = missing_rows(models, *rows, vision_rows());
    std::uint64_t total = 0;
    for (const auto& r : todo) total += r.size;
    // Keeps the percentage's division defined when the listed sizes add up to zero.
    total = std::max<std::uint64_t>(total, 1);
    std::uint64_t done = 0;
    for (const auto& row : todo) {
      if (failed) break;
      // A row without a checksum, or one not marked for fetching on request, is refused before any
      // download of it begins.
      if (row.sha256.empty() || !row.on_request) {
        failed = FailureClass::Checksum;
        break;
      }
      auto sink = [&](const runtime::Progress& p) {
        // Progress runs over all files together: with 300 of 600 bytes done and 150 received of
        // the next file it is 75. It stops at 99 because 100 is sent only with "done".
        const std::uint64_t pct = std::min<std::uint64_t>(99, (done + p.received) * 100 / total);
        Shared& sh = state();
        std::lock_guard lock(sh.mu);
        // A cancelled or replaced download no longer owns the state and goes quiet. Repeats of the
        // same percentage are dropped, so the page gets at most one event per step.
        if (sh.s.active != flag || sh.s.pct == pct) return;
        sh.s.pct = static_cast<std::uint8_t>(pct);
        // `emit` runs with the state's lock held, so it must not wait for another thread that
        // needs that lock.
        emit(progress_payload("progress", pct));
      };
      auto landed = runtime::download_row(row, models, sink, runtime::DownloadParams{flag, stall_limit});
      if (!landed) {
        failed = landed.error().cls;
        break;
      }
      done += row.size;
    }
    // A cancel that arrives after the last file landed still ends as cancelled; the finished files
    // stay on disk.
    if (!failed && flag->load()) failed = FailureClass::Cancelled;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Shared& sh = state();
  std::lock_guard lock(sh.mu);
  // False when a cancel has already released the slot, even if a newer download has claimed it
  // since. Only the owner may clear the slot or record an error.
  const bool cleared = sh.s.active == flag;
  if (cleared) sh.s.active.reset();
  if (!failed) {
    local_planner::note(fmt::format("[local-model] download done ms={}", ms));
    emit(progress_payload("done", 100));
    return;
  }
  // A cancel is the user's choice and leaves no error behind for the state to show.
  if (cleared && *failed != FailureClass::Cancelled) sh.s.error = class_word(*failed);
  local_planner::note(fmt::format("[local-model] download {} ms={}", class_word(*failed), ms));
  emit(progress_payload(*failed == FailureClass::Cancelled ? "cancelled" : "failed", 0));
}

// Starts a download only when the model or its projector is absent; in the other cases it returns
// the state as it stands.
ModelState start_download(const fs::path& models, const EmitProgress& emit, std::chrono::milliseconds stall_limit) {
  auto rows = catalogue();
  const std::vector<ModelRow> empty;
  const auto& table = rows ? *rows : empty;
  const auto reason = this_mac();
  ModelState now = state_in(models, table, reason);
  const bool wanted =
      now.kind == ModelState::Kind::Absent || (now.kind == ModelState::Kind::Ready && now.vision == "absent");
  if (!wanted) return now;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    Shared& sh = state();
    std::lock_guard lock(sh.mu);
    // Looked at again under the lock, because another call may have claimed the slot since the
    // state was read above.
    if (sh.s.active) return state_locked(models, table, sh.s);
    // Claimed before the task is spawned, so the state returned below can already say
    // "downloading" and a second call finds the slot taken.
    sh.s.active = flag;
    sh.s.pct = 0;
    sh.s.error.reset();
  }
  local_planner::note(
      fmt::format("[local-model] download start rows={}", missing_rows(models, table, vision_rows()).size()));
  core::runtime().spawn_blocking([models, flag, emit, stall_limit] { fetch_slot(models, flag, emit, stall_limit); });
  return state_in(models, table, reason);
}

ModelState cancel_download(const fs::path& models) {
  {
    Shared& sh = state();
    std::lock_guard lock(sh.mu);
    // Taking the flag out of the slot frees it at once, without waiting for the worker to stop. A
    // new download may start right away; it then waits at file_turn() until the old one has let go
    // of the files.
    if (auto flag = std::exchange(sh.s.active, nullptr)) {
      flag->store(true);
      local_planner::note("[local-model] download cancel");
    }
  }
  auto rows = catalogue();
  return state_in(models, rows ? *rows : std::vector<ModelRow>{}, this_mac());
}

// ---- commands ----

core::Result<core::Json> editor_local_model_status(const core::Caller& caller, std::optional<bool> warm) {
  if (auto gate = local_planner::page_gate(caller); !gate) return core::err(gate.error());
  auto models = models_dir();
  if (!models) return core::err(models.error());
  auto rows = catalogue();
  if (!rows) return core::err(rows.error());
  ModelState m = state_in(*models, *rows, this_mac());
  // Warming is a side request: when no launch can be built it is skipped, and the answer is the
  // state read before it.
  if (warm.value_or(false))
    if (auto launch = launch_here()) local_planner::warm(*launch);
  return m.to_json();
}

core::Result<core::Json> editor_local_model_download(platform::Webshell& shell, const core::Caller& caller) {
  if (auto gate = local_planner::page_gate(caller); !gate) return core::err(gate.error());
  auto models = models_dir();
  if (!models) return core::err(models.error());
  // Loaded here only so that the page gets the catalogue's error; start_download reads it again
  // and would take a failure for an empty table.
  if (auto rows = catalogue(); !rows) return core::err(rows.error());
  // The download outlives this command and emits through this pointer, so the shell must live
  // until the worker ends.
  platform::Webshell* target = &shell;
  return start_download(*models,
                        [target](const core::Json& payload) { target->emit(native_events::PROGRESS_EVENT, payload); })
      .to_json();
}

core::Result<core::Json> editor_local_model_cancel(const core::Caller& caller) {
  if (auto gate = local_planner::page_gate(caller); !gate) return core::err(gate.error());
  auto models = models_dir();
  if (!models) return core::err(models.error());
  return cancel_download(*models).to_json();
}

}  // namespace marlow::local_model
