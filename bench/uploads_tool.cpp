// The upload and small-copy paths as one-shot commands for bench/uploads.sh, which times them
// beside their peers (curl -T, and the same ffmpeg command run by hand):
//   uploads_tool small CLIP            bind CLIP in a private data folder, make its small copy
//   uploads_tool small-args CLIP OUT   the ffmpeg arguments of the first attempt, one a line
//   uploads_tool upload FILE URL       stream FILE to URL with the upload path (one PUT)
//   uploads_tool sink PORTFILE         an HTTP sink on 127.0.0.1 taking PUTs (port to PORTFILE)
// The upload runs over plain HTTP to a loopback sink, so both sides pay the same transport and
// the figure is the cost of our body stream against curl's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/loopback.hpp"
#include "core/temp_dir.hpp"
#include "core/url.hpp"
#include "media/editor_local_uploads.hpp"
#include "media/local_originals.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

int small(const char* clip) {
  char tmpl[] = "/tmp/marlow-bench-small-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = fs::path(tmpl) / "cache";
  struct stat st{};
  if (::stat(clip, &st) != 0) return 1;
  auto bound = local_originals::bind_in(root, "bench", fs::absolute(clip).string(), st.st_size,
                                        local_originals::mtime_ms(st), st.st_dev, st.st_ino, {});
  int rc = 1;
  if (bound) {
    // The encode needs a current job row, as a make from the page would have made.
    {
      std::lock_guard lock(local_originals::detail::small_jobs_lock());
      local_originals::detail::small_jobs()["bench"] = local_originals::SmallJob{"running", 0, std::nullopt, 1, 0};
    }
    auto made = local_originals::make_small(root, *bound, {"ffmpeg", "ffprobe"}, 1);
    if (!made) std::fprintf(stderr, "small copy failed: %s\n", made.error().c_str());
    rc = made ? 0 : 1;
  }
  fs::remove_all(tmpl);
  return rc;
}

int small_args(const char* clip, const char* out) {
  for (const auto& a : local_originals::small_args(fs::absolute(clip), fs::absolute(out), 2'500'000, 128'000))
    std::printf("%s\n", a.c_str());
  return 0;
}

int upload(const char* file, const char* url) {
  char* real = ::realpath(file, nullptr);
  struct stat st{};
  if (!real || ::stat(real, &st) != 0) return 1;
  editor_local::Entry e;
  e.path = real;
  std::free(real);
  auto stamp = editor_local::stamp_of(st);
  e.bytes = stamp->bytes;
  e.modified_ms = stamp->modified_ms;
  e.dev = static_cast<std::int64_t>(st.st_dev);
  e.ino = st.st_ino;
  e.token = std::string(32, 'b');
  e.project_id = "bench";
  auto link = core::parse_url(url);
  if (!link) return 1;
  std::promise<bool> done;
  auto job = editor_local::start_upload(e, *link, "video/mp4", [&done](const core::Json& ev) {
    const std::string phase = ev.value("phase", "");
    if (phase == "done" || phase == "failed" || phase == "cancelled") done.set_value(phase == "done");
  });
  if (!job) return 1;
  const bool ok = done.get_future().get();
  // The row is written just after the end event; give the task its moment before exiting.
  for (int i = 0; i < 200; ++i) {
    auto row = editor_local::upload_row("bench", *job, editor_local::RowAction::Status);
    if (row && row->at("state") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok ? 0 : 1;
}

void drain(int fd) {
  std::string head;
  char buf[1 << 16];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::uint64_t want = 0;
  for (const char* name : {"Content-Length: ", "content-length: "})
    if (auto at = head.find(name); at != std::string::npos) want = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  std::uint64_t got = head.size() - end - 4;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    got += static_cast<std::uint64_t>(n);
  }
  const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
}

int sink(const char* port_file) {
  auto socket = marlow::core::listen_on_loopback(16);
  if (!socket) return 1;
  const int fd = socket->fd;
  std::ofstream(port_file) << socket->port << "\n";
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      drain(c);
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "small" && argc == 3) return small(argv[2]);
  if (mode == "small-args" && argc == 4) return small_args(argv[2], argv[3]);
  if (mode == "upload" && argc == 4) return upload(argv[2], argv[3]);
  if (mode == "sink" && argc == 3) return sink(argv[2]);
  std::fprintf(stderr, "usage: uploads_tool small CLIP | small-args CLIP OUT | upload FILE URL | sink PORTFILE\n");
  return 2;
}
