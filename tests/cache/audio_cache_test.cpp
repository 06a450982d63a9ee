// Cached sources and their peaks, in-process: the streamed fetch against a loopback server that
// misbehaves, the blob check and input tidying, the bucket folding, and peaks of real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "cache/cache_tree.hpp"
#include "cache/audio_cache.hpp"
#include "cache_fixture.hpp"
#include "core/hashing.hpp"
#include "core/json.hpp"
#include "media/media_fixtures.hpp"
#include "studio/sound_fetch.hpp"
#include "studio/sound_ledger.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_tls.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Adds a view of the cache's tmp folder to the shared fixture. Tests call it after a failed or
// finished fetch to show that no partial download was left behind.
class AudioCache : public cache_test::CacheFixture {
 protected:
  // If tmp does not exist, directory_iterator with an error_code becomes the end iterator and the
  // list is empty. The order of entries is unspecified, so compare the result with an empty list
  // or sort it first.
  std::vector<std::string> tmp_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "tmp", ec)) names.push_back(e.path().filename().string());
    return names;
  }
};

// ---------------------------------------------------------------- fetch

TEST_F(AudioCache, AFetchStreamsTheBodyIntoTmpWithItsDigest) {
  const std::string body(100'000, 'x');
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {}, body);  // no declared length: the running count decides
  });
  // The file is still in tmp when fetch_hashed returns, so moving it to its blob folder or
  // removing it is left to the caller. get_source_in, tested further down, does the whole way.
  auto got = audio_cache::fetch_hashed(root, server.url("/a.wav"), "wav");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->bytes, body.size());
  EXPECT_EQ(got->sha256, core::sha256_hex(body));
  EXPECT_EQ(got->path.parent_path(), root / "tmp");
  EXPECT_EQ(got->path.filename().string().rfind("fetch-", 0), 0u);
  // The extension is the third argument, given without its dot.
  EXPECT_EQ(got->path.extension(), ".wav");
  EXPECT_EQ(testkit::read_file(got->path), body);
}

TEST_F(AudioCache, TwoFetchesOfOneSourceNeverShareATemporaryFile) {
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "5"}}, "hello");
  });
  // Both start as errors, so a thread that never assigned its result would fail the ok() checks.
  // Each thread writes its own variable and the test reads them after the joins, so no lock is
  // needed.
  core::Result<audio_cache::Fetched> a = core::err(std::string("not run"));
  core::Result<audio_cache::Fetched> b = core::err(std::string("not run"));
  std::thread ta([&] { a = audio_cache::fetch_hashed(root, server.url("/s.mp3"), "mp3"); });
  std::thread tb([&] { b = audio_cache::fetch_hashed(root, server.url("/s.mp3"), "mp3"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // With a shared path, one fetch could write into the other's file or move it away before the
  // other had finished.
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(testkit::read_file(a->path), "hello");
  EXPECT_EQ(testkit::read_file(b->path), "hello");
}

// Each row pairs a server's answer with a cap and the start of the expected error. Some messages
// continue with details that are not fixed here, which is why the loop compares a prefix.
TEST_F(AudioCache, BodiesPastTheCapAndBrokenBodiesLeaveNothing) {
  struct Row {
    const char* name;
    std::function<void(testkit::HttpConnection&)> answer;
    std::uint64_t cap;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"undeclared body grows past the cap", [](auto& c) { c.respond(200, {}, std::string(1001, 'a')); }, 1000,
       "response too large: exceeded cap 1000 bytes"},
      {"declared length above the cap",
       [](auto& c) {
         // Five bytes are sent but 1001 are declared. The error quotes 1001, so it must come from
         // the header and not from counting.
         c.respond(200, {{"Content-Length", "1001"}}, "short");
       },
       1000, "response too large: 1001 bytes (cap 1000)"},
      {"false small length, long body",
       [](auto& c) {
         // Chunked framing, with no Content-Length passed. 7D0 is hexadecimal for 2000, so the
         // running count passes the cap of 1000 within the first chunk.
         c.respond(200, {{"Transfer-Encoding", "chunked"}}, "7D0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n");
       },
       1000, "response too large: exceeded cap 1000 bytes"},
      {"body cut short",
       [](auto& c) {
         // 40 of 100 promised bytes, then the connection closes. Both numbers are under the cap,
         // so the size checks stay quiet and the failure is the incomplete body.
         c.respond(200, {{"Content-Length", "100"}}, std::string(40, 'c'));
         c.drop();
       },
       1000, "HTTP body read failed: "},
      {"missing page",
       [](auto& c) {
         c.respond(404, {{"Content-Length", "0"}});
       },
       1000, "HTTP 404 Not Found"},
      {"redirect to a local file",
       [](auto& c) {
         c.respond(302, {{"Location", "file:///etc/passwd"}, {"Content-Length", "0"}});
       },
       1000, "HTTP fetch failed: "},
  };
  for (const auto& row : rows) {
    testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) { row.answer(c); });
    auto got = audio_cache::fetch_hashed_capped(root, server.url("/x.mp3"), "mp3", row.cap);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.error().rfind(row.error, 0), 0u) << row.name << ": " << got.error();
    // In several rows part of the body had already arrived when the fetch failed, so this also
    // checks that a file already begun is removed.
    EXPECT_TRUE(tmp_names().empty()) << row.name;
  }
  // Exactly the cap is accepted.
  testkit::LoopbackHttp exact(
      [&](const testkit::SeenRequest&, testkit::HttpConnection& c) { c.respond(200, {}, std::string(1000, 'd')); });
  // Together with the rows of 1001 bytes this fixes the boundary: the cap itself passes, one byte
  // more does not.
  auto at_cap = audio_cache::fetch_hashed_capped(root, exact.url("/x.mp3"), "mp3", 1000);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->bytes, 1000u);
}

// Peers that hang or lead to a private address: the fetch ends within its limits with the
// reason, and no temporary file stays.
TEST_F(AudioCache, HungPeersAndPrivateHopsLeaveNothing) {
  // Counted in the server's handler and read by the test, hence atomic.
  std::atomic<int> inside_reached{0};
  testkit::LoopbackHttp inside([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    ++inside_reached;
    c.respond(200, {{"Content-Length", "6"}}, "secret");
  });
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    if (req.target == "/silent.mp3") return c.wait_until_closed();
    if (req.target == "/trickle.mp3") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      // The gap of 1.2 s is shorter than the stall limit of 4 s set below, yet the expected error
      // is a stall. So a byte now and then does not count as progress. The loop ends early once
      // write fails because the client has left.
      for (int i = 0; i < 100 && c.write("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      return;
    }
    c.respond(302, {{"Location", req.target == "/to-inside.mp3" ? inside.url("/s.mp3") : "http://10.1.2.3/s.mp3"},
                    {"Content-Length", "0"}});
  });
  const std::string port = std::to_string(server.port());
  // The entry maps the server's address and port to themselves. The inside server listens on
  // another port and is not covered by it.
  testkit::ScopedEnv map{"MARLOW_TEST_CONNECT_TO", "127.0.0.1:" + port + ":127.0.0.1:" + port};
  // Short limits keep the test quick. The 2 s reappears in the expected text "no answer within
  // 2s", so the two must be changed together.
  const core::PageFetchRules quick{.head_wait = std::chrono::seconds(2), .stall_limit = std::chrono::seconds(4)};
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/silent.mp3", "no answer within 2s"},
      {"/trickle.mp3", "stalled"},
      {"/to-inside.mp3", "loopback, link-local or private"},
      {"/to-private.mp3", "loopback, link-local or private"},
  };
  for (const auto& [path, piece] : rows) {
    // The path is part of the key, so every row has a key of its own and cannot be answered from
    // what another row left.
    auto got = audio_cache::get_source_in(root, "k" + path, server.url(path), quick);
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().find(piece), std::string::npos) << path << ": " << got.error();
    EXPECT_EQ(tmp_names(), std::vector<std::string>{}) << path;
    // A failed fetch must not leave the key or the address pointing at anything, or a later lookup
    // would report a source that is not there.
    EXPECT_FALSE(audio_cache::present_source_in(root, "k" + path, server.url(path))) << path;
  }
  // Zero means the redirect was refused before the request was made. Fetching the body and
  // throwing it away would also have given an error, but would count here.
  EXPECT_EQ(inside_reached.load(), 0);
}

// A peer that never stalls but never ends is cut at the whole transfer's limit, which grows with
// the size its head states: a small source that trickles ends at the base, a large one that
// flows steadily is given the time its size asks for.
TEST_F(AudioCache, AWholeTransferEndsAtALimitThatGrowsWithItsStatedSize) {
  const std::string big(3'000'000, 'b');
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
    if (req.target == "/slow-small.mp3") {  // 200 bytes, one every 0.3 s: a minute, never a stall
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n")) return;
      for (int i = 0; i < 200 && c.write("s"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return;
    }
    // 3 MB in thirty pieces over about 1.5 s: longer than the base, well inside its size's time.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n")) return;
    for (std::size_t at = 0; at < big.size(); at += 100'000) {
      if (!c.write(std::string_view(big).substr(at, 100'000))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  core::PageFetchRules rules{.head_wait = std::chrono::seconds(5), .stall_limit = std::chrono::seconds(2)};
  rules.transfer = {std::chrono::milliseconds(1000), 1'000'000};  // 1 s, and a second per MB stated
  auto small = audio_cache::get_source_in(root, "small", server.url("/slow-small.mp3"), rules);
  ASSERT_FALSE(small);
  // 200 stated bytes add almost nothing to the base of 1 s. That is below the stall limit of 2 s,
  // so the transfer's own limit is the one that ends this fetch.
  EXPECT_NE(small.error().find("the transfer passed its limit of 1s"), std::string::npos) << small.error();
  EXPECT_EQ(tmp_names(), std::vector<std::string>{});
  auto large = audio_cache::get_source_in(root, "large", server.url("/steady-big.mp3"), rules);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->bytes, big.size());
  // The base of 1000 ms plus 3,000,000 bytes at 1,000,000 per second gives 4000 ms. Without a
  // stated size, as on the next line, the base stands alone.
  EXPECT_EQ(rules.transfer.for_size(3'000'000), std::chrono::milliseconds(4000));
  EXPECT_EQ(rules.transfer.for_size(std::nullopt), std::chrono::milliseconds(1000));
  // A stated size near the counter's end saturates instead of wrapping round to a short limit.
  const core::SizedLimit tiny{std::chrono::milliseconds(1), 1};
  // At one byte per second UINT64_MAX asks for more milliseconds than 64 bits can count. The
  // result is also far above an hour, so the one-hour ceiling checked below belongs to the page
  // rules and not to SizedLimit in general.
  EXPECT_GT(tiny.for_size(UINT64_MAX), std::chrono::hours(24 * 365));
  // A page's fetch: two minutes and a second per 64 KiB stated, never more than an hour, however
  // much a trickling peer says it will send.
  EXPECT_EQ(core::PageFetchRules{}.transfer.for_size(std::uint64_t{100} << 20), std::chrono::seconds(120 + 1600));
  // 1 GiB is 16384 pieces of 64 KiB, so the sum would be 120 + 16384 = 16504 s, which the ceiling
  // cuts to 3600 s. The 100 MiB case above comes to 1720 s and is left as it is.
  EXPECT_EQ(core::PageFetchRules{}.transfer.for_size(std::uint64_t{1} << 30), std::chrono::hours(1));
  EXPECT_EQ(core::PageFetchRules{}.transfer.for_size(UINT64_MAX), std::chrono::hours(1));
}

// A sound must come over https on every hop: a redirect to plain http is the same refusal as a
// plain address, and the plain peer is never asked.
TEST_F(AudioCache, TheSoundFetchRefusesARedirectToPlainHttp) {
  testkit::TemporaryCertificate cert;
  // Points the client at the temporary certificate so that the first hop over https can succeed.
  // The refusal then has to come from the redirect and not from a failed handshake.
  testkit::ScopedEnv trust{"MARLOW_TEST_TLS_CERT", cert.cert().string()};
  std::atomic<int> plain_reached{0};
  testkit::LoopbackHttp plain([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    ++plain_reached;
    c.respond(200, {{"Content-Length", "4"}}, "boom");
  });
  testkit::LoopbackTls secure(cert, [&](const testkit::SeenRequest&, testkit::TlsConnection& c) {
    c.respond(302, {{"Location", plain.url("/s.mp3")}, {"Content-Length", "0"}});
  });
  // The answer is JSON text for refusals too, with ok set to false and a reason, so parsing must
  // succeed before the members are looked at.
  auto answer = core::parse_json(studio::sound_fetch_in(&root, "", "s1", secure.url("/s.mp3?sig=x")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["reason"], "insecure_url") << answer->dump();
  EXPECT_EQ(plain_reached.load(), 0);
  EXPECT_EQ(tmp_names(), std::vector<std::string>{});
}

// The last entry has no scheme at all. All four fail under the same prefix as other transport
// errors, and no temporary file is left for any of them.
TEST_F(AudioCache, OnlyHttpAndHttpsAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
    auto got = audio_cache::fetch_hashed(root, url, "bin");
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().rfind("HTTP fetch failed: ", 0), 0u) << got.error();
  }
  EXPECT_TRUE(tmp_names().empty());
}

// The key decides: a changed signature in the address still finds the stored file, and the request
// count stays at one.
TEST_F(AudioCache, ASecondRequestUnderTheKeyIsAHitWithoutTraffic) {
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "4"}}, "song");
  });
  auto first = audio_cache::get_source_in(root, "sound-1", server.url("/s.ogg?sig=a"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->hit);
  const std::string digest = core::sha256_hex("song");
  EXPECT_EQ(first->path, (root / "blobs" / digest.substr(0, 2) / digest / "source.ogg").string());
  auto second = audio_cache::get_source_in(root, "sound-1", server.url("/s.ogg?sig=rotated"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->hit);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(server.seen().size(), 1u);
  // Here the address is one that was never fetched, so the key alone finds the file. The next line
  // keeps the address and changes the key, and nothing is found.
  EXPECT_EQ(audio_cache::present_source_in(root, "sound-1", "https://elsewhere.example/x"), first->path);
  EXPECT_FALSE(audio_cache::present_source_in(root, "other", "https://elsewhere.example/x").has_value());
  EXPECT_TRUE(tmp_names().empty());
}

TEST_F(AudioCache, AnAliasThatCannotBeWrittenStillAnswersTheFetch) {
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "4"}}, "tune");
  });
  // A file where the alias folder must be.
  testkit::write_file(root / "alias", "in the way");
  auto first = audio_cache::get_source_in(root, "k", server.url("/t.mp3"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->hit);
  // The alias could not be kept the first time, so the key is unknown again and the body is
  // downloaded once more. The digest is the same, which leads to the same blob path.
  auto again = audio_cache::get_source_in(root, "k", server.url("/t.mp3"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->hit) << "without an alias the source is fetched again";
  EXPECT_EQ(again->path, first->path) << "and adoption finds the blob already there";
}

// The check hashes the file and compares the digest with the name of the folder that holds it, so
// it needs no record beyond the path.
TEST_F(AudioCache, ABlobIsIntactOnlyWhileItsBytesMatchItsFolder) {
  const std::string digest = core::sha256_hex("bytes");
  const fs::path blob = cache_tree::blob_file(root, digest, "mp3");
  testkit::write_file(blob, "bytes");
  EXPECT_TRUE(audio_cache::blob_intact(blob));
  // The same length as before with one letter changed, so comparing sizes would not notice it.
  testkit::write_file(blob, "bytez");
  EXPECT_FALSE(audio_cache::blob_intact(blob));
  // The right bytes in a folder that is not named after their digest are not an intact blob.
  testkit::write_file(root / "elsewhere" / "source.mp3", "bytes");
  EXPECT_FALSE(audio_cache::blob_intact(root / "elsewhere" / "source.mp3"));
  EXPECT_FALSE(audio_cache::blob_intact(root / "missing" / "source.mp3"));
  // A bare file name has no parent folder to compare with. The answer must be false, as for the
  // missing file above, and not an exception.
  EXPECT_FALSE(audio_cache::blob_intact("source.mp3"));
}

// Regular files named input with some extension go. Links and folders of that name stay, and so
// does anything with another name.
TEST_F(AudioCache, TidyingRemovesOldInputFilesButNeverFollowsALink) {
  const fs::path bake = root / "bakes" / "b";
  testkit::write_file(bake / "input.wav", "old");
  testkit::write_file(bake / "baked.wav", "keep");
  testkit::write_file(root / "outside.mp3", "precious");
  fs::create_symlink(root / "outside.mp3", bake / "input.mp3");
  fs::create_directories(bake / "input.dir");
  audio_cache::tidy_old_inputs(bake);
  EXPECT_FALSE(fs::exists(bake / "input.wav"));
  EXPECT_TRUE(fs::exists(bake / "baked.wav"));
  // is_symlink looks at the link itself, so this shows that the link was left in place; the next
  // line shows that its target was not touched.
  EXPECT_TRUE(fs::is_symlink(bake / "input.mp3"));
  EXPECT_EQ(testkit::read_file(root / "outside.mp3"), "precious");
  EXPECT_TRUE(fs::is_directory(bake / "input.dir"));
  // A bake folder that does not exist must be accepted quietly; an exception here would fail the
  // test.
  audio_cache::tidy_old_inputs(root / "no-such-folder");
}

// ---------------------------------------------------------------- the guarded sound fetch

TEST_F(AudioCache, TheSoundFetchRefusesWithItsReasons) {
  struct Row {
    std::string key, url, reason;
  };
  // A key of blanks counts as no key. In the fourth row the key is an upper-case address and the
  // url is plain http, and the url is what gets reported. The sixth row shows that a leading space
  // in the url is not trimmed, unlike one in the key. The last row needs nothing to be listening
  // on port 9.
  const std::vector<Row> rows = {
      {"   \t", "https://cdn.example/s.mp3", "no_key"},
      {"https://cdn.example/s.mp3", "https://cdn.example/s.mp3", "key_is_a_url"},
      {"http://cdn.example/s.mp3", "https://cdn.example/s.mp3", "key_is_a_url"},
      {"HTTPS://cdn.example/s.mp3", "http://cdn.example/s.mp3", "insecure_url"},
      {"s1", "http://127.0.0.1:9/s.mp3", "insecure_url"},
      {"s1", " https://cdn.example/s.mp3", "insecure_url"},
      {"s1", "https://127.0.0.1:9/s.mp3?sig=x", "offline"},
  };
  for (const auto& row : rows) {
    auto answer = core::parse_json(studio::sound_fetch_in(&root, "", row.key, row.url));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["ok"], false) << row.key;
    EXPECT_EQ((*answer)["reason"], row.reason) << row.key << " " << row.url;
    // Refusals carry the traffic tally as well, so a reader of the answer can rely on the member
    // being there.
    EXPECT_TRUE((*answer)["bytes"].contains("this_call"));
  }
  // The message names scheme, host and port. The path and the signature in the query are left out,
  // so they do not end up in a text shown to the user.
  auto offline = core::parse_json(studio::sound_fetch_in(&root, "", "s1", "https://127.0.0.1:9/s.mp3?sig=x"));
  EXPECT_EQ((*offline)["message"],
            "Marlow could not reach https://127.0.0.1:9. Nothing was sent. The pass can finish without sound, and the "
            "unplaced events retry when the connection is back.");
  auto no_root = core::parse_json(
      studio::sound_fetch_in(nullptr, "app_data_dir unavailable: x", "s1", "https://cdn.example/s.mp3"));
  // With no cache root the second argument, which is empty in the other calls, becomes the
  // message.
  EXPECT_EQ((*no_root)["reason"], "fetch_failed");
  EXPECT_EQ((*no_root)["message"], "app_data_dir unavailable: x");
}

TEST_F(AudioCache, TheSoundFetchAnswersAKeptSoundUnderItsTrimmedKeyInAlphabeticalMembers) {
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", "6"}}, "chimes");
  });
  ASSERT_TRUE(audio_cache::get_source_in(root, "abc", server.url("/c.mp3")).ok());
  // Nothing is meant to answer at this address, so success depends on finding the sound stored
  // above. It was stored under "abc", so " abc " must be trimmed before the lookup.
  const std::string text = studio::sound_fetch_in(&root, "", " abc ", "https://127.0.0.1:9/c.mp3?sig=new");
  auto answer = core::parse_json(text);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["ok"], true) << text;
  EXPECT_EQ((*answer)["hit"], true);
  EXPECT_EQ((*answer)["bytes_on_disk"], 6);
  EXPECT_EQ((*answer)["bytes"]["this_call"]["fetched_files"], 0);
  // The order is checked on the raw text, because reading members by name from the parsed object
  // would not reveal it. The full order is bytes, bytes_on_disk, hit, ok, path.
  EXPECT_EQ(text.rfind("{\"bytes\":{\"label\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"bytes_on_disk\""), text.find("\"hit\""));
  EXPECT_LT(text.find("\"hit\""), text.find("\"ok\""));
  EXPECT_LT(text.find("\"ok\""), text.find("\"path\""));
}

// The fourth member falls from 4 to 3 between a and b and gives 0, where a plain unsigned
// subtraction would wrap to a huge count. The others give 1, 0, 7 and 0.
TEST(SoundLedger, ACallsTallyIsTheDifferenceAndNeverNegative) {
  const studio::Moved a{1, 2, 3, 4, 5};
  const studio::Moved b{2, 2, 10, 3, 5};
  EXPECT_EQ(studio::Moved::since(a, b), (studio::Moved{1, 0, 7, 0, 0}));
  // The session total is shared by the whole process and other tests may have added to it, so the
  // test measures from this point and not from zero.
  const studio::Moved before = studio::session_total();
  studio::pass_begin("finish");
  // The third member is read back as fetched_bytes, 9, and the fourth as fetched_files, 1.
  studio::record({0, 0, 9, 1, 9});
  auto r = studio::report(studio::Moved::since(before, studio::session_total()));
  EXPECT_EQ(r["this_call"]["fetched_bytes"], 9);
  EXPECT_EQ(r["pass"]["name"], "finish");
  EXPECT_EQ(r["pass"]["moved"]["fetched_files"], 1);
  EXPECT_EQ(r["not_counted"].size(), 4u);
  // A pass never closes: the next one starts from zero and the session keeps counting.
  const studio::Moved session = studio::session_total();
  studio::pass_begin("mix");
  EXPECT_EQ(studio::report({})["pass"]["name"], "mix");
  EXPECT_EQ(studio::report({})["pass"]["moved"]["fetched_files"], 0);
  EXPECT_EQ(studio::session_total(), session);
}

// ---------------------------------------------------------------- peaks

std::vector<float> ones(std::size_t n, float v = 1.0f) { return std::vector<float>(n, v); }

// Four buckets of 256 frames hold 1024. Frame 1025 does not fit, so neighbours are merged in pairs
// and each bucket then covers 512: two are full, the third holds one frame and the fourth is zero.
// 5000 frames need three such steps, 512, 1024 and 2048, and end in the third bucket.
TEST(PeakBuckets, FoldWhenTheSoundOutgrowsTheBuckets) {
  struct Row {
    std::uint64_t frames;
    std::uint64_t piece;
    std::uint64_t spb_after;
    std::vector<float> expect;
  };
  const std::vector<Row> rows = {
      {1000, 1000, 256, {1, 1, 1, 1}}, {1000, 100, 256, {1, 1, 1, 1}}, {1024, 1024, 256, {1, 1, 1, 1}},
      {1025, 1025, 512, {1, 1, 1, 0}}, {1025, 512, 512, {1, 1, 1, 0}}, {5000, 7, 2048, {1, 1, 1, 0}},
  };
  for (const auto& row : rows) {
    audio_cache::PeakBuckets b(1, 4, 256);
    const auto data = ones(row.piece);
    // The last piece is shortened to what remains. Pieces of 7 or 100 frames do not divide the
    // bucket size, so the result must not depend on where one call ends and the next begins.
    for (std::uint64_t at = 0; at < row.frames; at += row.piece) {
      b.add(data.data(), std::min(row.piece, row.frames - at), 1);
    }
    EXPECT_EQ(b.frames_per_bucket(), row.spb_after) << row.frames << "/" << row.piece;
    EXPECT_EQ(b.peaks()[0], row.expect) << row.frames << "/" << row.piece;
    // Folding changes how many frames a bucket covers, not how many have been counted.
    EXPECT_EQ(b.position(), row.frames);
  }
}

// The fourth frame overflows three buckets of one frame. 0.1 and 0.5 merge to 0.5, and 0.3 has no
// partner and moves down unchanged. The new frame, 0.2, then falls into the second bucket, where
// 0.3 is larger and stays.
TEST(PeakBuckets, AnOddCountFoldsItsLastEntryAlone) {
  audio_cache::PeakBuckets b(1, 3, 1);
  const float first[] = {0.1f, 0.5f, 0.3f};
  b.add(first, 3, 1);
  EXPECT_EQ(b.peaks()[0], (std::vector<float>{0.1f, 0.5f, 0.3f}));
  const float next[] = {0.2f};
  b.add(next, 1, 1);
  EXPECT_EQ(b.frames_per_bucket(), 2u);
  EXPECT_EQ(b.peaks()[0], (std::vector<float>{0.5f, 0.3f, 0.0f}));
}

// With one bucket there is nothing to merge, and folding could never make room. All 10,000 frames
// go into it although it nominally covers 256.
TEST(PeakBuckets, OnePeakNeverFoldsAndChannelsAreTakenAsGiven) {
  audio_cache::PeakBuckets one(1, 1, 256);
  const auto data = ones(10'000, 0.25f);
  one.add(data.data(), 10'000, 1);
  EXPECT_EQ(one.frames_per_bucket(), 256u);
  EXPECT_EQ(one.peaks()[0][0], 0.25f);

  // A stereo stream whose buffers carry one channel: the second array stays at zero.
  audio_cache::PeakBuckets stereo(2, 2, 4);
  // The last argument of add is the number of channels in the data, which may be lower than the
  // number the object was made for. The peak of 0.7 comes from the sample -0.7, so absolute values
  // are compared.
  const float mono[] = {-0.7f, 0.1f, 0.2f, 0.3f};
  stereo.add(mono, 4, 1);
  EXPECT_EQ(stereo.peaks()[0], (std::vector<float>{0.7f, 0.0f}));
  EXPECT_EQ(stereo.peaks()[1], (std::vector<float>{0.0f, 0.0f}));
  // NaN samples never raise a bucket.
  const float nan[] = {std::nanf(""), std::nanf("")};
  // Four frames have filled the first bucket, so this one lands in the second, which still holds
  // zero. Had a NaN been stored there, later comparisons against it would all be false.
  stereo.add(nan, 1, 2);
  EXPECT_FALSE(std::isnan(stereo.peaks()[0][1]));

  // The division rounds up: 1001 frames over 1000 peaks start at 2 per bucket, so a known length
  // fits without folding. Three frames give 1 and not 0, and an unknown length starts at 256.
  EXPECT_EQ(audio_cache::starting_frames_per_bucket(1001, 1000), 2u);
  EXPECT_EQ(audio_cache::starting_frames_per_bucket(std::nullopt, 1000), 256u);
  EXPECT_EQ(audio_cache::starting_frames_per_bucket(3, 1000), 1u);
}

// Three seconds at 44100 Hz are 132300 frames, or exactly 1323 for each of the 100 peaks. No
// bucket is left partly filled at the end, so all of them can be held to the tone's amplitude of
// about 0.5.
TEST(ComputePeaks, ASineGivesItsChannelsRateDurationAndAmplitude) {
  testkit::TempDir dir;
  const fs::path wav = media_test::sine(dir / "tone.wav", 3.0, 44100, 2);
  auto r = audio_cache::compute_peaks(wav, 100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sample_rate, 44100u);
  EXPECT_EQ(r->channels, 2u);
  EXPECT_DOUBLE_EQ(r->duration_s, 3.0);
  ASSERT_EQ(r->peaks.size(), 2u);
  for (const auto& channel : r->peaks) {
    ASSERT_EQ(channel.size(), 100u);
    for (float v : channel) EXPECT_NEAR(v, 0.5f, 0.01f);
  }

  // MP3 coding can pad the sound, so a duration compared as strictly as the one above could fail.
  // Just the channel count is checked.
  const fs::path mp3 = media_test::sine(dir / "tone.mp3", 1.0, 22050, 1);
  auto mono = audio_cache::compute_peaks(mp3, 10);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->channels, 1u);
  EXPECT_EQ(mono->peaks.size(), 1u);
}

// The damaged stretch is lost but the decode goes on, so the duration falls a little short of 3 s.
// The last of the eight peaks must still be near the tone's level, which shows that sound after
// the damage was read.
TEST(ComputePeaks, ADamagedPacketIsSkippedAndCountsAreBounded) {
  testkit::TempDir dir;
  const fs::path file = media_test::sine(dir / "a.flac", 3.0, 44100, 1);
  media_test::damage_middle(file);
  auto r = audio_cache::compute_peaks(file, 8);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(r->duration_s, 3.0);
  EXPECT_GT(r->duration_s, 2.5);
  EXPECT_GT(r->peaks[0][7], 0.4f);

  EXPECT_EQ(audio_cache::compute_peaks(file, 0).error(), "peak_count must be > 0");
  // One above the limit is refused with the limit in the message. 0 has a message of its own.
  EXPECT_EQ(audio_cache::compute_peaks(file, audio_cache::MAX_PEAK_COUNT + 1).error(),
            "peak_count must be at most 1000000");
  // The text after "open: " is the system's own wording for a missing file.
  EXPECT_EQ(audio_cache::compute_peaks(dir / "none.wav", 8).error(), "open: No such file or directory");
}

// A kept peaks file is answered only when it is one this program wrote: anything else is decoded
// again and the file rewritten.
TEST_F(AudioCache, AHostileKeptPeaksFileIsDecodedAgain) {
  testkit::TempDir dir;
  const std::string wav = testkit::read_file(media_test::sine(dir / "t.wav", 0.5, 8000, 1));
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(wav.size())}}, wav);
  });
  const std::string url = server.url("/t.wav");
  // This first call fetches the sound, decodes it and writes the peaks file that the rows below
  // replace.
  auto first = audio_cache::peaks_in(root, "tone", url, 4);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_DOUBLE_EQ(first->duration_s, 0.5);
  const std::string digest = core::sha256_hex(wav);
  const fs::path kept = root / "blobs" / digest.substr(0, 2) / digest / "peaks-4.json";
  ASSERT_TRUE(fs::exists(kept));

  const std::string tail = R"("sample_rate":8000,"channels":1,"peak_count":4,"peaks":[[0.1,0.2,0.3,0.4]]})";
  // The length of 99 cannot come from a half-second sound, so it marks an answer taken from the
  // file. Rows use good.substr(1), which drops the opening brace, to put another member in front.
  const std::string good = R"({"duration_s":99.0,)" + tail;
  // Ten thousand nested arrays, enough to strain a parser that calls itself for each level.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  std::string long_peaks = R"({"duration_s":99.0,"sample_rate":8000,"channels":1,"peak_count":4,"peaks":[[0)";
  // Adds a million zeros to the first one, while the text still claims a peak_count of 4.
  for (int i = 0; i < 1'000'000; ++i) long_peaks += ",0";
  long_peaks += "]]}";
  // What the answer was: the kept file's length (99), or a decode of the sound (0.5).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {good, "99"},
      {R"({"more":{"a":[1,null]},)" + good.substr(1), "99"},
      {"", "0.5"},
      {good.substr(0, good.size() - 2), "0.5"},
      {"not json", "0.5"},
      {R"([8000,1,99.0,4,[[0.1,0.2,0.3,0.4]]])", "0.5"},
      {R"({"x":)" + deep + "," + good.substr(1), "0.5"},
      {R"({"duration_s":"99",)" + tail, "0.5"},
      {R"({"duration_s":NaN,)" + tail, "0.5"},
      {R"({"duration_s":99.0,"sample_rate":4294967296,"channels":1,"peak_count":4,"peaks":[[0.1,0.2,0.3,0.4]]})",
       "0.5"},
      {R"({"duration_s":99.0,"sample_rate":8000,"channels":2,"peak_count":4,"peaks":[[0.1,0.2,0.3,0.4]]})", "0.5"},
      {R"({"duration_s":99.0,"sample_rate":8000,"channels":1,"peak_count":4,"peaks":[[0.1,0.2,0.3,"x"]]})", "0.5"},
      {R"({"duration_s":99.0,"sample_rate":8000,"channels":1,"peak_count":5,"peaks":[[0.1,0.2,0.3,0.4,0.5]]})", "0.5"},
      {R"({"duration_s":99.0,"sample_rate":8000,"channels":1,"peaks":[[0.1,0.2,0.3,0.4]]})", "0.5"},
      {long_peaks, "0.5"},
      // Numbers too large for a double.
      {R"({"duration_s":1e400,)" + tail, "0.5"},
      {R"({"duration_s":99.0,"sample_rate":8000,"channels":1,"peak_count":4,"peaks":[[0.1,0.2,0.3,1e400]]})", "0.5"},
      // A key written twice, at the top or inside.
      {R"({"duration_s":1.0,)" + good.substr(1), "0.5"},
      {R"({"x":{"a":1,"a":2},)" + good.substr(1), "0.5"},
  };
  // Unknown extra members do not spoil a file. Several bad rows are valid JSON with one fault:
  // 4294967296 is 2 to the power 32, one more than 32 bits hold, and the row with five peaks
  // agrees with itself but not with the 4 that were asked for.
  for (const auto& [text, expect] : rows) {
    // Written anew for each row, because a row that ended in a decode has had the file replaced
    // with a good one.
    testkit::write_file(kept, text);
    auto got = audio_cache::peaks_in(root, "tone", url, 4);
    // A bad kept file costs a decode but must not surface as an error to the caller.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(fmt::format("{}", got->duration_s), expect) << text.substr(0, 100);
  }
  // The file's place taken by a folder or a FIFO: decoded, never waited on.
  fs::remove(kept);
  // A folder can be opened but not read as a file, so the kept result counts as unusable. Being
  // empty, it can be taken away again by the remove below.
  fs::create_directories(kept);
  EXPECT_EQ(audio_cache::peaks_in(root, "tone", url, 4)->duration_s, 0.5);
  fs::remove(kept);
  // mkfifo fails if the name is taken, so the remove has to come first. An ordinary open of a FIFO
  // for reading waits until someone writes, and no one does here, so such an open would hang the
  // test.
  ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
  EXPECT_EQ(audio_cache::peaks_in(root, "tone", url, 4)->duration_s, 0.5);
  // Every decode above worked from the stored blob; the sound was downloaded once.
  EXPECT_EQ(server.seen().size(), 1u);
}

// These texts all parse as JSON, which the loop asserts first, so each refusal comes from
// from_json's own checks of members, types and counts.
TEST(PeaksResult, AKeptFileMustHaveEveryMemberAndItsShape) {
  const std::vector<std::string> bad = {
      R"({"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
      R"({"sample_rate":8000,"channels":2,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
      R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":2,"peaks":[[0.5]]})",
      R"({"sample_rate":8000,"channels":1,"duration_s":"1","peak_count":1,"peaks":[[0.5]]})",
      R"({"sample_rate":-1,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
      R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[["x"]]})",
      R"([1,2,3])",
  };
  for (const auto& text : bad) {
    auto j = core::parse_json(text);
    ASSERT_TRUE(j.ok()) << text;
    EXPECT_FALSE(audio_cache::PeaksResult::from_json(*j).ok()) << text;
  }
  auto good = core::parse_json(
      R"({"sample_rate":8000,"channels":1,"duration_s":1.5,"peak_count":2,"peaks":[[0.1,0.5]],"x":1})");
  auto r = audio_cache::PeaksResult::from_json(*good);
  ASSERT_TRUE(r.ok()) << r.error();
  // The unknown member x is accepted on reading and is gone on writing. The order of members is
  // fixed, starting with sample_rate, whatever order the text had.
  EXPECT_EQ(core::dump_compact(r->to_json()),
            R"({"sample_rate":8000,"channels":1,"duration_s":1.5,"peak_count":2,"peaks":[[0.1,0.5]]})");
}

// Each row breaks one rule, which keeps the expected message unambiguous. A type or range fault,
// such as 8000.5, 4294967296 or -1 for a whole number, is told apart from a wrong number of
// channels or of peaks.
TEST(PeaksResult, EachRefusalSaysWhatWasWrong) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"([1,2,3])", "peaks: not an object"},
      {R"({"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})", "peaks: missing sample_rate"},
      {R"({"sample_rate":8000,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})", "peaks: missing channels"},
      {R"({"sample_rate":8000,"channels":1,"peak_count":1,"peaks":[[0.5]]})", "peaks: missing duration_s"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peaks":[[0.5]]})", "peaks: missing peak_count"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1})", "peaks: missing peaks"},
      {R"({"sample_rate":8000.5,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
       "peaks: ill-typed member"},
      {R"({"sample_rate":8000,"channels":4294967296,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
       "peaks: ill-typed member"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":true,"peak_count":1,"peaks":[[0.5]]})",
       "peaks: ill-typed member"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":-1,"peaks":[[0.5]]})",
       "peaks: ill-typed member"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":{}})", "peaks: ill-typed member"},
      {R"({"sample_rate":8000,"channels":2,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})",
       "peaks: wrong channel count"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5,0.5]]})",
       "peaks: wrong length"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[0.5]})", "peaks: wrong length"},
      {R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[null]]})", "peaks: not a number"},
  };
  for (const auto& [text, words] : rows) {
    auto r = audio_cache::PeaksResult::from_json(core::Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), words) << text;
  }
  // A kept file's text: a key written twice anywhere, or text that is no JSON, is refused before
  // it is read.
  const std::string good = R"({"sample_rate":8000,"channels":1,"duration_s":1.0,"peak_count":1,"peaks":[[0.5]]})";
  // The first row puts peak_count 2 ahead of the valid 1. The second cuts off the closing brace
  // and adds a nested object with x twice, so the search for repeated keys must reach below the
  // top level. The last two rows fix just the prefix, as the rest describes the parse error.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"({"peak_count":2,)" + good.substr(1), "peaks: duplicate field `peak_count`"},
      {good.substr(0, good.size() - 1) + R"(,"more":{"x":1,"x":2}})", "peaks: duplicate field `x`"},
      {good.substr(0, 20), "peaks: "},
      {"", "peaks: "},
  };
  for (const auto& [text, words] : texts) {
    // from_text takes the raw text, since a repeated key has to be noticed while reading;
    // from_json gets an object that is already built.
    auto kept = audio_cache::PeaksResult::from_text(text);
    ASSERT_FALSE(kept.ok()) << text;
    EXPECT_EQ(kept.error().rfind(words, 0), 0u) << text << ": " << kept.error();
  }
  // The unchanged text passes, so the first two refusals above are due to the repeated keys alone.
  EXPECT_TRUE(audio_cache::PeaksResult::from_text(good).ok());
  // Written in any member order, integers where a fraction may be.
  auto r = audio_cache::PeaksResult::from_json(core::Json::parse(
      R"({"peaks":[[0,1],[0.25,0.5]],"peak_count":2,"duration_s":3,"channels":2,"sample_rate":48000})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->channels, 2u);
  EXPECT_EQ(r->duration_s, 3.0);
  // The outer list has one entry per channel and each inner list has peak_count values, so two
  // channels of two peaks here. The whole numbers 0 and 1 become floats like the rest.
  EXPECT_EQ(r->peaks, (std::vector<std::vector<float>>{{0.0f, 1.0f}, {0.25f, 0.5f}}));
}

}  // namespace
