// The media twin and the peaks of the local library against peers on the same machine:
//  - 1 GiB read in 4 MiB ranges from the loopback twin (secret, registry recheck, one range per
//    answer) beside cpp-httplib's static file server answering the same ranges of the same file,
//    both fetched by the program's one HTTP client, one connection after the other;
//  - the program's HTTP client (`core::http_fetch`, whole bodies) beside plain libcurl (one easy
//    handle per range, the body appended in its write callback) on the same ranges of the same
//    static server;
//  - the same 1 GiB from the asset protocol's loopback twin (the workspace pages' media: secret,
//    Host, the asset scope with every link resolved, a descriptor judged before reading) beside
//    the same static server;
//  - the peaks of a one-hour sound (ffmpeg decoding to 16 kHz floats, reduced in a pipe) beside
//    ffmpeg decoding the same stream to the same format into nothing.
// Paired through the bench runner; a ratio below 1 means ours is faster.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <curl/curl.h>
#include <httplib.h>

#include "bench_runner.hpp"
#include "core/child.hpp"
#include "core/http.hpp"
#include "core/temp_dir.hpp"
#include "media/editor_local.hpp"
#include "media/media_derived.hpp"
#include "media/media_listener.hpp"
#include "shell/asset_protocol.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// BENCH_MEDIA_MIB sets a smaller file for a quick look; the figure is for 1 GiB.
std::uint64_t file_bytes() {
  const char* mib = std::getenv("BENCH_MEDIA_MIB");
  const long n = mib ? std::atol(mib) : 0;
  return (n >= 4 && n <= 1024 ? static_cast<std::uint64_t>(n) : 1024) << 20;
}
const std::uint64_t FILE_BYTES = file_bytes();
constexpr std::uint64_t PIECE = 4ull << 20;

bool fetch_all(const std::string& url) {
  for (std::uint64_t at = 0; at < FILE_BYTES; at += PIECE) {
    core::HttpRequest req;
    req.url = url;
    req.headers = {{"Range", fmt::format("bytes={}-{}", at, at + PIECE - 1)}};
    auto r = core::http_fetch(req, PIECE);
    if (!r || r->head.status != 206 || r->body.size() != PIECE) {
      std::fprintf(stderr, "media_serve: %s at %llu: %s\n", url.c_str(), static_cast<unsigned long long>(at),
                   r ? std::to_string(r->head.status).c_str() : r.error().c_str());
      return false;
    }
  }
  return true;
}

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// The same ranges by libcurl alone, with our client's receive buffer: what a client does without
// our rules, waits and pieces. One easy handle for every range, so its connection is kept, as a
// plain libcurl client would.
bool curl_all(const std::string& url) {
  CURL* e = curl_easy_init();
  if (!e) return false;
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < FILE_BYTES; at += PIECE) {
    std::string body;
    const std::string range = fmt::format("{}-{}", at, at + PIECE - 1);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);  // the buffer our client uses
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 206 || body.size() != PIECE) {
      std::fprintf(stderr, "media_serve: libcurl at %llu: %s\n", static_cast<unsigned long long>(at),
                   curl_easy_strerror(rc));
      ok = false;
    }
  }
  curl_easy_cleanup(e);
  return ok;
}

// A file of real bytes (not a hole), written once.
bool write_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(PIECE, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  bool ok = true;
  for (std::uint64_t at = 0; at < size && ok; at += block.size())
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ::close(fd);
  return ok;
}

editor_local::Entry register_file(const fs::path& path, const std::string& type, const core::Json& facts) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  editor_local::NewFile f;
  f.path = fs::canonical(path).string();
  f.name = path.filename().string();
  f.content_type = type;
  f.fingerprint = std::string(64, 'b');
  f.facts = facts;
  f.bytes = editor_local::stamp_of(st)->bytes;
  f.modified_ms = editor_local::stamp_of(st)->modified_ms;
  f.dev = static_cast<std::int64_t>(st.st_dev);
  f.ino = st.st_ino;
  auto& store = editor_local::global_store();
  std::lock_guard lock(store.lock());
  return *store.find_any(store.register_file("bench", std::move(f)));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto dir = core::make_temp_subdir("marlow-bench-media");
  if (!dir) {
    std::fprintf(stderr, "media_serve: %s\n", dir.error().c_str());
    return 1;
  }
  const int runs = bench::runs_from_env();
  int status = 0;

  {
    const fs::path big = *dir / "big.mp4";
    if (!write_file(big, FILE_BYTES)) return 1;
    const auto entry = register_file(big, "video/mp4", core::Json::object());
    const std::string secret = editor_local::new_secret();
    auto port = std::make_shared<std::uint16_t>(0);
    auto twin = media_listener::Listener::start([secret, port](const media_listener::Request& r) {
      return editor_local::loopback_answer(r, secret, *port, "https://localhost:1", std::nullopt);
    });
    if (!twin) return 1;
    *port = (*twin)->port();
    // The peer: a plain static file server whose ranges cpp-httplib works out itself, each read
    // with pread as it is sent (its mount point reads whole files, which no one serves 1 GiB with).
    httplib::Server peer;
    const int peer_fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    peer.Get("/big.mp4", [peer_fd](const httplib::Request&, httplib::Response& res) {
      res.set_header("Accept-Ranges", "bytes");
      res.set_content_provider(FILE_BYTES, "video/mp4",
                               [peer_fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string buf(std::min<std::size_t>(length, 1 << 20), '\0');
                                 const ssize_t n = ::pread(peer_fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                                 if (n <= 0) return false;
                                 return sink.write(buf.data(), static_cast<std::size_t>(n));
                               });
    });
    const int peer_port = peer.bind_to_any_port("127.0.0.1");
    std::thread peer_thread([&] { peer.listen_after_bind(); });
    const std::string ours_url = fmt::format("http://127.0.0.1:{}/{}/{}", *port, secret, entry.token);
    const std::string peer_url = fmt::format("http://127.0.0.1:{}/big.mp4", peer_port);
    auto t = bench::compare(fmt::format("{} MiB in 4 MiB ranges: twin vs cpp-httplib static server", FILE_BYTES >> 20),
                            {"twin", [&] { return fetch_all(ours_url); }},
                            {"httplib", [&] { return fetch_all(peer_url); }}, runs);
    if (t.ok)
      std::printf("  twin %.0f MiB/s, static server %.0f MiB/s\n", (FILE_BYTES >> 20) / (t.ours_median_ms / 1000),
                  (FILE_BYTES >> 20) / (t.peer_median_ms / 1000));
    else status = 1;
    auto c = bench::compare(
        fmt::format("{} MiB in 4 MiB ranges from the static server: http_fetch vs plain libcurl", FILE_BYTES >> 20),
        {"http_fetch", [&] { return fetch_all(peer_url); }}, {"libcurl", [&] { return curl_all(peer_url); }}, runs);
    if (!c.ok) status = 1;

    // The asset twin, on the process's media listener, over the bench's folder as its scope.
    if (!editor_local::start_loopback() ||
        !asset_protocol::install_loopback(asset_scope::Scope::from_patterns({dir->string() + "/**"})))
      return 1;
    std::string asset_url = *asset_protocol::loopback_base();
    for (unsigned char c : fs::canonical(big).string()) asset_url += fmt::format("%{:02X}", c);
    auto a = bench::compare(
        fmt::format("{} MiB in 4 MiB ranges: asset twin vs cpp-httplib static server", FILE_BYTES >> 20),
        {"asset twin", [&] { return fetch_all(asset_url); }}, {"httplib", [&] { return fetch_all(peer_url); }}, runs);
    if (a.ok)
      std::printf("  asset twin %.0f MiB/s, static server %.0f MiB/s\n", (FILE_BYTES >> 20) / (a.ours_median_ms / 1000),
                  (FILE_BYTES >> 20) / (a.peer_median_ms / 1000));
    else status = 1;
    peer.stop();
    peer_thread.join();
    ::close(peer_fd);
    fs::remove(big);
  }

  {
    const fs::path sound = *dir / "hour.m4a";
    auto made = core::run_capture({.program = "ffmpeg",
                                   .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*220*t):s=48000:d=3600", "-c:a",
                                            "aac", "-b:a", "96k", sound.string()}});
    if (!made || !made->status.success()) return 1;
    const core::Json facts = {{"has_audio", true}, {"duration_ms", 3'600'000}, {"audio_streams", {{{"channels", 2}}}}};
    const auto entry = register_file(sound, "audio/mp4", facts);
    const fs::path root = *dir / "cache";
    std::uint64_t n = 0;
    auto t = bench::compare(
        "peaks of 1 h of sound: peaks_for vs ffmpeg decode to null",
        {"peaks",
         [&] {
           // A fresh count every run, so nothing is answered from the kept file.
           return editor_local::peaks_for(root, entry, "ffmpeg", 1000 + (n++ % 7000)).ok();
         }},
        {"ffmpeg",
         [&] {
           auto r = core::run_capture({.program = "ffmpeg",
                                       .args = {"-v", "error", "-nostdin", "-i", "file:" + entry.path, "-map", "0:a:0",
                                                "-vn", "-sn", "-dn", "-ac", "2", "-ar", "16000", "-f", "null", "-"}});
           return r && r->status.success();
         }},
        runs);
    if (!t.ok) status = 1;
  }
  fs::remove_all(*dir);
  return status;
}
