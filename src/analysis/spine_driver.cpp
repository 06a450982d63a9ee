#include "analysis/spine_driver.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "analysis/speaker_gate.hpp"
#include "cache/cache.hpp"
#include "core/hashing.hpp"
#include "platform/webshell.hpp"
#include "runtime/resources.hpp"

namespace marlow::perception_spine {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// The records being made in this process, by key: one call makes a record at a time. A second
// call that asks for a record while another makes it waits for that one (while it keeps going)
// and is then served from the cache, or makes the record itself when the first left none.
struct Making {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> keys;
};
Making& making() {
  static Making m;
  return m;
}

// How long a waiter sleeps between asking whether it should keep going.
constexpr auto MAKING_POLL = std::chrono::milliseconds(200);

// The making of one record, given up when dropped.
class MakingTurn {
 public:
  explicit MakingTurn(std::string key) : key_(std::move(key)) {}
  MakingTurn(const MakingTurn&) = delete;
  MakingTurn& operator=(const MakingTurn&) = delete;
  ~MakingTurn() {
    {
      std::lock_guard lock(making().mutex);
      making().keys.erase(key_);
    }
    making().changed.notify_all();
  }

 private:
  std::string key_;
};

enum class Wait { Took, Waited, Stopped };

// Takes the making of `key`'s record, first waiting for another call that makes it; `Waited`
// when there was one (the record may now be kept), `Stopped` when the caller stopped waiting.
// The keep-going test is asked outside the lock: it may read the clock or a setting.
Wait take_making(const std::string& key, const std::function<bool()>& keep_going) {
  bool waited = false;
  std::unique_lock lock(making().mutex);
  while (making().keys.count(key)) {
    waited = true;
    lock.unlock();
    if (!keep_going()) return Wait::Stopped;
    lock.lock();
    making().changed.wait_for(lock, MAKING_POLL, [&] { return !making().keys.count(key); });
  }
  if (waited) return Wait::Waited;
  making().keys.insert(key);
  return Wait::Took;
}

std::uint64_t ms_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

// A marked answer that says it failed ("ok": false). Some analyzers hand such an answer on as
// their result ("no sound", "no faces"), but it is never kept: a failure stored under the
// source's hash would be served for ever, however the next run would have gone.
bool says_not_ok(std::string_view payload) {
  auto doc = core::parse_json(payload);
  if (!doc || !doc->is_object()) return false;
  auto ok = doc->find("ok");
  return ok != doc->end() && ok->is_boolean() && !ok->get<bool>();
}

// Event payloads are maps: their keys go out in sorted order.
Json sorted(std::map<std::string, Json> members) {
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

Json params_json(const Params& params) {
  Json out = Json::object();
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

// What the record is allowed to describe: the file as it was when it was hashed.
struct Identity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_dev, st.st_ino};
}

// JSON pointer lookups for the summaries: a member of the wrong type is null.
const Json* at(const Json& doc, const char* pointer) {
  try {
    const Json& v = doc.at(Json::json_pointer(pointer));
    return &v;
  } catch (const std::exception&) {
    return nullptr;
  }
}
Json length(const Json& doc, const char* pointer) {
  const Json* v = at(doc, pointer);
  return v && v->is_array() ? Json(v->size()) : Json(nullptr);
}
bool is_array(const Json& doc, const char* pointer) {
  const Json* v = at(doc, pointer);
  return v && v->is_array();
}
Json whole(const Json& doc, const char* pointer) {
  const Json* v = at(doc, pointer);
  if (!v) return nullptr;
  if (v->is_number_unsigned()) return *v;
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return Json(v->get<std::int64_t>());
  return nullptr;
}
Json boolean(const Json& doc, const char* pointer) {
  const Json* v = at(doc, pointer);
  return v && v->is_boolean() ? *v : Json(nullptr);
}

// The read's angles in a key: the count of the value's elements, ".", and the value's SHA-256.
std::string angles_key(const std::string& value) {
  std::size_t count = 0;
  if (auto doc = core::parse_json(value); doc && doc->is_array()) count = doc->size();
  return fmt::format("{}.{}", count, cache::hash_key(value));
}

}  // namespace

AnalyzerResult AnalyzerResult::failed(std::string version, Params params, std::string error) {
  AnalyzerResult r;
  r.version = std::move(version);
  r.params = std::move(params);
  r.error = std::move(error);
  return r;
}

Json AnalyzerResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["cached"] = cached;
  out["version"] = version;
  out["params"] = params_json(params);
  out["compute_ms"] = compute_ms;
  if (payload) out["payload"] = *payload;
  if (error) out["error"] = *error;
  return out;
}

Json PerceptionDoc::to_json() const {
  Json out = Json::object();
  out["spine"] = spine;
  out["source"] = source;
  out["source_sha256"] = source_sha256;
  out["source_bytes"] = source_bytes;
  out["sha_ms"] = sha_ms;
  out["total_ms"] = total_ms;
  Json list = Json::object();
  for (const auto& [name, r] : analyzers) list[name] = r.to_json();
  out["analyzers"] = std::move(list);
  out["calibration"] = calibration;
  return out;
}

std::vector<std::string> plan(const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> out;
  for (auto name : ANALYZER_ORDER)
    if (wanted.count(std::string(name))) out.emplace_back(name);
  return out;
}

Json summarize(std::string_view name, std::string_view payload) {
  auto parsed = core::parse_json(payload);
  if (!parsed) return nullptr;
  const Json& d = *parsed;
  if (name == "read") {
    const Json* backend = at(d, "/backend");
    return sorted({{"backend", backend && backend->is_string() ? *backend : Json(nullptr)},
                   {"beats", length(d, "/plan/beats")},
                   {"claims", whole(d, "/read/claims")},
                   {"windows", length(d, "/windows")}});
  }
  if (name == "shots")
    return is_array(d, "/boundaries") ? sorted({{"boundaries", length(d, "/boundaries")}}) : Json(nullptr);
  if (name == "prosody") {
    if (is_array(d, "/frames")) return sorted({{"frames", length(d, "/frames")}});
    if (is_array(d, "/points")) return sorted({{"frames", length(d, "/points")}});
    return nullptr;
  }
  if (name == "lexicon") {
    Json tokens = nullptr;
    if (const Json* s = at(d, "/sentences"); s && s->is_array()) {
      std::uint64_t sum = 0;
      for (const auto& sentence : *s)
        if (sentence.is_object())
          if (auto t = sentence.find("t"); t != sentence.end() && t->is_array()) sum += t->size();
      tokens = sum;
    }
    return sorted({{"sentences", length(d, "/sentences")}, {"tokens", tokens}});
  }
  if (name == "speakers") return sorted({{"count", whole(d, "/count")}, {"segments", length(d, "/segments")}});
  if (name == "semantics") {
    if (is_array(d, "/segments")) return sorted({{"segments", length(d, "/segments")}});
    if (is_array(d, "/topics")) return sorted({{"segments", length(d, "/topics")}});
    return nullptr;
  }
  if (name == "transcribe") {
    Json words = whole(d, "/word_count");
    if (words.is_null()) words = length(d, "/words");
    return words.is_null() ? Json(nullptr) : sorted({{"words", words}});
  }
  if (name == "pixelprobe") return sorted({{"frames", whole(d, "/frames")}, {"spans", length(d, "/spans")}});
  if (name == "sonoprobe")
    return sorted({{"dead_air", length(d, "/dead_air/spans")}, {"hum", length(d, "/hum/spans")}});
  if (name == "audio_energy") {
    if (is_array(d, "/energy")) return sorted({{"points", length(d, "/energy")}});
    if (is_array(d, "/onsets")) return sorted({{"points", length(d, "/onsets")}});
    return nullptr;
  }
  if (name == "descriptions") return sorted({{"records", length(d, "/records")}, {"shots", whole(d, "/shots")}});
  if (name == "motion_facts")
    return sorted(
        {{"frozen", length(d, "/frozen/spans")}, {"shots", length(d, "/shots")}, {"soft", length(d, "/soft/spans")}});
  if (name == "picture_facts")
    return sorted({{"bars", boolean(d, "/crop/bars")}, {"black", length(d, "/black/spans")}});
  if (name == "conform_facts")
    return sorted({{"channels", whole(d, "/audio/total_channels")}, {"variable", boolean(d, "/rate/variable")}});
  return nullptr;
}

core::Result<std::string> analyze_blocking_seeded(const std::filesystem::path& resources,
                                                  const std::filesystem::path& cache_root,
                                                  const std::string& speech_model, const std::string& source,
                                                  const std::vector<std::string>& names, const ParamsByAnalyzer& params,
                                                  bool force, const Observer& observer, const RunOptions& options,
                                                  const std::optional<std::string>& shots_seed) {
  const auto t0 = Clock::now();
  // Only a regular file is hashed: a FIFO or a device would block the hash or never end it.
  const auto before = identity_of(source);
  struct stat st {};
  if (before && ::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return core::err(fmt::format("read {}: not a regular file", source));
  auto sha = source_sha(cache_root, source);
  if (!sha) return core::err(sha.error());
  const std::uint64_t sha_ms = ms_since(t0);
  auto scratch = unique_scratch(SPINE_SCRATCH_PREFIX);
  if (!scratch) return core::err(scratch.error());
  struct RemoveScratch {
    std::filesystem::path dir;
    ~RemoveScratch() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_scratch{*scratch};

  // Children get the absolute path: a name that begins with a dash is never read as an option.
  std::error_code ec;
  std::filesystem::path run_source = std::filesystem::absolute(source, ec);
  if (ec) run_source = source;

  const auto steps = plan(names);
  const std::size_t n = steps.size();
  std::optional<std::string> shots;
  if (options.eyes) shots = options.eyes->shots_payload();
  if (!shots) shots = shots_seed;
  std::optional<std::string> transcript, energy;

  PerceptionDoc doc;
  doc.source = source;
  doc.source_sha256 = sha->first;
  doc.source_bytes = sha->second;
  doc.sha_ms = sha_ms;

  auto feed = [&](const std::string& name, const std::string& payload) {
    if (name == "transcribe") transcript = payload;
    else if (name == "audio_energy") energy = payload;
    else if (name == "shots") shots = payload;
  };

  // An analyzer's parameters as its run takes them and as its record is keyed, from what the
  // run has learnt so far (the transcript, the shots).
  struct Keyed {
    Params run_params;
    Params key_params;
    core::Result<std::string> key;
  };
  const auto keyed = [&](const std::string& name, const std::string& version) {
    Params run_params;
    if (auto it = params.find(name); it != params.end()) run_params = it->second;
    if ((name == "read" || name == "lexicon" || name == "semantics") && transcript)
      run_params["tx"] = transcript_address(*transcript);
    if (name == "speakers")
      if (const auto& model = speaker_model()) run_params["rev"] = model->revision.substr(0, 12);
    if (name == "pixelprobe") {
      run_params.emplace("hz", "1");
      run_params.emplace("px", "1280");
    }
    if ((name == "sonoprobe" || name == "motion_facts") && shots)
      run_params["sh"] = frame_describer::shots_address(*shots);
    if (name == "descriptions" && shots)
      for (auto& [k, v] : frame_describer::track_params(*shots)) run_params[k] = v;
    Params key_params = run_params;
    if (name == "read") {
      if (auto a = key_params.find("angles"); a != key_params.end()) {
        if (a->second.empty()) key_params.erase(a);
        else a->second = angles_key(a->second);
      }
    }
    auto key = entry_key(sha->first, name, version, key_params);
    return Keyed{std::move(run_params), std::move(key_params), std::move(key)};
  };
  const auto kept = [&](const std::string& key) {
    return force ? std::nullopt : kv_read(cache_root, RECORDS_NAMESPACE, key);
  };

  // The picture tracks still to run come from one decode: the first of them to run starts it for
  // every later one of the plan with no record kept (motion_facts keyed on shots found in the
  // same decode has none yet), and each takes its answer from it when its turn comes.
  std::map<std::string, core::Result<std::string>> shared;
  std::uint64_t shared_ms = 0;
  const auto share_decode = [&](std::size_t i, const Params& shots_params) {
    std::vector<std::string> together{steps[i]};
    const bool shots_too = steps[i] == "shots";
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::string& later = steps[j];
      if (!shares_picture_decode(later)) continue;
      if (!(later == "motion_facts" && shots_too)) {
        auto k = keyed(later, analyzer_version(later).value_or("1"));
        if (!k.key || kept(*k.key)) continue;
      }
      together.push_back(later);
    }
    if (together.size() < 2) return;
    const auto t0 = Clock::now();
    shared = run_picture_tracks(resources, together, run_source, *scratch, shots_params,
                                SourceContext{sha->first, cache_root, shots}, observer, options);
    shared_ms = ms_since(t0);
  };

  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = steps[i];
    const auto base = [&](const char* phase) {
      return std::map<std::string, Json>{
          {"stage", "analyzer"}, {"phase", phase}, {"name", name}, {"i", i + 1}, {"n", n}};
    };
    observer(sorted(base("start")));
    const auto run_t0 = Clock::now();
    const std::string version = analyzer_version(name).value_or("1");
    Keyed keys = keyed(name, version);
    const Params& run_params = keys.run_params;
    const Params& key_params = keys.key_params;
    const core::Result<std::string>& key = keys.key;
    if (!key) {
      doc.analyzers[name] = AnalyzerResult::failed(version, key_params, key.error());
      continue;
    }
    // The record kept for the key, if it is readable: the analyzer's result and its done event.
    const auto served = [&] {
      auto stored = kept(*key);
      if (!stored) return false;
      auto parsed = core::parse_json(*stored);
      auto record = parsed ? AnalyzerRecord::from_json(*parsed) : core::Result<AnalyzerRecord>(core::err("unreadable"));
      if (!record) return false;
      feed(name, record->payload);
      auto event = base("done");
      event.insert({{"cached", true},
                    {"wall_ms", 0},
                    {"compute_ms", record->compute_ms},
                    {"ok", true},
                    {"summary", summarize(name, record->payload)}});
      observer(sorted(std::move(event)));
      AnalyzerResult r;
      r.ok = true;
      r.cached = true;
      r.version = record->version;
      r.params = record->params;
      r.compute_ms = record->compute_ms;
      r.payload = record->payload;
      doc.analyzers[name] = std::move(r);
      return true;
    };
    if (served()) continue;
    if (shares_picture_decode(name) && !shared.count(name)) share_decode(i, run_params);
    const auto from_shared = shared.find(name);
    const bool was_shared = from_shared != shared.end();
    // A facts analyzer's record is made by one call at a time: a call that finds it being made
    // waits for it (a fill that meets the one an analysis started ahead of it), and makes it only
    // when none was left. A forced call runs regardless.
    std::optional<MakingTurn> turn;
    bool stopped = false;
    if (!was_shared && !force && stops_when_asked(name)) {
      for (;;) {
        const Wait wait = take_making(*key, options.keep_going);
        if (wait == Wait::Took) {
          turn.emplace(*key);
          break;
        }
        if (wait == Wait::Stopped) {
          stopped = true;
          break;
        }
        if (served()) break;
      }
      if (!turn && !stopped) continue;
    }
    core::Result<std::string> ran =
        stopped      ? core::Result<std::string>(core::err(std::string(FACTS_STOPPED)))
        : was_shared ? std::move(from_shared->second)
                     : run_analyzer_while(speech_model, resources, name, run_source, *scratch, run_params, transcript,
                                          energy, SourceContext{sha->first, cache_root, shots}, observer, options);
    if (was_shared) shared.erase(from_shared);
    const std::uint64_t compute_ms = was_shared ? shared_ms : ms_since(run_t0);
    // A result describes the bytes that were hashed only while the file is still that file.
    if (ran && identity_of(source) != before) ran = core::err(std::string(FILE_CHANGED));
    if (!ran) {
      auto event = base("done");
      event.insert({{"ok", false}, {"error", ran.error()}, {"wall_ms", compute_ms}});
      observer(sorted(std::move(event)));
      doc.analyzers[name] = AnalyzerResult::failed(version, key_params, ran.error());
      continue;
    }
    const std::string& payload = *ran;
    feed(name, payload);
    if ((name != "descriptions" || frame_describer::is_complete(payload)) && !says_not_ok(payload)) {
      AnalyzerRecord record{SPINE_FORMAT, sha->first, name, version, key_params, now_epoch_ms(), compute_ms, payload};
      if (auto w = kv_write(cache_root, RECORDS_NAMESPACE, *key, core::dump_compact(record.to_json())); !w)
        std::fprintf(stderr, "spine: cache write failed for %s: %s\n", name.c_str(), w.error().c_str());
    }
    auto event = base("done");
    event.insert({{"cached", false},
                  {"wall_ms", compute_ms},
                  {"compute_ms", compute_ms},
                  {"ok", true},
                  {"summary", summarize(name, payload)}});
    observer(sorted(std::move(event)));
    AnalyzerResult r;
    r.ok = true;
    r.version = version;
    r.params = key_params;
    r.compute_ms = compute_ms;
    r.payload = payload;
    doc.analyzers[name] = std::move(r);
  }
  doc.total_ms = ms_since(t0);
  doc.calibration = grid_calibration();
  return core::dump_compact(doc.to_json());
}

core::Result<std::string> perception_analyze(platform::Webshell& shell, const std::string& path,
                                             const std::optional<std::vector<std::string>>& analyzers,
                                             const std::optional<core::Json>& params,
                                             const std::optional<bool>& force) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::err(fmt::format("file not found: {}", path));
  std::vector<std::string> names = analyzers.value_or(std::vector<std::string>{});
  if (names.empty()) names = {"transcribe", "prosody", "semantics", "audio_energy"};
  for (const auto& name : names)
    if (!analyzer_version(name)) return core::err(fmt::format("spine: unknown analyzer {}", name));
  ParamsByAnalyzer by_name;
  if (params && !params->is_null()) {
    const char* shape = "params must map analyzer names to objects of text values";
    if (!params->is_object()) return core::err(shape);
    for (const auto& [name, values] : params->items()) {
      if (!values.is_object()) return core::err(shape);
      Params& p = by_name[name];
      for (const auto& [k, v] : values.items()) {
        if (!v.is_string()) return core::err(shape);
        p[k] = v.get<std::string>();
      }
    }
  }
  const auto app = runtime::AppDirs::current();
  const auto resources = runtime::res_base_from(app.resource_dir);
  auto cache_root = cache::cache_root();
  if (!cache_root) return core::err(cache_root.error());
  const std::string speech = runtime::whisper_model(app, resources);
  Observer emit = [&shell](const Json& value) {
    try {
      shell.emit("perception-progress", value);
    } catch (const std::exception&) {
    }
  };
  return analyze_blocking_seeded(resources, *cache_root, speech, path, names, by_name, force.value_or(false), emit,
                                 RunOptions{}, std::nullopt);
}

}  // namespace marlow::perception_spine
