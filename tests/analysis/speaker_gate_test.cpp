/*
 * Drives run_speakers against a throwaway resources folder whose sidecar is a shell script, so
 * that each test decides what the child prints, how long it lives and how it ends. A run passes
 * its checks, starts the child, reports events to an observer and returns either the answer's text
 * or an error sentence. Two pieces of state outlast a single run and are shared by the whole
 * process: the one diarizer slot and the count of open exports. Tests must therefore leave both
 * free, or later ones are refused. Files touched by the scripts tell the test how far a child has
 * got.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "analysis/speaker_gate.hpp"
#include "core/json.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::perception_spine;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Collects a run's events. The lock is there because runs started with std::async report from
// another thread while the test may be reading. The observer holds a pointer to this object, so a
// Seen must outlive the run it was given to.
struct Seen {
  std::mutex mu;
  std::vector<Json> values;
  Observer observer() {
    return [this](const Json& v) {
      std::lock_guard lock(mu);
      values.push_back(v);
    };
  }
  // Gives a null Json when nothing was reported, so a later comparison fails instead of reading
  // past an empty vector.
  Json last() {
    std::lock_guard lock(mu);
    return values.empty() ? Json() : values.back();
  }
};

bool yes() { return true; }

// Polls for up to 3000 * 10 ms = 30 s. The ASSERT leaves only this helper: the failure is
// recorded, but the calling test goes on. Existence is all it checks, so a script must not create
// the file before its contents are ready.
void wait_for_file(const fs::path& p) {
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(p)) << p;
}

// A resources root made by the test: the model's files as sparse files of the manifest's sizes,
// and a scripted stand-in for the `speakers` sidecar.
struct Install {
  testkit::TempDir root;
  testkit::TempDir scratch;
  fs::path source;

  // Starts from a complete install apart from the sidecar. The sizes come from the compiled
  // manifest, and resize_file gives each file its length without writing data, so large weights
  // cost almost nothing.
  Install() {
    const auto& model = speaker_model();
    EXPECT_TRUE(model.has_value());
    for (const auto& f : model->files) {
      const fs::path p = model_dir() / f.path;
      fs::create_directories(p.parent_path());
      std::ofstream(p).close();
      fs::resize_file(p, f.size);
    }
    source = root / "talk.wav";
    testkit::write_file(source, "RIFF");
  }
  // The folder name is fixed here and must stay equal to the manifest's dir, which the first test
  // checks.
  fs::path model_dir() const { return root.path() / "models" / "speaker-diarization"; }
  fs::path file(const std::string& name) const { return root.path() / name; }
  // Replaces any earlier script, so one test can change the sidecar between runs. Without the
  // execute permission the script could not be started.
  void sidecar(const std::string& body) const {
    fs::create_directories(root.path() / "sidecar");
    const fs::path p = root.path() / "sidecar" / "speakers";
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // With wait left false, a run that finds the diarizer busy is refused at once instead of
  // queueing.
  core::Result<std::string> run(Seen& seen, bool wait = false, std::function<bool()> keep_going = yes) const {
    return run_speakers(root.path(), source, scratch.path(), seen.observer(), keep_going, wait);
  }
};

const char* ANSWER = R"(echo '__TRIMHALL_SPEAKERS__ {"ok":true,"segments":[{"start":0,"end":1.5,"speaker":"S1"}]}')";

// Exports counted during a test are given back at its end.
struct ExportsOpen {
  // Eight is more than any test here holds open at once, and surplus releases do nothing because
  // the count stops at zero. It covers a test that leaves early through an ASSERT, which would
  // otherwise keep the gate shut for the tests after it.
  ~ExportsOpen() {
    for (int i = 0; i < 8; ++i) release_speakers_after_export();
  }
};

}  // namespace

TEST(SpeakerGate, TheCompiledManifestListsTheModelFiles) {
  const auto& model = speaker_model();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->dir, "speaker-diarization");
  EXPECT_EQ(model->revision.size(), 40u);
  ASSERT_EQ(model->files.size(), 21u);
  EXPECT_EQ(model->files[4].path, "Embedding.mlmodelc/weights/weight.bin");
  EXPECT_EQ(model->files[4].size, 13412288u);
  EXPECT_EQ(model->files[20].path, "plda-parameters.json");

  // The cases break one thing at a time: the outer type, the type of revision or files, a missing
  // dir or path, a size that is negative or fractional, and an entry that is no object. The line
  // after the loop shows that a size of 0 is still accepted.
  const char* unreadable[] = {
      "",
      "[]",
      R"({"revision":1,"dir":"d","files":[]})",
      R"({"revision":"r","dir":"d","files":{}})",
      R"({"revision":"r","files":[]})",
      R"({"revision":"r","dir":"d","files":[{"path":"a","size":-1}]})",
      R"({"revision":"r","dir":"d","files":[{"path":"a","size":1.5}]})",
      R"({"revision":"r","dir":"d","files":[{"size":1}]})",
      R"({"revision":"r","dir":"d","files":[3]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(speaker_model_from(text)) << text;
  EXPECT_TRUE(speaker_model_from(R"({"revision":"r","dir":"d","files":[{"path":"a","size":0}]})"));
}

TEST(SpeakerGate, ChecksBeforeAnyChildStarts) {
  ExportsOpen exports;
  // Each setup gets a fresh, complete model and spoils one thing. The first row does nothing,
  // since a new Install has no sidecar yet.
  struct Row {
    const char* name;
    std::function<void(Install&)> setup;
    std::string error;
  } rows[] = {
      {"no sidecar", [](Install&) {}, "speakers sidecar missing"},
      {"no model at all",
       [](Install& i) {
         i.sidecar(ANSWER);
         fs::remove_all(i.model_dir());
       },
       "speakers model missing"},
      {"one file a byte short",
       [](Install& i) {
         i.sidecar(ANSWER);
         // Sizes must match exactly, so a wrong length counts as a missing model just as an absent
         // file does. This number and the one in the next row are tied to the manifest and must
         // move with it.
         fs::resize_file(i.model_dir() / "FBank.mlmodelc/weights/weight.bin", 1776895);
       },
       "speakers model missing"},
      {"one file a byte long",
       [](Install& i) {
         i.sidecar(ANSWER);
         fs::resize_file(i.model_dir() / "plda-parameters.json", 89417);
       },
       "speakers model missing"},
      {"a folder where a file belongs",
       [](Install& i) {
         i.sidecar(ANSWER);
         // The file has to go first, because create_directory does not replace a file. The FIFO
         // row removes its file for the same reason.
         fs::remove(i.model_dir() / "PldaRho.mlmodelc/model.mil");
         fs::create_directory(i.model_dir() / "PldaRho.mlmodelc/model.mil");
       },
       "speakers model missing"},
      {"a FIFO where a file belongs",
       [](Install& i) {
         i.sidecar(ANSWER);
         fs::remove(i.model_dir() / "Embedding.mlmodelc/metadata.json");
         ::mkfifo((i.model_dir() / "Embedding.mlmodelc/metadata.json").c_str(), 0600);
       },
       "speakers model missing"},
      {"paused for an export",
       [](Install& i) {
         // The script leaves a "ran" file as its first act, so its absence proves that the child
         // never started.
         i.sidecar("touch '" + i.file("ran").string() + "'; " + ANSWER);
         evict_speakers_for_export();
       },
       "speakers paused for an export"},
  };
  for (auto& r : rows) {
    Install install;
    r.setup(install);
    Seen seen;
    auto got = install.run(seen);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.error) << r.name;
    // A refused run reports nothing at all, not even a start event.
    EXPECT_TRUE(seen.values.empty()) << r.name;
    EXPECT_FALSE(fs::exists(install.file("ran"))) << r.name;
    // Gives back the export the last row opened. For the other rows the count is already zero and
    // this changes nothing.
    release_speakers_after_export();
  }
  Install install;
  install.sidecar("touch '" + install.file("ran").string() + "'; " + ANSWER);
  Seen seen;
  // keep_going is false from the outset, so the run must stop before it starts the child, even
  // though sidecar and model are in order.
  auto stopped = install.run(seen, false, [] { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "speakers cancelled");
  EXPECT_FALSE(fs::exists(install.file("ran")));
}

TEST(SpeakerGate, AnswersAreReadFromTheMarkerLine) {
  struct Row {
    const char* name;
    std::string script;
    std::string payload;  // empty: an error
    // Only the beginning is compared, which leaves room for the parser's own message after
    // "speakers answer unreadable: ".
    std::string error;
    // The exit code expected in the last event; null for a child killed by a signal, which has no
    // exit status.
    Json code;
  } rows[] = {
      {"progress then answer", std::string("echo '__MARLOW_PROGRESS__ {\"pct\":50}'; echo chatter; ") + ANSWER,
       R"({"ok":true,"segments":[{"start":0,"end":1.5,"speaker":"S1"}]})", "", 0},
      {"answer, then exit 1", std::string(ANSWER) + "; exit 1",
       R"({"ok":true,"segments":[{"start":0,"end":1.5,"speaker":"S1"}]})", "", 1},
      {"an invalid UTF-8 line first", std::string("printf 'bad \\377\\376 bytes\\n'; ") + ANSWER,
       R"({"ok":true,"segments":[{"start":0,"end":1.5,"speaker":"S1"}]})", "", 0},
      {"killed by a signal", "kill -9 $$", "", "speakers produced no result (signal: 9 (SIGKILL))", nullptr},
      {"nothing said", "exit 0", "", "speakers produced no result (exit status: 0)", 0},
      {"not JSON", "echo '__TRIMHALL_SPEAKERS__ {\"ok\":tru'", "", "speakers answer unreadable: ", 0},
      {"no segments", "echo '__TRIMHALL_SPEAKERS__ {\"ok\":true}'", "", "speakers failed: no segments in the answer",
       0},
      {"segments not a list", "echo '__TRIMHALL_SPEAKERS__ {\"ok\":true,\"segments\":{}}'", "",
       "speakers failed: no segments in the answer", 0},
      {"its own error", "echo '__TRIMHALL_SPEAKERS__ {\"ok\":false,\"error\":\"model broke\"}'; exit 2", "",
       "speakers failed: model broke", 2},
      {"deeply nested",
       "printf '__TRIMHALL_SPEAKERS__ {\"a\":'; i=0; while [ $i -lt 5000 ]; do printf '['; i=$((i+1)); done; echo", "",
       "speakers answer unreadable: ", 0},
  };
  for (const auto& r : rows) {
    Install install;
    install.sidecar(r.script);
    Seen seen;
    auto got = install.run(seen);
    if (!r.payload.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error();
      // The payload is the marker line's text unchanged, not Json that was parsed and written
      // again.
      EXPECT_EQ(*got, r.payload) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_TRUE(got.error().starts_with(r.error)) << r.name << ": " << got.error();
    }
    ASSERT_GE(seen.values.size(), 2u) << r.name;
    EXPECT_EQ(seen.values.front(), (Json{{"phase", "start"}, {"stage", "speakers"}})) << r.name;
    const Json last = seen.values.back();
    EXPECT_EQ(last["code"], r.code) << r.name;
    // The closing event follows the exit code, not the answer. "answer, then exit 1" returns its
    // payload yet reports "failed", while "not JSON" returns an error yet reports "done" because
    // the child left with 0.
    EXPECT_EQ(last["phase"], r.code == 0 ? "done" : "failed") << r.name;
    EXPECT_EQ(last["ok"], r.code == 0) << r.name;
    if (std::string(r.name) == "progress then answer") {
      // Start, one progress event and the closing event make three, so the plain "chatter" line
      // produced none.
      ASSERT_EQ(seen.values.size(), 3u);
      EXPECT_EQ(seen.values[1]["pct"], 50);
    }
  }
}

TEST(SpeakerGate, AWavSourceGoesAsItIsAndOtherSourcesAreExtractedFirst) {
  Install install;
  // The script puts its own arguments into the answer, which lets the test read back the exact
  // command line it was started with.
  install.sidecar(R"(printf '__TRIMHALL_SPEAKERS__ {"ok":true,"segments":[],"args":"%s"}\n' "$*")");
  // The upper-case name shows that the extension is matched without regard to case.
  for (const char* name : {"talk.wav", "TALK.WAV"}) {
    install.source = install.root / name;
    testkit::write_file(install.source, "RIFF");
    Seen seen;
    auto got = install.run(seen);
    ASSERT_TRUE(got) << got.error();
    const std::string args = core::parse_json(*got)->at("args");
    EXPECT_EQ(args, "--models " + install.model_dir().string() + " --in " + install.source.string() + " --scratch " +
                        install.scratch.path().string());
  }
  install.source = install.root / "clip.mp4";
  auto made =
      testkit::run_ffmpeg({"-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", install.source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Seen seen;
  auto got = install.run(seen);
  ASSERT_TRUE(got) << got.error();
  const fs::path wav = install.scratch.path() / "speakers.wav";
  EXPECT_NE(core::parse_json(*got)->at("args").get<std::string>().find("--in " + wav.string()), std::string::npos);
  // One second of mono sound is 16000 * 2 = 32000 bytes, so the bound leaves some room for a
  // slightly shorter result.
  EXPECT_GT(fs::file_size(wav), 30000u);  // a second at 16 kHz, 16 bits
  // The scratch folder is the one the last run used, where its speakers.wav was written, so a
  // failed extraction must not fall back on that older sound.
  testkit::write_file(install.source, "not a movie");
  auto unreadable = install.run(seen);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "speakers could not read the audio");
}

TEST(SpeakerGate, OneDiarizerAtATime) {
  Install install;
  const std::string log = install.file("log").string();
  const std::string go = install.file("go").string();
  // Each run logs its start and end; the first waits for the test's go.
  install.sidecar("echo start >> '" + log + "'; touch '" + install.file("started").string() + "'; while [ ! -e '" + go +
                  "' ]; do sleep 0.02; done; echo end >> '" + log + "'; " + ANSWER);
  Seen first_seen;
  auto first = std::async(std::launch::async, [&] { return install.run(first_seen); });
  // The first run must hold the diarizer before the others try, or the next one could take the
  // slot itself.
  wait_for_file(install.file("started"));

  Seen busy_seen;
  auto busy = install.run(busy_seen, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "speakers deferred: the diarizer is busy");
  EXPECT_TRUE(busy_seen.values.empty());

  // Waiting, then told to give up while still waiting.
  std::atomic<bool> keep{true};
  Seen gave_up_seen;
  auto gave_up =
      std::async(std::launch::async, [&] { return install.run(gave_up_seen, true, [&] { return keep.load(); }); });
  // It does not matter whether the waiting run has reached the gate yet: the first run still holds
  // the slot, so both orders end in "speakers cancelled".
  keep = false;
  auto gave_up_result = gave_up.get();
  ASSERT_FALSE(gave_up_result);
  EXPECT_EQ(gave_up_result.error(), "speakers cancelled");

  Seen waiter_seen;
  auto waiter = std::async(std::launch::async, [&] { return install.run(waiter_seen, true); });
  // Gives the waiter time to queue up behind the first run. The go file stays in place afterwards,
  // so the second script passes its loop without waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testkit::write_file(go, "");
  ASSERT_TRUE(first.get());
  auto second = waiter.get();
  ASSERT_TRUE(second) << second.error();
  // Two diarizers at once would log a second start before the first end. The refused and the
  // cancelled run must not appear either, since they never started a child.
  EXPECT_EQ(testkit::read_file(log), "start\nend\nstart\nend\n");
}

TEST(SpeakerGate, AnExportKillsTheRunningDiarizerAndKeepsNewRunsOut) {
  ExportsOpen exports;
  Install install;
  // The script writes the id to a temporary name and then renames it, so the file is complete as
  // soon as wait_for_file sees it and stoi cannot meet an empty one.
  const fs::path pids = install.file("pids");
  // The diarizer and a grandchild of it; neither ends on its own.
  install.sidecar("sleep 600 & echo $! > '" + pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" +
                  pids.string() + "'; echo '__MARLOW_PROGRESS__ {\"pct\":1}'; wait");
  Seen seen;
  auto running = std::async(std::launch::async, [&] { return install.run(seen); });
  wait_for_file(pids);
  const pid_t grandchild = std::stoi(testkit::read_file(pids));
  EXPECT_FALSE(speakers_paused());

  evict_speakers_for_export();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "speakers paused for an export");
  const Json last = seen.last();
  // The note tells an eviction from a cancel; both close with the phase "failed".
  EXPECT_EQ(last["note"], "export");
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["ok"], false);
  EXPECT_TRUE(last.contains("wall_ms"));
  // Killing the shell alone would leave its background sleep running for ten minutes, so the kill
  // has to reach the grandchild too.
  EXPECT_TRUE(testkit::eventually_gone(grandchild));

  // Overlapping exports: the gate opens when the last one ends, and the count never goes below 0.
  install.sidecar(ANSWER);
  EXPECT_TRUE(speakers_paused());
  // The count is 1 from the eviction above. It goes to 2 here and back to 1 with the release, so
  // the gate stays shut until the next release brings it to 0.
  evict_speakers_for_export();
  release_speakers_after_export();
  EXPECT_TRUE(speakers_paused());
  Seen refused_seen;
  auto refused = install.run(refused_seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "speakers paused for an export");
  release_speakers_after_export();
  EXPECT_FALSE(speakers_paused());
  release_speakers_after_export();
  EXPECT_FALSE(speakers_paused());
  // After one release too many the count must still be 0, so this eviction makes it 1. Had it
  // dropped to -1, the eviction would only reach 0 and the gate would stay open during an export.
  evict_speakers_for_export();
  EXPECT_TRUE(speakers_paused());
  release_speakers_after_export();
  Seen again_seen;
  EXPECT_TRUE(install.run(again_seen));
}

TEST(SpeakerGate, AStopWhileRunningIsCancelledNotEvicted) {
  Install install;
  // exec turns the shell itself into the sleep, so the child would last 600 s unless the run ends
  // it.
  install.sidecar("touch '" + install.file("started").string() + "'; exec sleep 600");
  std::atomic<bool> keep{true};
  Seen seen;
  auto running = std::async(std::launch::async, [&] { return install.run(seen, false, [&] { return keep.load(); }); });
  wait_for_file(install.file("started"));
  keep = false;
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "speakers cancelled");
  EXPECT_EQ(seen.last()["note"], "cancelled");
  // The diarizer is free again.
  install.sidecar(ANSWER);
  Seen next;
  // This run does not wait, so a slot still held by the cancelled run would refuse it as busy.
  EXPECT_TRUE(install.run(next));
}
