// Cached sources and peaks as the editor page reaches them: marlow-ipc (the real permission
// check and dispatcher in a child process) against a server on 127.0.0.1.
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "config/build_options.hpp"
#include "core/hashing.hpp"
#include "core/json.hpp"
#include "media/media_fixtures.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Built from WEB_TARGET, so the address follows the build's configuration. It stands for the
// calling page in the permission check.
std::string editor_page() { return std::string(build_options::WEB_TARGET) + "/project/1"; }

// Answers hold the exit code, the raw text and the parsed value. What one call leaves for the next
// has to lie on disk under the test's home, since the program that answers is a child process.
testkit::IpcAnswer editor(const std::string& cmd, const core::Json& args) {
  return testkit::ipc(cmd, core::dump_compact(args), {"main", editor_page()});
}

// A tmp folder that was never created counts as empty. If the folder cannot be read, is_empty with
// an error_code returns false, so the caller's expectation fails instead of passing by accident.
bool tmp_is_empty(const fs::path& root) {
  std::error_code ec;
  return !fs::exists(root / "tmp") || fs::is_empty(root / "tmp", ec);
}

TEST(SourcesThroughIpc, AMissThenAHitUnderTheKeyWithTheBlobInItsPlace) {
  testkit::ScopedHome home;
  const std::string body = "these are the bytes of a sound";
  // The handler gives the same body for any path or query, so the answers alone cannot show
  // whether a call used the network; server.seen() does that.
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(body.size())}}, body);
  });
  // Read while ScopedHome is in force, so that it names the same folder the child process works
  // in. The path comparisons below depend on that.
  const fs::path root = *cache::cache_root();

  auto absent = editor("cache_source_present", {{"key", "clip-7"}, {"url", server.url("/m/clip.m4a?sig=1")}});
  ASSERT_EQ(absent.exit_code, 0) << absent.raw;
  EXPECT_EQ(core::dump_compact(absent.value), R"({"present":false,"path":"","bytes":0,"via":""})");
  EXPECT_TRUE(server.seen().empty()) << "presence never fetches";

  auto miss = editor("cache_get_source", {{"key", "clip-7"}, {"url", server.url("/m/clip.m4a?sig=1")}});
  ASSERT_EQ(miss.exit_code, 0) << miss.raw;
  const std::string digest = core::sha256_hex(body);
  // The folder is the first two hex digits of the body's digest, then the whole digest. The
  // extension comes from the address without its query: /m/clip.m4a?sig=1 gives source.m4a.
  const fs::path blob = root / "blobs" / digest.substr(0, 2) / digest / "source.m4a";
  EXPECT_EQ(miss.value["path"], blob.string());
  EXPECT_EQ(miss.value["hit"], false);
  EXPECT_EQ(miss.value["bytes"], body.size());
  EXPECT_EQ(testkit::read_file(blob), body);

  // Same key, but the signature in the query has changed from 1 to 2. It must still be a hit, and
  // the request count below stays at the one made by the miss.
  auto hit = editor("cache_get_source", {{"key", "clip-7"}, {"url", server.url("/m/clip.m4a?sig=2")}});
  ASSERT_EQ(hit.exit_code, 0) << hit.raw;
  EXPECT_EQ(hit.value["path"], blob.string());
  EXPECT_EQ(hit.value["hit"], true);
  EXPECT_EQ(server.seen().size(), 1u);

  // This key was never stored, so the match can only come from the address, and sig=9 was not used
  // before, so the query cannot be part of that match.
  auto present = editor("cache_source_present", {{"key", "other-key"}, {"url", server.url("/m/clip.m4a?sig=9")}});
  EXPECT_EQ(present.value["via"], "url");
  EXPECT_TRUE(tmp_is_empty(root));
}

TEST(SourcesThroughIpc, ARedirectToAFileAndABodyOverTheCapLeaveNothing) {
  testkit::ScopedHome home;
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& r, testkit::HttpConnection& c) {
    if (r.target == "/to-file") {
      c.respond(302, {{"Location", "file:///etc/passwd"}, {"Content-Length", "0"}});
    } else if (r.target == "/huge") {
      // The stated length is one byte over the cap of 1073741824. Just 1000 bytes follow before
      // the connection drops, so the expected message has to come from the head; reading on would
      // end in a broken body instead.
      c.respond(200, {{"Content-Length", "1073741825"}}, std::string(1000, 'z'));
      c.drop();
    } else {
      c.respond(404, {{"Content-Length", "0"}});
    }
  });
  const fs::path root = *cache::cache_root();

  auto redirected = editor("cache_get_source", {{"key", "a"}, {"url", server.url("/to-file")}});
  EXPECT_EQ(redirected.exit_code, 1) << redirected.raw;
  EXPECT_EQ(redirected.value.get<std::string>().rfind("HTTP fetch failed: ", 0), 0u) << redirected.raw;

  auto huge = editor("cache_get_source", {{"key", "b"}, {"url", server.url("/huge")}});
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_EQ(huge.value, "response too large: 1073741825 bytes (cap 1073741824)");

  auto missing = editor("cache_get_source", {{"key", "c"}, {"url", server.url("/gone")}});
  EXPECT_EQ(missing.value, "HTTP 404 Not Found");

  EXPECT_TRUE(tmp_is_empty(root));
  // None of the three failures got as far as storing a source, so even the parent folder must not
  // exist.
  EXPECT_FALSE(fs::exists(root / "blobs"));
}

TEST(PeaksThroughIpc, ComputedOnceKeptBesideTheBlobAndRecomputedWhenTheFileIsTorn) {
  testkit::ScopedHome home;
  testkit::TempDir dir;
  // The file is read into memory so that the served body and the digest computed below come from
  // the same bytes.
  const std::string wav = testkit::read_file(media_test::sine(dir / "t.wav", 3.0, 44100, 1));
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(wav.size())}}, wav);
  });
  const core::Json args = {{"key", "tone"}, {"url", server.url("/t.wav")}, {"peakCount", 50}};

  auto first = editor("cache_get_peaks", args);
  ASSERT_EQ(first.exit_code, 0) << first.raw;
  EXPECT_EQ(first.value["sample_rate"], 44100);
  EXPECT_EQ(first.value["channels"], 1);
  EXPECT_EQ(first.value["duration_s"], 3.0);
  EXPECT_EQ(first.value["peaks"][0].size(), 50u);
  EXPECT_NEAR(first.value["peaks"][0][25].get<double>(), 0.5, 0.01);

  const std::string digest = core::sha256_hex(wav);
  // The peak count is part of the file name, so peaks for another count of the same sound get a
  // file of their own.
  const fs::path kept = *cache::cache_root() / "blobs" / digest.substr(0, 2) / digest / "peaks-50.json";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(*core::parse_json(testkit::read_file(kept)), first.value);

  // A kept file is answered as it is, without decoding.
  auto planted = first.value;
  // No decode of a three-second tone can give 99, so this value tells an answer read from the file
  // from a computed one.
  planted["duration_s"] = 99.0;
  testkit::write_file(kept, core::dump_compact(planted));
  EXPECT_EQ(editor("cache_get_peaks", args).value["duration_s"], 99.0);

  // One missing member and the file is recomputed and rewritten.
  planted.erase("sample_rate");
  testkit::write_file(kept, core::dump_compact(planted));
  // 3.0 shows that the sound was decoded again; the next line shows that the damaged file was
  // replaced by the full result.
  EXPECT_EQ(editor("cache_get_peaks", args).value["duration_s"], 3.0);
  EXPECT_EQ(*core::parse_json(testkit::read_file(kept)), first.value);

  auto zero = editor("cache_get_peaks", {{"key", "tone"}, {"url", server.url("/t.wav")}, {"peakCount", 0}});
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_EQ(zero.value, "peak_count must be > 0");
  // One request serves every call in this test. The recomputation worked from the stored blob, and
  // the refused count of 0 fetched nothing.
  EXPECT_EQ(server.seen().size(), 1u);
}

// The program opens FFmpeg from the module staged beside it. An install without it still
// starts and answers; decoding says which file is missing, and nothing half-made is kept.
TEST(PeaksThroughIpc, AnInstallWithoutTheMediaModuleSaysSoAndKeepsNoPeaks) {
  testkit::ScopedHome home;
  testkit::TempDir dir;
  // A hand-made install with the program and Info.plist in their usual places, but no marlow-av.so
  // in lib/marlow.
  const fs::path install = dir / "install";
  fs::create_directories(install / "bin");
  fs::create_directories(install / "lib" / "marlow");
  fs::copy_file(testkit::stage_dir() / "bin" / "marlow-ipc", install / "bin" / "marlow-ipc");
  fs::permissions(install / "bin" / "marlow-ipc", fs::perms::owner_exec, fs::perm_options::add);
  fs::copy_file(testkit::stage_dir() / "lib" / "marlow" / "Info.plist", install / "lib" / "marlow" / "Info.plist");
  const std::string wav = testkit::read_file(media_test::sine(dir / "t.wav", 1.0, 44100, 1));
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(wav.size())}}, wav);
  });

  // Run by its path rather than through editor(), which offers no way to choose the copied
  // program.
  auto r =
      testkit::run({(install / "bin" / "marlow-ipc").string(), "cache_get_peaks",
                    core::dump_compact(core::Json{{"key", "tone"}, {"url", server.url("/t.wav")}, {"peakCount", 50}}),
                    "--url", editor_page()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto answer = core::parse_json(r.out);
  ASSERT_TRUE(answer.ok() && answer->is_string()) << r.out;
  const std::string text = answer->get<std::string>();
  // The expected path lies under this install, so the module must be looked for relative to the
  // running program and not in the staged tree it was copied from.
  EXPECT_NE(text.find("the media module " + (install / "lib" / "marlow" / "marlow-av.so").string() + " is missing"),
            std::string::npos)
      << text;
  const std::string digest = core::sha256_hex(wav);
  // Whether the fetched source itself stays is left open here; the test rules out just a peaks
  // file.
  EXPECT_FALSE(fs::exists(*cache::cache_root() / "blobs" / digest.substr(0, 2) / digest / "peaks-50.json"));
}

}  // namespace
