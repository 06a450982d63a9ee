#include "cache/kv_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stop_token>
#include <tuple>
#include <unistd.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace marlow::kv_cache {
namespace {

constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::kv_cache";

// Namespaces of the analysis spine: they belong to the cache and stay there.
constexpr std::string_view SPINE_NAMESPACES[] = {"perception", "perception-src"};

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

std::uint64_t file_size_or_zero(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Bytes of the regular files directly in the folder, whatever their names: leftovers of
// interrupted writes count too, so the cap holds on disk, not just over the visible entries.
std::uint64_t regular_bytes_in(int dirfd) {
  std::uint64_t total = 0;
  cache::walk_files_at(
      dirfd, [](const cache::WalkItem& i) { return S_ISDIR(i.st.st_mode); },
      [&](const cache::WalkItem& i) {
        if (S_ISREG(i.st.st_mode)) total += static_cast<std::uint64_t>(i.st.st_size);
      });
  return total;
}

// The namespace's folder, reached from the store's root without crossing a link. Missing (and
// not to be made): an empty folder. A link or a file in its place is refused, never followed.
core::Result<cache::DirFd> namespace_dir(const fs::path& root, std::string_view ns, bool create) {
  const std::string name = safe_namespace(ns);
  cache::DirFd top = cache::open_dir(root);
  if (!top) return core::err(fmt::format("kv: open {}: {}", root.string(), sys_error(errno)));
  cache::DirFd dir = cache::open_dir_below(top.get(), name, create);
  if (dir || (errno == ENOENT && !create)) return dir;
  if (errno == ELOOP || errno == ENOTDIR)
    return core::err(fmt::format("kv: namespace {} is not a folder (a link or a file is in its place)", name));
  return core::err(fmt::format("kv: open namespace {}: {}", name, sys_error(errno)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string too_big(std::uint64_t size) {
  return fmt::format("kv: a value of {} is larger than the {} one entry may hold; nothing was written", mib(size),
                     mib(VALUE_MAX_BYTES));
}

std::string too_many(std::size_t writes) {
  return fmt::format("kv: {} writes in one call are more than the {} one call may hold; nothing was written", writes,
                     WRITES_MAX);
}

}  // namespace

std::string safe_namespace(std::string_view ns) {
  std::string out;
  for (char c : ns) {
    if (out.size() == NAMESPACE_MAX_CHARS) break;
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out += c;
  }
  return out.empty() ? "default" : out;
}

core::Json KvEntry::to_json() const {
  core::Json j = core::Json::object();
  j["k"] = k;
  j["v"] = v;
  return j;
}

std::string entry_text(const KvEntry& entry) { return core::dump_compact(entry.to_json()); }

core::Result<KvEntry> parse_entry(std::string_view bytes) {
  namespace record = core::record;
  static const record::Field<KvEntry> FIELDS[] = {
      record::field("k", &KvEntry::k, record::text, true),
      record::field("v", &KvEntry::v, record::text, true),
  };
  static constexpr record::Shape SHAPE{.what = "an entry", .positional = true, .array_what = "a key and a value"};
  auto doc = cache::parse_record(bytes);
  if (!doc) return core::err(doc.error());
  KvEntry entry;
  if (auto read = record::read(*doc, FIELDS, entry, SHAPE); !read) return core::err(read.error());
  return entry;
}

fs::path kv_root_path(const fs::path& data_dir) { return data_dir / "kv"; }

core::Result<fs::path> kv_root(const fs::path& data_dir) { return cache::make_root(kv_root_path(data_dir), "kv dir"); }

fs::path entry_path(const fs::path& root, std::string_view ns, std::string_view key) {
  return root / safe_namespace(ns) / (cache::hash_key(key) + ".json");
}

std::optional<fs::path> entry_file(std::string_view ns, std::string_view key) {
  auto data = core::app_data_dir();
  if (!data) return std::nullopt;
  return entry_path(kv_root_path(*data), ns, key);
}

core::Result<std::vector<KvEntry>> kv_get_all(const fs::path& data_dir, std::string_view ns) {
  auto root = kv_root(data_dir);
  if (!root) return core::err(root.error());
  auto dir = namespace_dir(*root, ns, false);
  if (!dir) return core::err(dir.error());
  std::vector<KvEntry> entries;
  if (!*dir) return entries;
  cache::walk_files_at(
      dir->get(), [](const cache::WalkItem& i) { return S_ISDIR(i.st.st_mode); },
      [&](const cache::WalkItem& i) {
        // Only finished entries (interrupted writes end in ".tmp"), and only files: a link, a
        // FIFO or a device in the store is passed over, never read.
        if (!S_ISREG(i.st.st_mode) || fs::path(i.name).extension() != ".json") return;
        auto bytes = core::read_file_at(i.dir_fd, i.name);
        if (!bytes) return;
        if (auto entry = parse_entry(*bytes)) entries.push_back(std::move(*entry));
      });
  return entries;
}

core::Result<std::optional<std::string>> kv_get(const fs::path& data_dir, std::string_view ns, std::string_view key) {
  auto root = kv_root(data_dir);
  if (!root) return core::err(root.error());
  auto dir = namespace_dir(*root, ns, false);
  if (!dir) return core::err(dir.error());
  if (!*dir) return std::optional<std::string>();
  const std::string name = entry_path(*root, ns, key).filename().string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::optional<std::string>();
  // A link, a FIFO, a device or a folder under an entry's name is refused, never read or waited on.
  auto bytes = core::read_file_at(dir->get(), name);
  if (!bytes) return core::err(fmt::format("kv read: {}", bytes.error()));
  auto entry = parse_entry(*bytes);
  if (!entry) return core::err(fmt::format("kv parse: {}", entry.error()));
  // Files are named by a short hash of the key; a file written for another key that shares
  // the name must not hand that key's value out.
  if (entry->k != key) return std::optional<std::string>();
  return std::optional<std::string>(std::move(entry->v));
}

core::Status kv_put(const fs::path& data_dir, std::string_view ns, std::string_view key, std::string_view value) {
  if (value.size() > VALUE_MAX_BYTES) return core::err(too_big(value.size()));
  // The entry is JSON text: anything else would be stored changed and never read back as written.
  if (!core::is_valid_utf8(key)) return core::err("kv: the key is not UTF-8 text; nothing was written");
  if (!core::is_valid_utf8(value)) return core::err("kv: the value is not UTF-8 text; nothing was written");
  auto root = kv_root(data_dir);
  if (!root) return core::err(root.error());
  auto dir = namespace_dir(*root, ns, true);
  if (!dir) return core::err(dir.error());
  const fs::path file = entry_path(*root, ns, key);
  const std::string name = file.filename().string();
  const std::string text = entry_text(KvEntry{std::string(key), std::string(value)});
  if (safe_namespace(ns) == JOURNAL_NAMESPACE) {
    const std::uint64_t old = file_size_or_zero(dir->get(), name);
    const std::uint64_t total = regular_bytes_in(dir->get());
    const std::uint64_t next = saturating_add(total > old ? total - old : 0, text.size());
    if (next > JOURNAL_CAP_BYTES) return core::err(fmt::format("kv: {} is full", JOURNAL_NAMESPACE));
  }
  // The pages keep what they cannot make again here (the editor's journal, the consent record):
  // the entry must still be there after a power cut.
  return cache::atomic_write_at(dir->get(), file.parent_path(), name, text, {.sync_folder = true});
}

core::Status kv_delete(const fs::path& data_dir, std::string_view ns, std::string_view key) {
  auto root = kv_root(data_dir);
  if (!root) return core::err(root.error());
  auto dir = namespace_dir(*root, ns, false);
  if (!dir) return core::err(dir.error());
  if (*dir) ::unlinkat(dir->get(), entry_path(*root, ns, key).filename().c_str(), 0);
  return {};
}

void migrate_out_of_cache(const fs::path& data_dir) {
  // Both stores are reached from the data folder without crossing a link: a link planted at
  // <data>/cache/kv (or at <data>/cache) must never bring outside folders into the store.
  cache::DirFd data = cache::open_dir(data_dir);
  if (!data) return;
  cache::DirFd old_store = cache::open_dir_below(data.get(), fs::path("cache") / "kv");
  if (!old_store) {
    if (errno == ELOOP || errno == ENOTDIR)
      core::log(LOG_TARGET, core::Level::Warn, "[kv] left {} alone: a link or a file, not a folder",
                core::to_valid_utf8((cache::cache_root_path(data_dir) / "kv").string()));
    return;
  }
  const fs::path new_store = kv_root_path(data_dir);
  std::vector<std::string> moved;
  cache::DirFd store;
  // The listing is taken whole first: the walk renames items out of the folder it lists.
  std::vector<std::pair<std::string, bool>> items;
  cache::walk_files_at(
      old_store.get(),
      [&](const cache::WalkItem& i) {
        items.emplace_back(i.name, S_ISDIR(i.st.st_mode));
        return true;
      },
      [](const cache::WalkItem&) {});
  for (const auto& [raw, is_dir] : items) {
    const std::string name = core::to_valid_utf8(raw);
    if (!is_dir) continue;
    if (std::find(std::begin(SPINE_NAMESPACES), std::end(SPINE_NAMESPACES), name) != std::end(SPINE_NAMESPACES))
      continue;
    if (!store) {
      store = cache::open_dir_below(data.get(), "kv", true);
      if (!store) {
        core::log(LOG_TARGET, core::Level::Warn, "[kv] could not make {}: {}", new_store.string(), sys_error(errno));
        break;
      }
    }
    struct stat st {};
    if (::fstatat(store.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Never merge two copies of a namespace; the store's own copy is the one pages know.
      core::log(LOG_TARGET, core::Level::Warn, "[kv] kept {}, in the cache: the new store already has one", name);
      continue;
    }
    if (::renameat(old_store.get(), raw.c_str(), store.get(), raw.c_str()) != 0) {
      core::log(LOG_TARGET, core::Level::Warn, "[kv] could not move {} out of the cache: {}", name, sys_error(errno));
      continue;
    }
    moved.push_back(name);
  }
  for (const auto& name : moved) core::log(LOG_TARGET, core::Level::Info, "[kv] moved {} out of the cache", name);
}

// ---- The writer --------------------------------------------------------------------------

namespace {

// A write waiting for its key: the value it will leave, or nothing for a delete.
using Value = std::shared_ptr<const std::string>;
using WaitKey = std::tuple<std::string, std::string, std::string>;  // data folder, namespace folder, key

WaitKey wait_key(const fs::path& data_dir, std::string_view ns, std::string_view key) {
  return {data_dir.string(), safe_namespace(ns), std::string(key)};
}

}  // namespace

struct Writer::State {
  // The writes of one `write_all`: the first that fails stops the ones after it.
  struct Run {
    std::optional<std::string> failed;
  };
  struct Op {
    fs::path data;
    std::string ns;
    std::string key;
    Value value;  // null: a delete
    std::uint64_t seq = 0;
    std::optional<core::Later<core::Status>::Settle> settle;  // the last op of its call answers it
    std::shared_ptr<Run> run = {};
  };
  struct Waiting {
    std::uint64_t seq = 0;
    Value value;
  };

  mutable std::mutex mu;
  std::condition_variable_any wake;
  std::deque<Op> queue;
  std::map<WaitKey, Waiting> waiting;  // the latest write of each key not landed yet
  std::uint64_t waiting_bytes = 0;
  std::uint64_t next_seq = 0;
  bool running = false;  // a worker is taking the queue
  bool closing = false;
  BeforeWrite before_write;

  core::Status write(const Op& op) const {
    if (before_write) before_write(op.ns, op.key);
    return op.value ? kv_put(op.data, op.ns, op.key, *op.value) : kv_delete(op.data, op.ns, op.key);
  }

  // Writes one op, unless an earlier op of its run failed (then it is dropped, and answers that
  // failure); a failure stops the rest of its run.
  core::Status write_in_run(const Op& op) const {
    if (op.run && op.run->failed) return core::err(*op.run->failed);
    core::Status written = cache::finished_or("kv write", [&] { return write(op); });
    if (!written && op.run) op.run->failed = written.error();
    return written;
  }

  // Answers the op's caller, when it is the last op of its call.
  static void answer(Op& op, core::Status written) {
    if (op.settle) (*op.settle)(std::move(written));
  }

  // After a write: its key reads from disk again unless a newer write of it waits.
  void landed(const Op& op) {
    auto it = waiting.find(wait_key(op.data, op.ns, op.key));
    if (it != waiting.end() && it->second.seq == op.seq) waiting.erase(it);
    if (op.value) waiting_bytes -= op.value->size();
  }

  static void work(const std::shared_ptr<State>& s, const std::stop_token& stop) {
    for (;;) {
      std::optional<Op> op;
      {
        std::unique_lock lock(s->mu);
        s->wake.wait(lock, stop, [&] { return !s->queue.empty() || s->closing; });
        // A quit or a dropped writer still writes everything it was handed.
        if (s->queue.empty()) {
          s->running = false;
          return;
        }
        op.emplace(std::move(s->queue.front()));
        s->queue.pop_front();
      }
      core::Status written = s->write_in_run(*op);
      {
        std::lock_guard lock(s->mu);
        s->landed(*op);
      }
      answer(*op, std::move(written));
    }
  }
};

Writer::Writer(BeforeWrite before_write) : state_(std::make_shared<State>()) {
  state_->before_write = std::move(before_write);
}

Writer::~Writer() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

namespace {

core::Later<core::Status> hand_over(const std::shared_ptr<Writer::State>& s, std::vector<Writer::State::Op> ops) {
  if (ops.empty()) return core::Later<core::Status>::ready(core::Status{});
  auto [later, settle] = core::Later<core::Status>::make();
  ops.back().settle = settle;
  std::uint64_t size = 0;
  for (const auto& op : ops) size = saturating_add(size, op.value ? op.value->size() : 0);
  bool inline_write = false;
  {
    std::lock_guard lock(s->mu);
    if (size > 0 && saturating_add(s->waiting_bytes, size) > WAITING_MAX_BYTES) {
      return core::Later<core::Status>::ready(core::err(fmt::format(
          "kv: {} of earlier values are still being written; this one was not taken, try again once they are",
          mib(s->waiting_bytes))));
    }
    for (auto& op : ops) {
      op.seq = ++s->next_seq;
      s->waiting[wait_key(op.data, op.ns, op.key)] = Writer::State::Waiting{op.seq, op.value};
    }
    s->waiting_bytes += size;
    if (!s->running && !s->closing) {
      s->running = core::runtime().spawn_thread(
          "kv-writer", [s](std::stop_token stop) { Writer::State::work(s, stop); }, core::AtQuit::wait);
    }
    if (s->running) {
      // Taken together: no other caller's write comes between them.
      for (auto& op : ops) s->queue.push_back(std::move(op));
      s->wake.notify_one();
    } else {
      inline_write = true;  // no worker to be had (the program is ending): written here, in order
    }
  }
  if (inline_write) {
    for (auto& op : ops) {
      core::Status written = s->write_in_run(op);
      {
        std::lock_guard lock(s->mu);
        s->landed(op);
      }
      Writer::State::answer(op, std::move(written));
    }
  }
  return std::move(later);
}

}  // namespace

core::Later<core::Status> Writer::put(const fs::path& data_dir, std::string ns, std::string key, std::string value) {
  if (value.size() > VALUE_MAX_BYTES) return core::Later<core::Status>::ready(core::err(too_big(value.size())));
  std::vector<State::Op> ops;
  ops.push_back(
      State::Op{data_dir, std::move(ns), std::move(key), std::make_shared<const std::string>(std::move(value))});
  return hand_over(state_, std::move(ops));
}

core::Later<core::Status> Writer::remove(const fs::path& data_dir, std::string ns, std::string key) {
  std::vector<State::Op> ops;
  ops.push_back(State::Op{data_dir, std::move(ns), std::move(key), nullptr});
  return hand_over(state_, std::move(ops));
}

core::Later<core::Status> Writer::write_all(const fs::path& data_dir, const std::string& ns,
                                            std::vector<Write> writes) {
  if (writes.size() > WRITES_MAX) return core::Later<core::Status>::ready(core::err(too_many(writes.size())));
  for (const auto& w : writes)
    if (w.value && w.value->size() > VALUE_MAX_BYTES)
      return core::Later<core::Status>::ready(core::err(too_big(w.value->size())));
  std::vector<State::Op> ops;
  ops.reserve(writes.size());
  auto run = std::make_shared<State::Run>();
  for (auto& w : writes) {
    Value value = w.value ? std::make_shared<const std::string>(std::move(*w.value)) : nullptr;
    ops.push_back(State::Op{data_dir, ns, std::move(w.key), std::move(value), 0, std::nullopt, run});
  }
  return hand_over(state_, std::move(ops));
}

core::Result<std::optional<std::string>> Writer::get(const fs::path& data_dir, std::string_view ns,
                                                     std::string_view key) const {
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->waiting.find(wait_key(data_dir, ns, key));
    if (it != state_->waiting.end()) {
      if (!it->second.value) return std::optional<std::string>();
      return std::optional<std::string>(*it->second.value);
    }
  }
  return kv_get(data_dir, ns, key);
}

core::Result<std::vector<KvEntry>> Writer::get_all(const fs::path& data_dir, std::string_view ns) const {
  std::vector<std::pair<std::string, Value>> mine;
  {
    std::lock_guard lock(state_->mu);
    const std::string dir = data_dir.string();
    const std::string folder = safe_namespace(ns);
    for (const auto& [k, w] : state_->waiting)
      if (std::get<0>(k) == dir && std::get<1>(k) == folder) mine.emplace_back(std::get<2>(k), w.value);
  }
  auto entries = kv_get_all(data_dir, ns);
  if (!entries || mine.empty()) return entries;
  for (const auto& [key, value] : mine) {
    std::erase_if(*entries, [&](const KvEntry& e) { return e.k == key; });
    if (value) entries->push_back(KvEntry{key, *value});
  }
  return entries;
}

std::uint64_t Writer::waiting_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting_bytes;
}

namespace command {
namespace {

std::atomic<std::chrono::milliseconds::rep> HOLD_WRITES_MS{0};

Writer& program_writer() {
  // Leaked on purpose: its worker may still be writing while static destructors run.
  static Writer* writer = new Writer([](const std::string&, const std::string&) {
    if (const auto ms = HOLD_WRITES_MS.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  return *writer;
}

// The page's [[key, value-or-null], ...], each key and value text.
core::Result<std::vector<Writer::Write>> read_writes(const core::Json& writes) {
  if (!writes.is_array()) return core::err("kv: writes must be a list of [key, value] pairs; nothing was written");
  // Refused before any of it is read.
  if (writes.size() > WRITES_MAX) return core::err(too_many(writes.size()));
  std::vector<Writer::Write> out;
  out.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const core::Json& w = writes[i];
    if (!w.is_array() || w.size() != 2 || !w[0].is_string() || !(w[1].is_string() || w[1].is_null()))
      return core::err(fmt::format("kv: write {} is not a [key, value] pair of texts; nothing was written", i + 1));
    out.push_back(Writer::Write{w[0].get<std::string>(),
                                w[1].is_null() ? std::nullopt : std::optional<std::string>(w[1].get<std::string>())});
  }
  return out;
}

}  // namespace

core::Result<std::vector<KvEntry>> kv_get_all(const std::string& ns) {
  return cache::with_data_dir([&](const fs::path& data) { return program_writer().get_all(data, ns); });
}

core::Result<std::optional<std::string>> kv_get(const std::string& ns, const std::string& key) {
  return cache::with_data_dir([&](const fs::path& data) { return program_writer().get(data, ns, key); });
}

core::Later<core::Status> kv_put(std::string ns, std::string key, std::string value) {
  auto data = cache::app_data_dir();
  if (!data) return core::Later<core::Status>::ready(core::err(data.error()));
  return program_writer().put(*data, std::move(ns), std::move(key), std::move(value));
}

core::Later<core::Status> kv_delete(std::string ns, std::string key) {
  auto data = cache::app_data_dir();
  if (!data) return core::Later<core::Status>::ready(core::err(data.error()));
  return program_writer().remove(*data, std::move(ns), std::move(key));
}

core::Later<core::Status> kv_write_all(std::string ns, const core::Json& writes) {
  auto read = read_writes(writes);
  if (!read) return core::Later<core::Status>::ready(core::err(read.error()));
  auto data = cache::app_data_dir();
  if (!data) return core::Later<core::Status>::ready(core::err(data.error()));
  return program_writer().write_all(*data, ns, std::move(*read));
}

void hold_writes_for_tests(std::chrono::milliseconds each) { HOLD_WRITES_MS = each.count(); }

}  // namespace command

}  // namespace marlow::kv_cache
