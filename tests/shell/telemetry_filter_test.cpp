// The telemetry guard's engine rules: the denied hosts come from the guard script's own list, and
// each rule blocks exactly what the script denies (the host or a name below it), whatever the
// scheme, user part or port, and nothing that only mentions a denied host elsewhere.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/page_scripts.hpp"
#include "shell/telemetry_filter.hpp"

using namespace marlow;

namespace {

bool blocked(const core::Json& rules, const std::string& url) {
  for (const auto& rule : rules) {
    // The engine matches without regard to case unless a rule asks otherwise.
    const std::regex pattern(rule["trigger"]["url-filter"].get<std::string>(),
                             std::regex::ECMAScript | std::regex::icase);
    if (std::regex_search(url, pattern)) return true;
  }
  return false;
}

}  // namespace

// Follows the list through both steps, script text to host names and host names to JSON rules. The
// count and both end entries are pinned, so a reader that stops early or loses the last name fails
// here. A host added to or taken from the guard script means changing both counts of 26.
TEST(TelemetryFilter, TheRulesComeFromTheGuardScriptsOwnList) {
  auto hosts = telemetry_filter::denied_hosts(page_scripts::TELEMETRY_GUARD);
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(hosts->size(), 26u);
  EXPECT_EQ(hosts->front(), "google-analytics.com");
  EXPECT_EQ(hosts->back(), "bat.bing.com");

  auto rules = core::parse_json(telemetry_filter::block_rules(*hosts));
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 26u);
  for (const auto& rule : *rules) {
    // Compared as a whole object, so an extra key beside the type fails too.
    EXPECT_EQ(rule["action"], (core::Json{{"type", "block"}}));
    EXPECT_EQ(rule["trigger"].size(), 1u) << "no resource kind, frame or domain narrows a rule";
  }
}

// The cases hold the line between a host and its look-alikes. A name below a denied host is
// blocked, its parent is not: bat.bing.com is denied, bing.com passes. "notsentry.io" ends in a
// denied name without a dot before it, and "sentry.io.example.org" only begins with one, so both
// pass. A trailing dot, a port or a user part must not hide the host.
TEST(TelemetryFilter, RulesBlockWhatTheScriptDeniesAndNothingElse) {
  const auto rules =
      *core::parse_json(telemetry_filter::block_rules(*telemetry_filter::denied_hosts(page_scripts::TELEMETRY_GUARD)));
  const struct {
    const char* url;
    bool blocked;
  } cases[] = {
      {"https://www.google-analytics.com/g/collect?v=2", true},
      {"https://google-analytics.com/", true},
      {"https://WWW.Google-Analytics.COM/", true},
      {"http://px.ads-twitter.com/p.gif", true},
      {"wss://o1.ingest.sentry.io/api/1/envelope", true},
      {"https://user:pw@px.ads-twitter.com/p.gif", true},
      {"https://sentry.io:8443/x", true},
      {"https://sentry.io./x", true},
      {"https://bat.bing.com/action/0", true},
      {"https://bing.com/search?q=x", false},
      {"https://notsentry.io/", false},
      {"https://sentry.io.example.org/", false},
      {"https://example.org/?u=https://sentry.io/", false},
      {"https://example.org/sentry.io/", false},
      {"https://example.org/#sentry.io/", false},
      {"https://localhost:47443/ingest/e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(rules, c.url), c.blocked) << c.url;
}

// A script that reads gives its names in order, and a quoted name inside a // comment is skipped:
// 'b.com' is missing from the expected pair. Otherwise the exact message is compared. The byte in
// it counts from zero at the start of the script: in "var DENIED = [HOSTS];" the bracket is byte
// 13 and the H byte 14. A bad name is quoted with its line feed escaped, which keeps the message
// on one line.
TEST(TelemetryFilter, AListThatIsNotPlainHostNamesIsRefused) {
  const struct {
    const char* what;
    std::string script;
    const char* error;  // empty: the list reads
  } cases[] = {
      {"comments and lines", "var DENIED = [\n // a, 'b.com'\n 'a.com', 'x-y.b.org'\n];", ""},
      {"no list", "var OTHER = ['a.com'];", "the guard script has no denied-host list"},
      {"empty list", "var DENIED = [ ];", "the guard script's denied-host list is empty"},
      {"not closed", "var DENIED = ['a.com', ", "the guard script's denied-host list is not closed"},
      {"open quote", "var DENIED = ['a.com", "the guard script's denied-host list is not closed"},
      {"pattern syntax", "var DENIED = ['a.*'];", "the guard script denies a host that is not a host name: \"a.*\""},
      {"upper case", "var DENIED = ['A.com'];", "the guard script denies a host that is not a host name: \"A.com\""},
      {"leading dot", "var DENIED = ['.a.com'];", "the guard script denies a host that is not a host name: \".a.com\""},
      {"empty name", "var DENIED = [''];", "the guard script denies a host that is not a host name: \"\""},
      {"double dot", "var DENIED = ['a..com'];", "the guard script denies a host that is not a host name: \"a..com\""},
      {"line feed", "var DENIED = ['a\ncom'];", "the guard script denies a host that is not a host name: \"a\\ncom\""},
      {"something else", "var DENIED = [HOSTS];",
       "the guard script's denied-host list holds something else at byte 14"},
  };
  for (const auto& c : cases) {
    auto hosts = telemetry_filter::denied_hosts(c.script);
    if (*c.error == '\0') {
      ASSERT_TRUE(hosts) << c.what << ": " << hosts.error();
      EXPECT_EQ(*hosts, (std::vector<std::string>{"a.com", "x-y.b.org"})) << c.what;
    } else {
      ASSERT_FALSE(hosts) << c.what;
      EXPECT_EQ(hosts.error(), c.error) << c.what;
    }
  }
  // Builds h0.com to h299.com, names that are each well formed, with a comma after the last as
  // well. Just the refusal is checked here, not its message.
  std::string many = "var DENIED = [";
  for (int i = 0; i < 300; ++i) many += "'h" + std::to_string(i) + ".com',";
  many += "];";
  EXPECT_FALSE(telemetry_filter::denied_hosts(many));
}
