/*
 * Finds a model by name in a catalogue and, if it is not on disk, downloads it into the models
 * folder. ensure_model() picks the row and passes it to download_row(), which lets one caller per
 * target path do the work in download_alone() while others wait for its result. There fetch_part()
 * fills or resumes a .part file, whole_part_check() judges it, and a rename gives it the final
 * name. Failures carry a class, which waiters use to tell the first caller's cancel from a real
 * error. A part left by a network failure or a cancel stays on disk for the next attempt to
 * resume.
 */
#include "runtime/model_downloads.hpp"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/webshell.hpp"

namespace marlow::runtime {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib::trimhall";

// Release data: where the models come from and what they must hash to.
constexpr const char* MODEL_HOST = "https://huggingface.co";
// This path follows a branch, so the file behind it can change; a replacement of another size then
// fails the check.
constexpr const char* SPEECH_REPO = "ggerganov/whisper.cpp/resolve/main";
constexpr const char* VISION_REPO = "Qwen/Qwen3-VL-4B-Instruct-GGUF/resolve/1cd86afb9a95c410a6038ab3b40d8b578c892266";

std::string hosted(const char* repo, const char* file) { return fmt::format("{}/{}/{}", MODEL_HOST, repo, file); }

DownloadFailure failure(FailureClass cls, std::string message) { return DownloadFailure{std::move(message), cls}; }
core::Err<DownloadFailure> fail(FailureClass cls, std::string message) {
  return core::Err<DownloadFailure>{failure(cls, std::move(message))};
}

// A null flag means the call cannot be cancelled.
bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

// Measures the entry itself and not a link's target. Missing files, links and folders give 0,
// which fetch_part() reads as nothing to resume.
std::uint64_t size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Whatever sits under the part's name that is not a plain file of ours (a planted link, a
// FIFO) goes: the download must never resume into, or append to, what it points at.
Download<bool> clear_foreign_part(const fs::path& part) {
  struct stat st {};
  // A failed lstat is taken as nothing being there; a real problem with the path then shows when
  // the part is opened.
  if (::lstat(part.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode))
    return fail(FailureClass::Disk, fmt::format("open part: {} is a folder", part.filename().string()));
  if (::unlink(part.c_str()) != 0) return fail(FailureClass::Disk, fmt::format("open part: {}", std::strerror(errno)));
  core::log(LOG_TARGET, core::Level::Warn, "[download] removed {}: not a file", part.filename().string());
  return true;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The name is joined to the models folder, so a slash or a dot name could lead out of it, and a
// NUL would cut the path short in the system calls.
bool plain_file_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The first byte of a "Content-Range: bytes START-END/TOTAL" answer.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& header) {
  if (!header || header->rfind("bytes ", 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(*header).substr(6);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return core::parse_decimal_u64(rest.substr(0, dash));
}

// Closes the descriptor on each return path of the function that owns it.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// --- one download per final path; later requests wait for the first and share its outcome ---
struct Flight {
  // Guards done, waiters and result; cv is signalled after done is set.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::size_t waiters = 0;
  std::optional<Download<Downloaded>> result;
};
// Guards the map only. An entry exists while its download runs, and waiters keep the Flight alive
// through their own pointer after it is erased.
std::mutex FLIGHTS_MU;
std::map<std::string, std::shared_ptr<Flight>> FLIGHTS;

Download<Downloaded> download_alone(const ModelRow& row, const fs::path& models_dir, const ProgressSink& sink,
                                    const DownloadParams& params) {
  const std::atomic<bool>* cancel = params.cancel.get();
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return fail(FailureClass::Disk, fmt::format("mkdir models: {}", ec.message()));
  const fs::path final_path = models_dir / row.file;
  const fs::path part = models_dir / (row.file + ".part");
  // Must come before fetch_part(), which takes the part's size as its resume offset.
  if (auto cleared = clear_foreign_part(part); !cleared) return core::Err<DownloadFailure>{cleared.error()};
  bool retried = false;
  std::uint64_t total = 0;
  for (;;) {
    auto fetched = fetch_part(row, part, sink, params);
    if (!fetched) return core::Err<DownloadFailure>{fetched.error()};
    // A leftover part that was already whole, and every fresh download, is checked before it
    // takes the model's name: by its pinned digest, or by its size where no digest is pinned.
    std::uint64_t size = size_or_zero(part);
    auto check = whole_part_check(row, part, size, cancel);
    if (!check) return core::Err<DownloadFailure>{check.error()};
    if (check->has_value()) {
      remove_quietly(part);
      // Only a leftover gets a second try. With the part removed, the next fetch starts from byte
      // 0, and retried keeps the loop from going round again; a fresh download that does not match
      // fails at once.
      if (fetched->already_complete && !retried) {
        retried = true;
        continue;  // a stale leftover: fetch it once more from the start
      }
      return fail(FailureClass::Checksum, fmt::format("checksum mismatch for {} ({})", row.file, **check));
    }
    // A leftover brought no response length, so the total comes from the row or the file,
    // whichever is larger.
    total = fetched->already_complete ? std::max(row.size, size) : fetched->total;
    break;
  }
  // Both names are in one folder, so the rename replaces the target in a single step and the final
  // name does not show a half-written file.
  fs::rename(part, final_path, ec);
  if (ec) return fail(FailureClass::Disk, fmt::format("finalize: {}", ec.message()));
  // The rename itself must survive a power cut before the model is announced.
  core::sync_folder(models_dir);
  return Downloaded{final_path, total};
}

}  // namespace

const std::vector<ModelRow>& builtin_models() {
  // Rows give name, file, URL, size, digest and the on-request flag. The row with an empty digest
  // is judged by its size alone, so that number must match the file exactly.
  static const std::vector<ModelRow> rows = {
      {"whisper-base-en", "ggml-base.en.bin", hosted(SPEECH_REPO, "ggml-base.en.bin"), 147'964'211,
       "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", false},
      {"whisper-small-en", "ggml-small.en.bin", hosted(SPEECH_REPO, "ggml-small.en.bin"), 487'614'201, "", false},
      {"qwen3-vl-4b-instruct-q4km", "Qwen3VL-4B-Instruct-Q4_K_M.gguf",
       hosted(VISION_REPO, "Qwen3VL-4B-Instruct-Q4_K_M.gguf"), 2'497'281'664,
       "66358cb18bb6b3b1b6675aa412c7a88ef01d228f481184d13668e5201c730a0a", true},
      {"qwen3-vl-4b-instruct-mmproj-q8", "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf",
       hosted(VISION_REPO, "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf"), 453'974'304,
       "30ba2c7dd3127a4561b6cba9d13d0f711c91bdb38742e2f56d73c8cb596bd06d", true},
  };
  return rows;
}

// The first bad row fails the whole catalogue; no partial list is returned. Keys it does not know
// are ignored.
core::Result<std::vector<ModelRow>> parse_model_catalogue(std::string_view json) {
  auto doc = core::parse_json(json);
  if (!doc) return core::err(doc.error());
  if (!doc->is_array()) return core::err("the catalogue is a list of model rows");
  std::vector<ModelRow> rows;
  for (const auto& item : *doc) {
    if (!item.is_object()) return core::err("a model row is an object");
    ModelRow row;
    // An absent optional key leaves the field at its default, while a key that is present but
    // unreadable is an error even when optional.
    auto text = [&](const char* key, std::string& into, bool required) -> core::Status {
      if (!item.contains(key))
        return required ? core::Status(core::err(fmt::format("`{}` is missing", key))) : core::Status();
      auto v = core::read_string(item[key]);
      if (!v) return core::err(fmt::format("`{}`: {}", key, v.error()));
      into = *v;
      return {};
    };
    for (auto [key, into, required] : {std::tuple{"name", &row.name, true}, std::tuple{"file", &row.file, true},
                                       std::tuple{"url", &row.url, true}, std::tuple{"sha256", &row.sha256, false}}) {
      if (auto s = text(key, *into, required); !s) return core::err(s.error());
    }
    if (item.contains("size")) {
      auto v = core::read_u64(item["size"]);
      if (!v) return core::err(fmt::format("`size`: {}", v.error()));
      row.size = *v;
    }
    if (item.contains("on_request")) {
      auto v = core::read_bool(item["on_request"]);
      if (!v) return core::err(fmt::format("`on_request`: {}", v.error()));
      row.on_request = *v;
    }
    if (!plain_file_name(row.file)) return core::err(fmt::format("`file` must be a plain file name: {}", row.file));
    if (!core::http_url_allowed(row.url)) return core::err(fmt::format("`url` must be http or https: {}", row.url));
    // whole_part_check() compares digests as plain text against lower-case hex, so an upper-case
    // one could not match.
    if (!row.sha256.empty() && !is_lower_hex64(row.sha256))
      return core::err(fmt::format("`sha256` must be 64 lower-case hex digits: {}", row.sha256));
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Result<std::vector<ModelRow>> model_catalogue() {
  // A catalogue named by the variable replaces the built-in list entirely. If it cannot be read or
  // parsed, the call fails and does not fall back to the built-in rows.
  const char* file = std::getenv(MODEL_CATALOGUE_VAR);
  if (!file) return builtin_models();
  auto text = core::read_file(file);
  if (!text) return core::err(fmt::format("model catalogue {}: {}", file, text.error()));
  auto rows = parse_model_catalogue(*text);
  if (!rows) return core::err(fmt::format("model catalogue {}: {}", file, rows.error()));
  return rows;
}

DownloadFailure cancelled() { return failure(FailureClass::Cancelled, "download cancelled"); }

std::uint64_t percent(std::uint64_t received, std::uint64_t total) {
  // An unknown total shows 0 and avoids the division. The result is rounded and capped: 1 of 3
  // gives 33, and 995 of 1000 gives 99.5 and so 100, which means 100 can appear before the last
  // byte.
  if (total == 0) return 0;
  double pct = std::round(static_cast<double>(received) * 100.0 / static_cast<double>(total));
  return pct >= 100.0 ? 100 : static_cast<std::uint64_t>(pct);
}

Download<std::string> sha256_file(const fs::path& path, const std::atomic<bool>* cancel) {
  if (is_set(cancel)) return core::Err<DownloadFailure>{cancelled()};
  // The callback returns false once the flag is set, which stops the hashing. The flag is read
  // again before the digest's error, so a stop is reported as a cancel and not as a disk failure.
  auto digest = core::sha256_file_hex(path, [cancel](std::uint64_t) { return !is_set(cancel); });
  if (is_set(cancel)) return core::Err<DownloadFailure>{cancelled()};
  if (!digest) return fail(FailureClass::Disk, fmt::format("read part: {}", digest.error()));
  return *digest;
}

// Has three outcomes: an error when the check could not be made, an empty optional when the part
// matches, and a text naming the difference when it does not. The caller deletes the part only in
// the last case.
Download<std::optional<std::string>> whole_part_check(const ModelRow& row, const fs::path& part, std::uint64_t size,
                                                      const std::atomic<bool>* cancel) {
  if (row.sha256.empty()) {
    // A size of 0 means the row does not state one, and nothing is compared.
    if (row.size != 0 && size != row.size)
      return std::optional<std::string>(fmt::format("{} bytes, not {}", size, row.size));
    return std::optional<std::string>();
  }
  auto digest = sha256_file(part, cancel);
  if (!digest) return core::Err<DownloadFailure>{digest.error()};
  if (*digest != row.sha256) return std::optional<std::string>(fmt::format("got {}", *digest));
  return std::optional<std::string>();
}

// Downloads the rest of the part, or all of it, and leaves judging the content to
// whole_part_check(). The outcome says whether the part was taken as complete without new bytes,
// which decides if a mismatch earns a retry.
Download<FetchOutcome> fetch_part(const ModelRow& row, const fs::path& part, const ProgressSink& sink,
                                  const DownloadParams& params) {
  const std::atomic<bool>* cancel = params.cancel.get();
  std::uint64_t existing = size_or_zero(part);
  // A leftover at least as long as the row's size is not asked for again. It may be too long or
  // wrong; the check finds that out.
  if (existing != 0 && row.size != 0 && existing >= row.size) return FetchOutcome{true, existing};

  // Goes round a second time only after a partial answer with the wrong offset, and then without a
  // Range header.
  for (bool asked_again = false;; asked_again = true) {
    core::HttpRequest request{.url = row.url};
    request.head_wait = params.stall_limit;
    // With 500 bytes on disk this asks for "bytes=500-", everything from the 501st byte on.
    if (existing != 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
    auto opened = core::HttpStream::open(request, cancel);
    if (!opened) {
      // The flag is looked at first, since a cancelled open also comes back as an error.
      if (is_set(cancel)) return core::Err<DownloadFailure>{cancelled()};
      return fail(FailureClass::Network, fmt::format("download request failed: {}", opened.error()));
    }
    core::HttpStream stream = std::move(opened.value());
    const core::HttpHead& head = stream.head();
    // The server has nothing beyond the offset, so the part may already be whole; the check
    // decides. Without a Range request, 416 is an ordinary failure below.
    if (existing != 0 && head.status == 416) return FetchOutcome{true, existing};
    if (head.status < 200 || head.status > 299)
      return fail(FailureClass::Network, fmt::format("download HTTP {}", head.status_text()));
    if (existing != 0 && head.status != 206) {
      // The server ignored the range and sends the whole file: write it from its start.
      existing = 0;
      remove_quietly(part);
    } else if (head.status == 206 && range_start(head.header("content-range")) != existing) {
      // Bytes from another offset than asked cannot be appended; start the file over, once.
      remove_quietly(part);
      // With no leftover there was no offset to ask for, so a mismatched partial answer fails
      // right away.
      if (existing != 0 && !asked_again) {
        existing = 0;
        continue;
      }
      return fail(FailureClass::Network,
                  fmt::format("download HTTP {}: the server sent another range than asked", head.status_text()));
    }
    // Only a partial answer continues the file; any other success status truncates it and writes
    // from the start.
    const bool append = head.status == 206;
    // On a resumed request the content length covers only the rest: 400 bytes on disk and 600 to
    // come make 1000. Without a length, the row's size or the bytes already held stand in.
    const std::uint64_t total = std::max(row.size, existing + head.content_length.value_or(0));

    // Never through a link put in the part's place meanwhile.
    int fd = ::open(part.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    struct stat opened_st {};
    // Tests the opened descriptor and not the path, which could have changed since. A failed open
    // skips fstat, so errno below still belongs to open.
    if (fd >= 0 && (::fstat(fd, &opened_st) != 0 || !S_ISREG(opened_st.st_mode))) {
      ::close(fd);
      return fail(FailureClass::Disk, "open part: not a regular file");
    }
    if (fd < 0) return fail(FailureClass::Disk, fmt::format("open part: {}", std::strerror(errno)));
    FileCloser closer{fd};

    // reported starts at 0 even on a resume, so a large leftover is announced with the first new
    // chunk.
    std::uint64_t received = existing, reported = 0;
    std::chrono::milliseconds stalled{0};
    for (;;) {
      if (is_set(cancel)) return core::Err<DownloadFailure>{cancelled()};
      // Waits one step at a time, so a cancel is noticed even while the server sends nothing.
      auto step = stream.next(core::HTTP_WAIT_STEP);
      if (!step) return fail(FailureClass::Network, fmt::format("download stream: {}", step.error()));
      if (*step == core::HttpStream::Step::Idle) {
        // Counts idle steps in a row; arriving data sets it back to zero. Slow but steady
        // downloads therefore do not hit the limit, and without a limit the wait goes on.
        stalled += core::HTTP_WAIT_STEP;
        if (params.stall_limit && stalled >= *params.stall_limit)
          return fail(FailureClass::Network,
                      fmt::format("download stalled for {}s",
                                  std::chrono::duration_cast<std::chrono::seconds>(stalled).count()));
        continue;
      }
      // A body that ended early is not judged here; the size or digest check afterwards does that.
      if (*step == core::HttpStream::Step::End) break;
      stalled = std::chrono::milliseconds{0};
      // A body longer than the catalogue says is the wrong file: stop at the row's size.
      if (row.size != 0 && stream.data().size() > row.size - std::min(row.size, received)) {
        // The room left is the row's size less what was received, held at 0 so the unsigned
        // subtraction cannot wrap. With a size of 1000 and 900 received, a chunk of 101 bytes
        // lands here. The part is deleted because its bytes belong to the wrong file and must not
        // be resumed.
        remove_quietly(part);
        return fail(FailureClass::Checksum,
                    fmt::format("checksum mismatch for {} (more than {} bytes, not {})", row.file, row.size, row.size));
      }
      if (int error = core::write_all(fd, stream.data()); error != 0)
        return fail(FailureClass::Disk, fmt::format("write: {}", std::strerror(error)));
      received += stream.data().size();
      // Spaces the progress calls out by bytes; a tail shorter than the step is not announced
      // here, and ensure_model() sends the closing event.
      if (received - reported > PROGRESS_STEP_BYTES) {
        if (sink) sink(Progress{received, total, percent(received, total)});
        reported = received;
      }
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an incomplete file.
    if (::fsync(fd) != 0) return fail(FailureClass::Disk, fmt::format("flush: {}", std::strerror(errno)));
    return FetchOutcome{false, total};
  }
}

// The first caller for a path downloads with its own sink and cancel flag; the others get the
// result but no progress. A waiter that cancels leaves on its own and does not disturb the
// download.
Download<Downloaded> download_row(const ModelRow& row, const fs::path& models_dir, const ProgressSink& sink,
                                  const DownloadParams& params) {
  // Normalised, so different spellings of one path meet in the same entry; download_waiters() must
  // build its key the same way.
  const std::string key = (models_dir / row.file).lexically_normal().string();
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leading = false;
    {
      std::lock_guard lock(FLIGHTS_MU);
      // Indexing creates an empty slot for a new key, and whoever finds it empty becomes the
      // leader. Finding and filling it happen under one lock, so two callers cannot both lead.
      auto& slot = FLIGHTS[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leading = true;
      }
      flight = slot;
    }
    if (leading) {
      // Runs with no lock held, so downloads to other paths go on side by side.
      auto result = download_alone(row, models_dir, sink, params);
      {
        std::lock_guard lock(FLIGHTS_MU);
        // The entry goes before the result is published. In the other order, a waiter that retries
        // after a cancel could find the finished flight again and read the same cancelled result.
        FLIGHTS.erase(key);
      }
      {
        std::lock_guard lock(flight->mu);
        flight->result = result;
        flight->done = true;
      }
      flight->cv.notify_all();
      return result;
    }
    std::unique_lock lock(flight->mu);
    ++flight->waiters;
    while (!flight->done) {
      if (is_set(params.cancel.get())) {
        --flight->waiters;
        return core::Err<DownloadFailure>{cancelled()};
      }
      // Wakes at least once per step, because nothing signals cv when this caller's own cancel
      // flag is set.
      flight->cv.wait_for(lock, core::HTTP_WAIT_STEP);
    }
    --flight->waiters;
    // Copied while the lock is held. A waiter that then goes round again either leads a new
    // download or joins one another waiter has begun.
    Download<Downloaded> shared = *flight->result;
    lock.unlock();
    // The first request's own caller gave up; this one still wants the file.
    if (!shared && shared.error().cls == FailureClass::Cancelled && !is_set(params.cancel.get())) continue;
    return shared;
  }
}

// Counts the callers waiting, not the one downloading; 0 also means that no download runs for the
// path.
std::size_t download_waiters(const fs::path& final_path) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(FLIGHTS_MU);
    auto it = FLIGHTS.find(final_path.lexically_normal().string());
    if (it == FLIGHTS.end()) return 0;
    flight = it->second;
  }
  std::lock_guard lock(flight->mu);
  return flight->waiters;
}

core::Json ModelStatus::to_json() const {
  core::Json j = core::Json::object();
  j["name"] = name;
  j["path"] = path;
  j["present"] = present;
  j["downloaded"] = downloaded;
  return j;
}

core::Result<ModelStatus> ensure_model(platform::Webshell& shell, const AppDirs& app, std::string_view name) {
  auto rows = model_catalogue();
  if (!rows) return core::err(rows.error());
  auto row = std::find_if(rows->begin(), rows->end(), [&](const ModelRow& r) { return r.name == name; });
  if (row == rows->end()) return core::err(fmt::format("unknown model: {}", core::glance(name)));
  // Decided before the disk is searched, so such a model is refused here even if its file is
  // present.
  if (row->on_request) return core::err(fmt::format("{} is downloaded only when the person asks for it", name));
  if (auto found = find_model(app, row->file))
    return ModelStatus{std::string(name), core::to_valid_utf8(found->string()), true, false};
  // The data folder is needed only for a download, so a model already found works without one.
  if (!app.data_dir) return core::err("no app data dir: no home folder is set (HOME)");

  // Captures by reference, which holds because download_row() calls the sink during the call and
  // does not return before the download is over.
  auto send = [&](const Progress& p) {
    core::Json payload = core::Json::object();
    payload["name"] = name;
    payload["received"] = p.received;
    payload["total"] = p.total;
    payload["pct"] = p.pct;
    shell.emit(MODEL_PROGRESS_EVENT, payload);
  };
  core::log(LOG_TARGET, core::Level::Info, "[download] model {} from {}", row->name, row->url);
  auto done = download_row(*row, *app.data_dir / "models", send, DownloadParams{});
  if (!done) {
    // The page that asked may say nothing of it until a transcription fails: the log keeps why.
    core::log(LOG_TARGET, core::Level::Warn, "[download] model {} failed: {}", row->name, done.error().message);
    return core::err(done.error().message);
  }
  // Sent on each success, so the page reaches 100 even when this caller only waited, the part was
  // already whole, or the last bytes fell short of a progress step.
  send(Progress{done->total, done->total, 100});
  return ModelStatus{std::string(name), core::to_valid_utf8(done->path.string()), true, true};
}

core::Result<ModelStatus> trimhall_ensure_model(platform::Webshell& shell, const std::string& name) {
  return ensure_model(shell, AppDirs::current(), name);
}

}  // namespace marlow::runtime
