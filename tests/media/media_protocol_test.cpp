// The media scheme: the address forms, byte ranges and their 4 MiB cap, the header sets of every
// status, the film strip sheets (opened below the cache root without crossing a link), and the
// caller and Origin checks in front of it all.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/build_options.hpp"
#include "core/hashing.hpp"
#include "core/url.hpp"
#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_protocol.hpp"
#include "media/registry_fixtures.hpp"

using namespace marlow;
using namespace marlow::editor_local;
namespace fs = std::filesystem;

namespace {

// Two full 4 MiB pieces and a rest: 10,000,000 - 2 * 4,194,304 = 1,611,392, which gives the range
// tests a first, a middle and a short last piece.
constexpr std::uint64_t BIG = 10'000'000;

// Byte i of a served file is this, so a body shows where it was read from.
char pattern(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

// The bytes a file written from offset 0 holds at [from, from + n). The i / 251 term in pattern
// breaks the 256-byte period of i * 7: byte 0 is 0, byte 256 is 1 and byte 4,194,304 is 70, so a
// body read one piece too early does not match.
std::string pattern_bytes(std::uint64_t from, std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = pattern(from + i);
  return s;
}

// Registers a file with the content type and fingerprint as given, so a pattern can stand in for a
// video. The tests below that release or register directly use the same first argument.
std::string register_as_is(const fs::path& path, const std::string& content_type, const std::string& fingerprint) {
  return media_test::register_as_is("media-scheme-test", path, content_type, fingerprint);
}

std::string header_or(const Served& s, std::string_view name) {
  const std::string* v = s.header(name);
  return v ? *v : "<none>";
}

// Keeps order and repeats, so comparing the result checks the exact header set: an extra, missing
// or doubled header fails.
std::vector<std::string> names_of(const Served& s) {
  std::vector<std::string> out;
  for (const auto& [n, v] : s.headers) out.push_back(n);
  return out;
}

// The order counts, since the tests compare it with names_of.
const std::vector<std::string> BYTE_HEADERS = {"Content-Type", "Accept-Ranges", "Cache-Control",
                                               "X-Content-Type-Options"};

// Two registered files, one above and one below the 4 MiB cap, and a cache root that SetUp does
// not create. Most tests go through get(), which calls serve without the caller and Origin checks
// of answer.
class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = dir_ / "big.mp4";
    testkit::write_file(big_, pattern_bytes(0, BIG));
    small_ = dir_ / "small.mp4";
    testkit::write_file(small_, pattern_bytes(0, 3'000'000));
    // The two fingerprints must differ, since the strip folder is derived from them. The strip
    // test rebuilds this file's folder from the same 64 'a's, so a change here has to be made
    // there too.
    big_token_ = register_as_is(big_, "video/mp4", std::string(64, 'a'));
    small_token_ = register_as_is(small_, "video/mp4", std::string(64, 'b'));
  }

  // Calls serve with the one host it accepts. The range is held by value in the parameter, so the
  // view handed to serve stays valid for the whole call.
  Served get(const std::string& path, std::optional<std::string> range = std::nullopt, std::string method = "GET") {
    return serve(method, "localhost", path, range ? std::optional<std::string_view>(*range) : std::nullopt, root_);
  }

  testkit::TempDir dir_;
  fs::path big_, small_;
  std::string big_token_, small_token_;
  // Built from dir_, so it has to stay declared after it. It is optional because serve also takes
  // requests when there is no cache root.
  std::optional<fs::path> root_ = dir_ / "cache";
};

}  // namespace

// parse_range turns a header value into the first and last byte, both inclusive, clamped to the
// file. It knows nothing of the 4 MiB cap: "bytes=0-" on BIG gives 0 to 9,999,999, and shortening
// the piece is left to serve.
TEST(MediaSchemeRules, RangeValues) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  struct Row {
    const char* value;
    std::uint64_t size;
    // nullopt covers both a malformed value and one that no byte satisfies, such as any range of
    // an empty file; serve answers both with 416. The row with 20 digits holds the largest 64-bit
    // number and is still refused, while 19 digits always fit, so the digit count alone rules out
    // overflow.
    std::optional<P> want;
  } rows[] = {
      {"bytes=0-", BIG, P{0, BIG - 1}},
      {"bytes=4194304-", BIG, P{4'194'304, BIG - 1}},
      {"bytes=-500", BIG, P{BIG - 500, BIG - 1}},
      {"bytes=-20000000", BIG, P{0, BIG - 1}},
      {"bytes=0-99", BIG, P{0, 99}},
      {"  bytes= 0 - 99  ", BIG, P{0, 99}},
      {"bytes=\t5-\t9", BIG, P{5, 9}},
      {"bytes=5-5", BIG, P{5, 5}},
      {"bytes=9999990-99999999", BIG, P{9'999'990, BIG - 1}},
      {"bytes=0-18446744073709551615", BIG, std::nullopt},  // 20 digits: not a number here
      {"bytes=0-9999999999999999999", BIG, P{0, BIG - 1}},
      {"bytes=-0", BIG, std::nullopt},
      {"bytes=10000000-", BIG, std::nullopt},
      {"bytes=0-99,200-299", BIG, std::nullopt},
      {"bytes=5-3", BIG, std::nullopt},
      {"bytes=+5-9", BIG, std::nullopt},
      {"bytes=5-+9", BIG, std::nullopt},
      {"Bytes=0-9", BIG, std::nullopt},
      {"bytes=0 1-9", BIG, std::nullopt},
      {"bytes=", BIG, std::nullopt},
      {"bytes=-", BIG, std::nullopt},
      {"bytes=5", BIG, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
      {"items=0-5", BIG, std::nullopt},
      {"bytes=0x10-", BIG, std::nullopt},
      {"bytes=1e3-", BIG, std::nullopt},
      {"", BIG, std::nullopt},
  };
  // The brackets make blanks and the empty value visible in a failure.
  for (const auto& r : rows) EXPECT_EQ(parse_range(r.value, r.size), r.want) << "[" << r.value << "]";
}

TEST(MediaSchemeRules, StripNames) {
  for (const char* good :
       {"sprite.jpg", "sprite_2_5_000.jpg", "sprites_full_0.jpg", "sprite0123456789abcdefghijklmnopqrstuvwx.jpg"})
    EXPECT_TRUE(valid_strip_name(good)) << good;
  EXPECT_EQ(std::string_view("sprite.jpg").size(), 10u);
  // Dots, slashes, percent signs and line ends are all refused within the name, so a name that
  // passes is a single path component and can't lead out of the strip folder. The row with 39
  // extra letters has 6 + 39 + 4 = 49 characters, one too many.
  for (const std::string& bad :
       std::vector<std::string>{"sprite", ".jpg", "sprit.jpg", "sprite.png", "sprite.JPG", "Sprite.jpg", "sprite-1.jpg",
                                "sprite/../x.jpg", "sprite..jpg", "sprite..%2f.jpg", "sprite\n.jpg", "-sprite.jpg",
                                "sprite 1.jpg", "sprite" + std::string(39, 'a') + ".jpg", "sprite.jpg/", ""})
    EXPECT_FALSE(valid_strip_name(bad)) << bad;
  EXPECT_TRUE(valid_strip_name("sprite" + std::string(38, 'a') + ".jpg"));  // 48 characters
}

// Neither the path nor the token goes into the folder name, so the same content keeps its sheets
// when it is moved or registered again.
TEST(MediaSchemeRules, DerivedFoldersAreNamedAfterTheContentAlone) {
  const fs::path root = "/c";
  const std::string fp(64, 'e');
  EXPECT_EQ(derived_dir(root, fp), root / "videos" / core::sha256_hex("local|" + fp));
  EXPECT_EQ(strip_dir(root, fp), derived_dir(root, fp) / "strip");
}

// Sends each kind of range through serve and checks status, bytes and the exact header list. A
// range is resolved against the file first and capped after: "bytes=-20000000" becomes 0 to
// 9,999,999, then 0 to 4,194,303.
TEST_F(MediaScheme, RangesHeadersAndTheCap) {
  const std::string b = "/" + big_token_, s = "/" + small_token_;
  struct Row {
    const char* what;
    std::string path;
    std::optional<std::string> range;
    std::string method;
    std::uint16_t status;
    // Both are 0 where no body is sent. For HEAD that differs from content_length, which still
    // gives the size of the whole file.
    std::uint64_t first, length;  // of the body
    std::string content_range;    // "<none>" when absent
    std::string content_length;
  } rows[] = {
      {"none, small file: whole", s, std::nullopt, "GET", 200, 0, 3'000'000, "<none>", "3000000"},
      {"none, big file: first 4 MiB", b, std::nullopt, "GET", 206, 0, 4'194'304, "bytes 0-4194303/10000000", "4194304"},
      {"open-ended", b, "bytes=0-", "GET", 206, 0, 4'194'304, "bytes 0-4194303/10000000", "4194304"},
      {"open-ended, next piece", b, "bytes=4194304-", "GET", 206, 4'194'304, 4'194'304,
       "bytes 4194304-8388607/10000000", "4194304"},
      {"open-ended, last piece", b, "bytes=8388608-", "GET", 206, 8'388'608, 1'611'392,
       "bytes 8388608-9999999/10000000", "1611392"},
      {"bounded, spaces", b, "bytes= 0 - 99", "GET", 206, 0, 100, "bytes 0-99/10000000", "100"},
      {"suffix", b, "bytes=-500", "GET", 206, BIG - 500, 500, "bytes 9999500-9999999/10000000", "500"},
      {"suffix longer than the file: capped", b, "bytes=-20000000", "GET", 206, 0, 4'194'304,
       "bytes 0-4194303/10000000", "4194304"},
      {"end past the file", s, "bytes=2999990-5000000", "GET", 206, 2'999'990, 10, "bytes 2999990-2999999/3000000",
       "10"},
      {"a range of a small file is still 206", s, "bytes=0-", "GET", 206, 0, 3'000'000, "bytes 0-2999999/3000000",
       "3000000"},
      {"several", b, "bytes=0-99,200-299", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"beyond the end", b, "bytes=10000000-", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"empty suffix", b, "bytes=-0", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"start after end", b, "bytes=5-3", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"plus sign", b, "bytes=+0-3", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"capital B", b, "Bytes=0-3", "GET", 416, 0, 0, "bytes */10000000", "<none>"},
      {"HEAD ignores the range", b, "bytes=0-3", "HEAD", 200, 0, 0, "<none>", "10000000"},
      {"HEAD, no range", s, std::nullopt, "HEAD", 200, 0, 0, "<none>", "3000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Served a = get(r.path, r.range, r.method);
    ASSERT_EQ(a.status, r.status);
    EXPECT_EQ(a.body.size(), r.length);
    if (r.length) {
      // Comparing with the pattern from r.first proves the offset as well as the length;
      // EXPECT_TRUE keeps megabytes out of a failure message.
      EXPECT_TRUE(a.body == pattern_bytes(r.first, r.length));
    }
    EXPECT_EQ(header_or(a, "Content-Range"), r.content_range);
    EXPECT_EQ(header_or(a, "Content-Length"), r.content_length);
    // Holds for the 416 rows too, which keep the file's type though they have no body.
    EXPECT_EQ(header_or(a, "Content-Type"), "video/mp4");
    EXPECT_EQ(header_or(a, "Cache-Control"), "no-store");
    // The four byte-answer headers first, then the length and range as the case needs.
    std::vector<std::string> want = BYTE_HEADERS;
    // Length comes before range in the expected order. A 416 has only the range, a whole file only
    // the length, and a 206 has both.
    if (r.content_length != "<none>") want.push_back("Content-Length");
    if (r.content_range != "<none>") want.push_back("Content-Range");
    EXPECT_EQ(names_of(a), want);
  }
}

// Shows the order of the checks: OPTIONS is answered before host and path are looked at, other
// methods must match in exact case, and everything wrong with the address ends in the same plain
// 404.
TEST_F(MediaScheme, MethodsAndAddressForms) {
  const std::string t = big_token_;
  std::string upper = t;
  // The cast to unsigned char is needed because toupper is undefined for negative values, and char
  // may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string method, host, path;
    std::uint16_t status;
  } rows[] = {
      {"OPTIONS", "elsewhere", "no-slash", 204},
      {"POST", "localhost", "/" + t, 405},
      {"PUT", "localhost", "/" + t, 405},
      {"get", "localhost", "/" + t, 405},
      {"GET", "localhost", "/" + t, 206},
      {"GET", "127.0.0.1", "/" + t, 404},
      {"GET", "localhost.", "/" + t, 404},
      {"GET", "", "/" + t, 404},
      {"GET", "localhost", t, 404},
      {"GET", "localhost", "/", 404},
      {"GET", "localhost", "/" + upper, 404},
      {"GET", "localhost", "/" + t + "/", 404},
      {"GET", "localhost", "/" + t + "x", 404},
      {"GET", "localhost", "/" + t.substr(1), 404},
      {"GET", "localhost", "/" + std::string(32, '0'), 404},  // well formed, not registered
      {"GET", "localhost", "/" + t + "/strip/", 404},
      {"GET", "localhost", "/" + t + "/strip", 404},
      {"GET", "localhost", "/" + t + "/strip/sprite.png", 404},
      {"GET", "localhost", "/" + t + "/strip/../sprite.jpg", 404},
      {"GET", "localhost", "/" + t + "/strip/sprite..jpg", 404},
      {"GET", "localhost", "/" + t + "/strip/x/sprite.jpg", 404},
      {"GET", "localhost", "/" + t + "/thumbs/sprite.jpg", 404},
      {"GET", "localhost", "/" + t + "//strip/sprite.jpg", 404},
      {"GET", "localhost", "/../" + t, 404},
  };
  // Calls serve directly since get() fixes the host. The only row with a body is the 206.
  for (const auto& r : rows) {
    const Served a = serve(r.method, r.host, r.path, std::nullopt, root_);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.host << " " << r.path;
    if (a.status != 206) {
      EXPECT_TRUE(a.body.empty());
    }
    EXPECT_EQ(header_or(a, "Cache-Control"), "no-store");
  }
  const Served options = serve("OPTIONS", "x", "", std::nullopt, root_);
  EXPECT_EQ(names_of(options), (std::vector<std::string>{"Cache-Control", "Access-Control-Allow-Methods",
                                                         "Access-Control-Allow-Headers"}));
  EXPECT_EQ(header_or(options, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(header_or(options, "Access-Control-Allow-Headers"), "Range");
  // A 404 carries nothing but Cache-Control, so it gives the caller no reason for the refusal.
  EXPECT_EQ(names_of(serve("GET", "x", "/", std::nullopt, root_)), std::vector<std::string>{"Cache-Control"});
}

TEST_F(MediaScheme, AChangedOrVanishedFileIsNotServed) {
  // Shows that the file is served at first; without this the 404s below would prove nothing.
  ASSERT_EQ(get("/" + small_token_).status, 200);
  // Touched: the stamp no longer matches.
  const auto later = fs::last_write_time(small_) + std::chrono::seconds(5);
  // Only the time changes, not the content, so the time alone is enough to refuse the file. Five
  // seconds is more than the coarse time steps of some file systems.
  fs::last_write_time(small_, later);
  EXPECT_EQ(get("/" + small_token_).status, 404);
  // Replaced by a FIFO under the same name: never opened.
  fs::remove(small_);
  // A plain open of a FIFO for reading waits until a writer comes, so a server that opened it that
  // way would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(small_.c_str(), 0600), 0);
  EXPECT_EQ(get("/" + small_token_).status, 404);
  fs::remove(small_);
  EXPECT_EQ(get("/" + small_token_).status, 404);
  // Released: gone from the next request on.
  {
    Store& s = global_store();
    // The caller locks the store around release; the braces end the lock before the next request
    // is served.
    std::lock_guard lock(s.lock());
    s.release("media-scheme-test", {big_token_});
  }
  // The file on disk is untouched, so this 404 comes from the release alone.
  EXPECT_EQ(get("/" + big_token_, "bytes=0-9").status, 404);
}

// Sheets are found through the token's fingerprint and served with the same range rules as files.
// Every hostile case gets a 404, the same answer as for a missing sheet.
TEST_F(MediaScheme, StripSheetsOnlyFromTheStripFolderWithoutLinks) {
  // The fingerprint big_ was registered with in SetUp; with any other value the sheet would lie in
  // a folder that big_token_ does not lead to.
  const fs::path strip = strip_dir(*root_, std::string(64, 'a'));
  fs::create_directories(strip);
  // The sheet is never decoded, so a filler after the first four bytes will do; the size is 4 +
  // 2000 = 2004.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'j');
  testkit::write_file(strip / "sprite_30_0.jpg", jpeg);
  const std::string base = "/" + big_token_ + "/strip/";

  Served whole = get(base + "sprite_30_0.jpg");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, jpeg);
  EXPECT_EQ(header_or(whole, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header_or(whole, "Content-Length"), "2004");
  Served part = get(base + "sprite_30_0.jpg", "bytes=2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, jpeg.substr(2, 4));
  EXPECT_EQ(get(base + "sprite_30_0.jpg", std::nullopt, "HEAD").body, "");

  // The other file's token names another folder: its sheets are not this file's.
  EXPECT_EQ(get("/" + small_token_ + "/strip/sprite_30_0.jpg").status, 404);
  // No cache root.
  EXPECT_EQ(serve("GET", "localhost", base + "sprite_30_0.jpg", std::nullopt, std::nullopt).status, 404);

  // Hostile rows: a link as the sheet, a folder, a FIFO, an oversized sheet.
  const fs::path secret = dir_ / "secret.jpg";
  // The target of the link holds the very bytes that were just served, so only the link itself can
  // be the reason for the 404.
  testkit::write_file(secret, jpeg);
  fs::create_symlink(secret, strip / "sprite_link.jpg");
  fs::create_directory(strip / "sprite_dir.jpg");
  ASSERT_EQ(::mkfifo((strip / "sprite_fifo.jpg").c_str(), 0600), 0);
  {
    std::ofstream big(strip / "sprite_big.jpg");
    // Seeking to 32 MiB and writing one byte gives a file of 33,554,433 bytes without writing them
    // all. The braces close the stream, so the size is on disk before the request.
    big.seekp(33'554'432);
    big.put('x');
  }
  for (const char* name :
       {"sprite_link.jpg", "sprite_dir.jpg", "sprite_fifo.jpg", "sprite_big.jpg", "sprite_absent.jpg"})
    EXPECT_EQ(get(base + name).status, 404) << name;

  // A link at any folder of the way down: the strip folder, the derived folder, "videos".
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // A good sheet under the requested name: if the link were followed, the answer would be 200.
  testkit::write_file(elsewhere / "sprite_30_0.jpg", jpeg);
  const fs::path derived = strip.parent_path();
  const fs::path videos = derived.parent_path();
  // The real folder has to be moved away first, as the link takes its name.
  fs::rename(strip, dir_ / "strip-away");
  fs::create_directory_symlink(elsewhere, strip);
  EXPECT_EQ(get(base + "sprite_30_0.jpg").status, 404) << "strip folder is a link";
  // remove takes away the link itself and not the folder it points to.
  fs::remove(strip);
  fs::rename(dir_ / "strip-away", strip);
  // The real folder is back and works again, so the 404 that follows can only come from the link
  // at "videos".
  ASSERT_EQ(get(base + "sprite_30_0.jpg").status, 200);
  fs::rename(videos, dir_ / "videos-away");
  // This link leads to the real tree, where the right sheet still lies under the right names. It
  // is refused because the way crosses a link, not because of where it ends.
  fs::create_directory_symlink(dir_ / "videos-away", videos);
  EXPECT_EQ(get(base + "sprite_30_0.jpg").status, 404) << "videos is a link";
}

// answer checks the window label, the page, the Origin and the Referer, and only then hands over
// to serve. A request stopped here gets 403 even for OPTIONS; one that passes can still end in
// serve's 404, with the cross-origin headers on it.
TEST_F(MediaScheme, TheCallerAndOriginChecksComeFirst) {
  const std::string target = build_options::WEB_TARGET;
  const std::string own = *origin_of(target);
  const std::string page = target + "/project/1";
  const std::string url = "marlow-media://localhost/" + big_token_;
  struct Row {
    const char* what;
    std::string label, page, method, url;
    // The names are written in lower case, as answer looks them up.
    std::map<std::string, std::string> headers;
    std::uint16_t status;
    // Whether the answer names the page's origin. It goes with having passed the checks, not with
    // success: the 404 for a wrong host has it, while no 403 does.
    bool cross_origin;
  } rows[] = {
      {"main, no Origin", "main", page, "GET", url, {{"range", "bytes=0-9"}}, 206, true},
      {"main, own Origin", "main", page, "GET", url, {{"origin", own}, {"range", "bytes=0-9"}}, 206, true},
      {"main, a port on the address is ignored",
       "main",
       page,
       "GET",
       "marlow-media://localhost:9/" + big_token_ + "?x=1",
       {{"range", "bytes=0-9"}},
       206,
       true},
      {"main, other Origin", "main", page, "GET", url, {{"origin", "https://evil.example"}}, 403, false},
      {"main, Origin with a trailing slash", "main", page, "GET", url, {{"origin", own + "/"}}, 403, false},
      {"main, Origin that is not visible ASCII is no Origin",
       "main",
       page,
       "GET",
       url,
       {{"origin", "https://evil.example\x01"}, {"range", "bytes=0-9"}},
       206,
       true},
      {"a Range that is not visible ASCII is no Range",
       "main",
       page,
       "GET",
       url,
       {{"range", "bytes=0-9\x7f"}},
       206,
       true},
      // A frame inside the editor's page shows itself by its document's address.
      {"a frame of the page's own origin",
       "main",
       page,
       "GET",
       url,
       {{"referer", page + "?q=1"}, {"range", "bytes=0-9"}},
       206,
       true},
      {"a cross-origin frame in the editor's page",
       "main",
       page,
       "GET",
       url,
       {{"referer", "https://evil.example/frame.html"}},
       403,
       false},
      {"a frame on the same host over another scheme",
       "main",
       page,
       "GET",
       url,
       {{"referer", "http" + own.substr(own.find(':')) + "/"}},
       403,
       false},
      {"a Referer that is no address", "main", page, "GET", url, {{"referer", "not an address"}}, 403, false},
      {"a sandboxed frame (Origin null)", "main", page, "GET", url, {{"origin", "null"}}, 403, false},
      {"another window", "studio", page, "GET", url, {}, 403, false},
      {"main on another origin", "main", "https://evil.example/", "GET", url, {}, 403, false},
      {"main on a local page", "main", "marlow://localhost/index.html", "GET", url, {}, 403, false},
      {"no page known", "main", "", "GET", url, {}, 403, false},
      {"OPTIONS from main, malformed path", "main", page, "OPTIONS", "marlow-media://localhost/zz", {}, 204, true},
      {"OPTIONS from another window", "other", page, "OPTIONS", url, {}, 403, false},
      {"wrong host after the checks", "main", page, "GET", "marlow-media://elsewhere/" + big_token_, {}, 404, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Served a = answer(MediaRequest{r.label, r.page, r.method, r.url, r.headers}, target, root_);
    EXPECT_EQ(a.status, r.status);
    // The page's own origin is named, never "*", even when the request had no Origin header.
    EXPECT_EQ(header_or(a, "Access-Control-Allow-Origin"), r.cross_origin ? own : "<none>");
    if (r.status == 403) {
      EXPECT_EQ(names_of(a), std::vector<std::string>{"Cache-Control"});
    }
    if (r.cross_origin) {
      EXPECT_EQ(header_or(a, "Vary"), "Origin");
      EXPECT_EQ(header_or(a, "Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
      EXPECT_EQ(header_or(a, "Cross-Origin-Resource-Policy"), "cross-origin");
    }
    if (r.status == 206) {
      // Only the exact value "bytes=0-9" yields ten bytes. The value with \x7f at its end is
      // dropped as if no Range was sent, so the first 4 MiB are expected.
      EXPECT_EQ(header_or(a, "Content-Range"), r.headers.count("range") && r.headers.at("range") == "bytes=0-9"
                                                   ? "bytes 0-9/10000000"
                                                   : "bytes 0-4194303/10000000");
    }
  }
}

// The one test here that goes the full way: ffmpeg makes a clip, probe_one inspects it, the store
// registers the result, and serve returns the bytes.
TEST_F(MediaScheme, AProbedFileServesItsRealBytes) {
  const fs::path clip = media_test::make_clip(dir_ / "clip.mp4", 1);
  auto probed = probe_one(clip.string(), "ffprobe");
  // probe_one returns a variant; stopping here keeps std::get below from throwing when the probe
  // gave something other than a NewFile.
  ASSERT_TRUE(std::holds_alternative<NewFile>(probed));
  std::string token;
  {
    Store& s = global_store();
    std::lock_guard lock(s.lock());
    token = s.register_file("media-scheme-test", std::get<NewFile>(probed));
  }
  const Served a = get("/" + token);
  // 200 and not 206, because the one-second clip is smaller than the cap and no range was asked
  // for.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, testkit::read_file(clip));
  // Here the type comes from the probe's result, whereas the fixture's files have it set by hand.
  EXPECT_EQ(header_or(a, "Content-Type"), "video/mp4");
}
