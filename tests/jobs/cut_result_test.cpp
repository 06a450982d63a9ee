// The per-angle rows and the finished multi-camera job's answer for the page: every sentence the
// answer can hold, built from engine answers written by hand, and engine answers generated with
// each key missing or of every JSON type, huge, deep, or carrying paths in every text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/cut_result.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;

// An entry made by hand with no file behind it: these tests build answers from a ready plan. The
// token is new for each entry, and rows and labels are found by it; the name is the same for all,
// so it cannot tell two files apart.
Entry picked(std::string path) {
  Entry e;
  e.token = new_id();
  e.kind = "source";
  e.path = std::move(path);
  e.name = "x";
  e.facts = Json{{"ok", true}};
  return e;
}

// File names count from 1, like the ids in the engine's answers and the labels on the page: the
// entry at place 0 is cam1.mov, S1 and "camera 1". A Tie, in contrast, holds places counted from
// 0. The 1280x720 canvas is unlike the 1920x1080 fallback, so a result that shows it must have
// taken it from the plan.
CutPlan plan_of(std::size_t cameras, std::size_t mics, std::vector<Tie> ties = {}) {
  CutPlan plan;
  plan.project_id = "P";
  for (std::size_t i = 0; i < cameras; ++i)
    plan.cameras.push_back(picked("/media/shoot/cam" + std::to_string(i + 1) + ".mov"));
  for (std::size_t i = 0; i < mics; ++i)
    plan.mics.push_back(picked("/media/shoot/lav" + std::to_string(i + 1) + ".wav"));
  plan.ties = std::move(ties);
  plan.canvas = {1280, 720};
  return plan;
}

// Pairs of a path and the words that stand in for it in text shown on the page. With these, "no
// match in /media/shoot/cam2.mov" becomes "no match in camera 2". A path that is not listed is
// still taken out, but in general words: "a file on this computer".
std::vector<KnownFile> known_of(const CutPlan& plan) {
  std::vector<KnownFile> known{{"/data/jobs/J", "the cut's folder"}, {"/data/links", "a picked file"}};
  for (std::size_t i = 0; i < plan.cameras.size(); ++i)
    known.emplace_back(plan.cameras[i].path, "camera " + std::to_string(i + 1));
  for (std::size_t i = 0; i < plan.mics.size(); ++i)
    known.emplace_back(plan.mics[i].path, "mic " + std::to_string(i + 1));
  return known;
}

std::vector<std::string> done_of(const Json& result) {
  std::vector<std::string> out;
  // A missing list or an entry that is not text throws here and fails the test, so the shape of
  // "done" is checked along the way.
  for (const auto& s : result.at("done")) out.push_back(s.get<std::string>());
  return out;
}

// The sentences `want` appear in `done`, in this order, with nothing between them.
::testing::AssertionResult holds_run(const std::vector<std::string>& done, const std::vector<std::string>& want) {
  // The length is added on the left and not subtracted on the right, where an unsigned size would
  // wrap if want were the longer list. With four sentences done and two wanted, at runs from 0 to
  // 2.
  for (std::size_t at = 0; at + want.size() <= done.size(); ++at)
    if (std::equal(want.begin(), want.end(), done.begin() + static_cast<std::ptrdiff_t>(at)))
      return ::testing::AssertionSuccess();
  // The whole list goes into the failure message, because a run can fail by a word, by order or by
  // a sentence in between, and only the full text tells which.
  std::string all;
  for (const auto& s : done) all += "\n  " + s;
  return ::testing::AssertionFailure() << "done was:" << all;
}

// An engine id is S and a camera number, or M and a mic number with an optional channel, both
// numbers from 1. sync_rows turns it into a role and a token, and drops elements whose id names
// nothing in the plan: S0, S9 and M3 are out of range for three cameras and two mics, and M1X has
// no such channel.
TEST(SyncRows, AnglesOfTheEngineAnswer) {
  const CutPlan plan = plan_of(3, 2);
  const auto known = known_of(plan);
  const std::string& cam1 = plan.cameras[0].token;
  const std::string& cam2 = plan.cameras[1].token;
  const std::string& mic2 = plan.mics[1].token;
  struct Row {
    const char* what;
    // The engine's answer as it came; the two fields after it are the rows that sync_rows should
    // make of it.
    Json answer;
    Json sync, left_out;
  };
  // In a Json brace list, a list made up only of pairs that start with a text becomes an object
  // and any other list an array. So {{{"id", "S9"}}} is an array holding one object, and a missing
  // pair of braces changes the type without an error. A sync row's left_out is true when the same
  // camera is also in the engine's left_out list, as S2 is here. Only the left_out rows carry a
  // part, which is null for a whole file and "L" for M2L.
  const std::vector<Row> rows{
      {"no lists", Json::object(), Json::array(), Json::array()},
      {"not an object", Json::array({1, 2}), Json::array(), Json::array()},
      {"ids that name nothing or are not texts",
       Json{{"sync", {{{"id", "S9"}}, {{"id", 2}}, {{"id", "S0"}}, {{"id", "M1X"}}, 7, {{"no", "id"}}}},
            {"left_out", {{{"id", "M3"}}, {{"id", nullptr}}, "S1"}}},
       Json::array(), Json::array()},
      {"a camera in both lists, its why naming its own file",
       Json{{"sync",
             {{{"id", "S2"},
               {"verdict", "drift"},
               {"offset_ms", -1500},
               {"drift_ppm", 3.5},
               {"confidence", 0.2},
               {"why", "no match in /media/shoot/cam2.mov"}}}},
            {"left_out", {{{"id", "S2"}, {"verdict", "drift"}, {"why", "no match in /media/shoot/cam2.mov"}}}}},
       Json::array({Json{{"confidence", 0.2},
                         {"drift_ppm", 3.5},
                         {"left_out", true},
                         {"offset_ms", -1500},
                         {"role", "camera"},
                         {"token", cam2},
                         {"verdict", "drift"},
                         {"why", "no match in camera 2"}}}),
       Json::array({Json{{"part", nullptr},
                         {"role", "camera"},
                         {"token", cam2},
                         {"verdict", "drift"},
                         {"why", "no match in camera 2"}}})},
      {"missing values are null; a why that is not text is null; a path in a verdict is scrubbed",
       Json{{"sync", {{{"id", "S1"}, {"why", 5}}}},
            {"left_out", {{{"id", "M2L"}, {"verdict", "see /home/someone/secret.txt"}}}}},
       Json::array({Json{{"confidence", nullptr},
                         {"drift_ppm", nullptr},
                         {"left_out", false},
                         {"offset_ms", nullptr},
                         {"role", "camera"},
                         {"token", cam1},
                         {"verdict", nullptr},
                         {"why", nullptr}}}),
       Json::array({Json{{"part", "L"},
                         {"role", "mic"},
                         {"token", mic2},
                         {"verdict", "see a file on this computer"},
                         {"why", nullptr}}})},
  };
  for (const auto& row : rows) {
    const AngleRows got = sync_rows(plan, row.answer, known);
    // Compared as text, so keys that are null and keys that are absent do not pass for one
    // another.
    EXPECT_EQ(core::dump_compact(got.sync), core::dump_compact(row.sync)) << row.what;
    EXPECT_EQ(core::dump_compact(got.left_out), core::dump_compact(row.left_out)) << row.what;
  }
}

// who() looks for the token only in the list its role names and counts from 1, with 0 for a token
// it does not find; that is why a mic's token under the role camera reads "camera 0". mmss()
// rounds to the nearest second and lets the minutes run on past 59.
TEST(PageResult, LabelsAndTimes) {
  const CutPlan plan = plan_of(3, 3);
  struct Row {
    std::string token, role;
    std::optional<std::string> part;
    const char* want;
  };
  const std::vector<Row> labels{
      {plan.cameras[1].token, "camera", std::nullopt, "camera 2"},
      {plan.mics[0].token, "mic", "L", "mic 1, left channel"},
      {plan.mics[2].token, "mic", "R", "mic 3, right channel"},
      {plan.mics[1].token, "mic", "C12", "mic 2, channel 12"},
      {plan.mics[1].token, "camera", std::nullopt, "camera 0"},  // a mic's token is no camera
      {plan.cameras[0].token, "", std::nullopt, " 0"},
  };
  for (const auto& row : labels) EXPECT_EQ(who(plan, row.token, row.role, row.part), row.want);
  // Rounding comes before the split into minutes, so 59,600 ms is 60 s and reads 1:00, not 0:60.
  // For the largest value, adding 500 before dividing by 1000 would wrap round to 499 and read
  // 0:00; the right result is 18,446,744,073,709,552 s, which leaves 52 s over whole minutes.
  const std::vector<std::pair<std::uint64_t, const char*>> times{
      {0, "0:00"},      {499, "0:00"},        {500, "0:01"},        {59'600, "1:00"},
      {42'400, "0:42"}, {3'725'000, "62:05"}, {3'660'000, "61:00"}, {UINT64_MAX, "307445734561825:52"}};
  for (const auto& [ms, want] : times) EXPECT_EQ(mmss(ms), want) << ms;
}

// One plan, one set of engine answers and the sentences they must give. The rows fill it by
// position, so a field added or moved here shifts the values in each row. The fields after want
// have defaults and can be left off.
struct Case {
  const char* what;
  // These set the totals in "Lined up 2 of 3 cameras". A camera left out twice is taken off once,
  // and a mic with only one channel left out, such as M2L, still counts as lined up. With no mics
  // the sentence says nothing about them.
  std::size_t cameras = 2, mics = 0;
  // Decides which mic reads still lack a camera. In the sync row with Tie{0, 0, "L"}, the read M1R
  // is not covered by the tie of the left channel and M2 has no tie, so two mics are reported.
  std::vector<Tie> ties;
  CutMode mode = CutMode::Cut;
  // Becomes the plan's read_presence. When it is set and the engine gives no empty_chair, the
  // answer says that the shots could not be checked; when it is not set, that sentence stays out,
  // as the "too big" row shows by having nothing between its two sentences.
  bool presence = false;
  // The engine's edit answer. Numbers are judged as they will be printed: a loudness spread of
  // 0.04 afterwards rounds to 0.0 and reads "now match", while 0.05 rounds to 0.1 and reads
  // "closer". A number of the wrong type counts as 0, as with want_db "9", which prints +0.0 dB.
  Json edit;
  // Because a run allows nothing in between, two neighbouring sentences also prove that a third
  // one is absent. Sentences before or after the run are not checked.
  std::vector<std::string> want;  // a run of sentences in "done"
  // The render's answer. "Made a ... cut" needs ok to be the boolean true; the text "true" does
  // not bring it out.
  Json render = Json{{"ok", true}};
  Outputs outputs;
};

TEST(PageResult, EverySentence) {
  Outputs made;
  made.render = "/data/jobs/J/cut.mp4";
  // A different file from the render, which is what brings out the sentence about a smaller copy.
  made.upload = "/data/jobs/J/cut.upload.mp4";
  // 725,000 ms is 725 s, printed as 12:05.
  made.duration_ms = 725'000;
  Outputs long_cut;
  long_cut.render = "/data/jobs/J/cut.mp4";
  // There is no upload path here, only the reason for its absence, and the reason picks the
  // sentence. 3,660,000 ms prints as 61:00.
  long_cut.upload_why = WHY_TOO_LONG;
  long_cut.duration_ms = 3'660'000;
  Outputs too_big = long_cut;
  too_big.upload_why = WHY_TOO_BIG;
  Outputs same = made;
  // The cut itself can be uploaded, so no copy was made. The row that uses this wants the timeline
  // sentence straight after "Made a 12:05 cut", which fails if the smaller copy is still
  // mentioned.
  same.upload = made.render;
  same.premiere = "/data/jobs/J/timeline.xml";
  same.srt = "/data/jobs/J/cut.srt";
  Outputs tight;
  // 2.26 s is printed with one decimal, as 2.3, and a single cut gives "1 stretch" and not
  // "stretches".
  tight.tightened = Json{{"cuts", 1}, {"removed_s", 2.26}};
  Outputs tight_many;
  // Without removed_s the sentence is still made, with 0.0 s.
  tight_many.tightened = Json{{"cuts", 4}};
  Outputs tight_none;
  // A count given as text is no count, so this reads as nothing found, although removed_s says 9.
  tight_none.tightened = Json{{"cuts", "4"}, {"removed_s", 9}};

  // For rows about something other than the speaker. It gives no speaker_reason, so the answer
  // falls back to "it could not tell who was talking".
  const Json held = Json{{"speaker_aware", false}};
  // The first rows show how a reason is chosen for something left out: the engine's why with its
  // closing dots trimmed, else its verdict, else "it did not line up". In mic_backup a person p1
  // is the one on camera 1. Entries that name the wrong thing are passed over: M9 is not in the
  // plan, and a fallback counts only from a mic to a camera, so of three just the first gives a
  // sentence, and the next one in the run is about the speaker.
  const std::vector<Case> cases{
      {"three cameras, one left out, reason dots trimmed",
       3,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"left_out", {{{"id", "S2"}, {"why", "it drifted..."}}}}},
       {"Lined up 2 of 3 cameras.", "Left out camera 2: it drifted."}},
      {"a camera left out twice counts once; verdict then default reasons",
       3,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"left_out", {{{"id", "S2"}, {"verdict", "no_match"}}, {{"id", "S2"}}}}},
       {"Lined up 2 of 3 cameras.", "Left out camera 2: no_match.", "Left out camera 2: it did not line up."}},
      {"one channel left out leaves the mic lined up",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"left_out", {{{"id", "M2L"}, {"why", "clipped."}}}}},
       {"Lined up 2 of 2 cameras and 2 of 2 mics.", "Left out mic 2, left channel: clipped."}},
      {"a whole mic left out",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"left_out", {{{"id", "M1"}}}}},
       {"Lined up 2 of 2 cameras and 1 of 2 mics.", "Left out mic 1: it did not line up."}},
      {"swap with a gap",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"choices",
               {{{"kind", "swap"}, {"person", "p1"}, {"keep", {"M2"}}, {"instead_of", "M1"}, {"gap_db", 6}}}}}}},
       {"Used mic 2 for the person on camera 1 instead of mic 1, which was 6.0 dB quieter on their words."}},
      {"swap without a gap",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"choices", {{{"kind", "swap"}, {"person", "p2"}, {"keep", {"M1R"}}, {"instead_of", "M2"}}}}}}},
       {"Used mic 1, right channel for the person on camera 2 instead of mic 2, which heard nothing over their "
        "words."}},
      {"apart",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup", {{"choices", {{{"kind", "apart"}, {"person", "p1"}, {"keep", {"M1", "M2", "M9"}}}}}}}},
       {"Mic 1 and mic 2 are both tied to camera 1; both stay open."}},
      {"duplicate with two muted",
       2,
       3,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"choices", {{{"kind", "duplicate"}, {"person", "p1"}, {"keep", {"M1"}}, {"mute", {"M2", "M3"}}}}}}}},
       {"Mic 1 and mic 2 and mic 3 all hear the person on camera 1, so only mic 1 is heard and their voice is not "
        "doubled."}},
      {"duplicate with one muted",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"choices", {{{"kind", "duplicate"}, {"person", "p2"}, {"keep", {"M2"}}, {"mute", {"M1"}}}}}}}},
       {"Mic 2 and mic 1 both hear the person on camera 2, so only mic 2 is heard and their voice is not doubled."}},
      {"unmeasured",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"choices", {{{"kind", "unmeasured"}, {"person", "p1"}, {"keep", {"M1", "M2"}}, {"unread", {"M2"}}}}}}}},
       {"Mic 1 and mic 2 both hear the person on camera 1, but the loudness of mic 2 could not be read, so both "
        "stay open at their own levels."}},
      {"a fallback names the left-out mic's scrubbed reason",
       2,
       1,
       {},
       CutMode::Cut,
       false,
       Json{{"left_out", {{{"id", "M1"}, {"why", "silent in /media/shoot/lav1.wav."}}}},
            {"mic_backup", {{"fallbacks", {{{"for", "M1"}, {"camera", "S2"}}}}}}},
       {"Mic 1 is left out (silent in mic 1), so the person on camera 2 is heard from camera 2's own sound, at its "
        "own level: with no mic of theirs, when they talk cannot be found to measure."}},
      {"a fallback without a left-out element",
       2,
       1,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"fallbacks",
               {{{"for", "M1"}, {"camera", "S1"}},
                {{"for", "M1"}, {"camera", "M1"}},
                {{"for", "S2"}, {"camera", "S1"}}}}}}},
       {"Mic 1 is left out (it was left out), so the person on camera 1 is heard from camera 1's own sound, at its "
        "own level: with no mic of theirs, when they talk cannot be found to measure.",
        "Held one camera and changed on pauses, because it could not tell who was talking."}},
      {"loudness matched, then each kind of step",
       2,
       3,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"loudness",
               {{"target_lufs", -16},
                {"spread_before_lu", 4.23},
                {"spread_after_lu", 0.04},
                {"steps",
                 {{{"source", "M1"}},
                  {{"source", "M2"}, {"skipped", nullptr}, {"clamped", true}, {"want_db", 9}, {"gain_db", 6}},
                  {{"source", "M3"}, {"skipped", "short"}, {"speech_s", 1.26}},
                  {{"source", "M3"}, {"skipped", "silent"}},
                  {{"source", "M1L"}, {"skipped", "unreadable"}},
                  {{"source", "M3"}, {"skipped", "short"}},
                  {{"source", "M2"}, {"clamped", true}, {"want_db", "9"}}}}}},
              {"limits", 0}}}},
       {"Matched the loudness of 3 speakers: they were 4.2 LU apart on their own mics and now match.",
        "Mic 2 needed +9.0 dB to match and was moved the most allowed, +6.0 dB.",
        "Mic 3 has 1.3 s of speech, too little to measure, so its level is unchanged.",
        "Mic 3 has nothing to measure over its speech, so its level is unchanged.",
        "Mic 1, left channel's loudness could not be read, so it decides nothing and its level is unchanged.",
        "Mic 3 has 0.0 s of speech, too little to measure, so its level is unchanged.",
        "Mic 2 needed +0.0 dB to match and was moved the most allowed, +0.0 dB."}},
      {"loudness brought closer at 0.05; limits said",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"mic_backup",
             {{"loudness",
               {{"target_lufs", -16}, {"spread_before_lu", 3}, {"spread_after_lu", 0.05}, {"steps", {{}, {}}}}},
              {"limits", "one level"}}}},
       {"Brought the loudness of 2 speakers closer: 3.0 LU apart on their own mics, 0.1 LU after the largest step "
        "allowed.",
        "Each mic keeps one level for the whole cut, so a mic that drops out partway through is not swapped for that "
        "stretch."}},
      {"speaker: given",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", true}, {"mic_cameras", "given"}},
       {"Cut to whoever is talking, from each person's own mic and your answers about who is on each camera."}},
      {"speaker: partial without faces, one untied mic",
       2,
       2,
       {Tie{0, 1, std::nullopt}},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", true},
            {"mic_cameras", "partial"},
            {"faces_read", false},
            {"mic_reads", {{{"id", "M1"}}, {{"id", "M2"}}}}},
       {"Cut to whoever is talking on the mics tied to a camera; 1 mic has no camera yet, so the cut stays put while "
        "its wearer talks."}},
      {"speaker: partial without faces, two untied",
       2,
       2,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", true},
            {"mic_cameras", "partial"},
            {"faces_read", false},
            {"mic_reads", {{{"id", "M1"}}, {{"id", "M2"}}}}},
       {"Cut to whoever is talking on the mics tied to a camera; 2 mics have no camera yet, so the cut stays put "
        "while their wearers talk."}},
      {"speaker: partial with faces read falls to lips",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", true}, {"mic_cameras", "partial"}, {"faces_read", true}},
       {"Cut to whoever is talking, read from their lips against the sound."}},
      {"speaker: lips",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", true}, {"mic_cameras", "lips"}, {"faces_read", "yes"}},
       {"Cut to whoever is talking, from each person's own mic, with who is on which camera read from their lips."}},
      {"held: faces off",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_reason", "faces_off"}},
       {"Held one camera and changed on pauses, because faces were not read and no mic is tied to a camera. Say who "
        "is on each camera to follow the speaker."}},
      {"held: identical",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_aware", "true"}, {"speaker_reason", "angles_identical"}},
       {"Held one camera and changed on pauses, because two cameras show the same picture."}},
      {"held: weak",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_reason", "weak_face_signal"}},
       {"Held one camera and changed on pauses, because the faces were too hard to read."}},
      {"held: no activity",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_reason", "no_activity"}},
       {"Held one camera and changed on pauses, because no faces could be read on the cameras."}},
      {"held: tied",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_reason", "angles_tied"}},
       {"Held one camera and changed on pauses, because the cameras' lips did not tell the talkers apart."}},
      {"held: unknown",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       Json{{"speaker_reason", 3}},
       {"Held one camera and changed on pauses, because it could not tell who was talking."}},
      {"empty chair, the wide given",
       3,
       0,
       {},
       CutMode::Cut,
       true,
       Json{{"speaker_aware", false},
            {"empty_chair",
             {{"checked", true},
              {"wide", "S3"},
              {"wide_source", "given"},
              {"to_wide_ms", 42'400},
              {"presence_failed", {"S1", "M1", "S7", 4}}}}},
       {"Could not check camera 1 for an empty chair.",
        "Showed camera 3, the wide, for 0:42 where a chair was empty."}},
      {"empty chair, the wide taken; held and left",
       3,
       0,
       {},
       CutMode::Cut,
       true,
       Json{{"speaker_aware", false},
            {"empty_chair",
             {{"checked", true},
              {"wide", "S3"},
              {"wide_source", "presence"},
              {"to_wide_ms", 42'400},
              {"held_ms", 61'000},
              {"left_ms", 500}}}},
       {"Showed camera 3, the wide, for 0:42 where a chair was empty.",
        "Camera 3 is taken as the wide because it shows the most people. Say which camera is the wide if it is not.",
        "A chair was empty for 1:01 and there is no wide camera, so the cut stayed on someone in their seat there.",
        "Every chair was empty for 0:01, so the cut stayed where it was there."}},
      {"empty chair not checked",
       2,
       0,
       {},
       CutMode::Cut,
       true,
       held,
       {"Held one camera and changed on pauses, because it could not tell who was talking.",
        "Could not check whether someone was in each shot, so empty chairs were not avoided."}},
      {"tightened once",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Tightened it: 1 stretch out, 2.3 s shorter."},
       Json(nullptr),
       tight},
      {"tightened four times",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Tightened it: 4 stretches out, 0.0 s shorter."},
       Json(nullptr),
       tight_many},
      {"tighten found nothing",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Tighten found nothing to take out."},
       Json(nullptr),
       tight_none},
      {"made, with its copy",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Made a 12:05 cut on this computer.", "Made a smaller copy of the cut so it fits the editor's upload limit."},
       Json{{"ok", true}},
       made},
      {"made, the cut itself uploadable, timeline and subtitles",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Made a 12:05 cut on this computer.", "Wrote a Premiere timeline over the original camera and mic files.",
        "The captions are a subtitle file beside the cut, not in the picture."},
       Json{{"ok", true}},
       same},
      {"too long",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Made a 61:00 cut on this computer.",
        "The cut runs 61:00, past the editor's 60 minutes, so it stays on this computer."},
       Json{{"ok", true}},
       long_cut},
      {"too big; a render answer without ok says nothing made",
       2,
       0,
       {},
       CutMode::Cut,
       false,
       held,
       {"Held one camera and changed on pauses, because it could not tell who was talking.",
        "The cut is too large for the editor's upload limit, so it stays on this computer."},
       Json{{"ok", "true"}},
       too_big},
      {"sync only, two untied mic reads",
       2,
       2,
       {Tie{0, 0, "L"}},
       CutMode::Sync,
       false,
       Json{{"mic_reads", {{{"id", "M1R"}}, {{"id", "M2"}}}}, {"speaker_aware", true}},
       {"Lined up 2 of 2 cameras and 2 of 2 mics.", "2 mics are not tied to a camera yet."},
       Json(nullptr)},
      {"sync only, one untied",
       2,
       1,
       {},
       CutMode::Sync,
       false,
       Json{{"mic_reads", {{{"id", "M1"}}}}},
       {"Lined up 2 of 2 cameras and 1 of 1 mics.", "1 mic is not tied to a camera yet."},
       Json(nullptr)},
  };
  for (const auto& c : cases) {
    CutPlan plan = plan_of(c.cameras, c.mics, c.ties);
    plan.mode = c.mode;
    plan.read_presence = c.presence;
    // known_of() is built from this same plan, because the paths to be replaced have to be those
    // of its own cameras and mics.
    const Json result = page_result(plan, c.edit, c.render, c.outputs, known_of(plan));
    EXPECT_TRUE(holds_run(done_of(result), c.want)) << c.what;
    // Holds for each row, also where the render's answer is null or its ok is a text: the page's
    // ok is not copied from the engine.
    EXPECT_EQ(result.at("ok"), true) << c.what;
  }
}

// The cases above look at runs of sentences; here the whole answer is compared, so a key that is
// added, lost or renamed fails the test. When page_result gains a key on purpose, the wanted
// answers here have to gain it too.
TEST(PageResult, ExactAnswers) {
  // Three cameras, no mics, one left out: the whole sentence list of a cut that held one camera.
  CutPlan plan = plan_of(3, 0);
  Outputs out;
  out.render = "/data/jobs/J/cut.mp4";
  // The same file as the render, so "done" must not mention a smaller copy.
  out.upload = out.render;
  // The sentence rounds this to 1:00, while duration_ms in the answer keeps the exact 59,600.
  out.duration_ms = 59'600;
  out.bytes = 1234;
  // The page gets these tokens under render and upload in place of the paths set above.
  out.tokens = {{"render", "r"}, {"upload", "r"}};
  // captions_burned is passed on to the page; mix_out_lufs is not, and its absence from the wanted
  // answer checks that.
  out.render_facts = Json{{"captions_burned", false}, {"mix_out_lufs", -16.1}};
  // faces_read is the number 1 and not a boolean, and the plan below asks for faces; the answer
  // has to hold a plain true.
  const Json edit{{"left_out", {{{"id", "S2"}}}}, {"timings_s", {{"sync", 1.5}, {"edit", 2}}}, {"faces_read", 1}};
  plan.read_faces = true;
  // The render's single number becomes timings_s.render, beside the sync and edit times from the
  // edit answer. Nothing gives a plan time, so that key is there as null.
  const Json got = page_result(plan, edit, Json{{"ok", true}, {"timings_s", 7}}, out, known_of(plan));
  // Values that are not known stay in as null, so the page finds the same keys after each cut.
  // width and height are the plan's canvas.
  const Json want{
      {"bytes", 1234},
      {"captions_burned", false},
      {"done",
       {"Lined up 2 of 3 cameras.", "Left out camera 2: it did not line up.",
        "Held one camera and changed on pauses, because it could not tell who was talking.",
        "Made a 1:00 cut on this computer."}},
      {"duration_ms", 59'600},
      {"empty_chair", nullptr},
      {"faces_read", true},
      {"height", 720},
      {"left_out",
       {{{"part", nullptr},
         {"role", "camera"},
         {"token", plan.cameras[1].token},
         {"verdict", nullptr},
         {"why", nullptr}}}},
      {"mic_counts", {{"matched", 0}, {"swaps", 0}}},
      {"needs_camera_tap", Json::array()},
      {"ok", true},
      {"premiere", nullptr},
      {"presence_read", false},
      {"render", "r"},
      {"speaker_follow", "held"},
      {"srt", nullptr},
      {"sync", Json::array()},
      {"tightened", nullptr},
      {"timings_s", {{"edit", 2}, {"plan", nullptr}, {"render", 7}, {"sync", 1.5}}},
      {"upload", "r"},
      {"upload_why", nullptr},
      {"width", 1280},
  };
  // Both sides are sorted in the same way first, so the order in which page_result sets its keys
  // does not matter.
  EXPECT_EQ(core::sorted_compact(got), core::sorted_compact(want));

  // A sync-only job carries only its own keys.
  CutPlan sync = plan_of(2, 2, {Tie{0, 1, std::nullopt}});
  // Changes what is answered and not just the sentences: the keys for the render, the upload, the
  // size and the empty chair are gone from the wanted answer below.
  sync.mode = CutMode::Sync;
  // In a cut this would call for a sentence about empty chairs, since the edit answer has no
  // empty_chair. A sync has no shots to choose, and the wanted "done" has no such sentence.
  sync.read_presence = true;
  // Camera 1 is left out, so one of two cameras lined up, and the edit time of 3 is dropped
  // because a sync answer carries only the sync time, here null.
  const Json edit2{{"mic_reads", {{{"id", "M1"}}, {{"id", "M2R"}}}},
                   {"left_out", {{{"id", "S1"}}}},
                   {"presence_read", true},
                   {"faces_read", false},
                   {"timings_s", {{"edit", 3}}}};
  // No render ran, so its answer is null and the outputs are empty; page_result has to work
  // without either.
  const Json got2 = page_result(sync, edit2, Json(nullptr), Outputs{}, known_of(sync));
  const Json want2{
      {"done",
       {"Lined up 1 of 2 cameras and 2 of 2 mics.", "Left out camera 1: it did not line up.",
        "1 mic is not tied to a camera yet."}},
      {"faces_read", false},
      {"left_out",
       {{{"part", nullptr},
         {"role", "camera"},
         {"token", sync.cameras[0].token},
         {"verdict", nullptr},
         {"why", nullptr}}}},
      // M1 is tied to camera 2, which lined up; M2's channel R has no tie.
      {"needs_camera_tap", {{{"key", sync.mics[1].token + "#R"}, {"mic", sync.mics[1].token}, {"part", "R"}}}},
      {"ok", true},
      {"presence_read", true},
      {"sync", Json::array()},
      {"timings_s", {{"sync", nullptr}}},
  };
  EXPECT_EQ(core::sorted_compact(got2), core::sorted_compact(want2));
}

// A tap is asked for when a mic was read but no tie leads it to a camera that lined up. A bare tie
// covers the mic's channels too, so M1L needs none. A channel's tie covers that channel alone:
// with only L of mic 2 tied, both M2 and M2R are asked for.
TEST(PageResult, CameraTaps) {
  const CutPlan plan = plan_of(2, 2, {Tie{0, 0, std::nullopt}, Tie{1, 1, "L"}});
  struct Row {
    const char* what;
    Json edit;
    std::vector<std::string> keys;
  };
  const std::string& m1 = plan.mics[0].token;
  const std::string& m2 = plan.mics[1].token;
  // A key is the mic's token, with # and the channel if there is one, the same form as the keys of
  // mic_cameras in a request. Reads that are not objects, or whose id is a camera, a number or a
  // mic beyond the plan's two, ask for nothing.
  const std::vector<Row> rows{
      {"tied to a lined-up camera", Json{{"mic_reads", {{{"id", "M1"}}, {{"id", "M1L"}}, {{"id", "M2L"}}}}}, {}},
      {"tied camera left out", Json{{"mic_reads", {{{"id", "M1R"}}}}, {"left_out", {{{"id", "S1"}}}}}, {m1 + "#R"}},
      {"a channel without its own tie and no bare tie",
       Json{{"mic_reads", {{{"id", "M2"}}, {{"id", "M2R"}}}}},
       {m2, m2 + "#R"}},
      {"reads that do not name a mic", Json{{"mic_reads", {{{"id", "S1"}}, {{"id", "M3"}}, {{"id", 1}}, "M1", 2}}}, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (const auto& tap : camera_taps(plan, row.edit)) keys.push_back(tap.at("key").get<std::string>());
    // Compared with their order, which follows the order of the engine's reads.
    EXPECT_EQ(keys, row.keys) << row.what;
  }
  // With no mics in the plan, M1 names nothing, so the list is empty.
  EXPECT_TRUE(camera_taps(plan_of(2, 0), Json{{"mic_reads", {{{"id", "M1"}}}}}).empty());
}

// Every key the answer reads, replaced in turn by every JSON type: no throw, no path anywhere.
TEST(PageResult, GeneratedHostileAnswers) {
  // The tie on channel C3 gives the id "M2C3" among the values below something real to match.
  CutPlan plan = plan_of(3, 3, {Tie{0, 0, std::nullopt}, Tie{1, 2, "C3"}});
  // Both readings are switched on so that the parts of the answer about faces and empty chairs are
  // built as well.
  plan.read_faces = true;
  plan.read_presence = true;
  // Not one of the paths in known_of(), so no look-up can replace it; only the general rule for
  // paths can keep it out of the answer.
  const std::string secret = "/home/someone/private/interview.mov";
  // An engine's text never parses past MAX_JSON_DEPTH (last_marked refuses it); a value built
  // deeper still must not be copied into the answer.
  Json deep = 1;
  for (std::size_t i = 0; i < core::MAX_JSON_DEPTH + 20; ++i) deep = Json::array({std::move(deep)});
  const std::vector<Json> values{
      nullptr,
      true,
      false,
      -1,
      0,
      1.5,
      -1e308,
      1e308,
      UINT64_MAX,
      INT64_MIN,
      "",
      "S1",
      "M2C3",
      "p1",
      "because " + secret + ".",
      "file://" + secret,
      Json::array(),
      Json::object(),
      Json::array({"S1", secret, Json{{"id", "S2"}, {"why", secret}, {"verdict", secret}}}),
      Json{{"id", "M1"}, {"why", secret}, {"verdict", secret}, {"kind", "swap"}, {"person", "p1"}},
      deep};
  // A full answer that reaches many of the sentences at once. One part is replaced at a time, so
  // the rest still goes through the code with its paths in it.
  const Json base{
      {"sync", {{{"id", "S1"}, {"verdict", secret}, {"why", secret}, {"offset_ms", secret}}}},
      {"left_out", {{{"id", "S2"}, {"why", secret}}, {{"id", "M1"}, {"verdict", secret}}}},
      {"mic_reads", {{{"id", "M2"}}, {{"id", "M3R"}}}},
      {"mic_backup",
       {{"choices", {{{"kind", "swap"}, {"person", "p1"}, {"keep", {"M1"}}, {"instead_of", "M2"}}}},
        {"fallbacks", {{{"for", "M1"}, {"camera", "S1"}}}},
        {"loudness", {{"steps", {{{"source", "M1"}, {"skipped", "short"}}}}}},
        {"limits", secret}}},
      {"speaker_aware", true},
      {"mic_cameras", "partial"},
      {"faces_read", false},
      {"presence_read", true},
      {"empty_chair", {{"checked", true}, {"wide", "S3"}, {"to_wide_ms", 1000}, {"presence_failed", {"S1"}}}},
      {"timings_s", {{"sync", secret}}},
  };
  // Starts with one empty path, which stands for the answer as a whole. With the 10 keys of base
  // and the 9 keys one level down there are 20 paths; times 21 values and two modes, that makes
  // 840 answers.
  std::vector<std::vector<std::string>> paths{{}};
  for (const auto& [k, v] : base.items()) {
    paths.push_back({k});
    // Goes one level down, and only into objects. Keys within list elements are not replaced one
    // by one; the values that are lists or objects bring their own elements.
    if (v.is_object())
      for (const auto& [k2, v2] : v.items()) paths.push_back({k, k2});
  }
  Outputs out;
  out.render = "/data/jobs/J/cut.mp4";
  // Texts where numbers belong, so neither may reach the page as it is.
  out.tightened = Json{{"cuts", secret}, {"removed_s", secret}};
  for (const auto& path : paths) {
    for (const auto& value : values) {
      // A new copy each time, so that one replacement does not carry over into the next.
      Json edit = base;
      if (path.empty()) {
        edit = value;
      } else {
        Json* at = &edit;
        // Stops one short of the end, so that at is the parent and the last key is set on it: for
        // mic_backup and limits it takes one step and then writes limits. i + 1 is compared, since
        // taking 1 from an unsigned size would wrap at 0.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
        (*at)[path.back()] = value;
      }
      // The two modes build different answers, so each value has to pass through both.
      for (const CutMode mode : {CutMode::Cut, CutMode::Sync}) {
        plan.mode = mode;
        Json result;
        ASSERT_NO_THROW(result =
                            page_result(plan, edit, Json{{"ok", true}, {"timings_s", secret}}, out, known_of(plan)));
        ASSERT_EQ(result.at("ok"), true);
        const std::string text = core::dump_compact(result);
        // An ASSERT stops at the first leak instead of printing hundreds of answers, and the
        // message is cut to 2,000 characters because a result can be very long.
        ASSERT_EQ(text.find("/home/"), std::string::npos) << text.substr(0, 2000);
        // The paths of the plan's own files start with /media/ and have to be replaced as well.
        ASSERT_EQ(text.find("/media/"), std::string::npos) << text.substr(0, 2000);
      }
    }
  }
  // An answer as large as a child run keeps: one 30 MiB reason.
  Json huge = base;
  // 30u << 20 is 31,457,280 characters, with the path straight after the last x. The scrubbing
  // therefore has to get through the whole text and find a path with no space before it.
  huge["left_out"][0]["why"] = std::string(30u << 20, 'x') + secret;
  // The plan still has the mode of the loop's last pass, so this is a sync answer; left-out
  // reasons are part of that too.
  const Json result = page_result(plan, huge, Json(nullptr), out, known_of(plan));
  EXPECT_EQ(core::dump_compact(result).find("/home/"), std::string::npos);
}

}  // namespace
}  // namespace marlow::editor_multicam
