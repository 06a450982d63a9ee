// Redaction of crash report texts, from the table the local pages' crash log runs too: every rule's
// edges, this system's own folders, signed links, and hostile texts (huge, invalid UTF-8, NUL,
// separators only); the cap and the whole-line trace cut.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "account/crash_capture.hpp"
#include "account/crash_redact.hpp"
#include "account/crash_store.hpp"
#include "core/json.hpp"

using namespace marlow;
using crash_reports::cap;
using crash_reports::redact;

namespace {

// The table the local pages' log runs too (tests/pages/crash_report.test.mjs): a text is a string,
// {"hex": its bytes} or {"parts": [[text, times], ...]}.
std::string text_of(const core::Json& t) {
  if (t.is_string()) return t.get<std::string>();
  if (t.contains("hex")) {
    const std::string hex = t["hex"].get<std::string>();
    std::string bytes;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    return bytes;
  }
  std::string out;
  for (const auto& part : t["parts"])
    for (int n = part[1].get<int>(); n > 0; --n) out += part[0].get<std::string>();
  return out;
}

core::Json shared_table() {
  std::ifstream in(MARLOW_SOURCE_DIR "/tests/fixtures/crash-redaction/cases.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = core::parse_json(text);
  EXPECT_TRUE(doc) << "the shared redaction table cannot be read";
  return doc ? *doc : core::Json::object();
}

// Every row of one section of the shared table.
void run_section(const std::string& section) {
  const core::Json doc = shared_table();
  std::size_t rows = 0;
  for (const auto& c : doc.value("cases", core::Json::array())) {
    if (c["section"] != section) continue;
    crash_reports::Person person;
    if (c.contains("person")) {
      const auto& p = doc["people"][c["person"].get<std::string>()];
      person = {p["home"].get<std::string>(), p["login"].get<std::string>()};
    }
    const std::string in = text_of(c["in"]);
    EXPECT_EQ(redact(in, person), text_of(c["out"])) << "input: " << c["in"].dump().substr(0, 200);
    ++rows;
  }
  EXPECT_GT(rows, 0u) << section;
}

}  // namespace

// Every rule's edges, this system's own folders, signed links, and the pages' own stacks.
TEST(CrashRedact, RuleTable) { run_section("rules"); }

// The person's home and login name, every path's folders and credentials in addresses, headers
// and key=value pairs; the shape of the failure stays.
TEST(CrashRedact, NamesFoldersAndCredentials) { run_section("person"); }

// Bytes that are not UTF-8, a NUL, line breaks, a home of "/" and a login of one letter, names
// with a leading dash, markers left by an earlier rule, and megabyte runs of every rule's start.
TEST(CrashRedact, HostileTexts) { run_section("hostile"); }

TEST(CrashRedact, CapCountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},    {"abc", 3, "abc"},
      {"abc", 9, "abc"},   {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", 2, "\xc3\xa9\xe2\x82\xac"},
      {"\xc3\xa9", 0, ""}, {"\xff\xfe", 1, "\xEF\xBF\xBD"},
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
