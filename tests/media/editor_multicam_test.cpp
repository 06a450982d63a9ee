// The jobs' shared identifiers and texts that the media registry reuses: ids, the token form,
// scrubbing paths out of messages, and the signed upload link check.
#include <gtest/gtest.h>

#include <set>

#include "jobs/editor_multicam.hpp"

using namespace marlow;
using namespace marlow::editor_multicam;

TEST(JobIds, FreshIdsHaveTheTokenFormAndDoNotRepeat) {
  // A set drops duplicates, so 200 entries at the end mean that 200 different ids were made.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    EXPECT_TRUE(valid_token(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  const std::string good(32, 'a');
  EXPECT_TRUE(valid_token("0123456789abcdef0123456789abcdef"));
  // The form is exactly 32 characters of 0-9 and a-f, lower case only. The rows miss it by one in
  // length, by case, by the first letter after f, and by a blank. The last is 32 long with a zero
  // byte at the end, which a check that stops at the terminator would misjudge.
  for (const std::string& bad : std::vector<std::string>{
           std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), std::string(31, 'a') + "g",
           std::string(31, 'a') + " ", std::string(), std::string(31, 'a') + std::string(1, '\0')})
    EXPECT_FALSE(valid_token(bad)) << bad;
}

TEST(Scrub, KnownPathsBecomeTheirNamesAndOthersAFileOnThisMac) {
  // Without a known path the end has to be guessed. A blank does not end the last name, so "take
  // 1.mov now" goes as a whole and the word "now" is lost with it; a comma, a colon or a newline
  // does end it, which keeps ", two" and ": broken pipe". A single step such as /x is left alone.
  // The bytes that are not valid UTF-8 must neither stop the search nor break it.
  struct Row {
    const char* message;
    std::vector<KnownFile> known;
    const char* want;
  } rows[] = {
      {"cannot open /Users/ana/take 1.mov now",
       {{"/Users/ana/take 1.mov", "take 1.mov"}},
       "cannot open take 1.mov now"},
      {"cannot open /Users/ana/take 1.mov now", {}, "cannot open a file on this computer"},
      {"failed: file:///Users/ana/a.mov: broken pipe", {}, "failed: a file on this computer: broken pipe"},
      // Blanks and commas do not end a folder name, so everything up to the last folder goes.
      {"one /a/b, two /c/d", {}, "one a file on this computer"},
      {"one /a/b, two", {}, "one a file on this computer, two"},
      {"root /x only", {}, "root /x only"},
      {"line /a/b\nnext", {}, "line a file on this computer\nnext"},
      // The longer known path wins over the shorter one inside it.
      {"/m/a.mov and /m/a.mov.bak", {{"/m/a.mov", "A"}, {"/m/a.mov.bak", "B"}}, "A and B"},
      // Paths shorter than two bytes are never replaced.
      {"a / b", {{"/", "root"}}, "a / b"},
      {"bad /home/\xff\xfe/x.mov end", {}, "bad a file on this computer"},
  };
  for (const auto& r : rows) EXPECT_EQ(scrub(r.message, r.known), r.want) << r.message;
}

TEST(UploadLink, OnlyASignedLinkIntoTheMediaUploadsPasses) {
  const std::string good =
      "https://storage.googleapis.com/brightmoss-video-uploads/media/p1/clip.mp4?X-Goog-Algorithm=GOOG4&"
      "X-Goog-Signature=abc123";
  auto ok = upload_url_ok(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "storage.googleapis.com");
  // Scheme and host are compared without regard to case, and 443 written out is the same as no
  // port for https.
  EXPECT_TRUE(
      upload_url_ok("HTTPS://Storage.GoogleAPIs.com:443/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s"));
  // %2D is an escaped hyphen, so parameter names are decoded before they are compared. Their case
  // still counts, as the last row below shows.
  EXPECT_TRUE(
      upload_url_ok("https://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?X%2DGoog-Signature=s"));

  // The host must match as a whole, not just at its start, and the path is judged after its dots
  // are resolved: media/../../other/x.mp4 climbs out of the bucket and becomes /other/x.mp4. The
  // folder name alone, without a file below it, is not enough, and a signature that is present but
  // empty counts as none.
  struct Row {
    std::string link;
    const char* reason;
  } rows[] = {
      {"not a url", "is not a URL"},
      {"http://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s", "is not https"},
      {"https://storage.googleapis.com.evil.example/brightmoss-video-uploads/media/x?X-Goog-Signature=s",
       "is not a Cloud Storage upload link"},
      {"https://storage.googleapis.com:8443/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s",
       "is not a Cloud Storage upload link"},
      {"https://127.0.0.1/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s",
       "is not a Cloud Storage upload link"},
      {"https://u:p@storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s",
       "carries more than a signed link does"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=s#frag",
       "carries more than a signed link does"},
      {"https://storage.googleapis.com/other-bucket/media/x.mp4/long/enough?X-Goog-Signature=s",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media?X-Goog-Signature=s",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/../../other/x.mp4?X-Goog-Signature=s",
       "is not into Fenwick's media uploads"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4", "is not signed"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?X-Goog-Signature=", "is not signed"},
      {"https://storage.googleapis.com/brightmoss-video-uploads/media/x.mp4?x-goog-signature=s", "is not signed"},
  };
  for (const auto& r : rows) {
    auto got = upload_url_ok(r.link);
    ASSERT_FALSE(got) << r.link;
    EXPECT_EQ(got.error().code, "bad_url");
    EXPECT_EQ(got.error().field, "upload_url");
    // The sentence holds only the parameter's name and the reason. The link itself is not
    // repeated, so its signature does not end up in an error text.
    EXPECT_EQ(got.error().sentence, std::string("multicam: upload_url ") + r.reason) << r.link;
    EXPECT_EQ(got.error().to_json().dump(),
              core::Json({{"code", "bad_url"}, {"field", "upload_url"}, {"sentence", got.error().sentence}}).dump());
  }
}
