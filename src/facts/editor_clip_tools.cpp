/*
 * Answers three commands on one clip's local copy by running a picture tool or the analysis spine.
 * Control takes the same path in all three: the caller gate, a span check where there is a span,
 * the cache root, the local copy, and then a lambda handed to clip_workspace::joined. Each lambda
 * ends in a reader that turns the tool's JSON into an answer or a sentence of refusal. The cut-out
 * alone keeps files from here, a movie and its record named by a hash of key and span, so the same
 * request later is answered without running the tool.
 */
#include "facts/editor_clip_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "analysis/spine_driver.hpp"
#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "facts/editor_facts.hpp"
#include "runtime/resources.hpp"

namespace marlow {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The caller gate, the cache root and the clip's local copy that all three commands begin with.
struct ClipPlace {
  fs::path cache_root;
  std::string source;
  fs::path resources;
};

core::Result<fs::path> cache_root_checked() {
  auto root = cache::cache_root();
  if (!root) return core::err(root.error());
  return *root;
}

// A clip without a local source is refused with one fixed sentence, borrowed from the cut-out's
// namespace so that all three commands word it alike.
core::Result<ClipPlace> local_clip(const fs::path& cache_root, const std::string& key, const std::string& url) {
  auto source = audio_cache::present_source_in(cache_root, key, url);
  if (!source) return core::err(std::string(editor_clip_tools::editor_person_cutout::NOT_HERE));
  return ClipPlace{cache_root, std::move(*source), runtime::res_base_from(runtime::AppDirs::current().resource_dir)};
}

// An empty string means the span is accepted. The texts are passed apart from the numbers, so a
// caller that changes a limit must change its wording too.
std::string span_refusal(std::string_view what, std::uint64_t start, std::uint64_t end, std::uint64_t shortest,
                         std::string_view shortest_text, std::uint64_t longest, std::string_view longest_text) {
  // The order test comes first because the values are unsigned: with start 5000 and end 4000, end
  // - start would wrap to a huge number instead of going negative.
  if (end <= start || end - start < shortest)
    return fmt::format("the stretch to {} must be at least {} long", what, shortest_text);
  if (end - start > longest) return fmt::format("the stretch to {} can be at most {}", what, longest_text);
  // Limiting the end is enough, since the start is already known to lie before it. An end of
  // exactly 86'400'000 still passes.
  if (end > 86'400'000) return fmt::format("the stretch to {} is past 24 hours", what);
  return {};
}

// lstat looks at the name itself, so a symbolic link fails here even when it points to a regular
// file. A missing path gives false as well.
bool regular_no_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Shifting from the top byte down gives the same bytes on any machine: 300 becomes six zero bytes,
// then 0x01 and 0x2C.
void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

namespace editor_clip_tools::editor_person_cutout {

std::optional<std::string> check_span(std::uint64_t start_ms, std::uint64_t end_ms) {
  // Both limits are inclusive: 1000 to 1300 passes, while 1000 to 1299 is refused as too short.
  auto why = span_refusal("cut out", start_ms, end_ms, 300, "0.3 s", 60'000, "60 seconds");
  return why.empty() ? std::nullopt : std::optional<std::string>(why);
}

// Only the key and the span enter the name. Any change to this byte layout renames every cut-out,
// and the movies already in the cache would no longer be found.
std::string cutout_name(std::string_view key, std::uint64_t start_ms, std::uint64_t end_ms) {
  std::string bytes;
  // 24 is the room for the three 8-byte numbers around the key.
  bytes.reserve(key.size() + 24);
  put_be64(bytes, key.size());
  bytes.append(key);
  put_be64(bytes, start_ms);
  put_be64(bytes, end_ms);
  return core::sha256_hex(bytes);
}

// The padding to three digits carries the value: 1050 must become "1.050", because "1.50" would
// read as 1500 ms. Integer arithmetic keeps the text exact.
std::string seconds_text(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// The fixed options here are not part of cutout_name, so after a change to one of them the movies
// already cached under the old options are still served.
std::vector<std::string> args_for(const std::string& source, const std::string& tmp_movie, std::uint64_t start_ms,
                                  std::uint64_t end_ms) {
  return {"--in",     source,  "--out",  tmp_movie,   "--from",  seconds_text(start_ms), "--to", seconds_text(end_ms),
          "--cutout", "--fps", "source", "--quality", "balanced"};
}

Json answer_for(const fs::path& movie, const Json& facts) {
  // Facts may be null when a cached movie has no readable record, hence the object test before the
  // lookup.
  auto member = [&](const char* k) { return facts.is_object() && facts.contains(k) ? facts.at(k) : Json(nullptr); };
  return Json{
      {"coverage", member("coverage")}, {"frames", member("frames")}, {"path", core::to_valid_utf8(movie.string())}};
}

namespace {

// The facts of a finished figurecut answer, or the reason it gave none.
core::Result<Json> facts_of(const std::optional<std::string>& marked) {
  const std::string no_cutout = "the person could not be cut out";
  if (!marked) return core::err(no_cutout);
  auto doc = core::parse_json(*marked);
  if (!doc || !doc->is_object()) return core::err(no_cutout);
  auto ok = doc->find("ok");
  // Only a JSON true counts as success; 1 or "true" falls through to the error text below.
  if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) {
    auto frames = doc->find("frames");
    // Frames must be a whole number: 12 passes, 12.0 and "12" do not. The missing case is settled
    // here too, so the next test never reads through an end iterator.
    const bool whole = frames != doc->end() && (frames->is_number_unsigned() || frames->is_number_integer());
    if (!whole || (frames->is_number_integer() && frames->get<std::int64_t>() <= 0))
      return core::err(std::string("the cutout has no frames"));
    // Unlike frames, coverage is optional: when it is missing or not a number the cutout is still
    // accepted, with 0.
    double coverage = 0;
    if (auto c = doc->find("coverage"); c != doc->end() && c->is_number()) coverage = c->get<double>();
    // A coverage that is not a finite number cannot be written as JSON; it reads as none.
    if (!std::isfinite(coverage)) coverage = 0;
    return Json{{"coverage", coverage}, {"frames", frames->get<std::uint64_t>()}};
  }
  auto error = doc->find("error");
  if (error != doc->end() && error->is_string() && !error->get<std::string>().empty())
    return core::err(error->get<std::string>());
  return core::err(no_cutout);
}

}  // namespace

// A cached movie ends the work early. Otherwise the tool writes to a temporary path, its answer
// and the file are both checked, the record is stored, and a rename publishes the movie. A failure
// at any step leaves the final movie name unset by this run.
core::Result<Json> cutout_blocking(const clip_workspace::ToolRunner& run, const fs::path& resources,
                                   const fs::path& cache_root, const std::string& source, const std::string& key,
                                   std::uint64_t start_ms, std::uint64_t end_ms) {
  const fs::path folder = cache_root / FOLDER;
  const std::string stem = cutout_name(key, start_ms, end_ms);
  const fs::path movie = folder / (stem + ".mov");
  const fs::path record = folder / (stem + ".json");
  // A cut-out made earlier answers at once; its record is read only as a small regular file.
  struct stat folder_st {};
  // A folder that does not exist yet is no error here; it just means nothing is cached.
  const bool folder_real = ::lstat(folder.c_str(), &folder_st) == 0 && S_ISDIR(folder_st.st_mode);
  if (folder_real && regular_no_link(movie)) {
    // The movie alone decides a hit. If its record is missing, over the cap or not JSON, the
    // answer still goes out with null coverage and frames.
    Json facts = nullptr;
    if (auto text = core::read_file_at(AT_FDCWD, record, RECORD_CAP))
      if (auto doc = core::parse_json(*text)) facts = *doc;
    return answer_for(movie, facts);
  }
  // The tool is looked for only after the cache, so an earlier cut-out can be answered even when
  // figurecut is absent.
  const fs::path tool = clip_workspace::sidecar_tool(resources, "figurecut");
  if (auto ok = clip_workspace::tool_present("figurecut", tool); !ok) return core::err(ok.error());
  if (auto made = cache::ensure_dir(folder); !made) return core::err(made.error());
  // The folder must be the cache's own: a link planted in its place would send the movie elsewhere.
  if (::lstat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode))
    return core::err(fmt::format("{} is not a folder of the cache", core::to_valid_utf8(folder.string())));

  // The tool never writes to the final name, because the lookup above would take a half-written
  // movie there for a finished one.
  const fs::path tmp = cache::tmp_beside(movie);
  // Deletes the temporary file on every early return below. It holds a reference, so tmp must be
  // declared before it and outlive it. The error_code form of remove keeps the destructor from
  // throwing, also when the tool wrote no file.
  struct Remover {
    const fs::path& p;
    bool keep = false;
    ~Remover() {
      if (!keep) {
        std::error_code ec;
        fs::remove(p, ec);
      }
    }
  } remover{tmp};

  core::Command cmd;
  cmd.program = tool.string();
  cmd.args = args_for(source, core::to_valid_utf8(tmp.string()), start_ms, end_ms);
  auto ran = run(std::move(cmd), "person cutout");
  // The runner's message starts with the label given to run; this swaps it for the tool's name, so
  // "person cutout spawn failed: X" becomes "figurecut spawn failed: X". The prefix must stay in
  // step with that label.
  if (!ran) {
    const std::string spawn = "person cutout spawn failed: ";
    if (ran.error().starts_with(spawn)) return core::err("figurecut spawn failed: " + ran.error().substr(spawn.size()));
    return core::err(ran.error());
  }
  auto facts = facts_of(runtime::extract_marked_json(ran->out, clip_workspace::MATTE_MARKER));
  if (!facts) return core::err(runtime::sidecar_failed("figurecut", "gave no cutout: " + facts.error(), ran->err, 3));
  // An answer of ok is not proof of a file, so the movie is looked for before anything is stored.
  // A link left at the temporary path is refused too.
  if (!regular_no_link(tmp))
    return core::err(runtime::sidecar_failed("figurecut", "gave no cutout: the movie was not written", ran->err, 3));
  // The record first: a movie under its final name always has its record beside it.
  if (auto wrote = cache::atomic_write(record, core::dump_compact(*facts)); !wrote) return core::err(wrote.error());
  std::error_code ec;
  // The rename makes the movie visible in one step. If it fails, the record stays behind alone;
  // the lookup asks for the movie first, so that record is ignored and a later run writes it
  // again.
  fs::rename(tmp, movie, ec);
  if (ec) return core::err("person cutout rename: " + ec.message());
  // The temporary name is gone after the rename, so the cleanup has nothing left to do.
  remover.keep = true;
  return answer_for(movie, *facts);
}

core::Result<Json> editor_person_cutout(platform::Webshell& shell, const core::Caller& caller, const std::string& key,
                                        const std::string& url, std::uint64_t start_ms, std::uint64_t end_ms) {
  // The folder the gate returns is not used; only its refusal matters here.
  if (auto gate = facts::data_dir_for(caller); !gate) return core::err(gate.error());
  if (auto why = check_span(start_ms, end_ms)) return core::err(*why);
  auto root = cache_root_checked();
  if (!root) return core::err(root.error());
  auto clip = local_clip(*root, key, url);
  if (!clip) return core::err(clip.error());
  // The lambda captures by reference, so the work must end before this call returns.
  return clip_workspace::joined("person cutout", [&] {
    return cutout_blocking(clip_workspace::shell_runner(shell), clip->resources, clip->cache_root, clip->source, key,
                           start_ms, end_ms);
  });
}

}  // namespace editor_clip_tools::editor_person_cutout

namespace editor_clip_tools::editor_figurefollow {

// The same rules as for a cut-out with wider limits: 100 ms up to 30 minutes, both inclusive.
std::optional<std::string> check_span(std::uint64_t start_ms, std::uint64_t end_ms) {
  auto why = span_refusal("track", start_ms, end_ms, 100, "0.1 s", 1'800'000, "30 minutes");
  return why.empty() ? std::nullopt : std::optional<std::string>(why);
}

// Parameters are grouped by analyzer name and passed as text, so a start of 1500 goes out as
// "1500".
std::map<std::string, std::map<std::string, std::string>> params_for(std::uint64_t start_ms, std::uint64_t end_ms) {
  return {
      {"figurefollow",
       {{"end_ms", std::to_string(end_ms)}, {"hz", "8"}, {"start_ms", std::to_string(start_ms)}, {"width", "480"}}}};
}

// An unreadable document needs no branch of its own: track_entry turns it into a failed entry
// whose error is passed on below.
core::Result<Json> answer_of(std::string_view doc) {
  const Json entry = facts::track_entry(doc, "figurefollow");
  if (entry.value("status", "") == "ok") {
    const Json data = entry.contains("data") ? entry.at("data") : Json(nullptr);
    // An empty keyframes array is accepted; only a missing one or another type is refused.
    if (data.is_object() && data.contains("keyframes") && data.at("keyframes").is_array()) return data;
    return core::err(std::string("the tracker gave no keyframes"));
  }
  if (entry.contains("error") && entry.at("error").is_string()) return core::err(entry.at("error").get<std::string>());
  return core::err(std::string("the person could not be tracked"));
}

core::Result<Json> editor_figurefollow(const core::Caller& caller, const std::string& key, const std::string& url,
                                       std::uint64_t start_ms, std::uint64_t end_ms) {
  if (auto gate = facts::data_dir_for(caller); !gate) return core::err(gate.error());
  if (auto why = check_span(start_ms, end_ms)) return core::err(*why);
  auto root = cache_root_checked();
  if (!root) return core::err(root.error());
  auto clip = local_clip(*root, key, url);
  if (!clip) return core::err(clip.error());
  // The return type is spelled out because the two returns below differ in type and could not be
  // deduced as one.
  return clip_workspace::joined("figurefollow", [&]() -> core::Result<Json> {
    const auto app = runtime::AppDirs::current();
    // The callback ignores whatever it is given; the result is taken from the returned document.
    const std::function<void(const Json&)> quiet = [](const Json&) {};
    auto doc = perception_spine::analyze_blocking_seeded(
        clip->resources, clip->cache_root, runtime::whisper_model(app, clip->resources), clip->source, {"figurefollow"},
        params_for(start_ms, end_ms), false, quiet, perception_spine::RunOptions{}, std::nullopt);
    if (!doc) return core::err(doc.error());
    return answer_of(*doc);
  });
}

}  // namespace editor_clip_tools::editor_figurefollow

namespace editor_clip_tools::editor_reference_style {

// Success needs a JSON true in "ok" and the three parts as objects. What the parts contain is not
// checked here.
core::Result<Json> genome_of(std::string_view text) {
  const std::string unreadable = "the reel's style could not be read";
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return core::err(unreadable);
  auto ok = doc->find("ok");
  if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) {
    // The parts are tested in this order and the first one missing is named: with only "grade"
    // present the sentence ends in "captions".
    for (const char* part : {"grade", "captions", "pacing"}) {
      auto it = doc->find(part);
      if (it == doc->end() || !it->is_object()) return core::err(fmt::format("the reel's style has no {}", part));
    }
    return std::move(*doc);
  }
  auto error = doc->find("error");
  if (error != doc->end() && error->is_string()) return core::err(error->get<std::string>());
  return core::err(unreadable);
}

core::Result<Json> editor_reference_style(platform::Webshell& shell, const core::Caller& caller, const std::string& key,
                                          const std::string& url) {
  if (auto gate = facts::data_dir_for(caller); !gate) return core::err(gate.error());
  auto root = cache_root_checked();
  if (!root) return core::err(root.error());
  auto clip = local_clip(*root, key, url);
  if (!clip) return core::err(clip.error());
  // There is no span to check in this command. A failed run and an answer that reports failure
  // both come back as an error sentence.
  return clip_workspace::joined("reference style", [&]() -> core::Result<Json> {
    auto text = clip_workspace::stylegauge_blocking(clip_workspace::shell_runner(shell), clip->resources, clip->source,
                                                    "4", true);
    if (!text) return core::err(text.error());
    return genome_of(*text);
  });
}

}  // namespace editor_clip_tools::editor_reference_style

}  // namespace marlow
