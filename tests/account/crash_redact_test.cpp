// Redaction of crash report texts: every rule's edges, this system's own folders, signed links,
// and hostile texts (huge, invalid UTF-8, NUL, separators only).
#include <gtest/gtest.h>

#include <string>

#include "account/crash_capture.hpp"
#include "account/crash_redact.hpp"
#include "account/crash_store.hpp"

using namespace marlow;
using crash_reports::cap;
using crash_reports::redact;

TEST(CrashRedact, RuleTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // bearer tokens
      {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer <redacted>"},
      {"bEaReR\t\tabc", "Bearer <redacted>"},
      {"bearer:abc", "bearer:abc"},
      {"bearers abc", "bearers abc"},
      {"xbearer abc", "xbearer abc"},
      {"Bearer ", "Bearer "},
      {"Bearer tok, next", "Bearer <redacted>, next"},
      // web tokens
      {"t=eyJhbGc.eyJzdWI.sig-_9 end", "t=<jwt> end"},
      {"eyJa.b.", "<jwt>"},
      {"eyJa.b", "eyJa.b"},
      {"eyJa..c", "eyJa..c"},
      {"xeyJa.b.c", "xeyJa.b.c"},
      {"EyJa.b.c", "EyJa.b.c"},
      // e-mail addresses
      {"mail ana@example.com.", "mail <email>."},
      {"ana.b+x@mail.example.org-", "<email>-"},
      {"ana@example.c", "ana@example.c"},
      {"ana@.com", "ana@.com"},
      {"ana@ex", "ana@ex"},
      {"@example.com", "@example.com"},
      // file-bearing addresses
      {"FILE:///Users/ana/a.mov", "<path>"},
      {"open asset://localhost/x y", "open <path> y"},
      {"blob:https://editor/123", "<path>"},
      {"file: x", "file: x"},
      {"profile:x", "profile:x"},
      // the query of a web address (signed links carry their signature there)
      {"PUT https://store.example/b/o.mp4?X-Goog-Signature=abc&X-Goog-Date=1 failed",
       "PUT https://store.example/b/<file>?<query> failed"},
      {"http://h/p?q=1#frag)", "http://h/p?<query>)"},
      {"https://h/p no query", "https://h/p no query"},
      {"https://h/?k=ana@example.com", "https://h/?<query>"},
      // system folders, before a solidus whatever comes first
      {"(/Users/ana/Show/cut.swift:12)", "(<path>:12)"},
      {"(/home/ana/Show/Final Cut.mov:12)", "(<path> <file>:12)"},
      {":/run/media/ana/a", ":<path>"},
      {"x/home/ana/y", "x<path>"},
      {"/usr/", "<path>"},
      {"/Users", "/Users"},
      {"/users/a/b", "<path>"},
      // other absolute paths
      {"at /a/b/c end", "at <path> end"},
      {"/tmpx", "/tmpx"},
      {"a/b/c", "a/b/c"},
      {"=/x/y", "=<path>"},
      {"[/x/y]", "[<path>]"},
      // home-relative
      {"~/Movies/x", "<path>"},
      {"~x", "~x"},
      // named files with spaces
      {"saving Final Cut (v2).mov now", "saving <file> now"},
      {"Final Cut.MOV", "Final <file>"},
      {"My Show notes.txt", "My Show notes.txt"},
      {"A B C D E F G H I J.mov", "A <file>"},  // at most eight words after the first
      // bare files
      {"reading take3.wav:42", "reading <file>:42"},
      {"x.tar.gz", "x.tar.gz"},
      {".mov", ".mov"},
      {"clip.Mp4x", "clip.Mp4x"},
      {"clip.MP4", "<file>"},
      {"a|b.png", "a|<file>"},
      // untouched
      {"", ""},
      {" \t\n\u00a0\u3000\ufeff", " \t\n\u00a0\u3000\ufeff"},
      {"index out of bounds: the len is 3 but the index is 5", "index out of bounds: the len is 3 but the index is 5"},
      {"src/account/crash_store.cpp:42", "src/account/crash_store.cpp:42"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in), c.out) << "input: " << c.in;
}

// The person's home and login name, every path's folders and credentials in addresses, headers
// and key=value pairs; the shape of the failure stays.
TEST(CrashRedact, NamesFoldersAndCredentials) {
  const crash_reports::Person alice{"/workspace/alice", "alice"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // the home folder and the login name, wherever they stand
      {"/home/alice/Videos/x.mov", "<path>"},
      {"/workspace/alice/Show/cut.mov", "<path>"},
      {"cd /workspace/alice", "cd ~"},
      {"ENOENT:/workspace/alice/a", "ENOENT:<path>"},
      {"open /workspace/alice/My Videos/Wedding 2024/take 1.mov failed", "open <path> <file> failed"},
      {"user alice on alice-laptop (ALICE)", "user <user> on <user>-laptop (<user>)"},
      {"malice and alice2 stay", "malice and alice2 stay"},
      // every path's folders, wherever the path starts
      {"ENOENT:/data/Projects/Client X/a.txt", "ENOENT:<path>"},
      {"copy '/mnt/Shared Drive/Edits/x.txt' failed", "copy '<path>' failed"},
      {"at /a/b is not in src/a.cpp", "at <path> is not in src/a.cpp"},
      {"src/account/crash_store.cpp:42", "src/account/crash_store.cpp:42"},
      // secrets in addresses: query and fragment, of any scheme
      {"https://accounts.example/cb#access_token=ya29.a0&expires_in=3599 done", "https://accounts.example/cb#<query> done"},
      {"GET https://api.example/v1?token=abc123 failed", "GET https://api.example/v1?<query> failed"},
      {"wss://h.example/socket?key=abc", "wss://h.example/socket?<query>"},
      {"marlow://localhost/x#state=s3cr3t", "marlow://localhost/x#<query>"},
      // secret-named pairs anywhere
      {"refresh_token=1//0gAbc-def&x=1", "refresh_token=<redacted>&x=1"},
      {"api_key=AIzaSyA-1 rejected", "api_key=<redacted> rejected"},
      {R"({"refresh_token": "abc", "n": 1})", R"({"refresh_token": "<redacted>", "n": 1})"},
      {"password: hunter2\nnext", "password: <redacted>\nnext"},
      {"X-Api-Key=abc", "X-Api-Key=<redacted>"},
      {"client_secret:'GOCSPX-x'", "client_secret:'<redacted>'"},
      {"session_key::load failed", "session_key::load failed"},
      {"monkey=3 code=5 state=ok", "monkey=3 code=5 state=ok"},
      // Authorization headers whatever the scheme; JWTs wherever they stand
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"authorization=Bearer abc", "authorization=Bearer <redacted>"},
      {"Proxy-Authorization: Digest user=x", "Proxy-Authorization: Digest <redacted>"},
      {"\"Authorization\":\"tok123\"", "\"Authorization\":\"<redacted>\""},
      {"basic block 3", "basic block 3"},
      {"id_token=eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "id_token=<jwt>"},
      {"got eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln back", "got <jwt> back"},
      // e-mail addresses, also beyond ASCII
      {"from \xc3\xa9lise@ex\xc3\xa4mple.de:", "from <email>:"},
      {"mailto:alice@example.com", "mailto:<email>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in, alice), c.out) << "input: " << c.in;

  // Hostile: bytes that are not UTF-8, line breaks, a login of one letter, a home of "/".
  EXPECT_EQ(redact("\xff/workspace/alice/\xfe/x\n/workspace/alice\xff", alice), "\xEF\xBF\xBD<path>\n<path>");
  EXPECT_EQ(redact("a b /x", {"/", "a"}), "a b /x");
  // Huge: a megabyte of one secret pair's key, of a login-like word, of spaced capitals after a path.
  std::string keys;
  for (int k = 0; k < 100'000; ++k) keys += "api_key=";
  EXPECT_EQ(redact(keys, alice), "api_key=<redacted>");
  std::string names;
  for (int k = 0; k < 200'000; ++k) names += "alice ";
  EXPECT_EQ(redact(names, alice).size(), 200'000u * 7);
  std::string spaced = "/a/b";
  for (int k = 0; k < 200'000; ++k) spaced += " A/";
  EXPECT_FALSE(redact(spaced, alice).empty());
}

TEST(CrashRedact, HostileTexts) {
  // Invalid UTF-8 becomes U+FFFD before any rule; a NUL is an ordinary character.
  EXPECT_EQ(redact("\xff/home/a/b"), "\xEF\xBF\xBD<path>");
  EXPECT_EQ(redact(std::string("a\0b /x/y", 8)), std::string("a\0b <path>", 10));
  EXPECT_EQ(redact("\xc3"), "\xEF\xBF\xBD");

  // A megabyte of one path character, then one path: both linear and correct.
  std::string huge(1 << 20, 'a');
  EXPECT_EQ(redact(huge), huge);
  EXPECT_EQ(redact(" /x/" + huge), " <path>");
  // A megabyte of e-mail-ish local part without an at sign, and of capitals and spaces.
  std::string local(1 << 20, '.');
  EXPECT_EQ(redact(local), local);
  std::string words;
  for (int k = 0; k < 200'000; ++k) words += "A ";
  EXPECT_EQ(redact(words), words);
}

TEST(CrashRedact, CapCountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", 2, "\xc3\xa9\xe2\x82\xac"},
      {"\xc3\xa9", 0, ""},
      {"\xff\xfe", 1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(cap(c.in, c.max), c.out) << c.in;
}

TEST(CrashRedact, TraceIsTakenInWholeLines) {
  // 3,000 lines of 100 characters: the first 262,100 characters, whole lines.
  std::string line(99, 'x');
  line += '\n';
  std::string trace;
  for (int k = 0; k < 3000; ++k) trace += line;
  const std::string taken = crash_reports::take_lines(trace);
  EXPECT_EQ(taken.size(), 262'100u);
  EXPECT_EQ(crash_reports::cap(crash_reports::redact(taken), crash_reports::BACKTRACE_MAX_CHARS).size(), 16'384u);

  // A first line longer than the limit is taken alone.
  const std::string first(262'145, 'y');
  EXPECT_EQ(crash_reports::take_lines(first + "\nnext\n"), first + "\n");
  // Characters, not bytes.
  std::string wide;
  for (int k = 0; k < 3; ++k) wide += "\xc3\xa9\xc3\xa9\n";
  EXPECT_EQ(crash_reports::take_lines(wide, 6), "\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(crash_reports::take_lines(""), "");
}
