/*
 * Runs a prepared child command to its end and turns what it prints into an output record, handing
 * progress values to an observer on the way. Bytes come in through the child runner's callback and
 * are cut into lines by a buffer that lives for one run; a line with the progress marker is parsed
 * and stamped with the stage. The other entry points wrap that run: with start and end values,
 * with those values sent to the webshell, or as plain text. A record can describe a child that
 * exited with an error, so its status has to be looked at.
 */
#include "runtime/native_events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"

namespace marlow::native_events {
namespace {

using Clock = std::chrono::steady_clock;

// Standard output, split into lines as it arrives; progress lines go to the observer before
// the next line is looked at. Either every line is kept, or (for callers that read only the
// answer) only the lines that carry the answer's marker.
class StdoutLines {
 public:
  StdoutLines(std::string_view stage, const Observer& observer, const RunLimits& limits)
      : stage_(stage), observer_(observer), cap_(limits.stdout_cap), keep_marker_(limits.answer_marker) {}

  void feed(const char* data, std::size_t n) {
    if (keep_marker_.empty()) {
      // The bytes held from start_ on contain no line feed, so the search begins at the new ones.
      // With "ab" held and "c\nd" arriving, scan is 2, the feed is found at 3, "abc\n" is handed
      // on and start_ becomes 4, leaving "d" for later.
      std::size_t scan = out_.size();
      out_.append(data, n);
      for (std::size_t nl; (nl = out_.find('\n', scan)) != std::string::npos; scan = nl + 1) {
        line(std::string_view(out_).substr(start_, nl + 1 - start_));
        start_ = nl + 1;
      }
      // Trimming waits for the end of the loop: it shifts the offsets into out_, and by then the
      // complete lines have been through line().
      if (out_.size() > cap_) trim();
      return;
    }
    // Only the unfinished last line is held; whole lines are looked at where they were read.
    std::string_view chunk(data, n);
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (partial_.empty()) {
        marked_line(chunk.substr(0, nl + 1));
      } else {
        partial_.append(chunk.substr(0, nl + 1));
        marked_line(partial_);
        partial_.clear();
      }
    }
    partial_.append(chunk);
    if (partial_.size() > cap_) {  // a line longer than the cap cannot be kept whole
      partial_.clear();
      // The flag stays set until the line's feed arrives, so a later piece that happens to hold
      // the marker is not kept as if it were a whole line.
      broken_ = true;
      trimmed_ = true;
    }
  }

  // End of output: a last line without a line feed still counts.
  std::string finish() {
    if (!keep_marker_.empty()) {
      if (!partial_.empty()) marked_line(partial_);
      partial_.clear();
      return std::move(out_);
    }
    if (start_ < out_.size()) line(std::string_view(out_).substr(start_));
    start_ = out_.size();
    return std::move(out_);
  }
  bool trimmed() const { return trimmed_; }

 private:
  void line(std::string_view raw) {
    // Tested before the observer, so that the flag is cleared at the line's end even when nobody
    // observes; otherwise marked_line() would go on refusing the lines that follow.
    if (broken_) {  // the head of this line was dropped by trim(); it cannot be read as a value
      broken_ = false;
      return;
    }
    if (!observer_ || raw.find(PROGRESS_MARKER) == std::string_view::npos) return;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    if (auto value = marker_in(core::to_valid_utf8(raw), stage_)) observer_(*value);
  }

  void marked_line(std::string_view raw) {
    const bool whole = !broken_;
    line(raw);
    if (!whole || raw.find(keep_marker_) == std::string_view::npos) return;
    out_.append(raw);
    if (out_.size() > cap_) {
      // Keeps the newest half of the cap, from a line start.
      std::size_t want = out_.size() - cap_ / 2;
      std::size_t cut = out_.find('\n', want == 0 ? 0 : want - 1);
      out_.erase(0, cut == std::string::npos ? out_.size() : cut + 1);
      trimmed_ = true;
    }
  }

  // Keeps the newest half of the cap, cut at a line start where there is one.
  void trim() {
    std::size_t want = out_.size() - cap_ / 2;
    // The search starts one byte early, to notice a line that begins exactly at want. With a cap
    // of 10 and 12 bytes held, want is 7 and the search starts at 6: a feed at 6 gives a cut at 7
    // and leaves 5 bytes.
    std::size_t cut = out_.find('\n', want == 0 ? 0 : want - 1);
    if (cut != std::string::npos && cut + 1 <= start_) {
      cut += 1;
    } else {
      cut = want;
      // Without a feed from want - 1 on, the cut falls inside the unfinished line: its head goes,
      // and line() must skip what is left of it.
      if (cut > start_) broken_ = true;
    }
    out_.erase(0, cut);
    start_ = cut > start_ ? 0 : start_ - cut;
    trimmed_ = true;
  }

  std::string_view stage_;
  const Observer& observer_;
  std::size_t cap_;
  std::string keep_marker_;
  std::string out_;
  std::string partial_;
  std::size_t start_ = 0;
  bool broken_ = false;
  bool trimmed_ = false;
};

core::Json start_value(std::string_view stage) {
  core::Json v = core::Json::object();
  v["stage"] = stage;
  v["phase"] = "start";
  return v;
}

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

core::Result<RunOutput> piped_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                       const SpawnCallback& on_spawn, const RunLimits& limits) {
  StdoutLines lines(stage, observer, limits);
  child_runner::Watch watch;
  watch.exit_drain = limits.exit_drain;
  watch.stderr_cap = STDERR_CAP;
  watch.stderr_keep = STDERR_KEEP;
  watch.on_stdout = [&](std::string_view bytes) { lines.feed(bytes.data(), bytes.size()); };
  watch.on_start = on_spawn;
  auto ran = child_runner::run(std::move(cmd), watch);
  if (!ran) return core::err(ran.error());
  if (ran->wait_error) return core::err(*ran->wait_error);
  RunOutput result;
  result.status = ran->status;
  result.out = lines.finish();
  // Read after finish(), since a last line without a feed can itself push the kept text over the
  // cap.
  result.out_trimmed = lines.trimmed();
  result.err = std::move(ran->err);
  return result;
}

core::Result<RunOutput> run_with_observed(core::Command cmd, std::string_view stage, const Observer& observer,
                                          const SpawnCallback& on_spawn, const RunLimits& limits) {
  auto started = Clock::now();
  if (observer) observer(start_value(stage));
  auto result = piped_observed(std::move(cmd), stage, observer, on_spawn, limits);
  core::Json end = core::Json::object();
  end["stage"] = stage;
  auto wall = whole_ms(Clock::now() - started);
  if (!result) {
    end["phase"] = "failed";
    end["ok"] = false;
    end["wall_ms"] = wall;
    end["note"] = result.error();
  } else if (!result->status.success()) {
    end["phase"] = "failed";
    end["ok"] = false;
    end["wall_ms"] = wall;
    // A status that is not a normal exit has no code to show, so null is sent.
    end["code"] = result->status.exited ? core::Json(result->status.code) : core::Json(nullptr);
    end["note"] = tail(result->err, 2);
  } else {
    end["phase"] = "done";
    end["ok"] = true;
    end["wall_ms"] = wall;
  }
  if (observer) observer(end);
  // The result goes back unchanged: a non-zero exit is announced as "failed" but still returned as
  // a run with its output.
  return result;
}

core::Result<RunOutput> run(platform::Webshell& shell, core::Command cmd, std::string_view stage,
                            const RunLimits& limits) {
  Observer emit = [&shell](const core::Json& value) { shell.emit(PROGRESS_EVENT, value); };
  return run_with_observed(std::move(cmd), stage, emit, {}, limits);
}

core::Result<std::string> run_piped(core::Command cmd, std::string_view tool, const Observer& observer) {
  auto result = piped_observed(std::move(cmd), tool, observer, {});
  if (!result) return core::err(fmt::format("{} spawn failed: {}", tool, result.error()));
  // A child that prints "x" and exits 1 still yields "x". Progress lines stay in the text too,
  // because the default limits keep every line.
  if (result->out.empty() && !result->status.success())
    return core::err(fmt::format("{} exited {} (stderr: {})", tool, result->status.describe(), tail(result->err, 4)));
  return core::to_valid_utf8(result->out);
}

// Text before the marker is ignored and the rest must parse as JSON: for the stage "export", a
// marker followed by {"pct":40} gives that object with "stage" set to "export". A stage the child
// wrote is replaced; a value that is not an object passes without one.
std::optional<core::Json> marker_in(std::string_view line, std::string_view stage) {
  auto at = line.find(PROGRESS_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = core::trim_unicode(line.substr(at + PROGRESS_MARKER.size()));
  if (rest.empty()) return std::nullopt;
  auto value = core::parse_json(rest);
  if (!value) return std::nullopt;
  if (value->is_object()) (*value)["stage"] = stage;
  return std::move(value.value());
}

// The views point into the caller's text, which has to outlive them. "a\r\n\nb\r" gives "a", ""
// and "b\r": a carriage return with no feed after it stays.
std::vector<std::string_view> protocol_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string tail(std::string_view bytes, std::size_t n) {
  // Held in a local because the lines are views into it. For "a\nb\nc" and n = 2 the answer is "c
  // | b"; blank lines use up the count too.
  std::string text = core::to_valid_utf8(bytes);
  auto lines = protocol_lines(text);
  std::string joined;
  std::size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < n; ++it, ++taken) {
    if (taken) joined += " | ";
    joined.append(*it);
  }
  return joined;
}

}  // namespace marlow::native_events
