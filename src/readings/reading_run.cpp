/*
 * Turns one local file into a stored reading: it probes and hashes the file, then gathers its
 * tracks into a document kept under that hash. A stored reading with every track settled is
 * returned as it is; otherwise its tracks are carried over and the unsettled ones are read in
 * order: the measured tracks, one filler call, and pixelprobe last, which may already have been
 * started beside them. The document is saved after each step, and holds and stops are checked
 * between steps. Outside work comes in through a set of tools, filled here for this machine, and a
 * finished reading is then bound to the media waiting for it.
 */
#include "readings/reading_run.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "core/cores.hpp"
#include "core/wall_clock.hpp"
#include "analysis/analyzer_runs.hpp"
#include "analysis/facts_child.hpp"
#include "analysis/perception_spine.hpp"
#include "analysis/spine_driver.hpp"
#include "facts/editor_facts.hpp"
#include "facts/fill_launch.hpp"
#include "facts/fills.hpp"
#include "media/editor_local.hpp"
#include "av/ingest_preflight.hpp"
#include "analysis/frame_describer.hpp"
#include "runtime/resources.hpp"
#include "readings/editor_reading.hpp"

namespace marlow::readings {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The order matters: shots stands before motion_facts and sonoprobe because both are handed the
// shots data as a seed.
constexpr std::string_view MEASURED[] = {"conform_facts", "audio_energy", "shots",
                                         "picture_facts", "motion_facts", "sonoprobe"};
// Any one of these left unsettled starts the filler. audio_energy and shots are also measured
// tracks, so if either is still unsettled after the measured pass the filler is asked, and its
// entry replaces theirs.
constexpr std::string_view FILLED[] = {"transcribe", "prosody",  "audio_energy", "semantics",
                                       "lexicon",    "speakers", "shots"};
// Filler entries taken only when the reading has none of its own.
constexpr std::string_view FILL_ONLY_NEW[] = {"pixelprobe", "sonoprobe", "picture_facts", "motion_facts",
                                              "conform_facts"};

// Analysis children run at background priority while this lives.
struct Lowered {
  // A count and not a flag, so that when two readings overlap, the end of one does not raise the
  // priority of the other's children.
  Lowered() { perception_spine::LOWERED.fetch_add(1); }
  ~Lowered() { perception_spine::LOWERED.fetch_sub(1); }
  // A copy would subtract a second time for a single add.
  Lowered(const Lowered&) = delete;
  Lowered& operator=(const Lowered&) = delete;
};

// Zero-based place in the reading's track list, used as "i" in progress reports. An unknown name
// also gives 0, the same as the first track.
std::uint64_t place_of(std::string_view track) {
  const auto& tracks = reading_tracks();
  auto it = std::find(tracks.begin(), tracks.end(), track);
  return it == tracks.end() ? 0 : static_cast<std::uint64_t>(it - tracks.begin());
}

template <std::size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

const Json* entry_of(const Json& tracks, std::string_view name) {
  auto it = tracks.find(std::string(name));
  return it == tracks.end() ? nullptr : &*it;
}

// Stands in for a track whose analysis gave no document at all, so that the track still has an
// entry and the reading can become complete.
Json failed_entry(std::string_view track) {
  return Json{{"analyzer", std::string(track)}, {"error", std::string(UNREADABLE)}, {"status", "failed"}};
}

// One reading from start to end. It keeps references to the input and the tools, so both must
// outlive it, and the steps share their findings through tracks_.
class Run {
 public:
  Run(const RunInput& in, const RunTools& tools) : in_(in), tools_(tools), force_(in.force) {}

  core::Result<Outcome> go() {
    const Verdict verdict = tools_.preflight(in_.file);
    // Only a missing probe tool ends the run here. Any other refusal lets it go on, and later
    // becomes the reason written into the skipped tracks.
    if (verdict.refusal_code == "probe_missing") return core::err(std::string(NO_MEDIA_READER));
    report(Json{{"phase", "hashing"}});
    // Only a regular file is hashed: a FIFO would block the hash and a device never end it.
    std::error_code ec;
    if (!fs::is_regular_file(in_.file, ec)) return core::err(std::string(UNREADABLE));
    auto sha = tools_.source_sha(in_.file);
    if (!sha) return core::err(std::string(UNREADABLE));
    // Told before the stored reading is looked up, so the hash is known to the caller even when
    // nothing has to be read.
    in_.hash_sink(sha->first);
    auto path = reading_path(in_.data, sha->first);
    if (!path) return core::err(std::string(UNREADABLE));
    sha_ = sha->first;
    bytes_ = sha->second;
    path_ = *path;
    facts_ = FileFacts{verdict.duration_ms, verdict.has_audio, verdict.has_video, verdict.ok, verdict.refusal_code};
    shape_ = verdict.shape;

    const auto stored = read_reading(path_);
    if (stored) {
      const Json* tracks = stored->contains("tracks") ? &(*stored)["tracks"] : nullptr;
      bool all = tracks && tracks->is_object();
      for (auto name : reading_tracks()) {
        if (!all) break;
        all = settled(entry_of(*tracks, name), name, force_);
      }
      // Nothing is written on this path: the stored document itself is the answer, marked as
      // stored.
      if (all) return Outcome{false, true, *stored};
    }
    // A reading that is continued keeps its first creation time and its earlier tracks, so the
    // settled ones among them are not read again. The current time stands only when there is no
    // usable stored one.
    created_ = core::now_ms();
    if (stored) {
      auto c = stored->find("created_at_ms");
      if (c != stored->end() && c->is_number_unsigned()) created_ = c->get<std::uint64_t>();
      auto t = stored->find("tracks");
      if (t != stored->end() && t->is_object()) tracks_ = *t;
    }
    // A refused file may report no sound or picture simply because it could not be read, so its
    // skipped tracks say unreadable instead of claiming that there is no audio or picture.
    const bool refused = verdict.refusal.has_value() || verdict.refusal_code.has_value();
    sound_reason_ = refused ? UNREADABLE : NO_AUDIO;
    picture_reason_ = refused ? UNREADABLE : NO_PICTURE;
    sound_ = verdict.has_audio;
    picture_ = verdict.has_video;

    // Taken only once there is work to do, and kept until this function returns by whichever path.
    Lowered lowered;
    // pixelprobe needs nothing the other tracks find: with cores to spare it is read beside them
    // from the start, and still lands last. A hold stops it (it is read again in its place).
    if (picture_ && !settled(entry_of(tracks_, "pixelprobe"), "pixelprobe", force_) && tools_.side_by_side &&
        tools_.side_by_side() > 1) {
      if (!hold_gate()) return Outcome{true, false, Json()};
      // Gives the machine's hold in the form that the beside read's keep-going test takes. The
      // kind is fixed, since tools_.hold answers only yes or no.
      const std::function<facts::Hold()> held = [this]() -> facts::Hold {
        if (tools_.hold && tools_.hold()) return frame_describer::Hold::Export;
        return std::nullopt;
      };
      pixelprobe_.start(
          [this](const std::function<bool()>& keep) {
            // Progress of this call is dropped because it runs while other tracks report theirs.
            // Its "track" and "landed" reports are sent by read_one when the answer is taken up.
            return tools_.analyze("pixelprobe", std::nullopt, keep, [](const Json&) {});
          },
          facts::held_back_test([this] { return keep_going(); }, held, [] { return facts::SteadyClock::now(); }));
    }
    // Names dealt with in this pass. A track that failed, or a forced reading, may still look
    // unsettled afterwards, and without this list a track read as part of a group would be read
    // again when the loop reaches it.
    std::vector<std::string_view> read_now;
    for (std::size_t k = 0; k < std::size(MEASURED); ++k) {
      const auto name = MEASURED[k];
      if (among_read(read_now, name) || settled(entry_of(tracks_, name), name, force_)) continue;
      // The picture tracks due from here on come from one decode of the file.
      std::vector<std::string_view> together;
      // Looks ahead from k for the unsettled tracks that share the decode. If shots, picture_facts
      // and motion_facts all do and are due, they go in one call at k = 2, and the loop then
      // passes over k = 3 and 4.
      if (tools_.analyze_together && picture_ && perception_spine::shares_picture_decode(name)) {
        for (std::size_t j = k; j < std::size(MEASURED); ++j) {
          const auto later = MEASURED[j];
          if (perception_spine::shares_picture_decode(later) && !settled(entry_of(tracks_, later), later, force_))
            together.push_back(later);
        }
      }
      // A group of one gains nothing, so it goes through read_one, which also handles tracks the
      // file cannot have.
      if (together.size() < 2) together = {name};
      const Step step = together.size() > 1 ? read_together(together) : read_one(name);
      if (step == Step::cancelled) return Outcome{true, false, Json()};
      read_now.insert(read_now.end(), together.begin(), together.end());
      // Saved after every step, so a later stop or failure loses only the step in progress and the
      // next run carries on from here.
      if (auto saved = save(false); !saved) return core::err(saved.error());
    }

    bool fill = false;
    for (auto name : FILLED) fill = fill || !settled(entry_of(tracks_, name), name, force_);
    // The filler is called once for all its tracks, even if a single one is missing.
    if (fill) {
      if (!hold_gate()) return Outcome{true, false, Json()};
      FillRequest request;
      request.has_sound = sound_;
      request.has_picture = picture_;
      request.sound_reason = std::string(sound_reason_);
      request.picture_reason = std::string(picture_reason_);
      request.keep_going = in_.keep_going;
      // Renumbers the filler's track reports so that "i" and "n" count over the whole reading. A
      // track in third place is always sent as i = 2, whatever number the report came with.
      request.progress = [this](const Json& r) {
        Json fixed = r;
        if (fixed.is_object() && fixed.value("phase", Json()) == "track") {
          auto t = fixed.find("track");
          if (t != fixed.end() && t->is_string()) {
            fixed["i"] = place_of(t->get_ref<const std::string&>());
            fixed["n"] = reading_tracks().size();
          }
        }
        report(fixed);
      };
      FillAnswer answer = tools_.fill(request);
      // Entries of a cancelled fill are not merged; the reading stays as it was last saved.
      if (answer.cancelled) return Outcome{true, false, Json()};
      if (answer.entries.is_object()) {
        for (auto& [name, entry] : answer.entries.items()) {
          // Descriptions are left out of the reading, and for the tracks in FILL_ONLY_NEW an entry
          // already present wins. Any other entry from the filler replaces the earlier one.
          if (name == "descriptions") continue;
          if (among(FILL_ONLY_NEW, name) && tracks_.contains(name)) continue;
          tracks_[name] = entry;
        }
      }
      if (auto saved = save(false); !saved) return core::err(saved.error());
    }

    if (!settled(entry_of(tracks_, "pixelprobe"), "pixelprobe", force_)) {
      std::optional<core::Result<std::string>> beside;
      // Taken only if it was started; otherwise read_one makes the call itself, or lands a skipped
      // entry when there is no picture. An answer that is an error is not tried again: it lands as
      // a failed entry.
      if (pixelprobe_.started()) beside = pixelprobe_.take();
      // An answer a hold stopped (the run itself going on) is read again here.
      if (beside && *beside && keep_going() && stopped(facts::track_entry(**beside, "pixelprobe"))) beside.reset();
      if (read_one("pixelprobe", std::move(beside)) == Step::cancelled) return Outcome{true, false, Json()};
    }

    // Complete means that every track has an entry, whatever its status, so failed and skipped
    // tracks count too.
    bool complete = true;
    for (auto name : reading_tracks()) complete = complete && tracks_.contains(std::string(name));
    if (auto saved = save(complete); !saved) return core::err(saved.error());
    // The answer is what can be read back from disk, not what is in memory, so a reading that did
    // not survive its save is reported as not kept.
    auto back = read_reading(path_);
    if (!back) return core::err(std::string(NOT_KEPT));
    return Outcome{false, false, std::move(*back)};
  }

 private:
  // A track that fails is still "kept", as a failed entry. "cancelled" means that the run must end
  // without saving this step.
  enum class Step { kept, cancelled };

  void report(const Json& r) const {
    if (in_.progress) in_.progress(r);
  }
  // A missing callback means that nobody can stop the run.
  bool keep_going() const { return !in_.keep_going || in_.keep_going(); }

  // Waits while the machine should rest: one "held", checks every step, the lock given back
  // meanwhile so that a transcription is not blocked for the length of a hold.
  bool hold_gate() {
    // The answer is whether the run may go on: false means stopped, not held. Without a hold test,
    // or with no hold on, it returns at once and the lock is never given back.
    if (!keep_going()) return false;
    if (!tools_.hold || !tools_.hold()) return true;
    report(Json{{"phase", "held"}});
    if (in_.yield_lock) in_.yield_lock();
    // Sleeps before it asks again, since the hold was seen just above. A stop during the hold is
    // noticed after one hold_step at the latest.
    do {
      std::this_thread::sleep_for(tools_.hold_step);
    } while (keep_going() && tools_.hold());
    // Taken back even when the run was stopped during the hold, so each yield has its regain and
    // the caller finds the lock as it left it.
    if (in_.regain_lock) in_.regain_lock();
    return keep_going();
  }

  // Whether the file has what the track needs: either stream for conform_facts, sound for
  // audio_energy and sonoprobe, a picture for all others.
  bool meets(std::string_view track) const {
    if (track == "conform_facts") return sound_ || picture_;
    if (track == "audio_energy" || track == "sonoprobe") return sound_;
    return picture_;
  }
  // conform_facts is skipped only when both streams are missing, and then gives the picture
  // reason.
  std::string_view reason_for(std::string_view track) const {
    return track == "audio_energy" || track == "sonoprobe" ? sound_reason_ : picture_reason_;
  }

  static bool among_read(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The shots entry's data as the spine takes it for motion_facts, when the shots came back.
  std::optional<std::string> shots_seed() const {
    // Entries carried over from a stored reading count as well, so a continued run has its seed
    // without reading the shots again.
    const Json* shots = entry_of(tracks_, "shots");
    if (shots && shots->is_object() && shots->value("status", Json()) == "ok" && shots->contains("data"))
      return (*shots)["data"].dump();
    return std::nullopt;
  }

  // Picture tracks read in one spine call, from one decode; each lands as its own entry, a failed
  // one beside the others' answers.
  Step read_together(const std::vector<std::string_view>& names) {
    // One wait covers the whole group; a hold that begins during the call is not acted on before
    // the next step.
    if (!hold_gate()) return Step::cancelled;
    const std::uint64_t n = reading_tracks().size();
    std::vector<std::string> tracks;
    for (auto name : names) {
      report(Json{{"phase", "track"}, {"track", std::string(name)}, {"i", place_of(name)}, {"n", n}});
      tracks.emplace_back(name);
    }
    // When shots is read in this same call, an entry already in tracks_ would be from an earlier
    // reading, so no seed is passed.
    const bool shots_too = among_read(names, "shots");
    auto doc = tools_.analyze_together(tracks, shots_too ? std::nullopt : shots_seed(), in_.keep_going, in_.progress);
    for (auto name : names) {
      Json entry = doc ? facts::track_entry(*doc, name) : failed_entry(name);
      // Checked for each track before it lands. Tracks of this group that landed earlier in the
      // loop are not saved either, because the caller returns on cancelled without a save.
      if (!keep_going() || stopped(entry)) return Step::cancelled;
      const Json* status = entry.is_object() && entry.contains("status") ? &entry["status"] : nullptr;
      report(Json{{"phase", "landed"},
                  {"track", std::string(name)},
                  {"status", status ? *status : Json(nullptr)},
                  {"i", place_of(name)},
                  {"n", n}});
      tracks_[std::string(name)] = std::move(entry);
    }
    return Step::kept;
  }

  // This error marks an analysis that was interrupted. It must not be stored as a finding about
  // the file, so callers treat it as a stop.
  static bool stopped(const Json& entry) {
    return entry.is_object() && entry.value("error", Json()) == "facts stopped";
  }

  // One track read now, or landed from the answer of its read beside the run.
  Step read_one(std::string_view name, std::optional<core::Result<std::string>> answered = std::nullopt) {
    if (!hold_gate()) return Step::cancelled;
    const std::uint64_t i = place_of(name);
    const std::uint64_t n = reading_tracks().size();
    Json entry;
    // A track the file cannot have costs no analysis: it lands as skipped with its reason, and
    // sends "landed" without a "track" report before it.
    if (!meets(name)) {
      entry = facts::skipped(std::string(reason_for(name)));
    } else {
      report(Json{{"phase", "track"}, {"track", std::string(name)}, {"i", i}, {"n", n}});
      std::optional<std::string> seed;
      // Read from tracks_ at this moment, which is why shots has to be read first. Without usable
      // shots the track is still read, only without a seed.
      if (name == "motion_facts" || name == "sonoprobe") seed = shots_seed();
      auto doc =
          answered ? std::move(*answered) : tools_.analyze(std::string(name), seed, in_.keep_going, in_.progress);
      entry = doc ? facts::track_entry(*doc, name) : failed_entry(name);
      if (!keep_going() || stopped(entry)) return Step::cancelled;
    }
    // Points into the entry, so the report has to go out before the entry is moved into tracks_
    // below.
    const Json* status = entry.is_object() && entry.contains("status") ? &entry["status"] : nullptr;
    report(Json{{"phase", "landed"},
                {"track", std::string(name)},
                {"status", status ? *status : Json(nullptr)},
                {"i", i},
                {"n", n}});
    tracks_[std::string(name)] = std::move(entry);
    return Step::kept;
  }

  // Builds the whole document anew from the members each time; the flag tells an interim save from
  // the final one.
  core::Status save(bool complete) {
    return save_reading(path_, build_reading(sha_, bytes_, facts_, shape_, tracks_, created_, complete));
  }

  const RunInput& in_;
  const RunTools& tools_;
  const bool force_;
  std::string sha_;
  std::uint64_t bytes_ = 0;
  fs::path path_;
  FileFacts facts_;
  Json shape_;
  std::uint64_t created_ = 0;
  // Starts with the stored reading's entries, if any, and is the single place where each step puts
  // its results.
  Json tracks_ = Json::object();
  bool sound_ = false;
  bool picture_ = false;
  std::string_view sound_reason_;
  std::string_view picture_reason_;
  // Last: stopped and joined before anything its call reads goes.
  facts::Beside pixelprobe_;
};

}  // namespace

// Carries over just the parts of the probe's answer that a run uses, so that Run does not depend
// on the probe's own type.
Verdict preflight_with(const std::string& ffprobe, const fs::path& file) {
  const auto v = ingest_preflight::preflight_path(file.string(), ffprobe);
  Verdict out;
  out.ok = v.ok;
  out.has_audio = v.has_audio;
  out.has_video = v.has_video;
  out.refusal = v.refusal;
  out.refusal_code = v.refusal_code;
  out.duration_ms = v.duration_ms;
  out.shape = editor_local::page_facts(v);
  return out;
}

FillAnswer facts_fill(const RunInput& in, const FillRequest& request, const facts::Spine& spine) {
  facts::RunInput input;
  input.context = facts::SpineContext{in.resources, in.cache_root, in.speech_model, in.file.string()};
  input.has_audio = request.has_sound;
  input.has_video = request.has_picture;
  input.no_audio_reason = request.sound_reason;
  input.no_picture_reason = request.picture_reason;
  const std::function<bool()> keep_going = request.keep_going ? request.keep_going : [] { return true; };
  const facts::Sink sink = request.progress ? request.progress : [](const Json&) {};
  auto ran = facts::run_tracks(input, keep_going, sink, spine);
  FillAnswer answer;
  // A stop that arrives just as the tracks finish also counts as cancelled, and their entries are
  // dropped.
  if (std::holds_alternative<facts::Cancelled>(ran) || !keep_going()) {
    answer.cancelled = true;
    return answer;
  }
  for (auto& [name, entry] : std::get<facts::Ran>(ran).tracks) answer.entries[name] = std::move(entry);
  return answer;
}

// The tools hold their own copy of the input, so they stay usable after the caller's is gone. The
// probe tool is looked up once, here, and not at each call.
RunTools machine_tools(const RunInput& in) {
  RunTools tools;
  tools.preflight = [ffprobe = runtime::resolve_tool("TRIMHALL_FFPROBE_BIN", "ffprobe")](const fs::path& file) {
    return preflight_with(ffprobe, file);
  };
  tools.source_sha = [root = in.cache_root](const fs::path& file) { return perception_spine::source_sha(root, file); };
  tools.analyze = [in, params = facts::spine_params()](const std::string& track, const std::optional<std::string>& seed,
                                                       const std::function<bool()>& keep_going,
                                                       const std::function<void(const Json&)>& progress) {
    // The options keep their own default when no stop test is given.
    perception_spine::RunOptions options;
    if (keep_going) options.keep_going = keep_going;
    const perception_spine::Observer observer = progress ? progress : [](const Json&) {};
    return perception_spine::analyze_blocking_seeded(in.resources, in.cache_root, in.speech_model, in.file.string(),
                                                     {track}, params, false, observer, options, seed);
  };
  // The same call as for a single track, but with the whole list, so that the tracks can share one
  // decode.
  tools.analyze_together = [in, params = facts::spine_params()](const std::vector<std::string>& tracks,
                                                                const std::optional<std::string>& seed,
                                                                const std::function<bool()>& keep_going,
                                                                const std::function<void(const Json&)>& progress) {
    perception_spine::RunOptions options;
    if (keep_going) options.keep_going = keep_going;
    const perception_spine::Observer observer = progress ? progress : [](const Json&) {};
    return perception_spine::analyze_blocking_seeded(in.resources, in.cache_root, in.speech_model, in.file.string(),
                                                     tracks, params, false, observer, options, seed);
  };
  tools.fill = [in](const FillRequest& request) { return facts_fill(in, request); };
  tools.hold = [] { return frame_describer::app_facts_hold().has_value(); };
  tools.side_by_side = [] { return facts::measured_side_by_side(core::free_cores()); };
  return tools;
}

core::Result<Outcome> run_reading(const RunInput& in, const RunTools& tools) { return Run(in, tools).go(); }

RunAnswer reading_body(const RunInput& in, const RunTools& tools, const Binder& binder) {
  RunAnswer answer;
  answer.outcome = run_reading(in, tools);
  // Nothing is bound for a failed or cancelled run. A reading that was already stored does go on,
  // so media that began waiting later are bound as well.
  if (!answer.outcome || answer.outcome->cancelled) return answer;
  const Json& doc = answer.outcome->document;
  auto sha = doc.is_object() ? doc.find("source_sha256") : doc.end();
  if (!doc.is_object() || sha == doc.end() || !sha->is_string()) return answer;
  const std::string& sha256 = sha->get_ref<const std::string&>();
  // Copied out so that the registry is unlocked again before any binding starts. The row may be
  // gone by now, in which case no media are waiting.
  std::vector<std::string> waiting;
  {
    auto j = jobs();
    auto row = j.rows.find(Key{in.project_id, in.token});
    if (row != j.rows.end()) waiting = row->second.waiting_media;
  }
  if (binder.bind) {
    for (const auto& media : waiting) {
      auto bound = binder.bind(in.data, sha256, in.project_id, media);
      // Only bindings that were really written are listed; a failure or any other answer is passed
      // over and does not fail the reading.
      if (bound && *bound == "written") answer.bound.emplace_back(in.project_id, media);
    }
  }
  // Runs after the waiting media, for the pairs remembered for this hash, and its pairs are added
  // to the same list.
  if (binder.bind_remembered) {
    for (auto& pair : binder.bind_remembered(in.data, sha256)) answer.bound.push_back(std::move(pair));
  }
  return answer;
}

}  // namespace marlow::readings
