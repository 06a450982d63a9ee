// The paired session's store: the private file (its modes, its atomic replacement, the hostile
// things that may stand at its name) and the real Secret Service on a private bus (save, load,
// forget, a corrupt item, a locked collection, a bus with no service, adopting an old file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "shell/diagnostics.hpp"
#include "account/session.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "support/secret_bus.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Builds the one record the tests compare against; only the access token varies, so a test can
// tell which of two saves it reads back. The edits further down search for these exact values in
// the encoded text, such as "id":42 and "paired_at":1700000000, so a value changed here has to be
// changed there too.
session::StoredSession sample(const std::string& access = "access-token") {
  session::StoredSession s;
  s.api_base = "https://api.fenwick.app";
  s.access = access;
  s.refresh = "refresh-token";
  s.access_exp = 4102444800;
  s.refresh_exp = 4102444800;
  s.paired_at = 1700000000;
  s.account = {42, "ada@example.com", "Ada Lovelace"};
  return s;
}

// Records are compared through their compact JSON, so equality covers just what to_json writes
// out. The overload below turns an empty optional into "absent", which makes a failed load show up
// as a readable mismatch instead of a dereference of nothing.
std::string text(const session::StoredSession& s) { return core::dump_compact(s.to_json()); }
std::string text(const std::optional<session::StoredSession>& s) { return s ? text(*s) : "absent"; }

// Uses lstat, so a link at the path reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A path that cannot be read
// gives 0, which no test here expects, so a missing file fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator gives entries in no set order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

session::Location file_at(const fs::path& p) { return {session::Location::Kind::File, p}; }

fs::path fallback_file() { return *core::app_data_dir() / session::FALLBACK_FILE; }

}  // namespace

TEST(SessionFileStore, FoldersAndFileArePrivateWhateverTheUmask) {
  // Mask 0 takes nothing away, so a mode left too wide would show. Mask 0277 takes away the
  // owner's write bit as well: a plain create with 0600 would come out as 0400 and a folder made
  // with 0700 as 0500. The expected modes therefore hold only if the save does not depend on the
  // umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    testkit::TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "paired.json";
    // The umask belongs to the whole process, so it is put back straight after the save, before an
    // assertion can leave the test early.
    const mode_t old = ::umask(mask);
    auto saved = session::save_to(file_at(file), sample());
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error();
    // A failure prints the mask in decimal: 022 shows as 18 and 0277 as 191.
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u) << mask;
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u) << mask;
    EXPECT_EQ(mode_of(file), 0600u) << mask;
    EXPECT_EQ(text(session::load_from(file_at(file))), text(sample()));
    // The record is the only name in its folder, so a save that left a temporary file beside it
    // would fail here.
    EXPECT_EQ(names_in(dir.path() / "a" / "b"), std::vector<std::string>{"paired.json"});
    EXPECT_EQ(testkit::read_file(file), text(sample()));
  }
}

TEST(SessionFileStore, LocationFromTheEnvironment) {
  testkit::ScopedHome home;
  {
    // The spaces and the line break around the path have to be trimmed off, or the comparison
    // below fails.
    testkit::ScopedEnv env("MARLOW_SESSION_STORE_FILE", "  /tmp/x/paired.json \n");
    auto where = session::backend();
    EXPECT_EQ(where.kind, session::Location::Kind::File);
    EXPECT_EQ(where.file, fs::path("/tmp/x/paired.json"));
  }
  // Blank: the store is the desktop's, here a bus that does not exist, so the data folder's file.
  testkit::ScopedEnv env("MARLOW_SESSION_STORE_FILE", " \t ");
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  auto where = session::backend();
  EXPECT_EQ(where.kind, session::Location::Kind::File);
  EXPECT_EQ(where.file, fallback_file());
}

TEST(SessionFileStore, WhatStandsAtTheNameReadsAsNotPaired) {
  testkit::TempDir dir;
  const std::string good = text(sample());
  // Replaces the first occurrence of a piece of the encoded record. The piece must be there: find
  // would otherwise give npos and replace would throw std::out_of_range, so a change in the order
  // or spacing of the JSON stops the test instead of quietly leaving a case unedited.
  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // make puts something at the path it is given and returns the path to load, which is the same
  // one except for the device. paired says whether the load must give a record.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    bool paired;
  };
  const std::vector<Case> cases = {
      {"the record",
       [&](const fs::path& p) {
         testkit::write_file(p, good);
         return p;
       },
       true},
      {"an extra member",
       [&](const fs::path& p) {
         // The new member goes in front of "v", which works because the record's text begins with
         // {"v":1.
         testkit::write_file(p, with(R"({"v":1)", R"({"later":{"x":[1]},"v":1)"));
         return p;
       },
       true},
      {"a sandbox origin",
       [&](const fs::path& p) {
         testkit::write_file(p, with("https://api.fenwick.app", std::string("https://t") + ".sandbox.fenwick.dev"));
         return p;
       },
       true},
      {"version 2",
       [&](const fs::path& p) {
         testkit::write_file(p, with(R"("v":1)", R"("v":2)"));
         return p;
       },
       false},
      {"account missing",
       [&](const fs::path& p) {
         // Cuts the text just before the account member and closes the brace again, so the JSON
         // stays well formed and only the member is missing.
         std::string s = good.substr(0, good.find(R"(,"account")")) + "}";
         testkit::write_file(p, s);
         return p;
       },
       false},
      {"an http origin",
       [&](const fs::path& p) {
         testkit::write_file(p, with("https://api.", "http://api."));
         return p;
       },
       false},
      {"another host",
       [&](const fs::path& p) {
         testkit::write_file(p, with("api.fenwick.app", "evil.example"));
         return p;
       },
       false},
      {"truncated",
       [&](const fs::path& p) {
         testkit::write_file(p, good.substr(0, good.size() / 2));
         return p;
       },
       false},
      {"empty",
       [&](const fs::path& p) {
         testkit::write_file(p, "");
         return p;
       },
       false},
      {"nested deep",
       [&](const fs::path& p) {
         // Balanced brackets, so the text is well formed but 100,000 levels deep; a parser that
         // recursed once per level could run out of stack here.
         testkit::write_file(p, (std::string(100000, '[') + std::string(100000, ']')));
         return p;
       },
       false},
      {"a folder",
       [&](const fs::path& p) {
         fs::create_directory(p);
         return p;
       },
       false},
      {"a FIFO",
       [&](const fs::path& p) {
         ::mkfifo(p.c_str(), 0600);
         // Nobody writes to this FIFO, and a blocking open for reading waits until a writer comes,
         // so the load has to turn it down without waiting.
         return p;
       },
       false},
      {"a device", [&](const fs::path&) { return fs::path("/dev/zero"); }, false},
      {"a link to the record",
       [&](const fs::path& p) {
         // The link's target is a valid record, so a refusal can only come from the link itself.
         testkit::write_file(p.string() + ".real", good);
         fs::create_symlink(p.string() + ".real", p);
         return p;
       },
       false},
      {"100 MB",
       [&](const fs::path& p) {
         testkit::write_file(p, good);
         // Grows the file to 104,857,600 bytes; what follows the valid record reads as zero bytes.
         fs::resize_file(p, 100u << 20);
         return p;
       },
       false},
      {"missing", [&](const fs::path& p) { return p; }, false},
  };
  // Counts on through all three loops, so each case gets a path of its own and nothing from an
  // earlier case stands at its name.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path p = c.make(dir.path() / ("case-" + std::to_string(n++)));
    auto loaded = session::load_from(file_at(p));
    EXPECT_EQ(loaded.has_value(), c.paired) << c.what;
  }
  // One member wrong, missing, or written twice; what stands around it as the program writes it.
  const std::string account_at = good.substr(0, good.find(R"(,"account")"));
  // Some numbers are picked to catch a silent conversion. 4294967297 is 2^32 + 1 and would become
  // version 1 if cut to 32 bits; 18446744073709551615 is 2^64 - 1 and would become -1 as a signed
  // 64-bit value; 1e400 is beyond the largest double. account_at has no closing brace, so the two
  // cases built on it add their own account member and the brace.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"v as text", with(R"("v":1)", R"("v":"1")")},
      {"v null", with(R"("v":1)", R"("v":null)")},
      {"v past 32 bits", with(R"("v":1)", R"("v":4294967297)")},
      {"api_base a number", with(R"("api_base":"https://api.fenwick.app")", R"("api_base":5)")},
      {"access a list", with(R"("access":"access-token")", R"("access":["access-token"])")},
      {"refresh missing", with(R"("refresh":"refresh-token",)", "")},
      {"access_exp with a fraction", with(R"("access_exp":4102444800)", R"("access_exp":4102444800.5)")},
      {"refresh_exp as text", with(R"("refresh_exp":4102444800)", R"("refresh_exp":"4102444800")")},
      {"paired_at past a double", with(R"("paired_at":1700000000)", R"("paired_at":1e400)")},
      {"paired_at past 64 bits", with(R"("paired_at":1700000000)", R"("paired_at":18446744073709551615)")},
      {"paired_at NaN", with(R"("paired_at":1700000000)", R"("paired_at":NaN)")},
      {"account a list", account_at + R"(,"account":[42,"ada@example.com","Ada Lovelace"]})"},
      {"account null", account_at + R"(,"account":null})"},
      {"account id as text", with(R"("id":42)", R"("id":"42")")},
      {"account name missing", with(R"(,"name":"Ada Lovelace")", "")},
      {"email null", with(R"("email":"ada@example.com")", R"("email":null)")},
      {"deep inside an extra member",
       with(R"({"v":1)", R"({"later":)" + std::string(10'000, '[') + std::string(10'000, ']') + R"(,"v":1)")},
      {"the record in an array", "[" + good + "]"},
      // A key written twice, at the top, in the account, in an unknown member: which was meant is a guess.
      {"access twice", with(R"("access":"access-token")", R"("access":"other","access":"access-token")")},
      {"email twice", with(R"("email":"ada@example.com")", R"("email":"eve@example.com","email":"ada@example.com")")},
      {"a key twice in an extra member", with(R"({"v":1)", R"({"later":{"a":1,"a":2},"v":1)")},
  };
  for (const auto& [what, body] : edits) {
    const fs::path p = dir.path() / ("case-" + std::to_string(n++));
    testkit::write_file(p, body);
    EXPECT_FALSE(session::load_from(file_at(p)).has_value()) << what;
  }
  // The other side of the limits: a record of over half a million bytes still loads, and so does
  // an unknown member a few levels deep, while 100 MB and 10,000 levels are refused above.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"a long token", with(R"("access":"access-token")", R"("access":")" + std::string(500'000, 'a') + "\"")},
      {"an unknown member deep in the account", with(R"("id":42)", R"("more":{"x":[{"y":null}]},"id":42)")},
  };
  for (const auto& [what, body] : kept) {
    const fs::path p = dir.path() / ("case-" + std::to_string(n++));
    testkit::write_file(p, body);
    auto loaded = session::load_from(file_at(p));
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(loaded.has_value()) << what;
    EXPECT_EQ(loaded->account.email, "ada@example.com") << what;
    EXPECT_EQ(loaded->paired_at, 1700000000) << what;
  }
}

TEST(SessionFileStore, HostileNamesAndPlaces) {
  testkit::TempDir dir;
  // Names with a newline and a leading dash are just names.
  const fs::path odd = dir.path() / "-x\nname.json";
  ASSERT_TRUE(session::save_to(file_at(odd), sample()));
  EXPECT_EQ(text(session::load_from(file_at(odd))), text(sample()));

  // A link at the name is replaced, never written through.
  const fs::path victim = dir.path() / "victim";
  testkit::write_file(victim, "keep me");
  const fs::path linked = dir.path() / "linked.json";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(session::save_to(file_at(linked), sample()));
  EXPECT_EQ(testkit::read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(linked));
  // On Linux a link's own mode reads as 0777, so 0600 from lstat also shows that a real file has
  // taken the link's place.
  EXPECT_EQ(mode_of(linked), 0600u);

  // A file where a folder must be: the save says so, and nothing else changes.
  testkit::write_file(dir.path() / "plain", "x");
  auto refused = session::save_to(file_at(dir.path() / "plain" / "s.json"), sample());
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix; the rest of the wording is left open.
  EXPECT_EQ(refused.error().rfind("session dir: ", 0), 0u) << refused.error();
  EXPECT_EQ(testkit::read_file(dir.path() / "plain"), "x");

  // A folder at the name: the save fails and the folder stays.
  fs::create_directory(dir.path() / "taken");
  testkit::write_file(dir.path() / "taken" / "inside", "y");
  auto onto_folder = session::save_to(file_at(dir.path() / "taken"), sample());
  ASSERT_FALSE(onto_folder);
  // The prefix differs from the case above: the parent folder is fine here, and it is the write
  // onto the name that fails.
  EXPECT_EQ(onto_folder.error().rfind("session write: ", 0), 0u) << onto_folder.error();
  EXPECT_EQ(testkit::read_file(dir.path() / "taken" / "inside"), "y");

  // A record that cannot be written as JSON is refused before anything is touched.
  auto bad = sample();
  // The bytes 0xff and 0xfe do not occur in valid UTF-8, so the token cannot become a JSON string.
  bad.access = std::string("\xff\xfe", 2);
  auto encoded = session::save_to(file_at(dir.path() / "bad.json"), bad);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().rfind("session encode: ", 0), 0u) << encoded.error();
  EXPECT_FALSE(fs::exists(dir.path() / "bad.json"));
}

TEST(SessionFileStore, ForgetRemovesTheRecordAndThePendingPairing) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "s.json";
  ASSERT_TRUE(session::save_to(file_at(file), sample()));
  session::detail::put_pending({"id", "https://api.fenwick.app", 1, 2, 0});
  // Read after the save and the pending entry, so the differences checked below count only the
  // forgets.
  const auto gen = session::SESSION_GEN.load();
  session::forget_in(file_at(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(session::pending());
  EXPECT_EQ(session::SESSION_GEN.load(), gen + 1);
  EXPECT_FALSE(session::load_from(file_at(file)));
  session::forget_in(file_at(file));  // nothing there: still fine
  // The generation goes up even when there was no record to remove.
  EXPECT_EQ(session::SESSION_GEN.load(), gen + 2);
}

TEST(SessionFileStore, KilledWhileSavingLeavesOldOrNew) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "s.json";
  // Leaves a valid record at the name before the first child starts, and each later round starts
  // from what the killed child left.
  ASSERT_TRUE(session::save_to(file_at(file), sample("old")));
  // The kill comes 10, 17, 24, 31 and 38 ms after the child reports its first save, so the rounds
  // hit different moments of its save loop.
  for (int round = 0; round < 5; ++round) {
    auto child = core::spawn({.program = SESSION_STORE_PROBE, .env = {{"MARLOW_SESSION_STORE_FILE", file.string()}}});
    ASSERT_TRUE(child) << child.error();
    std::string said;
    // The loop below reads one byte at a time up to the line break. If the child dies first, read
    // returns 0 at the end of the pipe and the loop ends, so the comparison fails instead of the
    // test hanging.
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(child->stdout_fd(), &c, 1) == 1) said += c;
    ASSERT_EQ(said, "saving\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + round * 7));
    // SIGKILL cannot be caught, so the child gets no chance to clean up. The wait that follows
    // makes sure it is gone before the file is read.
    child->kill(SIGKILL);
    (void)child->wait();
    auto loaded = session::load_from(file_at(file));
    ASSERT_TRUE(loaded) << "round " << round << ": " << testkit::read_file(file).substr(0, 200);
    // The child prints "saving" only after its first save, so "old" can no longer be the record,
    // even in the first round.
    EXPECT_EQ(loaded->access.rfind("token-", 0), 0u);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

// ---- the Secret Service ---------------------------------------------------------------------

TEST(SessionKeyring, SaveLoadForgetSeenBySecretTool) {
  // The bus has to be up before backend() is called, since that call decides between the keyring
  // and the file.
  testkit::SecretBus bus(true);
  const auto where = session::backend();
  ASSERT_EQ(where.kind, session::Location::Kind::Keyring);
  ASSERT_TRUE(session::save_to(where, sample()));
  // Looks the item up from outside the program, which pins down both the attributes it is stored
  // under and its content, the compact JSON.
  auto seen = bus.secret_tool({"lookup", "service", "com.fenwick.marlow", "account", "paired-session"});
  EXPECT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, text(sample()));
  EXPECT_EQ(text(session::load_from(where)), text(sample()));
  EXPECT_FALSE(fs::exists(fallback_file()));
  // Kept where it belongs: nothing to tell.
  EXPECT_EQ(core::parse_json(session::who_am_i())->value("kept", "missing"), "");

  // Replacing keeps one item.
  ASSERT_TRUE(session::save_to(where, sample("second")));
  EXPECT_EQ(session::load_from(where)->access, "second");

  session::forget_in(where);
  auto gone = bus.secret_tool({"lookup", "service", "com.fenwick.marlow", "account", "paired-session"});
  EXPECT_TRUE(gone.out.empty());
  EXPECT_FALSE(session::load_from(where));
}

TEST(SessionKeyring, CorruptItemsReadAsNotPaired) {
  testkit::SecretBus bus(true);
  const auto where = session::backend();
  ASSERT_EQ(where.kind, session::Location::Kind::Keyring);
  const std::string good = text(sample());
  // The fourth item puts {"v":2 in front of the record from its seventh character on. The piece it
  // replaces, {"v":1, is six characters long, so the version is the only difference from a good
  // record.
  for (const std::string& item :
       {std::string("not json"), std::string("{}"), good.substr(0, 10), std::string(R"({"v":2)") + good.substr(6),
        (std::string(5000, '[') + std::string(5000, ']'))}) {
    testkit::TempDir dir;
    testkit::write_file(dir.path() / "item", item);
    // Stores the item without going through save_to, which could not write such content. The path
    // after the script arrives as $0, and the redirection feeds the file to secret-tool, which
    // takes the secret from standard input.
    auto stored = testkit::run({"sh", "-c",
                                "secret-tool store --label=x service com.fenwick.marlow account "
                                "paired-session < \"$0\"",
                                (dir.path() / "item").string()},
                               bus.env());
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_FALSE(session::load_from(where)) << item.substr(0, 40);
  }
}

TEST(SessionKeyring, AdoptsTheFileOfALaunchWithoutService) {
  testkit::SecretBus bus(true);
  // Writes to the fallback path directly although the keyring answers, which recreates what a
  // launch without a service leaves behind.
  ASSERT_TRUE(session::save_to(file_at(fallback_file()), sample("from-file")));
  const auto where = session::backend();
  ASSERT_EQ(where.kind, session::Location::Kind::Keyring);
  // This load does more than read: with no item in the keyring it takes the record from the file,
  // stores it as the item and removes the file, as the next checks show.
  EXPECT_EQ(text(session::load_from(where)), text(sample("from-file")));
  EXPECT_FALSE(fs::exists(fallback_file()));
  auto seen = bus.secret_tool({"lookup", "service", "com.fenwick.marlow", "account", "paired-session"});
  EXPECT_EQ(seen.out, text(sample("from-file")));

  // A file left beside an item is removed by a forget, with the item.
  ASSERT_TRUE(session::save_to(file_at(fallback_file()), sample("stale")));
  session::forget_in(where);
  EXPECT_FALSE(fs::exists(fallback_file()));
  EXPECT_FALSE(session::load_from(where));
}

TEST(SessionKeyring, LockedCollectionRefusesAndWritesNoFile) {
  testkit::SecretBus bus(true);
  const auto where = session::backend();
  ASSERT_EQ(where.kind, session::Location::Kind::Keyring);
  ASSERT_TRUE(session::save_to(where, sample()));
  // Locked only after the backend was chosen and a first save went through, so the refusal below
  // comes from the lock and not from a missing service.
  bus.lock_login();
  auto refused = session::save_to(where, sample("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("keyring write refused: ", 0), 0u) << refused.error();
  // The token being saved is "new", and the error must not give it away. The check is on bare
  // letters, so a message with a word such as "renew" would fail too.
  EXPECT_EQ(refused.error().find("new"), std::string::npos);
  // A refused keyring write must not fall back to the file; the file is only for a desktop where
  // no service answers.
  EXPECT_FALSE(fs::exists(fallback_file()));
  EXPECT_FALSE(session::load_from(where));
}

TEST(SessionKeyring, BusWithoutServiceUsesAPrivateFileAndSaysSo) {
  testkit::SecretBus bus(false);
  const auto where = session::backend();
  ASSERT_EQ(where.kind, session::Location::Kind::File);
  ASSERT_EQ(where.file, fallback_file());
  // The person is told where the session is kept and why: the account area (who_am_i) and the
  // diagnostics window, before and after pairing.
  const std::string told =
      "No keyring (Secret Service) answers on this desktop, so the paired session is kept in " +
      fallback_file().string() +
      ", a file only you can read. Start a keyring (such as GNOME Keyring) to keep it there instead.";
  EXPECT_EQ(session::kept_sentence(where), told);
  // A missing "kept" member reads as an empty string here, which differs from the expected
  // sentence and so fails the check.
  EXPECT_EQ(core::parse_json(session::who_am_i())->value("kept", ""), told);
  EXPECT_EQ(diagnostics::snapshot()["account"]["kept"], told);
  ASSERT_TRUE(session::save_to(where, sample()));
  EXPECT_EQ(core::parse_json(session::who_am_i())->value("kept", ""), told);
  EXPECT_EQ(diagnostics::snapshot()["account"]["kept"], told);
  EXPECT_EQ(mode_of(fallback_file()), 0600u);
  // The save also has to leave the data folder itself closed to others, not just the file in it.
  EXPECT_EQ(mode_of(fallback_file().parent_path()), 0700u);
  EXPECT_EQ(text(session::load_from(where)), text(sample()));
  session::forget_in(where);
  EXPECT_FALSE(fs::exists(fallback_file()));
}
