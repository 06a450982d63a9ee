#include "sonoprobe/loudness.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <unistd.h>

#include "core/text.hpp"
#include "frame/child_guard.hpp"
#include "frame/frame.hpp"
#include "av/ffmpeg_input.hpp"
#include "sound/signal.hpp"

namespace marlow::sonoprobe {

using namespace marlow::sound;
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The number after the first occurrence of label: blanks skipped, then up to white space.
// Outer nothing: the label is not in the line; inner nothing: the text there is not a number.
std::optional<std::optional<double>> number_after(std::string_view line, std::string_view label) {
  const auto at = line.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + label.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  return frame::parse_c_number(line.substr(i, j - i));
}

core::Json rounded_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return r1(*v);
}

}  // namespace

std::vector<std::string> loudness_args(const std::string& media_url) {
  return {"-nostdin", "-nostats", "-hide_banner", "-protocol_whitelist", std::string(ffmpeg_input::PROTOCOL_WHITELIST),
          "-format_whitelist", std::string(ffmpeg_input::CONTAINER_WHITELIST), "-i", media_url, "-vn", "-map", "0:a:0",
          "-af", "ebur128=peak=true:framelog=info", "-f", "null", "-"};
}

void EbuReport::feed(std::string_view bytes) {
  for (;;) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    pending_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    if (!pending_.empty()) line(core::to_valid_utf8(pending_));
    pending_.clear();
  }
}

void EbuReport::finish() {
  if (!pending_.empty()) line(core::to_valid_utf8(pending_));
  pending_.clear();
}

void EbuReport::line(std::string_view text) {
  if (!in_summary_ && text.find("Summary:") != std::string_view::npos) in_summary_ = true;
  if (!in_summary_) {
    auto t = number_after(text, "t:");
    if (!t || !*t) return;
    if (text.find(" S:") == std::string_view::npos) return;
    const double tv = **t;
    const double k = std::round(tv);
    if (!(std::fabs(tv - k) < 0.05) || k < 1) return;
    if (static_cast<double>(short_term_.size()) != k - 1) return;
    auto s = number_after(text, " S:");
    if (s && *s && std::isfinite(**s) && **s > SHORT_TERM_FLOOR_LUFS) short_term_.push_back(r1(**s));
    else short_term_.push_back(std::nullopt);
    return;
  }
  if (text.find("I:") != std::string_view::npos && !integrated_) {
    integrated_ = *number_after(text, "I:");
    return;
  }
  if (text.find("LRA:") != std::string_view::npos && !range_) {
    range_ = *number_after(text, "LRA:");
  } else if (text.find("Peak:") != std::string_view::npos && !peak_) {
    peak_ = *number_after(text, "Peak:");
  }
}

core::Json EbuReport::result() const {
  core::Json lufs = core::Json::array();
  for (const auto& v : short_term_) lufs.push_back(v ? core::Json(*v) : core::Json(nullptr));
  core::Json j = core::Json::object();
  j["confidence"] = "strict";
  j["integrated_lufs"] = rounded_or_null(integrated_);
  j["true_peak_dbtp"] = rounded_or_null(peak_);
  j["lra_lu"] = rounded_or_null(range_);
  j["short_term"] = core::Json{{"hop_ms", 1000}, {"lufs", lufs}};
  return j;
}

core::Json default_loudness() { return EbuReport{}.result(); }

LoudnessPass::LoudnessPass(const std::string& ffmpeg, const std::string& media_url) {
  core::Command cmd{.program = ffmpeg, .args = loudness_args(media_url)};
  cmd.stdout_mode = core::Stdio::Null;
  cmd.stderr_mode = core::Stdio::Pipe;
  auto spawned = frame::spawn_guarded(cmd);
  if (!spawned) return;
  child_ = std::move(spawned.value());
  started_ = true;
  const int fd = child_.take_stderr();
  reader_ = std::thread([this, fd] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      report_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    report_.finish();
    ::close(fd);
  });
}

LoudnessPass::~LoudnessPass() {
  if (!done_) cancel();
}

void LoudnessPass::cancel() {
  if (started_ && !done_) child_.kill(SIGKILL);
  wait();
}

core::Json LoudnessPass::wait() {
  if (!done_) {
    if (reader_.joinable()) reader_.join();
    if (started_) (void)child_.wait();  // the exit status says nothing the report does not
    done_ = true;
  }
  return started_ ? report_.result() : default_loudness();
}

}  // namespace marlow::sonoprobe
