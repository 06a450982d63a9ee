/*
 * Builds the result object the page shows for a finished job: a list of plain sentences under
 * "done", and beside it the values they rest on. page_result drives it, taking rows from
 * sync_rows, untied mics from camera_taps, mic and loudness sentences from backup_lines and, in a
 * cut that read presence, empty_chairs. The engine's JSON is read through small helpers that turn
 * a missing or wrongly typed member into a fallback, so an incomplete answer costs sentences, not
 * the result. Engine ids become labels such as "camera 2" through who, and engine wording is
 * scrubbed before it is quoted.
 */
#include "jobs/cut_result.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "jobs/registry.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;

// Points into `value`, so the text lives only as long as the document it came from.
const std::string* text_at(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The strict counterpart of not_false: a missing or non-boolean value counts as false here.
bool is_true(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A missing or non-boolean value counts as true.
bool not_false(const Json& value, std::string_view key) {
  // Suits flags like "faces_read", where only an explicit false should be taken as a no.
  const Json* m = member(value, key);
  return !(m && m->is_boolean() && !m->get<bool>());
}

// Hands back a reference, so the fallback must be a static: callers keep the result and loop over
// it after this returns. Missing and wrongly typed members both look like an empty list.
const Json& array_at(const Json& value, std::string_view key) {
  static const Json empty = Json::array();
  const Json* m = member(value, key);
  return m && m->is_array() ? *m : empty;
}

const Json& object_at(const Json& value, std::string_view key) {
  static const Json empty = Json::object();
  const Json* m = member(value, key);
  return m && m->is_object() ? *m : empty;
}

double number_or(const Json& value, std::string_view key, double fallback) {
  const Json* m = member(value, key);
  return m && m->is_number() ? m->get<double>() : fallback;
}

// Zero also covers a missing or unreadable number. Callers test for > 0 before speaking, so such a
// value gives no sentence about a duration.
std::uint64_t u64_or_zero(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m) return 0;
  const auto n = core::read_u64(*m);
  return n ? *n : 0;
}

// Reasons are placed inside sentences that bring their own punctuation, so "no match." must lose
// its full stop to avoid "no match..".
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Three labels read "a and b and c"; the sentences using this need no commas.
std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += " and ";
    out += labels[i];
  }
  return out;
}

// Nothing is returned for an id that is not text or names no picked file, and callers then skip
// the element.
std::optional<SourceOf> mapped(const CutPlan& plan, const Json& id) {
  if (!id.is_string()) return std::nullopt;
  return token_of(plan.cameras, plan.mics, id.get_ref<const std::string&>());
}

std::optional<std::string> label_of(const CutPlan& plan, const Json* id) {
  if (!id) return std::nullopt;
  const auto source = mapped(plan, *id);
  if (!source) return std::nullopt;
  return who(plan, source->entry->token, source->role, source->part);
}

// Ids that map to no picked file are dropped, so the result can be shorter than `ids`. The size
// checks in choice_line therefore count only sources that can be named.
std::vector<std::string> labels_of(const CutPlan& plan, const Json& ids) {
  std::vector<std::string> out;
  if (!ids.is_array()) return out;
  for (const auto& id : ids)
    if (auto label = label_of(plan, &id)) out.push_back(std::move(*label));
  return out;
}

// Positions count from 0 and engine ids from 1: position 0 is "S1".
std::string camera_id(std::size_t position) { return fmt::format("S{}", position + 1); }

// 4a: one sentence for a backup choice, or none.
std::optional<std::string> choice_line(const CutPlan& plan, const Json& choice) {
  // A person is named after their camera: "p2" becomes "S2" and is labelled "camera 2". Without a
  // nameable camera there is no sentence, whatever the kind.
  const std::string* person = text_at(choice, "person");
  if (!person || !person->starts_with("p")) return std::nullopt;
  const Json person_camera = "S" + person->substr(1);
  const auto person_label = label_of(plan, &person_camera);
  if (!person_label) return std::nullopt;
  const Json* keep_ids = member(choice, "keep");
  const Json* mute_ids = member(choice, "mute");
  const Json* unread_ids = member(choice, "unread");
  const auto keep = keep_ids ? labels_of(plan, *keep_ids) : std::vector<std::string>{};
  const auto mute = mute_ids ? labels_of(plan, *mute_ids) : std::vector<std::string>{};
  const auto unread = unread_ids ? labels_of(plan, *unread_ids) : std::vector<std::string>{};
  const std::string* kind = text_at(choice, "kind");
  if (!kind) return std::nullopt;
  // A swap needs both the source now used and the one it replaced; with either missing, nothing is
  // said.
  if (*kind == "swap") {
    const auto instead = label_of(plan, member(choice, "instead_of"));
    if (keep.empty() || !instead) return std::nullopt;
    // A numeric gap is quoted, as in "which was 6.0 dB quieter on their words"; without one, the
    // sentence says the replaced source heard nothing.
    const Json* gap = member(choice, "gap_db");
    const std::string clause = gap && gap->is_number()
                                   ? fmt::format("which was {:.1f} dB quieter on their words", gap->get<double>())
                                   : std::string("which heard nothing over their words");
    // Labels and verbs start in lower case, so upper_first makes the finished sentence begin
    // properly: "Used mic 2 for the person on camera 1 ...".
    return core::upper_first(
        fmt::format("used {} for the person on {} instead of {}, {}.", keep[0], *person_label, *instead, clause));
  }
  if (*kind == "apart" && keep.size() >= 2)
    return core::upper_first(fmt::format("{} are both tied to {}; both stay open.", joined(keep), *person_label));
  // keep[0] is the one still heard. One muted source makes a pair, "both hear"; more than one
  // gives "all hear".
  if (*kind == "duplicate" && !keep.empty() && !mute.empty())
    return core::upper_first(
        fmt::format("{} and {} {} the person on {}, so only {} is heard and their voice is not doubled.", keep[0],
                    joined(mute), mute.size() == 1 ? "both hear" : "all hear", *person_label, keep[0]));
  if (*kind == "unmeasured" && keep.size() >= 2)
    return core::upper_first(fmt::format(
        "{} both hear the person on {}, but the loudness of {} could not be read, so both stay open at their own "
        "levels.",
        joined(keep), *person_label, joined(unread)));
  // Reached for an unknown kind, and for a known one whose lists came out too short after mapping.
  return std::nullopt;
}

}  // namespace

// Numbers count from 1 in the plan's order. Any role other than "camera" is looked up among the
// mics, and a token found in neither place would print as 0, so callers pass tokens that came from
// the plan.
std::string who(const CutPlan& plan, std::string_view token, std::string_view role,
                const std::optional<std::string>& part) {
  const auto& list = role == "camera" ? plan.cameras : plan.mics;
  std::size_t number = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].token == token) {
      number = i + 1;
      break;
    }
  std::string suffix;
  if (part) {
    // "L" and "R" are spelled out; for the rest the leading letter is dropped, so "C4" gives "mic
    // 3, channel 4".
    if (*part == "L") suffix = ", left channel";
    else if (*part == "R") suffix = ", right channel";
    else suffix = ", channel " + (part->empty() ? std::string() : part->substr(1));
  }
  return fmt::format("{} {}{}", role, number, suffix);
}

std::string mmss(std::uint64_t ms) {
  // (ms + 500) / 1000 without overflow near the top of the range.
  const std::uint64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  // Minutes are not folded into hours: 59,500 ms prints as "1:00" and 3,600,000 ms as "60:00".
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Collects the mics, or single channels, that still need someone to say which camera shows their
// wearer: those with no tie, and those tied to a camera the engine left out. Without mics the list
// is empty.
Json camera_taps(const CutPlan& plan, const Json& edit) {
  Json taps = Json::array();
  if (plan.mics.empty()) return taps;
  std::unordered_set<std::string_view> left_ids;
  for (const auto& e : array_at(edit, "left_out"))
    if (const std::string* id = text_at(e, "id")) left_ids.insert(*id);
  for (const auto& read : array_at(edit, "mic_reads")) {
    const Json* id = member(read, "id");
    if (!id) continue;
    const auto source = mapped(plan, *id);
    if (!source) continue;
    // An id in mic_reads can also map to a camera; its token is not among the mics, so no position
    // is found and it is skipped.
    std::optional<std::size_t> mic;
    for (std::size_t i = 0; i < plan.mics.size(); ++i)
      if (plan.mics[i].token == source->entry->token) {
        mic = i;
        break;
      }
    if (!mic) continue;
    // A tie for the exact channel beats one for the whole mic. With mic 1 tied to camera 1 and its
    // channel R to camera 2, a read of R uses camera 2 and a read of L falls back to camera 1.
    const Tie* tie = nullptr;
    if (source->part)
      for (const auto& t : plan.ties)
        if (t.mic == *mic && t.channel == source->part) {
          tie = &t;
          break;
        }
    if (!tie)
      for (const auto& t : plan.ties)
        if (t.mic == *mic && !t.channel) {
          tie = &t;
          break;
        }
    // A tie settles the question only while its camera is still in the edit.
    if (tie && !left_ids.contains(camera_id(tie->camera))) continue;
    const std::string& token = plan.mics[*mic].token;
    Json tap = Json::object();
    // The same "token#channel" form that ties_of reads from mic_cameras, so an answer can be sent
    // back under this key.
    tap["key"] = source->part ? token + "#" + *source->part : token;
    tap["mic"] = token;
    tap["part"] = source->part ? Json(*source->part) : Json(nullptr);
    taps.push_back(std::move(tap));
  }
  return taps;
}

// Sentences come in a fixed order: choices, cameras standing in for lost mics, the loudness
// summary, then single speakers, then the standing limit. An edit without a "mic_backup" object
// gives none of them.
BackupLines backup_lines(const CutPlan& plan, const Json& edit, const std::vector<KnownFile>& known) {
  BackupLines out;
  const Json* backup = member(edit, "mic_backup");
  if (!backup || !backup->is_object()) return out;

  for (const auto& choice : array_at(*backup, "choices")) {
    const std::string* kind = text_at(choice, "kind");
    // Swaps are counted by kind alone, so the count can be higher than the number of swap
    // sentences when choice_line cannot name a source.
    if (kind && *kind == "swap") ++out.swaps;
    if (auto line = choice_line(plan, choice)) out.sentences.push_back(std::move(*line));
  }

  for (const auto& fallback : array_at(*backup, "fallbacks")) {
    // "for" names a microphone and "camera" a camera; anything else says nothing true.
    const Json* for_id = member(fallback, "for");
    const Json* camera_ref = member(fallback, "camera");
    const auto mic = for_id ? mapped(plan, *for_id) : std::nullopt;
    const auto camera = camera_ref ? mapped(plan, *camera_ref) : std::nullopt;
    // Both roles are checked because the sentence says a mic was replaced by a camera's sound; ids
    // the other way round would make it untrue.
    if (!mic || mic->role != "mic" || !camera || camera->role != "camera") continue;
    const std::string for_label = who(plan, mic->entry->token, mic->role, mic->part);
    const std::string camera_label = who(plan, camera->entry->token, camera->role, camera->part);
    // The reason comes from the first left-out element with the same id: its "why", else its
    // "verdict", else this default.
    std::string reason = "it was left out";
    for (const auto& e : array_at(edit, "left_out")) {
      const Json* id = member(e, "id");
      if (!id || *id != *for_id) continue;
      if (const std::string* why = text_at(e, "why")) reason = scrub(*why, known);
      else if (const std::string* verdict = text_at(e, "verdict")) reason = scrub(*verdict, known);
      break;
    }
    out.sentences.push_back(core::upper_first(fmt::format(
        "{} is left out ({}), so the person on {} is heard from {}'s own sound, at its own level: with no mic of "
        "theirs, when they talk cannot be found to measure.",
        for_label, trimmed(std::move(reason)), camera_label, camera_label)));
  }

  const Json& loudness = object_at(*backup, "loudness");
  const Json& steps = array_at(loudness, "steps");
  // A step counts as measured when "skipped" is absent or null. Three steps of which one is
  // "short" give 2.
  std::uint64_t measured = 0;
  for (const auto& step : steps) {
    const Json* skipped = member(step, "skipped");
    if (!skipped || skipped->is_null()) ++measured;
  }
  const Json* target = member(loudness, "target_lufs");
  const Json* before = member(loudness, "spread_before_lu");
  const Json* after = member(loudness, "spread_after_lu");
  // Two measured speakers are the least that can be apart. The target must be a number too,
  // although the sentences do not quote it. If anything is missing, out.matched is left as it was.
  if (measured >= 2 && target && target->is_number() && before && before->is_number() && after && after->is_number()) {
    out.matched = measured;
    // A spread below 0.05 would print as "0.0 LU apart", so it is worded as a match instead.
    if (after->get<double>() < 0.05)
      out.sentences.push_back(
          fmt::format("Matched the loudness of {} speakers: they were {:.1f} LU apart on their own mics and now match.",
                      measured, before->get<double>()));
    else
      out.sentences.push_back(fmt::format(
          "Brought the loudness of {} speakers closer: {:.1f} LU apart on their own mics, {:.1f} LU after the "
          "largest step allowed.",
          measured, before->get<double>(), after->get<double>()));
  }
  // Runs whether or not the summary above was written, so a lone speaker who could not be measured
  // is still mentioned.
  for (const auto& step : steps) {
    const auto label = label_of(plan, member(step, "source"));
    if (!label) continue;
    const std::string* skipped = text_at(step, "skipped");
    // A step that was not skipped gets an empty reason here and falls through to the clamped test,
    // as does a reason this code does not know.
    const std::string_view why = skipped ? std::string_view(*skipped) : std::string_view();
    if (why == "unreadable")
      out.sentences.push_back(core::upper_first(
          fmt::format("{}'s loudness could not be read, so it decides nothing and its level is unchanged.", *label)));
    else if (why == "silent")
      out.sentences.push_back(core::upper_first(
          fmt::format("{} has nothing to measure over its speech, so its level is unchanged.", *label)));
    else if (why == "short")
      out.sentences.push_back(
          core::upper_first(fmt::format("{} has {:.1f} s of speech, too little to measure, so its level is unchanged.",
                                        *label, number_or(step, "speech_s", 0))));
    else if (is_true(step, "clamped"))
      out.sentences.push_back(
          core::upper_first(fmt::format("{} needed {:+.1f} dB to match and was moved the most allowed, {:+.1f} dB.",
                                        *label, number_or(step, "want_db", 0), number_or(step, "gain_db", 0))));
  }

  // The engine's own text is only tested for, not shown; the sentence is fixed.
  if (text_at(*backup, "limits"))
    out.sentences.push_back(
        "Each mic keeps one level for the whole cut, so a mic that drops out partway through is not swapped for "
        "that stretch.");
  return out;
}

// Gives both the sentences and the record that page_result stores as "empty_chair". The three
// durations are independent, so one cut can produce a sentence for each.
EmptyChairs empty_chairs(const CutPlan& plan, const Json& edit) {
  EmptyChairs out;
  const Json& chair = object_at(edit, "empty_chair");
  Json failed = Json::array();
  // Collected before the "checked" test because both forms of the record carry the list. Ids that
  // are not cameras are ignored.
  for (const auto& id : array_at(chair, "presence_failed")) {
    const auto source = mapped(plan, id);
    if (!source || source->role != "camera") continue;
    failed.push_back(source->entry->token);
    out.sentences.push_back(fmt::format("Could not check {} for an empty chair.",
                                        who(plan, source->entry->token, source->role, source->part)));
  }
  // Without a check the durations mean nothing, so the record ends here with only "checked" and
  // "presence_failed".
  if (!is_true(chair, "checked")) {
    out.sentences.push_back("Could not check whether someone was in each shot, so empty chairs were not avoided.");
    out.record = Json::object();
    out.record["checked"] = false;
    out.record["presence_failed"] = std::move(failed);
    return out;
  }
  // Holds the token for the record and the label for the sentences.
  std::optional<std::pair<std::string, std::string>> wide;
  if (const Json* w = member(chair, "wide"))
    if (const auto source = mapped(plan, *w); source && source->role == "camera")
      wide.emplace(source->entry->token, who(plan, source->entry->token, source->role, source->part));
  // Only these three words are passed on; anything else is recorded as null.
  std::optional<std::string> wide_source;
  if (const std::string* s = text_at(chair, "wide_source"); s && (*s == "presence" || *s == "given" || *s == "faces"))
    wide_source = *s;
  const std::uint64_t to_wide = u64_or_zero(chair, "to_wide_ms");
  const std::uint64_t held = u64_or_zero(chair, "held_ms");
  const std::uint64_t left = u64_or_zero(chair, "left_ms");
  // Time on the wide is mentioned only if the wide camera can be named; the record keeps the
  // number either way. 75,000 ms reads "1:15".
  if (to_wide > 0 && wide) {
    out.sentences.push_back(
        fmt::format("Showed {}, the wide, for {} where a chair was empty.", wide->second, mmss(to_wide)));
    // True also when wide_source is empty, since an empty optional differs from any text. Only a
    // wide the user named goes without the request to correct it.
    if (wide_source != "given")
      out.sentences.push_back(fmt::format(
          "{} is taken as the wide because it shows the most people. Say which camera is the wide if it is not.",
          core::upper_first(wide->second)));
  }
  if (held > 0)
    out.sentences.push_back(fmt::format(
        "A chair was empty for {} and there is no wide camera, so the cut stayed on someone in their seat there.",
        mmss(held)));
  if (left > 0)
    out.sentences.push_back(
        fmt::format("Every chair was empty for {}, so the cut stayed where it was there.", mmss(left)));
  out.record = Json::object();
  out.record["checked"] = true;
  out.record["held_ms"] = held;
  out.record["left_ms"] = left;
  out.record["presence_failed"] = std::move(failed);
  out.record["to_wide_ms"] = to_wide;
  out.record["wide"] = wide ? Json(wide->first) : Json(nullptr);
  out.record["wide_source"] = wide_source ? Json(*wide_source) : Json(nullptr);
  return out;
}

// The order of the pushes into `done` is the order the page gets. The rows and taps are worked out
// first because both the sentences and the final fields need them. A sync result uses neither
// `render` nor `outputs`.
Json page_result(const CutPlan& plan, const Json& edit, const Json& render, const Outputs& outputs,
                 const std::vector<KnownFile>& known) {
  const bool cut = plan.mode == CutMode::Cut;
  std::vector<std::string> done;
  const AngleRows rows = sync_rows(plan, edit, known);
  const Json taps = camera_taps(plan, edit);

  // Lined up: each camera, and each whole microphone, counted once however often it is listed.
  std::unordered_set<std::string> cameras_out, mics_out;
  // Sets are used because one file can have several left-out rows. With 3 cameras and one of them
  // listed twice, the count is 2 of 3. A mic that lost only one channel still counts as lined up.
  for (const auto& row : rows.left_out) {
    const std::string& role = row["role"].get_ref<const std::string&>();
    const std::string& token = row["token"].get_ref<const std::string&>();
    if (role == "camera") cameras_out.insert(token);
    else if (row["part"].is_null()) mics_out.insert(token);
  }
  const std::size_t cameras = plan.cameras.size(), mics = plan.mics.size();
  // Taking the smaller number first keeps the unsigned subtraction from wrapping below zero.
  const std::size_t cameras_in = cameras - std::min(cameras, cameras_out.size());
  const std::size_t mics_in = mics - std::min(mics, mics_out.size());
  if (mics > 0)
    done.push_back(fmt::format("Lined up {} of {} cameras and {} of {} mics.", cameras_in, cameras, mics_in, mics));
  else done.push_back(fmt::format("Lined up {} of {} cameras.", cameras_in, cameras));

  for (const auto& row : rows.left_out) {
    const std::string& token = row["token"].get_ref<const std::string&>();
    // Guards who(), which would print number 0 for a token in neither list.
    bool known_token = false;
    for (const auto* list : {&plan.cameras, &plan.mics})
      for (const auto& e : *list) known_token = known_token || e.token == token;
    if (!known_token) continue;
    // The engine's explanation is preferred, then its verdict, then this wording.
    std::string reason = "it did not line up";
    if (row["why"].is_string()) reason = row["why"].get<std::string>();
    else if (row["verdict"].is_string()) reason = row["verdict"].get<std::string>();  // already scrubbed
    const std::optional<std::string> part =
        row["part"].is_string() ? std::optional<std::string>(row["part"].get<std::string>()) : std::nullopt;
    const std::string role = row["role"].is_string() ? row["role"].get<std::string>() : std::string();
    // One sentence per row, so two lost channels of one mic are each named.
    done.push_back(fmt::format("Left out {}: {}.", who(plan, token, role, part), trimmed(std::move(reason))));
  }

  BackupLines backup = backup_lines(plan, edit, known);
  // Only the sentences are moved out; backup.matched and backup.swaps are still read further down
  // for "mic_counts".
  for (auto& s : backup.sentences) done.push_back(std::move(s));

  Json result = Json::object();
  const Json& timings = object_at(edit, "timings_s");
  // Despite its name it copies any engine value for the page, such as "captions_burned" or "cuts",
  // scrubbed, and null when absent.
  const auto timing = [&](const Json& from, std::string_view key) {
    const Json* m = member(from, key);
    return m ? scrubbed_copy(*m, known) : Json(nullptr);
  };

  if (cut) {
    std::string follow;
    // Each branch sets the sentence and the matching "speaker_follow" word together, so the two
    // cannot disagree; a new case has to set both.
    if (is_true(edit, "speaker_aware")) {
      const std::string* how = text_at(edit, "mic_cameras");
      const bool faces = not_false(edit, "faces_read");
      const std::string_view mode = how ? std::string_view(*how) : std::string_view();
      if (mode == "given") {
        done.push_back(
            "Cut to whoever is talking, from each person's own mic and your answers about who is on each camera.");
        follow = "mics_and_map";
      } else if (mode == "partial" && !faces) {
        // The number of mics without a camera is the number of taps, so the sentence agrees with
        // "needs_camera_tap".
        const std::size_t n = taps.size();
        done.push_back(fmt::format(
            "Cut to whoever is talking on the mics tied to a camera; {} {} no camera yet, so the cut stays put while "
            "{}.",
            n, n == 1 ? "mic has" : "mics have", n == 1 ? "its wearer talks" : "their wearers talk"));
        follow = "mics_partial";
      } else if (mode == "lips" && faces) {
        done.push_back(
            "Cut to whoever is talking, from each person's own mic, with who is on which camera read from their lips.");
        follow = "mics_and_lips";
      } else {
        // Also the fallback: a missing or unknown "mic_cameras" ends here, and so does "partial"
        // when faces were read.
        done.push_back("Cut to whoever is talking, read from their lips against the sound.");
        follow = "lips";
      }
    } else {
      const std::string* why = text_at(edit, "speaker_reason");
      const std::string_view r = why ? std::string_view(*why) : std::string_view();
      // An unknown reason keeps this wording. Only "faces_off" adds a tail, because there the user
      // can act by tying mics to cameras.
      std::string_view reason = "it could not tell who was talking", tail;
      if (r == "faces_off") {
        reason = "faces were not read and no mic is tied to a camera";
        tail = " Say who is on each camera to follow the speaker.";
      } else if (r == "angles_identical") {
        reason = "two cameras show the same picture";
      } else if (r == "weak_face_signal") {
        reason = "the faces were too hard to read";
      } else if (r == "no_activity") {
        reason = "no faces could be read on the cameras";
      } else if (r == "angles_tied") {
        reason = "the cameras' lips did not tell the talkers apart";
      }
      done.push_back(fmt::format("Held one camera and changed on pauses, because {}.{}", reason, tail));
      follow = "held";
    }

    // Stays null when presence was not asked for, which differs from a record with "checked"
    // false, where it was asked for but not done.
    Json chair_record(nullptr);
    if (plan.read_presence) {
      EmptyChairs chairs = empty_chairs(plan, edit);
      for (auto& s : chairs.sentences) done.push_back(std::move(s));
      chair_record = std::move(chairs.record);
    }

    Json tightened(nullptr);
    // No object means no tighten result, and the page gets null. An object with 0 cuts still gets
    // a sentence and a record.
    if (outputs.tightened.is_object()) {
      const std::uint64_t cuts = u64_or_zero(outputs.tightened, "cuts");
      const double removed = number_or(outputs.tightened, "removed_s", 0);
      if (cuts > 0)
        done.push_back(fmt::format("Tightened it: {} {} out, {:.1f} s shorter.", cuts,
                                   cuts == 1 ? "stretch" : "stretches", removed));
      else done.push_back("Tighten found nothing to take out.");
      tightened = Json::object();
      // Copied as the engine gave them, so a missing number is null here although the sentence
      // above counted it as 0.
      tightened["cuts"] = timing(outputs.tightened, "cuts");
      tightened["removed_s"] = timing(outputs.tightened, "removed_s");
    }

    // The cut is announced only when the engine said ok and a render file was also registered in
    // the outputs.
    if (is_true(render, "ok") && outputs.render)
      done.push_back(fmt::format("Made a {} cut on this computer.", mmss(outputs.duration_ms)));
    if (outputs.premiere) done.push_back("Wrote a Premiere timeline over the original camera and mic files.");
    if (outputs.srt) done.push_back("The captions are a subtitle file beside the cut, not in the picture.");
    // Without an upload copy the stated reason picks the sentence, and with no reason nothing is
    // said. With one, a path different from the render's means a separate smaller copy was made.
    if (!outputs.upload) {
      if (outputs.upload_why && *outputs.upload_why == WHY_TOO_LONG)
        done.push_back(fmt::format("The cut runs {}, past the editor's {} minutes, so it stays on this computer.",
                                   mmss(outputs.duration_ms), 60));
      else if (outputs.upload_why)
        done.push_back("The cut is too large for the editor's upload limit, so it stays on this computer.");
    } else if (!outputs.render || *outputs.upload != *outputs.render) {
      done.push_back("Made a smaller copy of the cut so it fits the editor's upload limit.");
    }

    // A kind with no token becomes null, so the page always finds the key.
    const auto token = [&](const char* kind) {
      const auto it = outputs.tokens.find(kind);
      return it == outputs.tokens.end() ? Json(nullptr) : Json(it->second);
    };
    result["bytes"] = outputs.bytes;
    result["captions_burned"] = timing(outputs.render_facts, "captions_burned");
    result["done"] = nullptr;  // filled below, keeping the keys in order
    result["duration_ms"] = outputs.duration_ms;
    result["empty_chair"] = std::move(chair_record);
    // This and the other fields set again after the branch are placeholders too.
    result["faces_read"] = false;
    result["height"] = plan.canvas.height;
    result["left_out"] = nullptr;
    Json counts = Json::object();
    counts["matched"] = backup.matched;
    counts["swaps"] = backup.swaps;
    result["mic_counts"] = std::move(counts);
    result["needs_camera_tap"] = nullptr;
    result["ok"] = true;
    result["premiere"] = token("premiere");
    result["presence_read"] = false;
    result["render"] = token("render");
    result["speaker_follow"] = follow;
    result["srt"] = token("srt");
    result["sync"] = nullptr;
    Json t = Json::object();
    t["edit"] = timing(timings, "edit");
    t["plan"] = timing(timings, "plan");
    // The render's timings come from its own answer, as one whole value, not from the edit's
    // "timings_s".
    t["render"] = timing(render, "timings_s");
    t["sync"] = timing(timings, "sync");
    result["tightened"] = std::move(tightened);
    result["timings_s"] = std::move(t);
    result["upload"] = token("upload");
    result["upload_why"] = outputs.upload_why ? Json(*outputs.upload_why) : Json(nullptr);
    result["width"] = plan.canvas.width;
  } else {
    // In a sync no camera changes are described, so untied mics are simply counted, with a
    // separate sentence for exactly one.
    const std::size_t n = taps.size();
    if (n == 1) done.push_back("1 mic is not tied to a camera yet.");
    else if (n > 1) done.push_back(fmt::format("{} mics are not tied to a camera yet.", n));
    result["done"] = nullptr;
    result["faces_read"] = false;
    result["left_out"] = nullptr;
    result["needs_camera_tap"] = nullptr;
    result["ok"] = true;
    result["presence_read"] = false;
    result["sync"] = nullptr;
    Json t = Json::object();
    t["sync"] = timing(timings, "sync");
    result["timings_s"] = std::move(t);
  }
  // Shared by both modes: `done` is complete only now, and these assignments replace the
  // placeholders set in the branches.
  result["done"] = done;
  // Reading faces must have been asked for, and the engine must not have denied it. Presence is
  // stricter: the engine has to say true.
  result["faces_read"] = plan.read_faces && not_false(edit, "faces_read");
  result["left_out"] = rows.left_out;
  result["needs_camera_tap"] = taps;
  result["presence_read"] = plan.read_presence && is_true(edit, "presence_read");
  result["sync"] = rows.sync;
  return result;
}

}  // namespace marlow::editor_multicam
