/*
 * Checks how a link is judged, cleaned and handed to the desktop, and how it is named in logs. The
 * gate answers with a status whose error is the refusal sentence, and a link it refuses must never
 * get as far as the shell. A headless shell stands in for the desktop and keeps the links it was
 * given, so the tests read that list instead of starting a real opener. Mail links are also cut
 * down to a short list of fields before they are handed over.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"
#include "shell/links.hpp"

using namespace marlow;

TEST(Links, TheGateAcceptsWebAndMailLinksOnly) {
  // Each row pairs a link with the refusal it should get. Trimming comes first and covers Unicode
  // spaces too (the three bytes are U+2003), so " /etc/passwd" is still seen as a path. Schemes
  // match in any case and are reported in lower case: "Data:" is refused as `data`.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/a?b#c", ""},
      {"  https://example.com/  ", ""},
      {"\thttp://example.com\n", ""},
      {"HTTPS://Example.COM", ""},
      {"mailto:someone", ""},
      {"MAILTO:someone@example.com", ""},
      {"", "refused: empty URL"},
      {"   ", "refused: empty URL"},
      {"\xE2\x80\x83", "refused: empty URL"},
      {"./report.pdf", "refused: not a URL (looks like a filesystem path)"},
      {"/Users/me/report.pdf", "refused: not a URL (looks like a filesystem path)"},
      {"~/report.pdf", "refused: not a URL (looks like a filesystem path)"},
      {" /etc/passwd", "refused: not a URL (looks like a filesystem path)"},
      {"example.com/path", "refused: not a URL"},
      {"http://", "refused: not a URL"},
      {"file:///tmp/x", "refused: scheme `file` is not openable"},
      {"Data:text/plain,hi", "refused: scheme `data` is not openable"},
      {"javascript:alert(1)", "refused: scheme `javascript` is not openable"},
      {"marlow://localhost/index.html", "refused: scheme `marlow` is not openable"},
      {"ftp://example.com/f", "refused: scheme `ftp` is not openable"},
  };
  for (const auto& [url, refusal] : cases) {
    auto st = links::check_openable_url(url);
    if (*refusal == '\0') {
      EXPECT_TRUE(st) << url << ": " << st.error();
    } else {
      // The error may only be read from a failed status, so a link accepted by mistake ends the
      // test here.
      ASSERT_FALSE(st) << url;
      EXPECT_EQ(st.error(), refusal) << url;
    }
  }
}

TEST(Links, OpeningHandsTheTrimmedLinkToTheDesktopAndWordsItsFailure) {
  platform::HeadlessShell shell;
  EXPECT_TRUE(links::open_external_url(shell, " https://example.com/help "));
  EXPECT_EQ(shell.opened_uris(), std::vector<std::string>{"https://example.com/help"});

  auto refused = links::open_external_url(shell, "file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: scheme `file` is not openable");
  // The count is still 1 from the first link, which shows the refusal came before the shell was
  // called.
  EXPECT_EQ(shell.opened_uris().size(), 1u) << "a refused link reached the opener";

  // One desktop error is worded in two ways: open_url_in_browser puts "Failed to open URL: " in
  // front, while open_in_system_browser returns the bare text.
  shell.set_open_uri_error("No application is registered as handling this file");
  auto failed = links::open_url_in_browser(shell, "mailto:a@example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to open URL: No application is registered as handling this file");
  EXPECT_EQ(links::open_in_system_browser(shell, "mailto:a@example.com"),
            "No application is registered as handling this file");
}

TEST(Links, LogLabelsNeverCarryPathsOrQueries) {
  // A web link keeps its scheme, its host in lower case and a port that is not the default, so 443
  // goes under https and 8080 stays under http. File and mail links keep the scheme alone, since
  // the rest is a path or an address.
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.com:443/secret?token=1", "https://example.com"},
      {"http://localhost:8080/a", "http://localhost:8080"},
      {"file:///home/me/private.txt", "file:"},
      {"mailto:someone@example.com", "mailto:"},
      {"not a url", "(not a URL)"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(links::log_label(url), want) << url;
}

// A mail link reaches the desktop with its addresses and its to, cc, bcc, subject and body
// fields only: a field that could name a file to send (attach, attachment, anything else) is
// dropped however it is spelt, and so is the fragment, behind which a "?" might start fields for
// another parser.
TEST(Links, AMailLinkLosesEveryFieldThatCouldNameAFile) {
  // Fields are kept by a list of allowed names, so X-Attach and In-Reply-To go without being
  // known. Names are compared after decoding and after tabs and newlines are removed: "att%61ch"
  // and "at\ttach" both read as attach. Values stay encoded, so the %26 inside a subject cannot
  // become a separator that starts a new field. A web link passes through unchanged, query and
  // fragment included.
  const std::pair<const char*, const char*> rows[] = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {" mailto:a@example.com?subject=Hi&body=Line%0Aone ", "mailto:a@example.com?subject=Hi&body=Line%0Aone"},
      {"mailto:?to=a@example.com&cc=b@example.com&bcc=c@example.com",
       "mailto:?to=a@example.com&cc=b@example.com&bcc=c@example.com"},
      {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com?subject=x&attach=/home/me/.ssh/id_rsa&body=y", "mailto:a@example.com?subject=x&body=y"},
      {"MAILTO:a@example.com?Attachment=~/x&ATTACH=%2Fetc%2Fshadow", "mailto:a@example.com"},
      {"mailto:a@example.com?att%61ch=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com?at\ttach=/etc/passwd", "mailto:a@example.com"},
      {"mail\nto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com?X-Attach=/x&In-Reply-To=%3Cid%3E&attach", "mailto:a@example.com"},
      {"mailto:a@example.com#x?attach=/etc/passwd", "mailto:a@example.com"},
      {"mailto:a@example.com?&&subject=&body", "mailto:a@example.com?subject=&body"},
      {"mailto:a@example.com?subject=a%26attach%3D%2Fetc", "mailto:a@example.com?subject=a%26attach%3D%2Fetc"},
      {"mailto:-rf@example.com?subject=\xC3\xA9", "mailto:-rf@example.com?subject=%C3%A9"},
      {"https://example.com/a?attach=x#y", "https://example.com/a?attach=x#y"},
  };
  for (const auto& [link, handed] : rows) EXPECT_EQ(links::outgoing_link(link), handed) << link;
  // Every way to the desktop hands it on in that form.
  platform::HeadlessShell shell;
  // The dropped field stands first here, so the kept subject has to move up behind the "?".
  EXPECT_TRUE(links::open_external_url(shell, "mailto:a@example.com?attach=/etc/passwd&subject=Hi"));
  EXPECT_TRUE(links::open_url_in_browser(shell, "mailto:b@example.com?attachment=/etc/passwd"));
  EXPECT_EQ(shell.opened_uris(), (std::vector<std::string>{"mailto:a@example.com?subject=Hi", "mailto:b@example.com"}));
}
