#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/url.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::string_literals;
using core::origin_of;
using core::parse_url;

namespace {

// Inputs whose href and origin node's URL decides at test time. Some inputs are left out on
// purpose and tested below instead, because node 20's parser departs from the standard there
// and we follow the standard (and the browser engines): non-special paths where ".." removes
// the last segment (node drops the empty segment the standard appends), domains that break the
// bidi rule or hold an xn-- label that decodes to plain ASCII (node accepts both, UTS #46 as
// ICU applies it refuses), and bytes that are not UTF-8 (node never sees bytes, only text).
const std::vector<std::string> ORACLE_INPUTS = {
    // default ports, case, trailing dots
    "http://example.com:80/",
    "https://example.com:443/",
    "https://example.com:8443/",
    "ws://example.com:80/chat",
    "wss://example.com:443",
    "wss://example.com:444",
    "ftp://example.com:21/file",
    "ftp://example.com:2121",
    "http://example.com:0443/",
    "https://example.com:00443",
    "http://example.com:0/",
    "HTTP://EXAMPLE.COM/Path",
    "HtTpS://Ex.Com:443/A?B#C",
    "http://example.com:/x",
    "http://example.com.:8080/",
    "https://example.com./",
    "https://example.com../",
    "http://a..b/",
    "http://example.com:65535/",
    // IPv6
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:8080/",
    "http://[2001:DB8::1]/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[0:0:1:0:0:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "https://[::1]:443/",
    "foo://[::1]:99/x",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[:1]/",
    "http://[1::2::3]/",
    "http://[::1.2.3.256]/",
    "http://[::01.2.3.4]/",
    "http://[::1]:65536/",
    "http://[1:2:3:4:5:6:7::]/",
    "http://[g::1]/",
    "http://[::1.2.3]/",
    // IPv4 and its number forms
    "http://127.0.0.1/",
    "http://0x7f.1/",
    "http://0x7F000001/",
    "http://2130706433/",
    "http://017700000001/",
    "http://127.1/",
    "http://127.0.1/",
    "http://0177.0.0.1/",
    "http://1.2.3.4./",
    "http://4294967295/",
    "http://4294967296/",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://1.0x100.3/",
    "http://0x/",
    "http://0x.0x.0/",
    "http://09.1.1.1/",
    "http://a.09/",
    "http://09.a/",
    "http://1.2.3.4../",
    "http://example.123/",
    "http://999999999999999999999/",
    "http://1.2.3.08/",
    "http://0X7F.0.0.0X1/",
    "foo://127.1/",
    // user info
    "https://user:pass@example.com/",
    "https://user@example.com/",
    "https://:pass@example.com/",
    "https://@example.com/",
    "https://user:@example.com/",
    "https://a:b@c:d@example.com/",
    "https://us er:p^ss@example.com/",
    "https://user:pa:ss@example.com/",
    "https://example.com@evil.com/",
    "http://user@/",
    "http://@/",
    "ftp://anon:x@ftp.example.com:21/pub",
    "foo://u:p@host/x",
    "http://us%65r:%zz@example.com/",
    "https://ü:ß@example.com/",
    // blob
    "blob:https://example.com/uuid",
    "blob:https://example.com:443/uuid",
    "blob:http://example.com:8080/x",
    "blob:file:///tmp/x",
    "blob:ws://example.com/x",
    "blob:marlow://localhost/x",
    "blob:not a url",
    "blob:",
    "BLOB:HTTPS://EXAMPLE.COM/x",
    "blob:blob:https://example.com/x",
    "blob:https://u:p@example.com:8443/x",
    // custom schemes
    "marlow://localhost/index.html",
    "MARLOW://LocalHost/A",
    "ipc://localhost/cmd?x=1",
    "marlow-media://localhost/media/abc.mp4",
    "data:text/plain,hello world",
    "data:text/html,<b>x</b>#frag",
    "about:blank",
    "about:srcdoc",
    "mailto:someone@example.com?subject=hi there",
    "javascript:alert(1)",
    "urn:isbn:0451450523",
    "foo://bücher.de/ü",
    "foo://a b/",
    "foo://a%20b/",
    "foo://ex^ample/",
    "foo:/a/./b/../c",
    "foo:/..//x",
    "foo:/a/..//x",
    "foo://host:99999/",
    "foo://host:12/",
    "foo://host:/",
    "sc://ñ/x",
    "foo://",
    "git+ssh://git@example.com/x.git",
    "a1+.-b:x",
    "foo:",
    "foo:/",
    "foo://h?q#f",
    "foo://H/A",
    "foo://%41/",
    "foo://a%b/",
    // file
    "file:///home/user/file.txt",
    "file://localhost/etc/hosts",
    "file://LOCALHOST/x",
    "file://server/share/x",
    "file:///C:/x/../..",
    "file://C:/x",
    "file:c:\\x\\y",
    "file:///a b/%41",
    "FILE:///X",
    "file://localhost",
    "file:///x/../../y",
    "file:c:/x",
    "file://host/C|/x",
    "file:/x",
    "file:x",
    "file://h:80/x",
    "file://[::1]/x",
    // paths with dots and backslashes
    "http://example.com/a/./b/../c",
    "http://example.com/a/b/../../../..",
    "http://example.com/%2e/a/%2E%2e/b",
    "http://example.com/a/.%2E/b",
    "http://example.com/a/..",
    "http://example.com/a/.",
    "http://example.com/..a/.b/",
    "http://example.com\\a\\..\\b",
    "http:\\\\example.com\\x",
    "http:example.com/x",
    "https:///example.com/x",
    "http://example.com/a/b/%2e%2e%2f",
    "http://example.com/a/..?q",
    "http://example.com/a/.#f",
    "foo://h/a\\..\\b",
    "http://example.com//a//../b",
    // percent-encoding
    "http://example.com/a b/\"q\"<>`{}?x=a b\"'<>#f a\"<>`{}",
    "ws://example.com/?'",
    "foo://example.com/?'",
    "http://example.com/ü?ü#ü",
    "http://example.com/%zz%41",
    "http://example.com/?a=%",
    "http://example.com/#\x01\x7f",
    "http://example.com/\0x"s,
    "http://example.com/^|",
    "data:text/plain,\x01\xc3\xa9 x",
    "http://example.com/?a#b#c",
    "http://example.com/😀",
    "foo:a\x7f b",
    "http://example.com/\\?\\#\\",
    // tabs, newlines and the trimmed ends
    "  http://example.com/  ",
    "\t\nhttp://exa\tmple.com/a\nb\r",
    "\0\x1fhttp://example.com/\x01 "s,
    "http://example.com/\xc2\xa0",
    "ht\ttp://example.com/",
    "http://example.com:8\n0/",
    "data:a ?x",
    // invalid hosts and ports
    "http://exa mple.com/",
    "http://exa<mple.com/",
    "http://exa%mple.com/",
    "http://exa%25mple.com/",
    "http://ex%41mple.com/",
    "http://exa|mple.com/",
    "http://a^b/",
    "http://%00/",
    "http://a#b/",
    "http://a?b",
    "http:///",
    "http://:80/",
    "https://",
    "http://example.com:65536/",
    "http://example.com:99999999999999999999/",
    "http://example.com:8a/",
    "http://example.com:-1/",
    "http://example.com: 80/",
    "http://exa\x01mple.com/",
    "http://example.com\x7f/",
    "http://exa@mple.com@/",
    // internationalised domains
    "https://bücher.de/",
    "https://BÜCHER.de/",
    "https://ＥＸＡＭＰＬＥ.com/",
    "https://xn--bcher-kva.de/",
    "https://XN--BCHER-KVA.de/",
    "https://xn--a.com/",
    "https://xn--/",
    "https://a\xc2\xad"
    "b.com/",
    "https://\xe2\x80\x8d.com/",
    "https://%C3%A9.com/",
    "https://faß.de/",
    "https://例え.テスト/",
    "https://ab--c.com/",
    "https://-a.com/",
    "https://%C2%AD/",
    "https://a.b-.c/",
    "https://münchen.de:443/",
    "wss://пример.рф/",
    "https://%ff.com/",
    "https://xn--nxasmq6b.com/",
    "https://שלום.com/",
    "https://مثال.إختبار/",
    "https://xn--4dbrk0ce.com/",
    "https://a.xn--4dbrk0ce/",
    // relative references and other non-URLs
    "",
    "   ",
    "/path",
    "//example.com/x",
    "example.com",
    "?q",
    "#f",
    "../x",
    "1http://x",
    "http",
    ":foo",
    "3ab:x",
    "-x:y",
    "http//example.com",
};

}  // namespace

TEST(Url, AgreesWithNodeOnHrefAndOrigin) {
  testkit::TempDir dir;
  core::Json inputs = core::Json::array();
  for (const auto& text : ORACLE_INPUTS) inputs.push_back(text);
  testkit::write_file(dir / "inputs.json", core::dump_compact(inputs));

  auto run = testkit::run(
      {"node", (testkit::source_dir() / "tests/core/url_oracle.mjs").string(), (dir / "inputs.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answers = core::parse_json(run.out);
  ASSERT_TRUE(answers.ok()) << answers.error();
  ASSERT_EQ(answers->size(), ORACLE_INPUTS.size());

  int parsed = 0;
  for (std::size_t i = 0; i < ORACLE_INPUTS.size(); ++i) {
    const std::string& text = ORACLE_INPUTS[i];
    const core::Json& want = (*answers)[i];
    auto url = parse_url(text);
    ASSERT_EQ(url.has_value(), want["ok"].get<bool>()) << "input: " << core::Json(text).dump();
    if (!url) {
      EXPECT_TRUE(origin_of(text).opaque);
      continue;
    }
    ++parsed;
    EXPECT_EQ(url->href(), want["href"].get<std::string>()) << "input: " << core::Json(text).dump();
    EXPECT_EQ(origin_of(*url).serialize(), want["origin"].get<std::string>()) << "input: " << core::Json(text).dump();
    // What we print must read back as itself.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
  // The table must exercise both outcomes in quantity, or it proves little.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(static_cast<int>(ORACLE_INPUTS.size()) - parsed, 50);
}

TEST(Url, DoubleDotInNonSpecialPathKeepsTheTrailingSlash) {
  // The standard appends an empty segment after ".." that is not followed by "/", also when ".."
  // removed the last one: the path reads "/" as in a browser, not "" as node 20 has it.
  struct Case {
    const char* text;
    const char* href;
  } cases[] = {
      {"sc://a/..", "sc://a/"},   {"sc://a/b/../..", "sc://a/"},       {"sc:/..", "sc:/"},
      {"sc://a/b/..", "sc://a/"}, {"sc://a/b/../../../c", "sc://a/c"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->href(), c.href) << c.text;
  }
}

TEST(Url, DomainsMustPassTheBidiAndPunycodeRules) {
  // A label mixing left-to-right letters with Hebrew, one starting with an Arabic-Indic digit,
  // and xn-- labels whose decoded form is plain ASCII are not valid domain names.
  for (const char* text : {"https://a\xd7\x90.com/", "https://\xd9\xa0\xd9\xa1/", "https://xn--xn--/",
                           "https://xn--abc-/", "http://example.xn--1-/"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
  auto hebrew = parse_url("https://\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.com/");
  ASSERT_TRUE(hebrew);
  EXPECT_EQ(hebrew->host, "xn--9dbne9b.com");
}

TEST(Url, RefusesBytesThatAreNotUtf8) {
  EXPECT_FALSE(parse_url("http://example.com/\xff"));
  EXPECT_FALSE(
      parse_url("http://ex\xc3"
                "ample.com/"));
  EXPECT_TRUE(origin_of("https://example.com/\xed\xa0\x80").opaque);
}

TEST(Url, FieldsHoldTheSerialisedParts) {
  auto url = parse_url("HTTPS://Us%65r:p@ss@[2001:DB8::1]:8443/a/../b?q=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "[2001:db8::1]");
  EXPECT_TRUE(url->has_host);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_TRUE(url->special());

  auto opaque = parse_url("mailto:x@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host);
  EXPECT_EQ(opaque->path, "x@example.com");
  EXPECT_FALSE(opaque->query);
  EXPECT_FALSE(opaque->special());
}

TEST(Origin, EqualityFillsDefaultPortsAndNeverMatchesOpaque) {
  auto https = origin_of("https://example.com/editor");
  EXPECT_FALSE(https.opaque);
  EXPECT_EQ(https.port, 443);
  EXPECT_EQ(https, origin_of("https://EXAMPLE.com:443/other?x#y"));
  EXPECT_EQ(https, origin_of("blob:https://example.com/1234"));
  EXPECT_FALSE(https == origin_of("http://example.com/"));
  EXPECT_FALSE(https == origin_of("https://example.com:8443/"));
  EXPECT_FALSE(https == origin_of("wss://example.com/"));
  EXPECT_EQ(origin_of("http://0x7f.1:8080/"), origin_of("http://127.0.0.1:8080"));
  EXPECT_EQ(origin_of("http://[::1]/"), origin_of("http://[0:0::0:1]:80/"));
  EXPECT_EQ(origin_of("ftp://h/").port, 21);
  EXPECT_EQ(origin_of("ws://h/").port, 80);

  // An opaque origin is not even equal to itself.
  for (const char* text : {"file:///x", "about:blank", "marlow://localhost/", "data:,x", "blob:file:///x", ""}) {
    auto o = origin_of(text);
    EXPECT_TRUE(o.opaque) << text;
    EXPECT_FALSE(o == o) << text;
    EXPECT_EQ(o.serialize(), "null") << text;
  }
  EXPECT_EQ(core::default_port("https"), 443);
  EXPECT_EQ(core::default_port("file"), std::nullopt);
}
