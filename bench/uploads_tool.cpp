// The upload and small-copy paths as one-shot commands for bench/uploads.sh, which times them
// beside their peers (curl -T, and the same ffmpeg command run by hand):
//   uploads_tool small CLIP            bind CLIP in a private data folder, make its small copy
//   uploads_tool small-args CLIP OUT   the ffmpeg arguments of the first attempt, one a line
//   uploads_tool upload FILE URL       stream FILE to URL with the upload path (one PUT)
//   uploads_tool sink PORTFILE         an HTTP sink on 127.0.0.1 taking PUTs (port to PORTFILE)
//   uploads_tool cut-upload FILE URL   stream FILE to URL as a finished cut's upload (one PUT)
//   uploads_tool fit CUT SECONDS       the cut's upload copy, made in a private job folder
//   uploads_tool fit-args CUT SECONDS OUT  the copy's ffmpeg arguments, one a line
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
#include "jobs/multicam_upload.hpp"
#include "jobs/outputs.hpp"
#include "media/editor_local_uploads.hpp"
#include "media/local_originals.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

int small(const char* clip) {
  char tmpl[] = "/tmp/marlow-bench-small-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = fs::path(tmpl) / "cache";
  struct stat st {};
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
  struct stat st {};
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

int cut_upload(const char* file, const char* url) {
  char* real = ::realpath(file, nullptr);
  if (!real) return 1;
  editor_multicam::Entry e;
  e.path = real;
  std::free(real);
  const auto st = editor_multicam::stat(e.path);
  auto link = core::parse_url(url);
  if (!st || !link) return 1;
  e.token = editor_multicam::new_id();
  e.kind = "render";
  e.bytes = st->first;
  e.mtime_ms = st->second;
  e.facts = core::Json{{"duration_ms", 1}};
  std::promise<bool> done;
  // The link is taken as given (plain HTTP to the loopback sink): only the streaming is timed.
  auto job = editor_multicam::start_upload("bench", *link, e, [&done](const core::Json& ev) {
    const std::string phase = ev.value("phase", "");
    if (phase == "done" || phase == "failed" || phase == "cancelled") done.set_value(phase == "done");
  });
  if (!job) return 1;
  const bool ok = done.get_future().get();
  // The row ends just after the end event; wait for it so the exit finds no running upload.
  (void)editor_multicam::status_of("/nonexistent", "bench", *job, std::chrono::seconds(5));
  return ok ? 0 : 1;
}

// Limits that make the cut one byte too large, with the copy's budget scaled to them, so the
// copy is made at the rate a cut of this length gets.
editor_multicam::UploadLimits fit_limits(std::uint64_t cut_bytes) {
  editor_multicam::UploadLimits l;
  l.max_bytes = cut_bytes - 1;
  l.budget_bits = l.max_bytes * 8 / 10 * 9;
  return l;
}

int fit(const char* cut, double seconds) {
  char tmpl[] = "/tmp/marlow-bench-fit-XXXXXX";
  if (!::mkdtemp(tmpl) || seconds <= 0) return 1;
  const std::string job = editor_multicam::new_id();
  const auto paths = editor_multicam::job_paths(tmpl, "bench", job);
  fs::create_directories(paths.tmp);
  fs::create_symlink(fs::absolute(cut), paths.cut_mp4);
  editor_multicam::Runtime rt;
  rt.ffmpeg = "ffmpeg";
  rt.ffprobe = "ffprobe";
  editor_multicam::Outputs out;
  const auto limits = fit_limits(fs::file_size(cut));
  auto stop = editor_multicam::fit_for_upload(core::Json{{"duration_s", seconds}}, rt, paths, job,
                                              std::make_shared<editor_multicam::Controls>(),
                                              std::chrono::steady_clock::now() + std::chrono::hours(2), out, limits);
  if (stop || !out.upload) std::fprintf(stderr, "fit: no copy (%s)\n", out.upload_why.value_or("stopped").c_str());
  const int rc = stop ? 1 : 0;
  fs::remove_all(tmpl);
  return rc;
}

int fit_args(const char* cut, double seconds, const char* out) {
  const auto choice = editor_multicam::choose_upload(static_cast<std::uint64_t>(seconds * 1000), fs::file_size(cut),
                                                     fit_limits(fs::file_size(cut)));
  const auto* copy = std::get_if<editor_multicam::MakeCopy>(&choice);
  if (!copy) return 1;
  for (const auto& a : editor_multicam::fit_args(fs::absolute(cut), fs::absolute(out), copy->video_bps))
    std::printf("%s\n", a.c_str());
  return 0;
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
  if (mode == "cut-upload" && argc == 4) return cut_upload(argv[2], argv[3]);
  if (mode == "fit" && argc == 4) return fit(argv[2], std::atof(argv[3]));
  if (mode == "fit-args" && argc == 5) return fit_args(argv[2], std::atof(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: uploads_tool small CLIP | small-args CLIP OUT | upload FILE URL | sink PORTFILE | "
               "cut-upload FILE URL | fit CUT SECONDS | fit-args CUT SECONDS OUT\n");
  return 2;
}
