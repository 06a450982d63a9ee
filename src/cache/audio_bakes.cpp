/*
 * Renders a source sound through an effect chain into a kept WAV, stores WAVs rendered elsewhere,
 * and decides whether a kept one may still be served. A native bake looks for a fresh result, gets
 * its source through the source cache, renders into a temporary file, renames that into place and
 * then writes the tag. Removing the tag before the sound changes and writing it last is what lets
 * inspect_bake trust a tag it finds. Bakes in progress share one locked set of cancel flags,
 * through which stop_bakes reaches them.
 */
#include "cache/audio_bakes.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dsp/chain.hpp"

namespace marlow::audio_cache {

namespace {

constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::audio_cache";
constexpr std::string_view BAKED = "baked.wav";
constexpr std::string_view META = "baked.meta.json";
// Keeps the alias of a bake's source apart from the keys callers pass to the source cache
// themselves.
constexpr std::string_view SOURCE_ALIAS_PREFIX = "bake-src|";
// Compared whole and case-sensitively: "EQ" is not "eq", and one name outside the list refuses the
// whole chain.
constexpr std::string_view NATIVE_SAFE[] = {"eq", "pan", "gain", "delay", "filter", "smootheq", "fadeinout"};
constexpr std::size_t LOGGED_NAMES = 32;
constexpr std::size_t LOGGED_NAME_CHARS = 24;

// The name of one chain element: `effect`, or `type` only when `effect` is absent.
const core::Json* name_of(const core::Json& el) {
  // The answer points into `el`, so it is valid only while the parsed document lives. It may be a
  // value of any JSON type; callers check for a string.
  if (!el.is_object()) return nullptr;
  if (el.contains("effect")) return &el["effect"];
  if (el.contains("type")) return &el["type"];
  return nullptr;
}

// Nothing for a missing, empty or non-regular file, so a zero-byte WAV counts as no bake at all.
std::optional<std::uint64_t> sound_size(const fs::path& wav) {
  struct stat st {};
  if (::stat(wav.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Deletes the render's temporary file unless it was put in place.
struct RemoveUnlessRenamed {
  fs::path path;
  // bake_to clears this once the rename has succeeded; every earlier return leaves it set and so
  // removes the partial render.
  bool armed = true;
  ~RemoveUnlessRenamed() {
    if (armed) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

// The cancel flags of the bakes rendering now.
struct Running {
  // Guards `flags`, the set itself; the flags are atomic, so a render reads its own without this
  // lock.
  std::mutex lock;
  std::set<std::shared_ptr<std::atomic<bool>>> flags;
};
Running& running() {
  static auto* r = new Running();  // never destroyed: a bake may still end at exit
  return *r;
}

// A render's place in the running set, for as long as it renders.
class RunningBake {
 public:
  // Each render gets a flag of its own that starts out false, so a stop issued earlier does not
  // reach a bake that begins later.
  RunningBake() : flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(running().lock);
    running().flags.insert(flag_);
  }
  ~RunningBake() {
    std::lock_guard lock(running().lock);
    running().flags.erase(flag_);
  }
  // A copy would share the flag, and the first of the two to be destroyed would take it out of the
  // set while the other still renders.
  RunningBake(const RunningBake&) = delete;
  RunningBake& operator=(const RunningBake&) = delete;
  // Valid only while this object lives, so it has to outlast the render that is given the pointer.
  const std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Removing a tag that is not there is no error, and a failed removal is not reported.
void remove_meta(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / META, ec);
}

}  // namespace

// Only raises the flags and returns; it does not wait for the renders to end. running_bakes tells
// how many are still registered.
void stop_bakes() {
  std::lock_guard lock(running().lock);
  for (const auto& flag : running().flags) flag->store(true);
}

std::size_t running_bakes() {
  std::lock_guard lock(running().lock);
  return running().flags.size();
}

// A tag without a chain version is written with `dsp` as null rather than left out, and from_json
// accepts that null.
std::string BakeMeta::to_text() const {
  core::Json j = core::Json::object();
  j["engine"] = engine;
  j["dsp"] = dsp ? core::Json(*dsp) : core::Json(nullptr);
  return core::dump_compact(j);
}

// A value that is no object, a missing `engine` and an ill-typed one share one error text.
// inspect_bake treats any failure here as an untagged bake.
core::Result<BakeMeta> BakeMeta::from_json(const core::Json& j) {
  namespace record = core::record;
  static constexpr std::string_view NO_ENGINE = "missing field `engine`";
  static const record::Field<BakeMeta> FIELDS[] = {
      record::field("engine", &BakeMeta::engine, record::worded(record::text, NO_ENGINE), true),
      record::field("dsp", &BakeMeta::dsp, record::worded(record::nullable(record::u32), "invalid `dsp`")),
  };
  static constexpr record::Shape SHAPE{.what = "a bake tag",
                                       .missing = [](std::string_view) { return std::string(NO_ENGINE); }};
  if (!j.is_object()) return core::err(std::string(NO_ENGINE));
  BakeMeta m;
  if (auto read = record::read(j, FIELDS, m, SHAPE); !read) return core::err(read.error());
  return m;
}

core::Json BakedResult::to_json() const {
  core::Json j = core::Json::object();
  j["path"] = path;
  j["hit"] = hit;
  j["bytes"] = bytes;
  j["engine"] = engine;
  return j;
}

// The folder depends on the key alone. Source, chain and trim are not compared with a kept bake,
// so the caller's key has to differ whenever one of them does.
fs::path bake_dir(const fs::path& root, std::string_view key) { return root / "bakes" / cache::hash_key(key); }

// For log lines only; a folder name that is not valid UTF-8 gives an empty text.
std::string key_hex(const fs::path& bake_folder) {
  const std::string name = bake_folder.filename().string();
  return core::is_valid_utf8(name) ? name : std::string();
}

// Chain text is caller input, so names are filtered and shortened before they reach a log line.
std::string effect_names(std::string_view chain_json) {
  auto doc = core::parse_json(chain_json);
  if (!doc || !doc->is_array()) return "unparsed";
  std::string out;
  std::size_t count = 0;
  for (const auto& el : *doc) {
    // The count rises after the comparison, so 32 elements are written and the 33rd ends the loop.
    if (count++ == LOGGED_NAMES) break;
    std::string kept;
    if (const core::Json* n = name_of(el); n != nullptr && n->is_string()) {
      for (char c : n->get<std::string>()) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Other characters are dropped, not replaced: "my effect!" is logged as "myeffect".
        if (ok && kept.size() < LOGGED_NAME_CHARS) kept.push_back(c);
      }
    }
    if (!out.empty()) out += ',';
    out += kept.empty() ? "?" : kept;
  }
  return out;
}

// Unparsable text, a value that is no array and an empty array are refused with the same text as
// an unsupported effect, so an empty chain does not bake a plain copy.
std::optional<std::string> refuse_unless_native_safe(std::string_view chain_json) {
  auto doc = core::parse_json(chain_json);
  if (!doc || !doc->is_array() || doc->empty()) return std::string(NOT_NATIVE_SAFE);
  for (const auto& el : *doc) {
    const core::Json* n = name_of(el);
    if (n == nullptr || !n->is_string()) return std::string(NOT_NATIVE_SAFE);
    const std::string name = n->get<std::string>();
    if (std::find(std::begin(NATIVE_SAFE), std::end(NATIVE_SAFE), name) == std::end(NATIVE_SAFE)) {
      return std::string(NOT_NATIVE_SAFE);
    }
  }
  return std::nullopt;
}

// Judges by the files alone: without a sound the bake is missing whatever tag lies there, and a
// sound without a readable tag is stale. A "web" tag is fresh under any chain version. A "native"
// tag must match: with DSP_VERSION at 1, a tag of 0 answers "dsp0".
BakeState inspect_bake(const fs::path& folder) {
  const fs::path wav = folder / BAKED;
  const auto size = sound_size(wav);
  if (!size) return BakeMissing{};
  auto text = core::read_file(folder / META);
  if (!text) return BakeStale{"untagged"};
  auto j = core::record::parse(*text);
  if (!j) return BakeStale{"untagged"};
  auto meta = BakeMeta::from_json(*j);
  if (!meta) return BakeStale{"untagged"};
  const BakedResult fresh{core::to_valid_utf8(wav.string()), true, *size, meta->engine};
  if (meta->engine == "web") return fresh;
  // A native tag without a version cannot be compared, so it falls through to "untagged".
  if (meta->engine == "native" && meta->dsp) {
    if (*meta->dsp == DSP_VERSION) return fresh;
    return BakeStale{fmt::format("dsp{}", *meta->dsp)};
  }
  return BakeStale{"untagged"};
}

// Missing and stale both answer nothing; only a stale bake is logged, with its reason.
std::optional<BakedResult> get_baked_in(const fs::path& root, std::string_view key) {
  const fs::path folder = bake_dir(root, key);
  BakeState state = inspect_bake(folder);
  if (auto* fresh = std::get_if<BakedResult>(&state)) return *fresh;
  if (auto* stale = std::get_if<BakeStale>(&state)) {
    core::log(LOG_TARGET, core::Level::Info, "[bake] outcome=stale key={} reason={}", key_hex(folder), stale->reason);
  }
  return std::nullopt;
}

core::Status write_bake_meta(const fs::path& baked_wav, const BakeMeta& meta) {
  if (auto w = cache::atomic_write(baked_wav.parent_path() / META, meta.to_text()); !w) {
    return core::err(fmt::format("tag baked: {}", w.error()));
  }
  return {};
}

core::Result<BakedResult> put_baked_in(const fs::path& root, std::string_view key, std::string_view wav) {
  const fs::path folder = bake_dir(root, key);
  if (auto made = cache::ensure_dir(folder); !made) return core::err(made.error());
  const fs::path target = folder / BAKED;
  // Untagged while the sound changes: a crash in between leaves a bake that is made again,
  // never an old tag vouching for a new sound.
  remove_meta(folder);
  if (auto w = cache::atomic_write(target, wav); !w) return core::err(w.error());
  // If tagging fails, the new sound stays in place untagged, and inspect_bake will report it as
  // stale.
  if (auto tag = write_bake_meta(target, {"web", std::nullopt}); !tag) return core::err(tag.error());
  core::log(LOG_TARGET, core::Level::Info, "[bake] engine=web outcome=put key={} bytes={}", key_hex(folder),
            wav.size());
  // `hit` is false because this call wrote the sound; inspect_bake sets it to true for one already
  // there.
  return BakedResult{core::to_valid_utf8(target.string()), false, wav.size(), "web"};
}

// Expects the target's folder to exist, because the temporary file is made beside the target. A
// failed or cancelled render returns before the old sound or its tag is touched.
core::Status bake_to(const fs::path& source, std::string_view chain_json, const fs::path& baked_wav,
                     std::optional<double> start_s, std::optional<double> end_s) {
  RemoveUnlessRenamed tmp{cache::tmp_beside(baked_wav)};
  RunningBake running;
  if (auto r =
          dsp::bake_chain_json_trimmed(source, chain_json, tmp.path, start_s, end_s, {BAKE_MAX_FRAMES, running.flag()});
      !r)
    return r;
  // Catches a stop raised after the renderer's last look at the flag, so a cancelled bake is not
  // put in place.
  if (running.flag()->load()) return core::err(std::string(dsp::CANCELLED));
  // The tag goes only now, with the new sound complete. If the rename then fails, the old sound
  // remains but is untagged and will be made again.
  remove_meta(baked_wav.parent_path());
  std::error_code ec;
  fs::rename(tmp.path, baked_wav, ec);
  if (ec) return core::err(fmt::format("rename baked: {}", ec.message()));
  // The temporary name no longer exists; from here on there is nothing for the guard to remove.
  tmp.armed = false;
  return write_bake_meta(baked_wav, {"native", DSP_VERSION});
}

// Tells the stages apart by the first words of the error, so these prefixes must stay in step with
// the texts made by bake_to and write_bake_meta.
std::string_view bake_stage(std::string_view error) {
  if (error.rfind("rename baked", 0) == 0 || error.rfind("tag baked", 0) == 0) return "rename";
  return "dsp";
}

// Answers a fresh bake at once, otherwise renders one. After a failed render it first looks for a
// bake that someone else finished, then decides whether the cached source is to blame; only a
// source that no longer matches its digest earns a second attempt, and there is just one.
core::Result<BakedResult> bake_effects_in(const fs::path& root, std::string_view key, std::string_view source_url,
                                          std::string_view chain_json, std::optional<double> start_s,
                                          std::optional<double> end_s) {
  const fs::path folder = bake_dir(root, key);
  const std::string hex = key_hex(folder);
  const std::string names = effect_names(chain_json);
  const auto started = std::chrono::steady_clock::now();
  // Logs and returns a failure in one step, so the stage in the log belongs to the error the
  // caller gets.
  auto error = [&](std::string_view stage, std::string text) -> core::Result<BakedResult> {
    core::log(LOG_TARGET, core::Level::Info, "[bake] engine=native outcome=error key={} effects={} stage={} ms={}", hex,
              names, stage, ms_since(started));
    return core::err(std::move(text));
  };
  const fs::path target = folder / BAKED;
  tidy_old_inputs(folder);

  BakeState before = inspect_bake(folder);
  // Missing and stale bakes both go on to a render; a stale one stays on disk until bake_to
  // replaces it.
  if (auto* fresh = std::get_if<BakedResult>(&before)) {
    core::log(LOG_TARGET, core::Level::Info,
              "[bake] engine=native outcome=hit key={} effects={} ms={} bytes={} made={}", hex, names,
              ms_since(started), fresh->bytes, fresh->engine);
    return *fresh;
  }

  // Built from the URL's identity, not from the bake's key, so bakes of one source under different
  // keys share one cached download.
  const std::string alias = std::string(SOURCE_ALIAS_PREFIX) + cache_tree::url_identity(source_url);
  auto source = get_source_in(root, alias, source_url);
  if (!source) return error("source", source.error());
  std::string origin = source->hit ? "cache" : "fetched";
  // Made only after the source was obtained, so a failed fetch creates no bake folder; it must
  // exist before bake_to opens its temporary file there.
  if (auto made = cache::ensure_dir(folder); !made) return error("rename", made.error());

  auto rendered = cache::finished_or("bake join error", [&] {
    auto r = bake_to(source->path, chain_json, target, start_s, end_s);
    return r ? core::Result<bool>(true) : core::Result<bool>(core::err(r.error()));
  });
  if (!rendered) {
    const std::string first = rendered.error();
    // A bake of the same key, or a put from the page, may have landed while this one was failing.
    // A sound that is fresh by its tag is served in place of the error.
    BakeState now = inspect_bake(folder);
    if (auto* fresh = std::get_if<BakedResult>(&now)) {
      core::log(LOG_TARGET, core::Level::Warn,
                "[bake] engine=native outcome=served-other key={} effects={} failed_stage={} ms={} bytes={} made={}",
                hex, names, bake_stage(first), ms_since(started), fresh->bytes, fresh->engine);
      return *fresh;
    }
    // A stopped bake, a chain past its bounds or a sound too long to bake says nothing about
    // the source: it is not fetched again.
    if (bake_stage(first) != "dsp" || first == dsp::CANCELLED || first.starts_with("chain") ||
        first.starts_with("decode: sound too long") || blob_intact(source->path))
      return error(bake_stage(first), first);
    // The cached copy no longer matches its digest: one fresh download, rendered and dropped.
    auto again = fetch_hashed(root, source_url, cache::safe_extension_from_url(source_url));
    if (!again) return error("source", again.error());
    // Rendered straight from the temporary download, which is never adopted into the source cache;
    // it is removed below whether the render succeeds or not.
    auto second = bake_to(again->path, chain_json, target, start_s, end_s);
    std::error_code ec;
    fs::remove(again->path, ec);
    if (!second) return error(bake_stage(second.error()), second.error());
    origin = "refetched";
  }
  // Read from disk after the rename; a sound removed again in the meantime reports 0 bytes rather
  // than an error.
  const std::uint64_t bytes = sound_size(target).value_or(0);
  core::log(LOG_TARGET, core::Level::Info,
            "[bake] engine=native outcome=fresh key={} effects={} src={} ms={} bytes={} dsp={}", hex, names, origin,
            ms_since(started), bytes, DSP_VERSION);
  return BakedResult{core::to_valid_utf8(target.string()), false, bytes, "native"};
}

namespace command {

// Both refusals come before the cache root is resolved, so a chain that cannot be baked costs
// neither disk access nor a download here.
core::Result<BakedResult> cache_bake_effects(const std::string& key, const std::string& source_url,
                                             const std::string& chain_json, std::optional<double> start_s,
                                             std::optional<double> end_s) {
  if (auto refused = refuse_unless_native_safe(chain_json)) {
    core::log(LOG_TARGET, core::Level::Info, "[bake] engine=native outcome=refused key={} effects={}",
              cache::hash_key(key), effect_names(chain_json));
    return core::err(*refused);
  }
  // A chain past its bounds is refused before its source is fetched.
  if (auto bounded = dsp::check_chain_json(chain_json); !bounded) {
    core::log(LOG_TARGET, core::Level::Info, "[bake] engine=native outcome=refused key={} effects={}",
              cache::hash_key(key), effect_names(chain_json));
    return core::err(bounded.error());
  }
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return bake_effects_in(*root, key, source_url, chain_json, start_s, end_s);
}

// The decoded bytes are stored as they come; nothing here checks that they form a WAV.
core::Result<BakedResult> cache_put_baked(const std::string& key, const std::string& wav_b64) {
  auto bytes = core::base64_decode(wav_b64);
  if (!bytes) return core::err(std::string("base64 decode: not standard base64 with padding"));
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return put_baked_in(*root, key, *bytes);
}

// An absent or stale bake is a success holding nothing; an error means that the cache root could
// not be resolved.
core::Result<std::optional<BakedResult>> cache_get_baked(const std::string& key) {
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return get_baked_in(*root, key);
}

}  // namespace command

}  // namespace marlow::audio_cache
