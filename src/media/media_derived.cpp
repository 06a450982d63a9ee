/*
 * Makes posters, sound peaks and film strips for registered media files by running ffmpeg, and
 * answers them as JSON. Each command goes through derived_command, which finds the entry, the
 * cache root and the tool before the work starts. The makers share an order: test the facts, look
 * for a kept result under the fingerprint, claim a key with Making, check the source file, run the
 * tool, then store. Posters and peaks take ffmpeg's output from run_streaming chunk by chunk,
 * while strips leave the run to timeline_sprites::run_pass. The in-flight key set is shared
 * between asks and guarded by its mutex.
 */
#include "media/media_derived.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "av/ffmpeg_input.hpp"
#include "cache/cache.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "media/media_protocol.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::editor_local {
namespace fs = std::filesystem;
using core::Json;
namespace {

constexpr std::string_view BUSY = "this is already being made for this file; ask again shortly";
constexpr std::string_view NO_CACHE = "this computer's cache folder is not available";

// A key is in the set exactly while a Making guard owns it; mu is held for each look and change.
struct InFlight {
  std::mutex mu;
  std::set<std::string> keys;
};

InFlight& in_flight() {
  static InFlight* set = new InFlight();  // never destroyed: asks may still end at exit
  return *set;
}

Refusal busy() { return refuse("busy", "", BUSY); }
Refusal save_failed() { return refuse("save_failed", "", NO_CACHE); }

// A document of the derived folder, read without following a link at its name; nothing when it
// is absent, unreadable or larger than `max`.
std::optional<std::string> read_kept(const fs::path& file, std::size_t max) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max)
    return std::nullopt;
  auto bytes = core::read_file_at(AT_FDCWD, file);
  // The size is tested before the read so that an oversized file is not loaded, and again here
  // because the file may have changed in between.
  if (!bytes || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

// The facts' "duration_ms" as an integer, when it is one.
std::optional<std::int64_t> duration_ms(const Json& facts) {
  if (!facts.is_object()) return std::nullopt;
  auto it = facts.find("duration_ms");
  if (it == facts.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // A value above the int64 maximum would turn negative in the cast below, so it counts as no
    // duration.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// A missing key, a value of another type and a plain false all give the same answer, so a fact
// stored as 1 or "true" does not count.
bool fact_true(const Json& facts, const char* key) {
  if (!facts.is_object()) return false;
  auto it = facts.find(key);
  return it != facts.end() && it->is_boolean() && it->get<bool>();
}

// The options before an input and the input itself, through the shared whitelists.
std::vector<std::string> with_input(std::vector<std::string> head, const std::string& path,
                                    std::initializer_list<std::string> tail) {
  const auto input = ffmpeg_input::input_args(path);
  // ffmpeg applies options to the input or output that follows them, so the order is fixed: "-ss"
  // in the head seeks in the input, while "-vf" or "-map" in the tail shape the output.
  head.insert(head.end(), input.begin(), input.end());
  head.insert(head.end(), tail);
  return head;
}

// Every sheet a record names is still there as a regular file of its own (never a link).
bool all_sheets_present(const timeline_sprites::SpriteSet& set) {
  for (const auto& tier : set.files)
    for (const auto& p : tier) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
  return true;
}

std::optional<timeline_sprites::SpriteSet> load_strip(const fs::path& file) {
  auto text = read_kept(file, 64 * 1024 * 1024);
  if (!text) return std::nullopt;
  auto set = timeline_sprites::SpriteSet::from_text(*text);
  // The record and its sheets are separate files, so a record whose sheets are partly gone is
  // treated as absent and the strip is made again.
  if (!set || !all_sheets_present(*set)) return std::nullopt;
  return std::move(*set);
}

}  // namespace

// ---- the in-flight set ----

std::optional<Making> Making::begin(std::string key) {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mu);
  // The test and the claim are one insert under the lock, so two asks for the same key cannot both
  // get a guard.
  if (!f.keys.insert(key).second) return std::nullopt;
  return Making(std::move(key));
}

Making::~Making() {
  // A guard that was moved from no longer owns its key. Without this test the temporary moved into
  // begin's optional would release the key at once.
  if (!owns_) return;
  InFlight& f = in_flight();
  std::lock_guard lock(f.mu);
  f.keys.erase(key_);
}

// ---- the child run ----

std::optional<std::string> run_streaming(const core::Command& command, std::chrono::milliseconds timeout,
                                         const Consumer& consumer) {
  core::Command cmd = command;
  // The child gets no input to wait for, and its error output is discarded because nothing here
  // reads it: a full pipe would block the child.
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Null;
  auto spawned = child_runner::start(cmd);
  if (!spawned) return "could not start";
  core::Child child = std::move(*spawned);
  // The descriptor now belongs to this function, which is why the error paths below close it as
  // well.
  const int out = child.take_stdout();
  if (out < 0) return "no output";
  // Keeps the watcher's kill from running at the same time as try_wait or wait on the same child.
  std::mutex child_mu;
  std::atomic<bool> done{false}, timed_out{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!done) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timed_out = true;
          std::lock_guard lock(child_mu);
          child.kill(SIGKILL);
          return;
        }
        // Short sleeps instead of one long one, so that a run which ends early is held up at the
        // join by about 20 ms at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  } catch (...) {
    ::close(out);
    throw;  // the blocking wrapper answers "failed"; the child is killed and reaped with `child`
  }
  std::string buf(CHILD_CHUNK, '\0');
  try {
    for (;;) {
      const ssize_t n = ::read(out, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the output and a negative value a read error; both only end the
      // reading, and the exit status below decides whether the run succeeded. A killed child's end
      // of the pipe closes, which also brings the loop here.
      if (n <= 0) break;
      consumer(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  } catch (...) {
    ::close(out);
    // The watcher uses locals of this frame, and destroying a thread that is still joinable ends
    // the process, so it is joined before the exception goes on.
    done = true;
    watcher.join();
    throw;
  }
  ::close(out);
  // A child may close its output and linger: the watcher stays until the child has ended, so
  // the deadline holds for the whole run, not only for the reading.
  core::Result<core::ExitStatus> status = core::err(std::string("not ended"));
  for (;;) {
    {
      std::lock_guard lock(child_mu);
      if (auto st = child.try_wait()) {
        status = *st;
        break;
      }
      if (timed_out) {  // killed: this wait is short
        status = child.wait();
        break;
      }
    }
    // Sleeps with the lock released, so that the watcher can take it to kill the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  watcher.join();
  if (!status) return "did not end";
  // Tested before the exit status, because a killed child is unsuccessful too and would otherwise
  // be reported as "failed".
  if (timed_out) return "ran out of time";
  if (!status->success()) return "failed";
  return std::nullopt;
}

// ---- peaks ----

Bucketer::Bucketer(std::uint32_t ch, std::uint64_t b, std::uint64_t expected)
    : channels(std::max<std::uint32_t>(ch, 1)),
      buckets(std::max<std::uint64_t>(b, 1)),
      expected_frames(std::max<std::uint64_t>(expected, 1)) {
  // The initialisers raise zero to one, so the frame size and the divisor in feed are not zero and
  // "buckets - 1" cannot wrap. Silence leaves a bucket at 0.
  peaks.assign(channels, std::vector<float>(buckets, 0.0f));
}

// Chunks may end in the middle of a frame, so the rest is kept in carry and put before the next
// chunk. With two channels a frame is 8 bytes: a first chunk of 13 bytes gives one frame and
// leaves 5 bytes in carry.
void Bucketer::feed(std::string_view chunk) {
  std::string data = std::move(carry);
  carry.clear();
  data.append(chunk);
  const std::size_t frame = static_cast<std::size_t>(channels) * 4;
  const std::size_t whole = data.size() / frame;
  for (std::size_t f = 0; f < whole; ++f) {
    std::uint64_t product = 0;
    // Maps a frame to its share of the expected length. With 160000 expected frames and 1024
    // buckets, frame 80000 gives 81920000 / 160000 = bucket 512. An overflowing product is held at
    // the maximum, and frames past the expected length fall into the last bucket.
    if (__builtin_mul_overflow(frames_seen, buckets, &product)) product = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bucket = std::min(buckets - 1, product / expected_frames);
    const char* p = data.data() + f * frame;
    for (std::uint32_t c = 0; c < channels; ++c) {
      // The bits are put together by shifts, so the result does not depend on the byte order of
      // the host; memcpy then turns them into a float without an aliasing violation.
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[c * 4 + i])) << (8 * i);
      float sample;
      std::memcpy(&sample, &bits, sizeof sample);
      // NaN and infinities leave the peak alone, but the frame still counts, so later frames keep
      // their buckets.
      if (!std::isfinite(sample)) continue;
      const float a = std::fabs(sample);
      float& slot = peaks[c][bucket];
      if (a > slot) slot = std::min(a, 1.0f);
    }
    ++frames_seen;
  }
  carry = data.substr(whole * frame);
}

std::uint32_t clamp_width(std::optional<std::uint32_t> width) {
  return width ? std::clamp(*width, POSTER_WIDTH_MIN, POSTER_WIDTH_MAX) : POSTER_WIDTH_DEFAULT;
}

// An absent count gives the default; 10 becomes 64 and 100000 becomes 8192.
std::uint64_t clamp_peaks(std::optional<std::uint64_t> count) {
  return count ? std::clamp(*count, PEAKS_MIN, PEAKS_MAX) : PEAKS_DEFAULT;
}

// "0:a:0" picks the first audio stream, the one whose channels peaks_channels reads. The output is
// raw floats without a header, in the layout Bucketer::feed expects, so format and channel count
// must change together with it.
std::vector<std::string> peaks_args(const std::string& path, std::uint32_t channels) {
  return with_input({"-v", "error", "-nostdin"}, path,
                    {"-map", "0:a:0", "-vn", "-sn", "-dn", "-ac", std::to_string(channels), "-ar",
                     std::to_string(PEAKS_RATE), "-f", "f32le", "-"});
}

std::uint32_t peaks_channels(const Json& facts) {
  if (!facts.is_object()) return 1;
  auto it = facts.find("audio_streams");
  if (it == facts.end() || !it->is_array() || it->empty()) return 1;
  const Json& first = it->front();
  if (!first.is_object()) return 1;
  auto ch = first.find("channels");
  if (ch == first.end() || !ch->is_number_integer()) return 1;
  if (ch->is_number_unsigned()) return ch->get<std::uint64_t>() >= 2 ? 2 : 1;
  return ch->get<std::int64_t>() >= 2 ? 2 : 1;
}

core::Result<Json, Refusal> peaks_for(const fs::path& cache_root, const Entry& entry, const std::string& ffmpeg,
                                      std::uint64_t count) {
  if (!fact_true(entry.facts, "has_audio")) return core::Err{refuse("no_sound", "token", "this file has no sound")};
  // Clamped before it goes into the file name and the key, so asks that come down to the same
  // count share both.
  count = std::clamp(count, PEAKS_MIN, PEAKS_MAX);
  const fs::path dir = derived_dir(cache_root, entry.fingerprint);
  const fs::path kept = dir / fmt::format("peaks-{}.json", count);
  if (auto text = read_kept(kept, 64 * 1024 * 1024)) {
    // A record that cannot be parsed or states another count is passed over, and the peaks are
    // made again and written over it.
    if (auto r = audio_cache::PeaksResult::from_text(*text); r && r->peak_count == count) return r->to_json();
  }
  auto guard = Making::begin(fmt::format("peaks|{}|{}", entry.fingerprint, count));
  if (!guard) return core::Err{busy()};
  // Only a new run needs the source file, so a kept record is answered above without this check.
  if (auto f = open_checked(entry, "token"); !f) return core::Err{f.error()};
  const auto ms = duration_ms(entry.facts);
  if (!ms || *ms <= 0) return core::Err{refuse("no_length", "token", "this file has no length")};
  const std::uint32_t channels = peaks_channels(entry.facts);
  std::uint64_t expected = 0;
  // 16 frames per millisecond is PEAKS_RATE / 1000 and must change with it: 2500 ms gives 40000
  // frames. On overflow the largest value stands in, which keeps the divisor valid.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(*ms), 16u, &expected))
    expected = std::numeric_limits<std::uint64_t>::max();
  Bucketer b(channels, count, expected);
  core::Command cmd;
  cmd.program = ffmpeg;
  cmd.args = peaks_args(entry.path, channels);
  // One minute plus a twentieth of the length: an hour of sound, 3600000 ms, adds 180 s and so may
  // take 240 s.
  const auto timeout = PEAKS_BASE_TIMEOUT + std::chrono::milliseconds(*ms / 20);
  const auto failed = run_streaming(cmd, timeout, [&b](std::string_view chunk) { b.feed(chunk); });
  if (failed || b.frames_seen == 0)
    return core::Err{refuse("peaks_failed", "token", "the sound of this file could not be read")};
  audio_cache::PeaksResult r;
  r.sample_rate = PEAKS_RATE;
  r.channels = channels;
  // Taken from the frames really decoded, not from the stated length: 40000 frames give 2.5 s.
  r.duration_s = static_cast<double>(b.frames_seen) / PEAKS_RATE;
  r.peak_count = count;
  r.peaks = std::move(b.peaks);
  Json json = r.to_json();
  // A record that cannot be kept only costs a decode next time.
  if (cache::ensure_dir(dir)) (void)cache::atomic_write(kept, core::dump_compact(json));
  return json;
}

// ---- posters ----

std::vector<double> seek_points(const Json& facts) {
  const auto ms = duration_ms(facts);
  if (!ms) return {0};
  // Milliseconds divided by 10000 is a tenth of the length in seconds: 20000 ms gives 2 s, while
  // 80000 ms gives 8 s and is cut to 5. The 0 that follows is the second try when no frame comes
  // out at the first point.
  const double t = std::max(static_cast<double>(*ms) / 10'000.0, 0.0);
  if (t > 5) return {5, 0};
  if (t > 0) return {t, 0};
  return {0};
}

// The scale takes the smaller of the asked width and the picture's own, so small pictures are not
// enlarged. A height of -2 keeps the proportions and makes it even: 1920x1080 at width 512 becomes
// 512x288. The quotes keep the comma inside min() from ending the filter.
std::vector<std::string> poster_args(const std::string& path, double seek, std::uint32_t width) {
  return with_input({"-v", "error", "-nostdin", "-ss", fmt::format("{:.3f}", seek)}, path,
                    {"-frames:v", "1", "-vf", fmt::format("scale='min({},iw)':-2", width), "-f", "image2pipe", "-c:v",
                     "mjpeg", "-q:v", "4", "-"});
}

bool usable_poster(std::string_view bytes) {
  // The size test comes first so that both indexes are valid; 0xFF 0xD8 is the marker a JPEG
  // starts with.
  return bytes.size() >= POSTER_MIN_BYTES && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

std::optional<std::string> make_poster(const std::string& ffmpeg, const std::string& path, double seek,
                                       std::uint32_t width) {
  core::Command cmd;
  cmd.program = ffmpeg;
  cmd.args = poster_args(path, seek, width);
  std::string out;
  const auto failed = run_streaming(cmd, POSTER_TIMEOUT, [&out](std::string_view chunk) {
    // Chunks past the limit are dropped but still read, so ffmpeg does not block on a full pipe.
    if (out.size() < POSTER_MAX_BYTES) out.append(chunk);
  });
  if (failed || !usable_poster(out)) return std::nullopt;
  return out;
}

core::Result<Poster, Refusal> poster_for(const fs::path& cache_root, const Entry& entry, const std::string& ffmpeg,
                                         std::uint32_t width) {
  if (!fact_true(entry.facts, "has_video")) return core::Err{refuse("no_picture", "token", "this file has no picture")};
  width = std::clamp(width, POSTER_WIDTH_MIN, POSTER_WIDTH_MAX);
  const fs::path dir = derived_dir(cache_root, entry.fingerprint);
  const fs::path file = dir / fmt::format("poster-{}.jpg", width);
  // make_poster can pass POSTER_MAX_BYTES by less than one chunk, so one chunk more is allowed
  // here; otherwise such a poster would be made again on each ask.
  if (auto kept = read_kept(file, POSTER_MAX_BYTES + CHILD_CHUNK); kept && usable_poster(*kept))
    return Poster{std::move(*kept), file, true};
  auto guard = Making::begin(fmt::format("poster|{}|{}", entry.fingerprint, width));
  if (!guard) return core::Err{busy()};
  if (auto f = open_checked(entry, "token"); !f) return core::Err{f.error()};
  for (double seek : seek_points(entry.facts)) {
    auto jpeg = make_poster(ffmpeg, entry.path, seek, width);
    if (!jpeg) continue;
    // Unlike peaks, a poster that cannot be stored is refused, because the Poster returned names
    // the file it is kept in.
    if (!cache::ensure_dir(dir) || !cache::atomic_write(file, *jpeg)) return core::Err{save_failed()};
    return Poster{std::move(*jpeg), file, false};
  }
  return core::Err{refuse("poster_failed", "token", "a picture could not be made from this file")};
}

// "bytes" is the size of the JPEG itself, not of the longer base64 text, and "width" is the upper
// bound asked for: a smaller picture keeps its own width.
Json poster_answer(std::uint32_t width, std::string_view jpeg, bool hit) {
  Json j = Json::object();
  j["bytes"] = jpeg.size();
  j["data_url"] = "data:image/jpeg;base64," + core::base64_encode(jpeg);
  j["hit"] = hit;
  j["ok"] = true;
  j["width"] = width;
  return j;
}

// ---- film strips ----

Json strip_answer(std::string_view token, const timeline_sprites::SpriteSet& set, bool hit) {
  // names and urls have the same shape, one list per tier, so the same pair of indexes finds a
  // sheet in both. Only the file name is given out, without its folder.
  Json names = Json::array(), urls = Json::array();
  for (const auto& tier : set.files) {
    Json n = Json::array(), u = Json::array();
    for (const auto& p : tier) {
      const std::string name = core::to_valid_utf8(fs::path(p).filename().string());
      n.push_back(name);
      u.push_back(fmt::format("{}://localhost/{}/strip/{}", MEDIA_SCHEME, token, name));
    }
    names.push_back(std::move(n));
    urls.push_back(std::move(u));
  }
  Json tiers = Json::array();
  for (const auto& [interval, cells] : set.tiers) tiers.push_back(Json::array({interval, cells}));
  Json j = Json::object();
  j["cell_h"] = timeline_sprites::TILE_HEIGHT;
  j["cell_w"] = timeline_sprites::TILE_WIDTH;
  j["complete"] = set.complete;
  j["hit"] = hit;
  j["names"] = std::move(names);
  j["ok"] = true;
  j["tiers"] = std::move(tiers);
  j["urls"] = std::move(urls);
  return j;
}

core::Result<Json, Refusal> strip_for(const fs::path& cache_root, const Entry& entry, const std::string& ffmpeg,
                                      bool coarse) {
  if (!fact_true(entry.facts, "has_video")) return core::Err{refuse("no_picture", "token", "this file has no picture")};
  double seconds = 0;
  if (entry.facts.is_object()) {
    auto it = entry.facts.find("duration_ms");
    if (it != entry.facts.end() && it->is_number()) seconds = it->get<double>() / 1000.0;
  }
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!(seconds > 0) || !std::isfinite(seconds))
    return core::Err{refuse("no_length", "token", "this file has no length")};
  const fs::path dir = strip_dir(cache_root, entry.fingerprint);
  // A full strip also answers a coarse ask, but a coarse one is never given to an ask for the full
  // strip.
  if (auto full = load_strip(dir / "sprites.json")) return strip_answer(entry.token, *full, true);
  if (coarse)
    if (auto kept = load_strip(dir / "sprites-coarse.json")) return strip_answer(entry.token, *kept, true);
  // The two kinds have separate keys, so a coarse pass under way does not make an ask for the full
  // strip busy.
  auto guard = Making::begin(fmt::format("strip|{}|{}", entry.fingerprint, coarse ? "true" : "false"));
  if (!guard) return core::Err{busy()};
  if (auto f = open_checked(entry, "token"); !f) return core::Err{f.error()};
  if (!cache::ensure_dir(dir)) return core::Err{save_failed()};
  // The record is written after the pass has succeeded. If that write fails the answer is still
  // given, and the cost is another pass later.
  auto set = timeline_sprites::run_pass(ffmpeg, entry.path, dir, coarse, seconds);
  if (!set) return core::Err{refuse("strip_failed", "token", "a filmstrip could not be made from this file")};
  (void)cache::atomic_write(dir / (coarse ? "sprites-coarse.json" : "sprites.json"),
                            core::dump_compact(set->to_json()));
  return strip_answer(entry.token, *set, false);
}

// ---- commands ----

namespace {

// The shared steps: caller, project, entry, cache root, ffmpeg; then the work on this thread.
core::Result<Json, Refusal> derived_command(
    const core::Caller& caller, const std::string& project_id, const std::string& token,
    const std::function<core::Result<Json, Refusal>(const fs::path&, const Entry&, const std::string&)>& work) {
  // allowed answers with a refusal when there is one, so a value here means the caller is turned
  // away.
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  auto entry = find(project_id, token);
  if (!entry) return core::Err{entry.error()};
  auto root = cache::cache_root();
  if (!root) return core::Err{save_failed()};
  const std::string ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  // The lambda borrows root, entry and ffmpeg from this frame, so blocking must finish the work
  // before it returns.
  return blocking<Json>([&]() { return work(*root, *entry, ffmpeg); });
}

}  // namespace

core::Result<Json, Refusal> editor_local_poster(const core::Caller& caller, const std::string& project_id,
                                                const std::string& token, std::optional<std::uint32_t> width) {
  return derived_command(
      caller, project_id, token,
      [&](const fs::path& root, const Entry& e, const std::string& ffmpeg) -> core::Result<Json, Refusal> {
        // Clamped here although poster_for clamps too, because the answer has to state the width
        // that was used.
        const std::uint32_t w = clamp_width(width);
        auto poster = poster_for(root, e, ffmpeg, w);
        if (!poster) return core::Err{poster.error()};
        return poster_answer(w, poster->jpeg, poster->hit);
      });
}

core::Result<Json, Refusal> editor_local_peaks(const core::Caller& caller, const std::string& project_id,
                                               const std::string& token, std::optional<std::uint64_t> peak_count) {
  return derived_command(caller, project_id, token,
                         [&](const fs::path& root, const Entry& e, const std::string& ffmpeg) {
                           return peaks_for(root, e, ffmpeg, clamp_peaks(peak_count));
                         });
}

core::Result<Json, Refusal> editor_local_filmstrip(const core::Caller& caller, const std::string& project_id,
                                                   const std::string& token, std::optional<bool> coarse) {
  return derived_command(caller, project_id, token,
                         [&](const fs::path& root, const Entry& e, const std::string& ffmpeg) {
                           // An ask that does not say gets the coarse strip.
                           return strip_for(root, e, ffmpeg, coarse.value_or(true));
                         });
}

}  // namespace marlow::editor_local
