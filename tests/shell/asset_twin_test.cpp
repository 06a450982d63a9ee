// The asset protocol's loopback twin over a real socket: who may learn its address, the secret,
// the Host and the Origin, the same scope decision as the scheme (links at any part of the path,
// dotted names, the program's data folder), and what is never read: FIFOs, devices, folders.
#include <gtest/gtest.h>

#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "media/media_listener.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/shell_fixture.hpp"
#include "support/raw_http.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using testkit::body_of;
using testkit::header_of;
using testkit::raw_exchange;
using testkit::status_of;

// Every byte of a path percent-encoded, as a page's encodeURIComponent would leave it at worst.
std::string encoded(const fs::path& p) {
  std::string out;
  for (unsigned char c : p.string()) out += fmt::format("%{:02X}", c);
  return out;
}

class AssetTwin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(editor_local::start_loopback());
    port_ = *editor_local::loopback_port();
    auto base = f_.local("studio", "plugin:webview|asset_loopback_base");
    ASSERT_TRUE(base.ok) << base.value.dump();
    base_ = base.value.get<std::string>();
    const std::string prefix = fmt::format("http://127.0.0.1:{}/", port_);
    ASSERT_TRUE(base_.starts_with(prefix) && base_.ends_with("/")) << base_;
    secret_ = base_.substr(prefix.size(), base_.size() - prefix.size() - 1);
    movie_ = f_.home.home() / "Videos/take 1.mp4";
    fs::create_directories(movie_.parent_path());
    testkit::write_file(movie_, "0123456789");
  }

  // One request for a path under a secret; the head's other lines as given.
  std::string get(const std::string& secret, const std::string& path, const std::string& extra = "",
                  const std::string& method = "GET", std::string host = "") {
    if (host.empty()) host = fmt::format("127.0.0.1:{}", port_);
    return raw_exchange(port_, fmt::format("{} /{}/{} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", method,
                                           secret, path, host, extra));
  }
  std::string get(const fs::path& file, const std::string& extra = "") { return get(secret_, encoded(file), extra); }

  testkit::ShellFixture f_;
  std::uint16_t port_ = 0;
  std::string base_, secret_;
  fs::path movie_;
};

TEST_F(AssetTwin, OnlyTheWorkspacePagesLearnTheAddress) {
  const struct {
    const char* window;
    std::string page;
    bool ok;
  } rows[] = {
      {"studio", testkit::LOCAL_PAGE, true},
      {"trimhall", "marlow://localhost/trimhall.html", true},
      {"main", testkit::LOCAL_PAGE, false},
      {"help", "marlow://localhost/help.html", false},
      {"diagnostics", "marlow://localhost/diagnostics.html", false},
      {"main", std::string(build_options::WEB_TARGET) + "/project/1", false},
      {"studio", std::string(build_options::WEB_TARGET) + "/", false},
      {"studio", "https://evil.example/", false},
  };
  for (const auto& r : rows) {
    auto a = f_.call(r.window, r.page, "plugin:webview|asset_loopback_base");
    EXPECT_EQ(a.ok, r.ok) << r.window << " " << r.page;
    if (a.ok) {
      EXPECT_EQ(a.value, base_);
    } else {
      EXPECT_EQ(a.value.dump().find(secret_), std::string::npos);
    }
  }
}

TEST_F(AssetTwin, ServesTheScopeWithRangesAndTheLocalOriginsCrossOriginHeaders) {
  const auto whole = get(movie_);
  EXPECT_EQ(status_of(whole), 200) << whole;
  EXPECT_EQ(body_of(whole), "0123456789");
  EXPECT_EQ(header_of(whole, "content-type"), "video/mp4");
  EXPECT_EQ(header_of(whole, "access-control-allow-origin"), "marlow://localhost");
  EXPECT_EQ(header_of(whole, "Cache-Control"), "no-store");
  const auto part = get(movie_, "Range: bytes=2-5\r\nOrigin: marlow://localhost\r\n");
  EXPECT_EQ(status_of(part), 206);
  EXPECT_EQ(body_of(part), "2345");
  EXPECT_EQ(header_of(part, "content-range"), "bytes 2-5/10");
  EXPECT_EQ(header_of(part, "Access-Control-Expose-Headers"), "Content-Range, Content-Length, Accept-Ranges");
  // The plain path, unencoded but for the blank, reaches the same file.
  const std::string plain = movie_.string().substr(1);
  EXPECT_EQ(body_of(get(secret_, fmt::format("{}", std::string(plain).replace(plain.find(' '), 1, "%20")))),
            "0123456789");
  const auto pre = get(secret_, encoded(movie_),
                       "Origin: marlow://localhost\r\nAccess-Control-Request-Headers: range\r\n", "OPTIONS");
  EXPECT_EQ(status_of(pre), 204);
  EXPECT_EQ(header_of(pre, "Access-Control-Allow-Headers"), "Range");
  const auto head = get(secret_, encoded(movie_), "", "HEAD");
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(body_of(head), "");
}

// How many times a header is named in an answer's head, whatever the case.
int times_named(const std::string& answer, std::string name) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (auto* s : {&head, &name})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int n = 0;
  for (std::size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
       at = head.find("\r\n" + name + ":", at + 1))
    ++n;
  return n;
}

// A media element opens a file with no range or "bytes=0-" and reads on; a file whose index sits
// at its end is found by a range that runs to the end. Every answer is the whole span asked, with
// its length stated once.
TEST_F(AssetTwin, AnswersTheWholeSpanAMediaElementAsksForWithOneLength) {
  const fs::path big = f_.home.home() / "Videos/long take.mp4";
  std::string bytes(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  testkit::write_file(big, bytes);
  const std::uint64_t size = bytes.size();
  const struct {
    std::string range;
    int status;
    std::uint64_t first, last;
  } rows[] = {
      {"", 200, 0, size - 1},
      {"bytes=0-", 206, 0, size - 1},
      {"bytes=4194300-", 206, 4194300, size - 1},
      {"bytes=100-5000000", 206, 100, 5000000},
      {"bytes=-10", 206, size - 10, size - 1},
      {"bytes=5000-" + std::to_string(size * 4), 206, 5000, size - 1},
  };
  for (const auto& r : rows) {
    const auto a = get(big, r.range.empty() ? "" : "Range: " + r.range + "\r\n");
    const std::string head = a.substr(0, a.find("\r\n\r\n"));
    EXPECT_EQ(status_of(a), r.status) << r.range << "\n" << head;
    EXPECT_EQ(times_named(a, "Content-Length"), 1) << r.range << "\n" << head;
    EXPECT_EQ(header_of(a, "content-length"), std::to_string(r.last - r.first + 1)) << r.range << "\n" << head;
    EXPECT_TRUE(body_of(a) == bytes.substr(r.first, r.last - r.first + 1)) << r.range << " " << body_of(a).size();
    if (r.status == 206)
      EXPECT_EQ(header_of(a, "content-range"), fmt::format("bytes {}-{}/{}", r.first, r.last, size)) << r.range;
    else EXPECT_EQ(times_named(a, "Content-Range"), 0) << head;
  }
  const auto head = get(secret_, encoded(big), "", "HEAD");
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(times_named(head, "Content-Length"), 1) << head;
  EXPECT_EQ(header_of(head, "content-length"), std::to_string(size)) << head;
  EXPECT_EQ(body_of(head), "");
  for (const std::string& bad :
       std::vector<std::string>{"bytes=" + std::to_string(size) + "-", "bytes=9-3", "bytes=0-1,5-9", "items=0-"}) {
    const auto a = get(big, "Range: " + bad + "\r\n");
    EXPECT_EQ(status_of(a), 416) << bad;
    EXPECT_EQ(header_of(a, "content-range"), fmt::format("bytes */{}", size)) << bad;
    EXPECT_EQ(times_named(a, "Content-Length"), 1) << a;
    EXPECT_EQ(body_of(a), "") << bad;
  }
}

TEST_F(AssetTwin, RefusesWithoutTheSecretTheHostOrTheLocalOrigin) {
  const std::string path = encoded(movie_);
  std::string wrong = secret_;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const struct {
    std::string secret, extra, host;
    int status;
  } rows[] = {
      {"", "", "", 404},
      {wrong, "", "", 404},
      {secret_.substr(0, 32), "", "", 404},
      {secret_ + secret_, "", "", 404},
      {secret_, "", "localhost:" + std::to_string(port_), 403},
      {secret_, "", "127.0.0.1", 403},
      {secret_, "", "evil.example:" + std::to_string(port_), 403},
      {secret_, "Origin: " + std::string(build_options::WEB_TARGET) + "\r\n", "", 403},
      {secret_, "Origin: null\r\n", "", 403},
      {secret_, "Origin: marlow://localhost.evil\r\n", "", 403},
      {secret_, "Origin: marlow://localhost\r\n", "", 200},
  };
  for (const auto& r : rows) {
    const auto a = get(r.secret, path, r.extra, "GET", r.host);
    EXPECT_EQ(status_of(a), r.status) << r.secret << " " << r.extra << " " << r.host << "\n" << a;
    if (r.status != 200) {
      EXPECT_EQ(body_of(a).find("0123"), std::string::npos);
    }
  }
  EXPECT_EQ(status_of(get(secret_, path, "", "POST")), 405);
  EXPECT_EQ(status_of(get(secret_, "%ZZ", "")), 400);
  EXPECT_EQ(status_of(get(secret_, "a%00b", "")), 400);
}

TEST_F(AssetTwin, AppliesTheScopeWithEveryLinkResolvedAndReadsOnlyRegularFiles) {
  const fs::path home = f_.home.home();
  // The scope covers the home and the temporary folders; /etc is outside every one of them.
  fs::create_directories(home / "Videos/real");
  testkit::write_file(home / "Videos/real/in.mp4", "inside");
  fs::create_directory_symlink("/etc", home / "Videos/linkdir");               // a link mid-path
  fs::create_symlink("/etc/passwd", home / "Videos/last.mp4");                 // a link at the end
  fs::create_symlink("/nowhere/at/all.mp4", home / "Videos/dangling.mp4");     // a link to nothing
  fs::create_directory_symlink(home / "Videos/real", home / "Videos/inside");  // a link that stays in
  fs::create_directory_symlink(home / "Videos", home / "Clips");               // a link at the first part
  fs::create_symlink("/dev/zero", home / "Videos/zero.mp4");                   // a device
  ASSERT_EQ(::mkfifo((home / "Videos/pipe.mp4").c_str(), 0600), 0);            // a FIFO
  fs::create_directories(home / "Videos/folder.mp4");                          // a folder
  testkit::write_file(home / ".hidden/clip.mp4", "dot");                       // a dotted folder
  testkit::write_file(home / "Videos/.clip.mp4", "dot");                       // a dotfile
  const auto data = core::app_data_dir();
  ASSERT_TRUE(data);
  testkit::write_file(*data / "paired-session.json", "{\"token\":\"x\"}");  // the program's data
  fs::create_directories(home / "Videos/-rf");
  testkit::write_file(home / "Videos/-rf/line\nbreak.mp4", "odd name");

  const struct {
    fs::path path;
    int status;
    std::string body;
  } rows[] = {
      {home / "Videos/real/in.mp4", 200, "inside"},
      {home / "Videos/inside/in.mp4", 200, "inside"},
      {home / "Clips/real/in.mp4", 200, "inside"},
      {home / "Videos/-rf/line\nbreak.mp4", 200, "odd name"},
      {home / "Videos/linkdir/passwd", 403, ""},
      {home / "Videos/last.mp4", 403, ""},
      {home / "Videos/real/../linkdir/passwd", 403, ""},
      {home / "Videos/dangling.mp4", 404, ""},
      {home / "Videos/zero.mp4", 403, ""},
      {home / "Videos/pipe.mp4", 404, ""},
      {home / "Videos/folder.mp4", 404, ""},
      {home / ".hidden/clip.mp4", 403, ""},
      {home / "Videos/.clip.mp4", 403, ""},
      {*data / "paired-session.json", 403, ""},
      {"/etc/passwd", 403, ""},
      {home / "Videos/none.mp4", 404, ""},
  };
  for (const auto& r : rows) {
    const auto a = get(r.path);
    EXPECT_EQ(status_of(a), r.status) << r.path << "\n" << a;
    if (r.status == 200) {
      EXPECT_EQ(body_of(a), r.body) << r.path;
    } else {
      EXPECT_EQ(body_of(a).find("root:"), std::string::npos) << r.path;
    }
  }
}

TEST_F(AssetTwin, TheLocalPagesPolicyNamesTheTwinForMediaAndFetchesOnly) {
  const std::vector<app_config::CspDirective> policy = {{"default-src", {"'self'"}},
                                                        {"media-src", {"'self'", "blob:"}},
                                                        {"connect-src", {"'self'"}},
                                                        {"script-src", {"'self'"}}};
  const auto got = asset_protocol::with_loopback_sources(policy);
  const std::string twin = fmt::format("http://127.0.0.1:{}", port_);
  ASSERT_EQ(got.size(), policy.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto want = policy[i].sources;
    if (policy[i].name == "media-src" || policy[i].name == "connect-src") want.push_back(twin);
    EXPECT_EQ(got[i].sources, want) << policy[i].name;
  }
}

}  // namespace
}  // namespace marlow
