/*
 * Runs the media analyzers as child processes and turns the marked part of their output into a
 * JSON text or an error sentence. run_analyzer_while picks a branch by name, which checks the tool
 * and its inputs, writes inputs such as the transcript to the scratch folder and launches a
 * command built from the analyzer's entry in ROWS; judge or facts_answer then decides whether the
 * output counts. run_picture_tracks does the same for several tracks answered by one child.
 * Transcript, energy and shots are passed in by the caller, so the analyzers that need them must
 * come after those that make them.
 */
#include "analysis/analyzer_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "analysis/perception.hpp"
#include "analysis/speaker_gate.hpp"
#include "core/atomic_write.hpp"
#include "core/text.hpp"
#include "runtime/native_events.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::perception_spine {

std::atomic<std::uint32_t> READS{0};

// The keep-going predicate of a run that the caller may not stop.
bool always() { return true; }

namespace {

using core::Json;

// How an answer is judged.
enum class Accept {
  AnyObject,   // any marked object: its "ok": false ("no sound", "no faces") is a result too
  NotOkFalse,  // any marked object that does not say "ok": false, refused in the marked text's own words
  Facts,       // "ok" true and an array at the row's pointer
};

// The tools that command_for makes known to the child through its environment; None leaves the
// command's environment as it is.
enum class Env { None, Path, FfmpegWhisper, FfmpegFfprobe };

// One analyzer that runs a child of its own.
struct Row {
  std::string_view name;
  bool node;                 // a script given to node; else a program of the tool folder
  std::string_view program;  // the file in the tool folder
  Env env;
  std::string_view label;  // the stage of its progress values
  // What marked_raw looks for to find the answer in the child's output.
  std::string_view marker;
  Accept accept;
  // A JSON pointer to the array an answer must hold: "/dead_air/spans" asks for an array "spans"
  // inside the object "dead_air".
  std::string_view pointer;  // Facts only
  bool facts;                // stopped by the caller's keep-going predicate
};

// Names are unique here, but programs and markers need not be: semantics and lexicon run the same
// program under the same marker and differ in their arguments and in how run_lexicon judges the
// answer. The order carries no meaning except that row() falls back to the first entry.
constexpr Row ROWS[] = {
    {"transcribe", true, "transcribe.mjs", Env::FfmpegWhisper, "transcribe", "__TRIMHALL_TRANSCRIBE__",
     Accept::NotOkFalse, "", false},
    {"prosody", false, "prosody", Env::None, "prosody", "__TRIMHALL_PROSODY__", Accept::AnyObject, "", false},
    {"semantics", false, "semantics", Env::None, "semantics", "__TRIMHALL_SEMANTICS__", Accept::AnyObject, "", false},
    {"camwatch", false, "camwatch", Env::None, "camwatch", "__TRIMHALL_ACTIVITY__", Accept::AnyObject, "", false},
    {"figurefollow", false, "figurefollow", Env::None, "track subject", "__TRIMHALL_TRACK__", Accept::AnyObject, "",
     false},
    {"read", true, "read.mjs", Env::Path, "read", "__TRIMHALL_READ__", Accept::NotOkFalse, "", false},
    {"shots", true, "shot_boundaries.mjs", Env::FfmpegFfprobe, "shots", "__TRIMHALL_SHOTS__", Accept::NotOkFalse, "",
     false},
    {"lexicon", false, "semantics", Env::None, "lexicon", "__TRIMHALL_SEMANTICS__", Accept::AnyObject, "", false},
    {"pixelprobe", false, "pixelprobe", Env::None, "pixelprobe", "__TRIMHALL_PIXELPROBE__", Accept::Facts, "/spans",
     true},
    {"sonoprobe", false, "sonoprobe", Env::Path, "sonoprobe", "__TRIMHALL_SONOPROBE__", Accept::Facts,
     "/dead_air/spans", true},
    {"picture_facts", true, "picture_facts.mjs", Env::FfmpegFfprobe, "picture_facts", "__TRIMHALL_PICTURE_FACTS__",
     Accept::Facts, "/black/spans", true},
    {"motion_facts", true, "motion_facts.mjs", Env::FfmpegFfprobe, "motion_facts", "__TRIMHALL_MOTION_FACTS__",
     Accept::Facts, "/shots", true},
    // Not an analyzer: shots, picture_facts and motion_facts from one decode.
    {"picture_tracks", true, "picture_tracks.mjs", Env::FfmpegFfprobe, "picture_tracks", "", Accept::Facts, "", true},
    {"conform_facts", true, "conform_facts.mjs", Env::FfmpegFfprobe, "conform_facts", "__TRIMHALL_CONFORM_FACTS__",
     Accept::Facts, "/offsets/streams", true},
};

// The reference points into ROWS and stays valid for the whole run of the program. A name without
// an entry would get the transcribe row, so a new analyzer needs its entry before a branch asks
// for it.
const Row& row(std::string_view name) {
  for (const auto& r : ROWS)
    if (r.name == name) return r;
  return ROWS[0];  // never reached: callers dispatch on known names
}

fs::path tool_path(const fs::path& resources, std::string_view file) {
  return resources / "sidecar" / std::string(file);
}

// stat follows links, so a link to a regular file counts as present while a folder does not.
// Asking before the launch lets a missing tool be reported as missing instead of as a failed
// start.
bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The fallback stands in only for an absent key; a key present with an empty value passes that
// empty value on.
std::string param_or(const Params& params, const std::string& key, std::string_view fallback) {
  auto it = params.find(key);
  return it == params.end() ? std::string(fallback) : it->second;
}

// The error names the scratch file, since one analyzer may write several.
core::Status write_scratch(const fs::path& scratch, std::string_view file, std::string_view text) {
  auto written = core::atomic_write(scratch / std::string(file), text);
  if (!written) return core::err(fmt::format("write {}: {}", file, written.error()));
  return {};
}

// The command of a row: node with the script, or the tool itself, then the arguments, with the
// row's environment.
core::Command command_for(const Row& r, const fs::path& resources, std::vector<std::string> args,
                          const std::string& speech_model = {}) {
  core::Command cmd;
  const fs::path file = tool_path(resources, r.program);
  if (r.node) {
    // Node takes the script as its first argument, so it has to go in before the analyzer's own
    // arguments are appended.
    cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
    cmd.args.push_back(file.string());
  } else {
    cmd.program = file.string();
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (r.env == Env::Path) child_runner::add_tool_env(cmd);
  if (r.env == Env::FfmpegWhisper) {
    child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_WHISPER);
    // Only the transcribe row has this environment; for the other rows the speech model is left
    // empty and never read.
    cmd.env[runtime::WHISPER_MODEL_VAR] = speech_model;
  }
  if (r.env == Env::FfmpegFfprobe)
    child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE);
  return cmd;
}

// Runs the child as the leader of its own group, registered with the quit kill until it is
// reaped. Only the facts analyzers answer to the caller's keep-going predicate.
core::Result<FactsRun> launch(const Row& r, core::Command cmd, const Observer& observer, const RunOptions& options) {
  // The runner is given the label, not the name, so its start failures speak of the label;
  // run_error puts the name back.
  return run_facts_child(std::move(cmd), r.label, observer,
                         r.facts ? options.keep_going : std::function<bool()>(always));
}

// The first n characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0, seen = 0;
  for (; at < text.size(); ++at) {
    // A byte whose top bits are 10 continues a character and is not counted. The loop stops only
    // on a leading byte, so no character is cut in half: for "aéb" and n = 2 it passes "a" and
    // both bytes of "é", stops at "b" and returns three bytes.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == n) break;
    ++seen;
  }
  return std::string(text.substr(0, at));
}

// The runner's error in the analyzer's own words: its start failure named after the analyzer.
std::string run_error(const Row& r, std::string_view label, const std::string& error) {
  // The label can differ from the name: "track subject spawn failed: X" becomes "figurefollow
  // spawn failed: X". The label is a parameter because a picture track's run fails under the
  // shared row's label. Errors of other shapes pass unchanged.
  const std::string spawn = fmt::format("{} spawn failed: ", label);
  if (error.starts_with(spawn)) return fmt::format("{} spawn failed: {}", r.name, error.substr(spawn.size()));
  return error;
}

// The sentence of an answer that says it failed, or nothing. Only the rows judged by the marked
// text refuse it; the others' "ok": false answer is their result.
std::optional<std::string> said_failed(const Row& r, const std::string& text) {
  if (r.accept != Accept::NotOkFalse) return std::nullopt;
  // The plain search settles the compact spelling without parsing, even when the text is not
  // readable JSON. The parse below finds spellings with white space, such as "ok" : false.
  bool failed = text.find("\"ok\":false") != std::string::npos;
  if (!failed) {
    auto doc = core::parse_json(text);
    // Text that is no JSON object, or whose "ok" is absent or not a boolean, has not said that it
    // failed and is let through as a result.
    if (!doc || !doc->is_object()) return std::nullopt;
    auto ok = doc->find("ok");
    failed = ok != doc->end() && ok->is_boolean() && !ok->get<bool>();
  }
  if (!failed) return std::nullopt;
  // Transcription hands on its whole answer; the other rows are cut to 300 characters.
  if (r.name == "transcribe") return fmt::format("transcription failed: {}", text);
  return fmt::format("{} failed: {}", r.name, first_chars(text, 300));
}

// The common end of the rows judged by their marked object.
core::Result<std::string> judge(const Row& r, const core::Result<FactsRun>& run) {
  // Three ways to fail, in order: the child did not run, it printed nothing under its marker, or
  // the marked text says that it failed. The exit status is not looked at here, so a marked answer
  // counts however the child ended.
  if (!run) return core::err(run_error(r, r.label, run.error()));
  auto text = marked_raw(run->out, r.marker);
  if (!text) return core::err(fmt::format("{} produced no result (stderr: {})", r.name, tail_bytes(run->err)));
  if (auto failed = said_failed(r, *text)) return core::err(*failed);
  return *text;
}

// Does not check that the tool exists: callers do so first, in their own words.
core::Result<std::string> run_row(const Row& r, const fs::path& resources, std::vector<std::string> args,
                                  const Observer& observer, const RunOptions& options, const std::string& speech = {}) {
  return judge(r, launch(r, command_for(r, resources, std::move(args), speech), observer, options));
}

core::Result<std::string> run_facts(const Row& r, const fs::path& resources, std::vector<std::string> args,
                                    const Observer& observer, const RunOptions& options) {
  // Unlike run_row, this checks for the tool itself and requires "ok" true with an array at the
  // row's pointer.
  if (!present(tool_path(resources, r.program))) return core::err(fmt::format("{} sidecar missing", r.name));
  auto run = launch(r, command_for(r, resources, std::move(args)), observer, options);
  if (!run) return core::err(run.error());
  return facts_answer(run->out, r.marker, r.label, r.pointer);
}

core::Result<std::string> run_read(const fs::path& resources, const fs::path& scratch, const Params& params,
                                   const std::optional<std::string>& transcript,
                                   const std::optional<std::string>& energy, const Observer& observer) {
  if (!transcript) return core::err("read needs the transcript; ask for `transcribe` in the same call");
  // Held until the function returns by whichever path, so it spans the preparation, the child's
  // run and the judging.
  const ReadHold hold;
  auto it = params.find("energy");
  // Only the exact text "1" asks for peaks; "true" or "yes" leaves them off.
  const bool peaks = it != params.end() && it->second == "1";
  // Refused before any file is written, so a reading asked for with peaks is never quietly made
  // without them.
  if (peaks && !energy)
    return core::err(
        "read was asked for energy peaks but no audio_energy payload reached it: ask for `audio_energy` in the same "
        "call, and check it did not fail");
  const Row& r = row("read");
  const fs::path script = tool_path(resources, r.program);
  if (!present(script)) return core::err(fmt::format("read sidecar missing: {}", script.string()));
  if (auto w = write_scratch(scratch, "read-words.json", *transcript); !w) return core::err(w.error());
  // The defaults are texts because they go straight onto the command line; the values in `params`
  // are passed on unchecked.
  std::vector<std::string> args = {"--words",
                                   (scratch / "read-words.json").string(),
                                   "--backend",
                                   param_or(params, "backend", "afm"),
                                   "--words-per-window",
                                   param_or(params, "words_per_window", "450"),
                                   "--max-windows",
                                   param_or(params, "max_windows", "24"),
                                   "--seed",
                                   param_or(params, "seed", "7")};
  if (peaks) {
    if (auto w = write_scratch(scratch, "read-energy.json", *energy); !w) return core::err(w.error());
    args.insert(args.end(), {"--energy", (scratch / "read-energy.json").string()});
  }
  // An empty value counts as not given, since the option would otherwise arrive with an empty
  // argument.
  if (auto a = params.find("angles"); a != params.end() && !a->second.empty())
    args.insert(args.end(), {"--angles", a->second});
  // Not lowered: a reading waits on it.
  auto run = run_facts_child(command_for(r, resources, std::move(args)), "read", observer, always, false, false);
  if (!run) return core::err(run_error(r, "read", run.error()));
  // Only a child that failed without printing anything is reported by its exit status. Once there
  // is output, the marked text decides.
  if (run->out.empty() && !run->status.success())
    return core::err(fmt::format("read exited {} (stderr: {})", run->status.describe(), tail_bytes(run->err)));
  auto text = marked_raw(run->out, r.marker);
  if (!text) return core::err("read produced no result");
  if (auto failed = said_failed(r, *text)) return core::err(*failed);
  return *text;
}

// A track's answer from the shared picture run: judged as its own run would be; a track the run
// left unanswered fails with how the run ended.
core::Result<std::string> picture_track_answer(const Row& r, const FactsRun& run) {
  // Looked for first so that a missing answer can say how the shared child ended, which neither
  // judge nor facts_answer reports.
  if (!marked_raw(run.out, r.marker)) {
    return core::err(fmt::format("{} produced no result: the picture tracks' run ended with {} (stderr: {})", r.name,
                                 run.status.describe(), tail_bytes(run.err)));
  }
  // picture_facts and motion_facts go this way; shots, whose row is NotOkFalse, is judged by its
  // marked text.
  if (r.accept == Accept::Facts) return facts_answer(run.out, r.marker, r.label, r.pointer);
  return judge(r, run);
}

}  // namespace

// run_picture_tracks refuses names outside this set, so it has to match the tracks that the shared
// script can answer.
bool shares_picture_decode(std::string_view name) {
  return name == "shots" || name == "picture_facts" || name == "motion_facts";
}

// Reads the same flag that launch uses to pass on the keep-going predicate. A name without a row,
// such as audio_energy, gives false.
bool stops_when_asked(std::string_view name) {
  return std::any_of(std::begin(ROWS), std::end(ROWS), [&](const Row& r) { return r.name == name && r.facts; });
}

// The answer has an entry for each requested name, on failure too: trouble before the launch gives
// all of them the same error, while after it each track is judged alone, so one can fail beside
// others that succeed.
std::map<std::string, core::Result<std::string>> run_picture_tracks(
    const fs::path& resources, const std::vector<std::string>& names, const fs::path& source, const fs::path& scratch,
    const Params& shots_params, const SourceContext& ctx, const Observer& observer, const RunOptions& options) {
  std::map<std::string, core::Result<std::string>> out;
  const auto every = [&](const std::string& error) {
    for (const auto& name : names) out.insert_or_assign(name, core::err(error));
    return out;
  };
  const Row& shared = row("picture_tracks");
  if (!present(tool_path(resources, shared.program))) return every("picture tracks sidecar missing");
  std::string tracks;
  for (const auto& name : names) {
    // One wrong name refuses the whole call before a child is started.
    if (!shares_picture_decode(name)) return every(fmt::format("spine: {} is not a picture track", name));
    // Joins the names with commas: shots and motion_facts become "shots,motion_facts".
    tracks += (tracks.empty() ? "" : ",") + name;
  }
  std::vector<std::string> args = {"--in", source.string(), "--tracks",
                                   tracks, "--threshold",   param_or(shots_params, "threshold", "0.3")};
  // Known shots are handed over as cuts. The file is written even when the list is empty; without
  // shots the option is left out.
  if (ctx.shots) {
    if (auto w = write_scratch(scratch, "picture-tracks-cuts.txt", cuts_arg(*ctx.shots)); !w) return every(w.error());
    args.insert(args.end(), {"--cuts-file", (scratch / "picture-tracks-cuts.txt").string()});
  }
  auto run = launch(shared, command_for(shared, resources, std::move(args)), observer, options);
  for (const auto& name : names) {
    const Row& r = row(name);
    // When the child did not run, each track gets the runner's error, with the shared label in a
    // start failure replaced by the track's own name.
    out.insert_or_assign(name,
                         run ? picture_track_answer(r, *run) : core::err(run_error(r, shared.label, run.error())));
  }
  return out;
}

core::Result<std::string> facts_answer(std::string_view out, std::string_view marker, std::string_view label,
                                       std::string_view pointer) {
  auto text = marked_raw(out, marker);
  if (!text) return core::err(fmt::format("{} produced no result", label));
  auto doc = core::parse_json(*text);
  if (!doc) return core::err(fmt::format("{} answer unreadable: {}", label, doc.error()));
  // Stands when the answer gives no better reason, including one that says "ok": true but has no
  // array at the pointer.
  std::string error = "an answer without its facts";
  if (doc->is_object()) {
    auto ok = doc->find("ok");
    const bool good = ok != doc->end() && ok->is_boolean() && ok->get<bool>();
    if (good) {
      try {
        // at() throws when the path does not exist. The catch lets that fall through to the
        // default sentence, so missing facts become an ordinary error.
        if (doc->at(Json::json_pointer(std::string(pointer))).is_array()) return *text;
      } catch (const std::exception&) {
      }
    }
    // The answer's own "error" text is used only when "ok" is not true.
    if (auto e = doc->find("error"); !good && e != doc->end() && e->is_string()) error = e->get<std::string>();
  }
  return core::err(fmt::format("{} failed: {}", label, error));
}

// Turns a shots payload into a comma-joined list of cut times in milliseconds. The set sorts them
// and drops repeats: t_ms values 2000, 999.5, 1000 and 0 give "1000,2000", as 999.5 rounds to 1000
// and 0 is left out. An unreadable payload or one without boundaries gives an empty text, not an
// error.
std::string cuts_arg(std::string_view shots) {
  auto doc = core::parse_json(shots);
  std::set<std::int64_t> cuts;
  if (doc && doc->is_object()) {
    auto list = doc->find("boundaries");
    if (list != doc->end() && list->is_array()) {
      for (const auto& b : *list) {
        if (!b.is_object()) continue;
        auto t = b.find("t_ms");
        if (t == b.end() || !t->is_number()) continue;
        std::int64_t ms;
        // The JSON library keeps non-negative integers as unsigned, so these need a range check
        // before the cast: a value above INT64_MAX would turn negative.
        if (t->is_number_integer() && t->is_number_unsigned()) {
          const auto u = t->get<std::uint64_t>();
          if (u > static_cast<std::uint64_t>(INT64_MAX)) continue;
          ms = static_cast<std::int64_t>(u);
        } else if (t->is_number_integer()) {
          ms = t->get<std::int64_t>();
        } else {
          const double rounded = std::round(t->get<double>());  // halves away from zero
          // Only times a signed 64-bit count holds; 2^63 itself does not.
          if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) continue;
          ms = static_cast<std::int64_t>(rounded);
        }
        // Zero and negative times are left out, so the list holds only cuts after the start.
        if (ms > 0) cuts.insert(ms);
      }
    }
  }
  std::string out;
  for (auto c : cuts) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

core::Result<std::string> run_lexicon(const fs::path& resources, std::string_view transcript, const fs::path& scratch,
                                      const Observer& observer) {
  // Uses the semantics program in its "lex" mode, so a missing tool is reported with that name
  // too.
  const Row& r = row("lexicon");
  if (!present(tool_path(resources, r.program))) return core::err("lexicon sidecar missing (semantics)");
  if (auto w = write_scratch(scratch, "lexicon-words.json", transcript); !w) return core::err(w.error());
  core::Command cmd = command_for(r, resources, {"--mode", "lex", "--in", (scratch / "lexicon-words.json").string()});
  // The lexicon row does not answer to the keep-going predicate, so default options lose nothing
  // here.
  auto run = launch(r, std::move(cmd), observer, RunOptions{});
  if (!run) return core::err(run_error(r, r.label, run.error()));
  auto text = marked_raw(run->out, r.marker);
  if (!text) return core::err(fmt::format("lexicon produced no result (stderr: {})", tail_bytes(run->err)));
  auto doc = core::parse_json(*text);
  if (!doc) return core::err(fmt::format("lexicon answer unreadable: {}", doc.error()));
  if (doc->is_object()) {
    auto ok = doc->find("ok");
    // Both "ok": true and a "sentences" member are required; what "sentences" holds is not
    // checked.
    if (ok != doc->end() && ok->is_boolean() && ok->get<bool>() && doc->contains("sentences")) return *text;
    // The answer's own error comes before the general sentence below.
    if (auto e = doc->find("error"); e != doc->end() && e->is_string())
      return core::err(fmt::format("lexicon failed: {}", e->get<std::string>()));
  }
  return core::err("lexicon failed: no sentences in the answer");
}

core::Result<std::pair<std::string, std::uint64_t>> lexicon_from_transcript(const fs::path& resources,
                                                                            std::string_view transcript,
                                                                            const Observer& observer) {
  // For callers without a scratch folder: it makes one of its own and returns the payload with the
  // time taken in milliseconds.
  auto scratch = unique_scratch("marlow-lexicon");
  if (!scratch) return core::err(scratch.error());
  const auto t0 = std::chrono::steady_clock::now();
  auto payload = run_lexicon(resources, transcript, *scratch, observer);
  std::error_code ec;
  // Removed before the payload is looked at, so a failed run leaves no folder behind either. The
  // error code is ignored: a failed cleanup must not cost a finished answer.
  fs::remove_all(*scratch, ec);
  if (!payload) return core::err(payload.error());
  // Read after the cleanup, so the time includes removing the folder as well as the run. The
  // steady clock is not moved by changes to the system time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  return std::pair{std::move(*payload), static_cast<std::uint64_t>(ms)};
}

// Each branch checks its tool and inputs before starting anything, so a refusal names what is
// missing. Most analyzers run through a row of ROWS; audio_energy, speakers and descriptions have
// none and are handed to functions of their own.
core::Result<std::string> run_analyzer_while(const std::string& speech_model, const fs::path& resources,
                                             std::string_view name, const fs::path& source, const fs::path& scratch,
                                             const Params& params, const std::optional<std::string>& transcript,
                                             const std::optional<std::string>& energy, const SourceContext& ctx,
                                             const Observer& observer, const RunOptions& options) {
  const std::string in = source.string();
  if (name == "transcribe") {
    const Row& r = row(name);
    const fs::path script = tool_path(resources, r.program);
    if (!present(script)) return core::err(fmt::format("transcribe sidecar missing: {}", script.string()));
    // A missing model is caught here, before a child starts, so the message can name the call that
    // fetches it.
    if (!present(speech_model))
      return core::err(fmt::format("whisper model missing: {} (call trimhall_ensure_model first)", speech_model));
    return run_row(r, resources, {"--in", in, "--lang", param_or(params, "lang", "en")}, observer, options,
                   speech_model);
  }
  if (name == "shots") {
    const Row& r = row(name);
    const fs::path script = tool_path(resources, r.program);
    if (!present(script)) return core::err(fmt::format("shots sidecar missing: {}", script.string()));
    return run_row(r, resources, {"--in", in, "--threshold", param_or(params, "threshold", "0.3")}, observer, options);
  }
  if (name == "read") return run_read(resources, scratch, params, transcript, energy, observer);
  if (name == "semantics") {
    // The transcript is not made here on demand: it has to come from an earlier transcribe answer.
    if (!transcript) return core::err("semantics needs the transcript; ask for `transcribe` in the same call");
    const Row& r = row(name);
    if (!present(tool_path(resources, r.program))) return core::err("semantics sidecar missing");
    if (auto w = write_scratch(scratch, "words.json", *transcript); !w) return core::err(w.error());
    return run_row(r, resources, {"--mode", "segment", "--in", (scratch / "words.json").string()}, observer, options);
  }
  if (name == "prosody") {
    const Row& r = row(name);
    const fs::path tool = tool_path(resources, r.program);
    if (!present(tool)) return core::err(fmt::format("prosody sidecar missing: {}", tool.string()));
    fs::path wav = source;
    // The tool is given a WAV file. The ending is compared in lower case, so "Take.WAV" is used as
    // it is, while any other source is first extracted to prosody.wav in the scratch folder.
    if (!core::ascii_lower(in).ends_with(".wav")) {
      wav = scratch / "prosody.wav";
      if (auto made = extract_wav(source, wav, observer); !made) return core::err(made.error());
    }
    return run_row(r, resources, {"--in", wav.string(), "--win", param_or(params, "win", "1.0")}, observer, options);
  }
  if (name == "lexicon") {
    if (!transcript) return core::err("lexicon needs the transcript; ask for `transcribe` in the same call");
    return run_lexicon(resources, *transcript, scratch, observer);
  }
  if (name == "camwatch" || name == "figurefollow") {
    const Row& r = row(name);
    const fs::path tool = tool_path(resources, r.program);
    if (!present(tool)) return core::err(fmt::format("{} sidecar missing: {}", name, tool.string()));
    // These two have no default. The checks must stay ahead of params.at below, which throws on an
    // absent key.
    if (!params.count("start_ms")) return core::err(fmt::format("{} needs a start_ms param", name));
    if (!params.count("end_ms")) return core::err(fmt::format("{} needs an end_ms param", name));
    std::vector<std::string> args = {"--in", in, "--start-ms", params.at("start_ms"), "--end-ms", params.at("end_ms")};
    // The same "hz" parameter has different defaults: 4 for camwatch and 8 for figurefollow.
    if (name == "camwatch")
      args.insert(args.end(), {"--hz", param_or(params, "hz", "4"), "--offset-ms", param_or(params, "offset_ms", "0")});
    else args.insert(args.end(), {"--hz", param_or(params, "hz", "8"), "--width", param_or(params, "width", "480")});
    return run_row(r, resources, std::move(args), observer, options);
  }
  // The parameter is called "px" although the tool's option is --max-px.
  if (name == "pixelprobe")
    return run_facts(row(name), resources,
                     {"--in", in, "--hz", param_or(params, "hz", "1"), "--max-px", param_or(params, "px", "1280")},
                     observer, options);
  if (name == "sonoprobe") {
    const Row& r = row(name);
    // run_facts makes this check again; doing it here avoids writing the cuts file for a tool that
    // is not there.
    if (!present(tool_path(resources, r.program))) return core::err("sonoprobe sidecar missing");
    std::vector<std::string> args = {"--in", in, "--ffmpeg", runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg")};
    if (ctx.shots) {
      const std::string cuts = cuts_arg(*ctx.shots);
      // With no cuts found the option is left out, unlike in motion_facts, which passes an empty
      // file.
      if (!cuts.empty()) {
        if (auto w = write_scratch(scratch, "sonoprobe-cuts.txt", cuts); !w) return core::err(w.error());
        args.insert(args.end(), {"--cuts-file", (scratch / "sonoprobe-cuts.txt").string()});
      }
    }
    return run_facts(r, resources, std::move(args), observer, options);
  }
  if (name == "picture_facts" || name == "conform_facts")
    return run_facts(row(name), resources, {"--in", in}, observer, options);
  if (name == "motion_facts") {
    const Row& r = row(name);
    if (!present(tool_path(resources, r.program))) return core::err("motion_facts sidecar missing");
    std::vector<std::string> args = {"--in", in};
    // Shots are optional here: without them the tool runs with no cuts file.
    if (ctx.shots) {
      if (auto w = write_scratch(scratch, "motion-facts-cuts.txt", cuts_arg(*ctx.shots)); !w)
        return core::err(w.error());
      args.insert(args.end(), {"--cuts-file", (scratch / "motion-facts-cuts.txt").string()});
    }
    return run_facts(r, resources, std::move(args), observer, options);
  }
  if (name == "audio_energy") return audio_energy(source, observer);
  // Takes the caller's keep-going predicate directly, since no row decides it here.
  if (name == "speakers")
    return run_speakers(resources, source, scratch, observer, options.keep_going, options.wait_for_speakers);
  if (name == "descriptions") {
    // Missing shots are reported before the deferral below, so a caller learns of the missing
    // input even when nothing could describe the frames now.
    if (!ctx.shots) return core::err("descriptions need the shots; ask for `shots` in the same call");
    // Without eyes nothing is run: the deferral comes back as an error, so the caller has no
    // payload to keep.
    if (!options.eyes) return core::err("descriptions deferred: filled in the background");
    return frame_describer::run(
        *options.eyes, frame_describer::DescribeInput{source, ctx.sha256, ctx.cache_root, *ctx.shots, scratch, observer,
                                                      options.keep_going});
  }
  // Reached only by a name that none of the branches above took.
  return core::err(fmt::format("spine: unknown analyzer {}", name));
}

}  // namespace marlow::perception_spine
