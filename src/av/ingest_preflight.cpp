/*
 * Decides whether a media file can be imported, by running ffprobe on it and turning the JSON into
 * a verdict: a refusal with a code and a sentence, or facts about picture and sound with notes and
 * unknowns. preflight_path drives the order: stat, a run for format and streams, a run for the
 * picture's first packet times, then verdict_from_probe, which starts no process and works from
 * the JSON and the ProbeMeta alone. Only a verdict that is ok and has a picture goes on to
 * picture_end_check, which decodes near the claimed end and can still turn it into a refusal
 * through judge_picture_end. Fields are read by small parsers that return nothing when a value is
 * absent or malformed, so one bad field becomes an absent fact.
 */
#include "av/ingest_preflight.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>

#include "av/ffmpeg_input.hpp"
#include "av/frame_rate.hpp"
#include "core/child.hpp"
#include "core/text.hpp"

namespace marlow::ingest_preflight {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Each bisection step halves the searched span; a claim can be at most ~2^63 ms long, so this
// many steps always reach the 250 ms resolution.
constexpr int MAX_BISECT_STEPS = 72;

// Gives nullptr for an absent key and also when `obj` is no object, so odd JSON needs no check at
// the call. The pointer leads into `obj` and is good only as long as that JSON lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Text that is not valid UTF-8 is trimmed of ASCII white space only. The result is a view of the
// caller's bytes, so it must not outlive them.
std::string_view trim_text(std::string_view s) {
  return core::is_valid_utf8(s) ? core::trim_unicode(s) : trim_ascii(s);
}

// A decimal number as text: an optional sign, digits with an optional fraction and exponent, or
// the words inf, infinity and nan. No white space.
std::optional<double> decimal_of(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is removed here. A second sign is refused,
  // since from_chars would otherwise read the rest of "--5" as -5 and the result would come out as
  // 5.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops at the first character that does not fit, so the whole text must have been
  // used: "12abc" and "N/A" give nothing.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as a text-to-double reading rounds them.
    const bool tiny = s.find_first_of("eE") != std::string_view::npos && s.find("e-") != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A JSON number of any kind, or a string read as a decimal (trimmed first when asked).
std::optional<double> number_of(const Json* v, bool trim) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return decimal_of(trim ? trim_text(s) : std::string_view(s));
  }
  return std::nullopt;
}

// Seconds to whole milliseconds, half away from zero, saturating; nothing for NaN.
std::optional<std::int64_t> ms_of_seconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  // The bounds are 2^63 as a double. They are tested before the cast because casting a double
  // outside the integer's range is undefined; infinities end at the bounds too. For example 0.0625
  // s is 62.5 ms and gives 63.
  const double ms = std::round(seconds * 1000.0);
  if (ms >= 9.2233720368547758e18) return I64_MAX;
  if (ms <= -9.2233720368547758e18) return I64_MIN;
  return static_cast<std::int64_t>(ms);
}

// An overflowing product has no zero factor, so the two signs alone tell which limit it passed.
// The truncation check multiplies a bit rate by a length, both taken from the file, and neither
// has an upper bound.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? I64_MIN : I64_MAX;
  return r;
}
// A sum overflows only when both numbers have the same sign, so the sign of `b` is enough to
// choose the limit.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? I64_MIN : I64_MAX;
  return r;
}

template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// JSON has no infinity or NaN, so these are written as null like an absent value.
Json opt_double(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

std::string display_name(const std::string& path) {
  // A path that ends in a slash has an empty last component; the whole path is then the name, so
  // that the sentences never name nothing.
  const fs::path p(path);
  const std::string last = p.filename().string();
  return core::to_valid_utf8(last.empty() ? path : last);
}

// The path as ffprobe is given it: the file protocol and the absolute path, so that no part of
// the name is ever read as a protocol or an option.
std::string probe_target(const std::string& path) { return ffmpeg_input::file_url(path); }

core::Command ffprobe_command(const std::string& ffprobe, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = ffprobe;
  // These options go in front of the caller's, whose list ends with the file's address: ffprobe
  // must know the allowed protocols and formats before it opens the input. With "-v error" the
  // standard error holds only errors, which failure_reason depends on when it takes the last line.
  std::vector<std::string> head = {"-v",
                                   "error",
                                   "-protocol_whitelist",
                                   "file,pipe",
                                   "-format_whitelist",
                                   std::string(ffmpeg_input::CONTAINER_WHITELIST)};
  args.insert(args.begin(), head.begin(), head.end());
  cmd.args = std::move(args);
  return cmd;
}

// The reason ends the sentence, so it gets a full stop unless it already closes with a mark. One
// that is blank after trimming is replaced, which also covers a failure_reason left empty once its
// prefix and folders are gone.
std::string refusal_unreadable(const std::string& name, std::string_view reason) {
  std::string r(trim_text(reason));
  if (r.empty()) r = "no reason given.";
  else if (r.back() != '.' && r.back() != '!' && r.back() != '?') r += '.';
  return fmt::format("Marlow could not read {}. The media reader said: {}", name, r);
}

std::string refusal_truncated(const std::string& name, std::int64_t duration_ms, std::int64_t size,
                              std::int64_t expected) {
  // Adding 500 before the division rounds to the nearest second: 12,499 ms reads 12 and 12,500 ms
  // reads 13. The saturating sum matters because ms_of_seconds can return the largest integer.
  return fmt::format(
      "{} says it is {} seconds long, but only {} bytes of the {} that would take are in the file. It is "
      "truncated, which is what an interrupted copy or download leaves behind. Copy it again and re-import.",
      name, sat_add(duration_ms, 500) / 1000, group(size), group(expected));
}

// fmod keeps the sign of its first argument, so a negative remainder is moved up by one turn: -90
// becomes 270, and 89.6 rounds to 90 first. `raw` must be finite, which read_rotation checks, or
// the cast would be undefined.
std::int64_t rem360(double raw) {
  const double r = std::round(raw);
  double m = std::fmod(r, 360.0);
  if (m < 0) m += 360.0;
  return static_cast<std::int64_t>(m);
}

std::int64_t quarter_turn(std::int64_t r) { return (r == 90 || r == 180 || r == 270) ? r : 0; }

std::optional<double> claimed_seconds(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto d = decimal_of(v->get_ref<const std::string&>());
  // Written as a negated comparison so that NaN is refused together with zero and negative claims.
  if (!d || !(*d > 0)) return std::nullopt;
  return d;
}

// The first picture stream that is no cover image.
const Json* picture_stream(const Json& probe) {
  // The same choice verdict_from_probe makes for its picture, so the packet times read for this
  // stream belong to the one whose rate is judged. The pointer leads into `probe`.
  const Json* streams = member(probe, "streams");
  if (!streams || !streams->is_array()) return nullptr;
  for (const auto& s : *streams) {
    const Json* type = member(s, "codec_type");
    if (type && type->is_string() && *type == "video" && !is_cover_art(s)) return &s;
  }
  return nullptr;
}

// Looks for the point where the picture really stops by decoding short windows of the file. A
// frame found near the claimed end settles it with one run; only an empty end leads to a look at
// the start and then to a bisection. Any probe that fails ends the check and leaves the verdict as
// it was, since a failure proves nothing about the picture.
void picture_end_check(IngestVerdict& v, const Json& probe, const std::string& ffprobe, const std::string& path,
                       const ProbeOptions& options) {
  const Json* chosen = picture_stream(probe);
  if (!chosen) return;
  // The stream's own duration speaks for the picture. The container's is only a fallback and may
  // cover sound that runs longer, so `from_stream` is handed on and judge_picture_end refuses
  // nothing on the container's word.
  bool from_stream = true;
  auto claim = claimed_seconds(member(*chosen, "duration"));
  if (!claim) {
    from_stream = false;
    const Json* format = member(probe, "format");
    claim = format ? claimed_seconds(member(*format, "duration")) : std::nullopt;
  }
  if (!claim) return;
  const auto claimed_ms = ms_of_seconds(*claim);
  if (!claimed_ms) return;
  const double s = static_cast<double>(*claimed_ms) / 1000.0;
  // One second before the claimed end, or the very start for a claim of a second or less: 10 s is
  // probed from 9, 0.4 s from 0.
  const double t0 = std::max(s - std::min(s, 1.0), 0.0);

  auto at_end = probe_from(ffprobe, path, t0, options);
  if (!at_end || at_end->frames > 0) return;
  auto at_start = probe_from(ffprobe, path, 0, options);
  if (!at_start) return;
  // Stays 0 when not even the start gives a frame, which judge_picture_end words as a file with no
  // decodable picture at all.
  double found = 0;
  if (at_start->frames > 0) {
    // Frames are known to come back at `lo` and none at `hi`; the two probes above established
    // that for 0 and `t0`, and each step keeps it. The span halves until it is 250 ms or less, so
    // 9 s take six steps (9 / 64 is about 0.14 s).
    double lo = 0, hi = t0, best = at_start->last_pts.value_or(0);
    for (int step = 0; (hi - lo) * 1000 > 250 && step < MAX_BISECT_STEPS; ++step) {
      const double mid = (hi + lo) / 2;
      auto p = probe_from(ffprobe, path, mid, options);
      if (!p) return;
      if (p->frames > 0) {
        lo = mid;
        if (p->last_pts) best = std::max(best, *p->last_pts);
      } else {
        hi = mid;
      }
    }
    // `best` is the latest frame start seen. It can lie after `lo`, within the window probed
    // there, or before it, when a long frame was still on screen at `lo`; the later of the two is
    // the end that was proven.
    found = std::max(lo, best);
  }
  const auto found_ms = ms_of_seconds(found);
  if (!found_ms) return;
  judge_picture_end(v, *claimed_ms, *found_ms, from_stream);
}

}  // namespace

// ---- the small readers and writers ----

std::optional<std::int64_t> int_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // A number above the signed range gives nothing; converted as it is, it would turn into
    // another value.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(I64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = trim_text(v->get_ref<const std::string&>());
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The test for empty text is needed on its own, because all_of is true for no characters: a lone
  // "-" would otherwise read as zero. Fractions such as "25.0" give nothing.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Read as the negative value so that the most negative number fits.
  std::int64_t acc = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, c - '0', &acc)) return std::nullopt;
  }
  if (negative) return acc;
  // "9223372036854775808" accumulates to the most negative number, which has no positive
  // counterpart. Without the sign it is out of range, and negating it would overflow.
  if (acc == I64_MIN) return std::nullopt;
  return -acc;
}

std::optional<std::string> str_of(const Json* v) {
  // An empty string counts as not stated, so it reaches the JSON as null.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Reads "30000/1001" or "1/90000": unsigned digits on both sides of a slash, white space allowed
// around each. A numerator or denominator of zero gives nothing, so "0/0" counts as an unknown
// rate and value() has no zero to divide by.
std::optional<Rational> parse_rational(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto side = [](std::string_view s) -> std::optional<std::int64_t> {
    s = trim_text(s);
    if (s.empty()) return std::nullopt;
    std::int64_t acc = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, c - '0', &acc)) return std::nullopt;
    }
    return acc;
  };
  auto num = side(text.substr(0, slash));
  auto den = side(text.substr(slash + 1));
  if (!num || !den || *num < 1 || *den == 0) return std::nullopt;
  return Rational{*num, *den};
}

bool rate_opaque(const std::optional<std::string>& container) {
  if (!container) return false;
  const std::string lower = core::ascii_lower(*container);
  // ffprobe names a container by a comma-separated list such as "matroska,webm", hence the search
  // within the text. A match keeps a steady-looking rate from being reported as known.
  return lower.find("matroska") != std::string::npos || lower.find("webm") != std::string::npos;
}

bool is_cover_art(const Json& stream) {
  const Json* disposition = member(stream, "disposition");
  if (!disposition || !disposition->is_object()) return false;
  auto v = int_of(member(*disposition, "attached_pic"));
  return v && *v == 1;
}

std::string fmt_deg(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // A whole value is printed without a fraction or an exponent, so 90.0 reads "90", while 29.97
  // stays "29.97". Frame rates and the deadline's seconds are printed this way too.
  if (v == std::trunc(v)) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

std::string ms_words(std::int64_t ms) {
  // From a minute on the seconds are rounded down, so 83,900 ms reads "1:23". Under ten seconds
  // one decimal is kept unless it is zero: 7,250 ms reads "7.3s", 7,000 ms "7s" and 9,960 ms
  // "10s". Between the two, whole seconds are rounded, so 42,600 ms reads "43s".
  const double s = static_cast<double>(ms) / 1000.0;
  const double m = std::floor(s / 60.0);
  if (m > 0) return fmt::format("{:.0f}:{:02.0f}", m, std::floor(s - 60.0 * m));
  if (s < 10) {
    const double c = std::round(s * 10.0) / 10.0;
    if (std::fabs(c - std::round(c)) < 1e-9) return fmt::format("{:.0f}s", std::round(c));
    return fmt::format("{:.1f}s", c);
  }
  return fmt::format("{:.0f}s", std::round(s));
}

std::string group(std::int64_t n) {
  const bool negative = n < 0;
  // Digits of the magnitude without overflowing at the most negative value.
  std::string digits = std::to_string(n);
  if (negative) digits.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come make whole groups of three: 1234567 gets one
    // before the 2 and one before the 5. The test on `i` keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::optional<std::int64_t> video_bit_depth(const Json& stream) {
  // A stated raw depth wins; zero means not stated and falls through to the pixel format's name.
  // Nothing is returned only when there is no such name either, which the verdict lists as an
  // unknown.
  if (auto raw = int_of(member(stream, "bits_per_raw_sample")); raw && *raw > 0) return raw;
  const Json* pix = member(stream, "pix_fmt");
  if (!pix || !pix->is_string()) return std::nullopt;
  const std::string& f = pix->get_ref<const std::string&>();
  if (f.empty()) return std::nullopt;
  if (!f.ends_with("le") && !f.ends_with("be")) return 8;
  // The suffix test above guarantees two characters to cut off. The digits just before it are the
  // depth: "yuv420p10le" gives 10, where reading the first digits of the name would give 420.
  std::size_t end = f.size() - 2, start = end;
  while (start > 0 && f[start - 1] >= '0' && f[start - 1] <= '9') --start;
  if (start == end) return 8;
  // Leading zeros count for nothing ("p010le" is ten bits); a run too long to read is no depth.
  std::int64_t depth = 0;
  for (std::size_t i = start; i < end; ++i)
    if (__builtin_mul_overflow(depth, 10, &depth) || __builtin_add_overflow(depth, f[i] - '0', &depth)) return 8;
  return (depth >= 8 && depth <= 16) ? depth : 8;
}

Sonoprobe sonoprobe(const Json& stream) {
  Sonoprobe a;
  a.codec = str_of(member(stream, "codec_name"));
  if (auto r = int_of(member(stream, "sample_rate")); r && *r > 0) a.sample_rate = r;
  if (auto c = int_of(member(stream, "channels")); c && *c > 0) a.channels = c;
  a.channel_layout = str_of(member(stream, "channel_layout"));
  // Zero counts as not stated in both fields, and the raw depth is asked only when the first gives
  // nothing. If neither is positive the depth stays empty and the verdict reports it as unknown.
  if (auto b = int_of(member(stream, "bits_per_sample")); b && *b > 0) a.bit_depth = b;
  else if (auto r = int_of(member(stream, "bits_per_raw_sample")); r && *r > 0) a.bit_depth = r;
  a.sample_fmt = str_of(member(stream, "sample_fmt"));
  return a;
}

Rotation read_rotation(const Json& stream) {
  Rotation rot;
  // `raw` keeps the angle as declared, while `rotation` is 0 for anything but a quarter turn.
  // Keeping both lets the verdict tell a picture declared at 45 degrees from one with no rotation.
  const auto reduce = [&rot](double raw) {
    rot.raw = raw;
    rot.rotation = std::isfinite(raw) ? quarter_turn(rem360(raw)) : 0;
  };
  // A display matrix: ffprobe states the counter-clockwise angle, the picture turns clockwise.
  if (const Json* list = member(stream, "side_data_list"); list && list->is_array() && !list->empty()) {
    // The first entry with a readable rotation decides, even when it is zero, and the tags are
    // then not looked at. A stated -90 becomes 90, and a stated 90 becomes -90 and so 270.
    for (const auto& entry : *list) {
      if (auto v = number_of(member(entry, "rotation"), false)) {
        reduce(-*v);
        rot.source = "display_matrix";
        rot.applied = true;
        return rot;
      }
    }
  }
  // Reached only without a usable matrix. `applied` stays false here, so the angle is reported but
  // neither changes the effective rotation nor swaps the displayed size.
  if (const Json* tags = member(stream, "tags"); tags && tags->is_object() && !tags->empty()) {
    std::vector<std::string> keys;
    for (auto it = tags->begin(); it != tags->end(); ++it) keys.push_back(it.key());
    // Tags can differ in case alone, such as "Rotate" and "rotate". Sorting the keys makes the
    // choice between them independent of the order in the JSON object; one whose value is no
    // number is passed over.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      if (core::ascii_lower(key) != "rotate") continue;
      if (auto v = number_of(&(*tags)[key], true)) {
        reduce(*v);
        rot.source = "legacy_tag";
        rot.applied = false;
        return rot;
      }
    }
  }
  return rot;
}

std::string failure_reason(std::string_view stderr_text, const std::string& path) {
  const std::string text = core::to_valid_utf8(stderr_text);
  std::string line;
  std::size_t end = text.size();
  // Walks back line by line to the last one that is not blank. `end` always lies just past a
  // line's last character, so the next step moves it onto the line break before `start`.
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view candidate = trim_text(std::string_view(text).substr(start, end - start));
    if (!candidate.empty()) {
      line = std::string(candidate);
      break;
    }
    if (start == 0) break;
    end = start - 1;
  }
  if (line.empty()) return "no reason given";
  if (line.front() == '[') {
    const std::size_t close = line.find(']');
    // FFmpeg opens many messages with a component's name and its memory address in brackets, which
    // changes from run to run. Only a bracket that holds such an address is cut; any other is part
    // of the message.
    if (close != std::string::npos && line.substr(0, close).find("@ 0x") != std::string::npos)
      line = std::string(trim_text(std::string_view(line).substr(close + 1)));
  }
  // The folder in every form the reader may print it: the "file:" address it was handed, the
  // absolute folder, and the path as the caller gave it.
  std::vector<std::string> folders;
  const auto folder_of = [](const std::string& p) -> std::optional<std::string> {
    const std::size_t slash = p.rfind('/');
    // A file directly under the root has "/" for its folder, and erasing that would take every
    // slash out of the message.
    if (slash == std::string::npos || slash + 1 < 2) return std::nullopt;
    return p.substr(0, slash + 1);
  };
  const std::string target = probe_target(path);
  // The form with "file:" must go first: if the bare folder were erased before it, the prefix
  // would be left in the text. A message about "file:/media/clip.mov" ends up naming "clip.mov".
  if (auto f = folder_of(target)) folders.push_back(*f);
  if (auto f = folder_of(target.substr(5))) folders.push_back(*f);
  if (auto f = folder_of(path)) folders.push_back(*f);
  for (const auto& folder : folders) {
    // The line was made valid UTF-8 above, so the folder must be changed the same way to match it.
    // The inner loop ends because each round shortens the line and no folder is empty.
    const std::string f = core::to_valid_utf8(folder);
    for (std::size_t at; (at = line.find(f)) != std::string::npos;) line.erase(at, f.size());
  }
  return line;
}

// ---- JSON forms ----

Json Note::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["text"] = text;
  return j;
}

Json VideoFacts::to_json() const {
  // Absent facts are written as null, so the set of keys is the same for every picture. `profile`
  // is held as JSON and written with whatever type ffprobe gave it.
  Json j = Json::object();
  j["codec"] = opt(codec);
  j["profile"] = profile ? *profile : Json(nullptr);
  j["pix_fmt"] = opt(pix_fmt);
  j["bit_depth"] = opt(bit_depth);
  j["coded_width"] = coded_width;
  j["coded_height"] = coded_height;
  j["display_width"] = display_width;
  j["display_height"] = display_height;
  j["rotation"] = rotation;
  j["rotation_source"] = rotation_source;
  j["rotation_applied"] = rotation_applied;
  j["effective_rotation"] = effective_rotation;
  j["r_frame_rate"] = opt(r_frame_rate);
  j["avg_frame_rate"] = opt(avg_frame_rate);
  j["fps_num"] = opt(fps_num);
  j["fps_den"] = opt(fps_den);
  j["fps"] = opt_double(fps);
  j["vfr"] = vfr;
  j["vfr_known"] = vfr_known;
  j["fps_plausible"] = fps_plausible;
  return j;
}

Json Sonoprobe::to_json() const {
  Json j = Json::object();
  j["codec"] = opt(codec);
  j["sample_rate"] = opt(sample_rate);
  j["channels"] = opt(channels);
  j["channel_layout"] = opt(channel_layout);
  j["bit_depth"] = opt(bit_depth);
  j["sample_fmt"] = opt(sample_fmt);
  return j;
}

// Leaves `ok` alone. verdict_from_probe returns before setting it, but judge_picture_end works on
// a verdict that is already ok and has to clear it itself.
IngestVerdict& IngestVerdict::refuse(std::string code, std::string sentence) {
  refusal_code = std::move(code);
  refusal = std::move(sentence);
  return *this;
}

bool IngestVerdict::has_note(std::string_view code) const {
  return std::any_of(notes.begin(), notes.end(), [&](const Note& n) { return n.code == code; });
}
bool IngestVerdict::has_unknown(std::string_view code) const {
  return std::any_of(unknowns.begin(), unknowns.end(), [&](const Note& n) { return n.code == code; });
}

Json IngestVerdict::to_json() const {
  Json j = Json::object();
  j["preflight_version"] = preflight_version;
  j["ok"] = ok;
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so this form can
  // differ from the path on disk.
  j["path"] = path ? Json(core::to_valid_utf8(*path)) : Json(nullptr);
  j["name"] = name;
  j["bytes"] = opt(bytes);
  j["refusal"] = opt(refusal);
  j["refusal_code"] = opt(refusal_code);
  j["container"] = opt(container);
  j["duration_ms"] = opt(duration_ms);
  j["picture_ends_ms"] = opt(picture_ends_ms);
  j["has_video"] = has_video;
  j["has_audio"] = has_audio;
  j["video"] = video ? video->to_json() : Json(nullptr);
  j["audio"] = audio ? audio->to_json() : Json(nullptr);
  Json streams = Json::array();
  for (const auto& a : audio_streams) streams.push_back(a.to_json());
  j["audio_streams"] = std::move(streams);
  Json n = Json::array(), u = Json::array();
  for (const auto& x : notes) n.push_back(x.to_json());
  for (const auto& x : unknowns) u.push_back(x.to_json());
  j["notes"] = std::move(n);
  j["unknowns"] = std::move(u);
  return j;
}

// ---- the verdict ----

IngestVerdict verdict_from_probe(const std::optional<Json>& probe, const ProbeMeta& meta) {
  // The checks return at the first refusal, so their order decides which reason a file with
  // several faults is given. Facts read before that point, such as the container and the duration,
  // stay in the refused verdict.
  IngestVerdict v;
  v.bytes = meta.bytes;
  v.name = meta.name;
  v.path = meta.path;
  const std::string& name = v.name;

  if (!meta.ran) {
    // preflight_path gives a code only for a missing file and a reader that would not start; its
    // other failures arrive with a reason alone and become "unreadable".
    const std::string code = meta.code.value_or("unreadable");
    if (code == "missing") return v.refuse(code, fmt::format("Marlow cannot find that file any more: {}", name)), v;
    if (code == "probe_missing")
      return v.refuse(code, "The media reader is missing from this install. Reinstall Marlow."), v;
    return v.refuse(code, refusal_unreadable(name, meta.reason.value_or("no reason given"))), v;
  }
  // An empty file arrives with no probe, so this must stand before the test for a missing probe,
  // which would call it unreadable.
  if (v.bytes && *v.bytes == 0)
    return v.refuse("empty", fmt::format("{} is empty (0 bytes). There is nothing in it to read.", name)), v;
  if (!probe) return v.refuse("unreadable", refusal_unreadable(name, "no reason given")), v;

  if (const Json* format = member(*probe, "format")) {
    if (const Json* f = member(*format, "format_name"); f && f->is_string()) v.container = f->get<std::string>();
    if (auto secs = number_of(member(*format, "duration"), false); secs && *secs > 0) {
      // A length that rounds to 0 ms, such as 0.0004 s, counts as not stated and leads to the
      // no_duration refusal below.
      if (auto ms = ms_of_seconds(*secs); ms && *ms > 0) v.duration_ms = ms;
    }
  }

  static const Json NO_STREAMS = Json::array();
  const Json* streams_in = member(*probe, "streams");
  const Json& streams = streams_in && streams_in->is_array() ? *streams_in : NO_STREAMS;
  const Json* picture = nullptr;
  const Json* sound = nullptr;
  std::size_t pictures = 0, covers = 0;
  for (const auto& s : streams) {
    const Json* type = member(s, "codec_type");
    if (!type || !type->is_string()) continue;
    if (*type == "video") {
      ++pictures;
      if (is_cover_art(s)) ++covers;
      else if (!picture) picture = &s;
    } else if (*type == "audio" && !sound) {
      sound = &s;
    }
  }
  v.has_video = picture != nullptr;
  v.has_audio = sound != nullptr;
  // A file whose pictures are all covers is read as sound. If it has no sound either, the next
  // check refuses it.
  const bool cover_only = pictures > 0 && covers == pictures;

  if (!picture && !sound)
    return v.refuse("no_streams",
                    fmt::format("{} has no video and no audio track, so there is nothing to edit.", name)),
           v;
  if (!v.duration_ms)
    return v.refuse("no_duration",
                    fmt::format("{} does not say how long it is, so Marlow cannot lay it on a timeline.", name)),
           v;

  // Adds up the bytes the stated bit rates would need: bits per second times milliseconds, divided
  // by 8000. For 8,000,000 bit/s over 60,000 ms that is 60,000,000 bytes, and a file under
  // 30,000,000 is refused. A stream without a rate adds nothing, which can only make the check
  // milder.
  if (*v.duration_ms >= 1) {
    std::int64_t expected = 0;
    bool counted = false;
    for (const auto& s : streams) {
      if (is_cover_art(s)) continue;
      auto rate = int_of(member(s, "bit_rate"));
      if (!rate || *rate <= 0) continue;
      std::int64_t length = *v.duration_ms;
      if (auto secs = number_of(member(s, "duration"), true)) {
        // A stream shorter than the file is counted for its own length only, so a brief track does
        // not inflate the total. A longer claim is ignored in favour of the file's duration.
        if (auto ms = ms_of_seconds(*secs); ms && *ms > 0 && *ms < *v.duration_ms) length = *ms;
      }
      expected = sat_add(expected, sat_mul(*rate, length) / 8000);
      counted = true;
    }
    const std::int64_t size = v.bytes.value_or(0);
    // Needing less than half the expected size leaves room for stated rates above the real ones,
    // and totals below 250,000 bytes are not judged. Doubling the size with saturation avoids both
    // an overflow and the rounding of a halved total.
    if (counted && expected > 249'999 && sat_mul(size, 2) < expected)
      return v.refuse("truncated", refusal_truncated(name, *v.duration_ms, size, expected)), v;
  }

  if (cover_only)
    v.notes.push_back(Note::make(
        "cover_art_ignored",
        fmt::format("{} carries a cover image rather than a picture track, so Marlow reads it as audio.", name)));

  if (picture) {
    const Json& s = *picture;
    VideoFacts f;
    auto coded_w = int_of(member(s, "coded_width"));
    auto coded_h = int_of(member(s, "coded_height"));
    auto width = int_of(member(s, "width"));
    auto height = int_of(member(s, "height"));
    if (!coded_w) coded_w = width;
    if (!coded_h) coded_h = height;
    // A width or height that is not positive falls back to the coded one, each on its own. The
    // refusal follows only when neither source gives a usable size.
    auto disp_w = width && *width > 0 ? width : coded_w;
    auto disp_h = height && *height > 0 ? height : coded_h;
    if (!disp_w || !disp_h || *disp_w < 1 || *disp_h < 1)
      return v.refuse("no_dimensions",
                      fmt::format("{} has a video track that does not say how big its picture is.", name)),
             v;
    f.coded_width = coded_w.value_or(0);
    f.coded_height = coded_h.value_or(0);
    f.display_width = *disp_w;
    f.display_height = *disp_h;

    const Rotation rot = read_rotation(s);
    f.rotation = rot.rotation;
    f.rotation_source = rot.source;
    f.rotation_applied = rot.rotation != 0 && rot.applied;
    f.effective_rotation = rot.applied ? rot.rotation : 0;
    // Only a turn the reader applies changes the shape: 1920 by 1080 with a matrix of 90 is
    // displayed as 1080 by 1920, while the coded size stays as stated.
    if (f.effective_rotation == 90 || f.effective_rotation == 270) std::swap(f.display_width, f.display_height);

    if (const Json* r = member(s, "r_frame_rate"); r && r->is_string()) f.r_frame_rate = r->get<std::string>();
    if (const Json* a = member(s, "avg_frame_rate"); a && a->is_string()) f.avg_frame_rate = a->get<std::string>();
    const auto r = f.r_frame_rate ? parse_rational(*f.r_frame_rate) : std::nullopt;
    const auto a = f.avg_frame_rate ? parse_rational(*f.avg_frame_rate) : std::nullopt;
    if (!r && !a)
      return v.refuse("no_frame_rate",
                      fmt::format("{} has a video track that does not state a frame rate, so its time cannot be "
                                  "made frame-exact.",
                                  name)),
             v;
    const double average = a ? a->value() : 0;
    // The packets' times in the stream's ticks, as the native renderer's probe reads them.
    const Json* base = member(s, "time_base");
    const auto tb = base && base->is_string() ? parse_rational(base->get_ref<const std::string&>()) : std::nullopt;
    // The upper limits keep the casts to int in the call of worked_rate within range. With an
    // unusable time base the times stay in seconds and no grid is worked out.
    const bool ticks = tb && tb->num >= 1 && tb->den >= 1 && tb->num <= INT32_MAX && tb->den <= INT32_MAX;
    const double per_second = ticks ? static_cast<double>(tb->den) / static_cast<double>(tb->num) : 1.0;
    std::vector<double> times = meta.first_frames;
    if (ticks)
      for (double& t : times) t = std::round(t * per_second);
    const auto judged = frame_rate::judge(std::move(times), per_second, average, r ? r->value() : 0);
    f.vfr = judged.variable;
    // Variation that was found is known for certain. A steady rate counts as known only when both
    // rates are stated and the container is not one that hides its timing.
    f.vfr_known = f.vfr || (r && a && !rate_opaque(v.container));
    // A variable-rate picture has no rate of its own to keep: it is worked at a standard one; one
    // whose frames scatter about their grid, at the grid's rate (as the native renderer lays it out).
    std::optional<frame_rate::Rate> worked;
    if (f.vfr) {
      worked = frame_rate::Rate{frame_rate::standard_rate(average), 1};
    } else if (ticks && judged.shortest >= 1) {
      // With a base of 1/90000, a shortest frame of 2970 ticks, a mean of 3000 and an average of
      // 30 give a grid of 3000 and so the rate 30/1. Frames that all last 3003 ticks give no
      // worked rate, and the stated average stands.
      const auto shortest = static_cast<std::int64_t>(std::llround(judged.shortest));
      worked = frame_rate::worked_rate(false, average, shortest,
                                       frame_rate::grid_frame(shortest, judged.usual, per_second, average),
                                       static_cast<int>(tb->num), static_cast<int>(tb->den));
    }
    // `r` may be read without a test here: when the average is absent too, the refusal above has
    // already returned.
    const Rational chosen = worked ? Rational{worked->num, worked->den} : a ? *a : *r;
    f.fps_num = chosen.num;
    f.fps_den = chosen.den;
    f.fps = chosen.value();
    // A rate outside this range does not refuse the file. It stays in the facts, marked as
    // implausible, and is listed among the unknowns.
    f.fps_plausible = *f.fps >= 1.0 && *f.fps <= 1000.0;

    f.codec = str_of(member(s, "codec_name"));
    if (const Json* p = member(s, "profile")) f.profile = *p;
    f.pix_fmt = str_of(member(s, "pix_fmt"));
    f.bit_depth = video_bit_depth(s);

    if (f.rotation != 0 && !rot.applied)
      v.notes.push_back(Note::make(
          "legacy_rotation_not_applied",
          fmt::format("{} says it is rotated {} degrees in a legacy container tag. The reader does not turn the "
                      "picture for that tag, so Marlow treats it as unrotated. If it looks sideways, re-export it "
                      "from the camera app.",
                      name, f.rotation)));
    if (rot.raw != 0 && f.rotation == 0)
      v.unknowns.push_back(Note::make(
          "off_grid_rotation",
          fmt::format("{} declares a {} degree rotation, which is not a quarter turn. Marlow leaves the picture as "
                      "it is.",
                      name, fmt_deg(rot.raw))));
    if (f.vfr)
      v.notes.push_back(Note::make(
          "vfr_conformed",
          fmt::format("{} has a variable frame rate ({} at its fastest, {} on average). Marlow works at {:.3f} fps "
                      "and conforms the picture to it on export.",
                      name, f.r_frame_rate.value_or(""), f.avg_frame_rate.value_or(""), *f.fps)));
    if (!f.fps_plausible)
      v.unknowns.push_back(Note::make(
          "implausible_frame_rate",
          fmt::format("{} states {}, which is a container timebase rather than a rate anything was shot at. Marlow "
                      "does not take it as the project rate.",
                      name, fmt::format("{} frames a second", fmt_deg(std::round(*f.fps * 1000.0) / 1000.0)))));
    if (!f.vfr_known)
      v.unknowns.push_back(Note::make(
          "rate_unprovable",
          fmt::format("{} does not publish enough timing for Marlow to prove {} holds one frame rate. It is read as "
                      "{}.",
                      v.container.value_or(""), name, f.r_frame_rate.value_or(""))));
    if (!f.bit_depth)
      v.unknowns.push_back(
          Note::make("no_video_bit_depth", fmt::format("{} does not state its picture bit depth.", name)));
    v.video = std::move(f);
  }

  if (!sound) {
    v.notes.push_back(
        Note::make("no_audio", fmt::format("{} has no audio track. Anything that needs speech will skip it.", name)));
  } else {
    v.audio = sonoprobe(*sound);
    // The list holds every sound stream in file order, including the first one, which is already
    // in `audio`.
    for (const auto& s : streams) {
      const Json* type = member(s, "codec_type");
      if (type && type->is_string() && *type == "audio") v.audio_streams.push_back(sonoprobe(s));
    }
    if (!v.audio->sample_rate)
      v.unknowns.push_back(
          Note::make("no_audio_sample_rate", fmt::format("{} does not state an audio sample rate.", name)));
    if (!v.audio->bit_depth)
      v.unknowns.push_back(
          Note::make("no_audio_bit_depth",
                     fmt::format("{} does not carry a sample bit depth, so Marlow does not print one for {}.",
                                 v.audio->codec.value_or("that audio codec"), name)));
  }
  // Set only once no refusal has returned; notes and unknowns do not stand in its way.
  v.ok = true;
  return v;
}

void judge_picture_end(IngestVerdict& v, std::int64_t claimed_ms, std::int64_t found_ms, bool from_stream) {
  if (claimed_ms < 1 || found_ms < 0) return;
  const std::int64_t gap = claimed_ms - found_ms;
  // The bisection stops at a resolution of 250 ms, so a gap up to that size may be its own error
  // and is not reported.
  if (gap < 251) return;
  v.picture_ends_ms = found_ms;
  const double share = static_cast<double>(gap) / static_cast<double>(claimed_ms);
  // A refusal needs all three: a second or more, a tenth of the claim or more, and a claim by the
  // picture stream itself. Of 60,000 ms claimed, an end at 50,000 (about 17 percent missing) is
  // refused, while one at 56,000 (about 7 percent) only gets the note. `picture_ends_ms` is set in
  // both cases.
  if (gap >= 1000 && share >= 0.1 && from_stream) {
    v.ok = false;
    if (found_ms > 0)
      v.refuse("truncated_picture",
               fmt::format("{} claims {} of picture but it stops at {}. The rest of the file is missing.", v.name,
                           ms_words(claimed_ms), ms_words(found_ms)));
    else
      v.refuse("truncated_picture",
               fmt::format("{} claims {} of picture and no picture can be decoded out of it at all. The file is "
                           "incomplete.",
                           v.name, ms_words(claimed_ms)));
    return;
  }
  v.notes.push_back(Note::make("picture_ends_early",
                               fmt::format("{} claims {} of picture but it stops at {}. Everything after that is "
                                           "sound only.",
                                           v.name, ms_words(claimed_ms), ms_words(found_ms))));
}

core::Result<std::vector<double>> first_frames(const std::string& ffprobe, const std::string& path, std::int64_t stream,
                                               const ProbeOptions& options) {
  // The interval "%+#240" stops after that many packets, so a long file is not read through.
  // Packets come in decode order, which does no harm because frame_rate::judge sorts the times.
  auto cmd = ffprobe_command(ffprobe, {"-select_streams", std::to_string(stream), "-read_intervals",
                                       fmt::format("%+#{}", frame_rate::FIRST_PACKETS), "-show_entries",
                                       "packet=pts_time", "-of", "csv=p=0", probe_target(path)});
  auto run = core::run_capture(cmd, {options.deadline, PROBE_OUTPUT_CAP});
  if (!run) return core::err(run.error());
  if (run->timed_out) return core::err("the media reader stopped answering");
  if (run->overflowed) return core::err("the media reader said too much");
  if (!run->status.success()) return core::err(run->status.describe());
  std::vector<double> times;
  std::string_view rest = run->out;
  while (!rest.empty() && times.size() < frame_rate::FIRST_PACKETS) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_ascii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Lines without a usable time, such as "N/A", are skipped, so fewer times than packets may
    // come back.
    if (auto t = decimal_of(line); t && std::isfinite(*t)) times.push_back(*t);
  }
  return times;
}

core::Result<FrameProbe> probe_from(const std::string& ffprobe, const std::string& path, double seconds,
                                    const ProbeOptions& options) {
  // The negated test sends NaN to the start as well as negative times.
  if (!(seconds > 0)) seconds = 0;
  const std::string at = fmt::format("{:.3f}", seconds);
  // Read back from the text, so that frames are compared with the time ffprobe was really given:
  // 4.21875 is asked for as "4.219", and 4.219 is what counts below.
  const double from = decimal_of(at).value_or(seconds);
  // The end is a time of its own: an end given as an offset would count from the keyframe.
  const std::string until = fmt::format("{:.3f}", from + PROBE_WINDOW_S);
  auto cmd = ffprobe_command(ffprobe, {"-select_streams", "v", "-show_entries",
                                       "frame=pts_time,best_effort_timestamp_time,pkt_dts_time,pkt_duration_time,"
                                       "duration_time",
                                       "-of", "json", "-read_intervals", at + "%" + until, probe_target(path)});
  // The deadline holds for one run, not for the whole preflight: picture_end_check may start one
  // for every bisection step.
  auto run = core::run_capture(cmd, {options.deadline, PROBE_OUTPUT_CAP});
  if (!run) return core::err(run.error());
  if (run->timed_out) return core::err("the media reader stopped answering");
  if (run->overflowed) return core::err("the media reader said too much");
  if (!run->status.success()) return core::err(run->status.describe());
  auto parsed = core::parse_json(core::to_valid_utf8(run->out));
  if (!parsed) return core::err(parsed.error());
  const auto seconds_of = [](const Json& f, std::string_view key) -> std::optional<double> {
    const Json* t = member(f, key);
    if (!t || !t->is_string()) return std::nullopt;
    auto d = decimal_of(t->get_ref<const std::string&>());
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
  };
  // Half a millisecond of slack: the time asked for was written with three decimals.
  constexpr double SLACK = 0.0005;
  // No frames is an answer, not an error. picture_end_check narrows its search on a count of zero
  // but gives up on an error, so the two must stay apart.
  FrameProbe p;
  const Json* frames = member(*parsed, "frames");
  if (frames && frames->is_array()) {
    for (const auto& f : *frames) {
      // The presentation time comes first, then the decoder's best guess, then the packet's decode
      // time, so a frame with any time at all can be placed.
      auto pts = seconds_of(f, "pts_time");
      if (!pts) pts = seconds_of(f, "best_effort_timestamp_time");
      if (!pts) pts = seconds_of(f, "pkt_dts_time");
      if (!pts) {
        // A frame without any time cannot be placed; it counts, as a frame came back.
        ++p.frames;
        continue;
      }
      // ffprobe releases differ in which of these two names they print for a frame's length.
      auto length = seconds_of(f, "duration_time");
      if (!length) length = seconds_of(f, "pkt_duration_time");
      // A frame counts when it starts at the time or is still on screen there.
      const bool shows = *pts >= from - SLACK || (length && *length > 0 && *pts + *length > from + SLACK);
      // A seek lands on a keyframe, which may lie well before the time asked for, so earlier
      // frames come back too and must not count. Asked for 5 s, a frame at 4.98 lasting 0.04 s
      // still shows there and counts; one at 4.90 of the same length does not.
      if (!shows) continue;
      ++p.frames;
      p.last_pts = p.last_pts ? std::max(*p.last_pts, *pts) : *pts;
    }
  }
  return p;
}

IngestVerdict preflight_path(const std::string& path, const std::string& ffprobe, const ProbeOptions& options) {
  ProbeMeta meta;
  meta.name = display_name(path);
  meta.path = path;

  struct stat st {};
  // Only a regular file passes. A folder, a pipe or an empty path is reported as missing, like a
  // file that is not there.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    meta.ran = false;
    meta.code = "missing";
    meta.reason = "not found";
    return verdict_from_probe(std::nullopt, meta);
  }
  meta.bytes = static_cast<std::int64_t>(st.st_size);
  if (st.st_size == 0) return verdict_from_probe(std::nullopt, meta);

  auto cmd = ffprobe_command(ffprobe, {"-show_format", "-show_streams", "-of", "json", probe_target(path)});
  auto run = core::run_capture(cmd, {options.deadline, PROBE_OUTPUT_CAP});
  // Stays empty on every failure below, each of which also clears `ran` so that verdict_from_probe
  // takes its reason from `meta`.
  std::optional<Json> probe;
  if (!run) {
    meta.ran = false;
    meta.code = "probe_missing";
    meta.reason = "the media reader could not be started";
  } else if (run->timed_out) {
    meta.ran = false;
    meta.reason = fmt::format("it stopped answering and was stopped after {} seconds",
                              fmt_deg(static_cast<double>(options.deadline.count()) / 1000.0));
  } else if (run->overflowed) {
    meta.ran = false;
    meta.reason = "its description of the file was too large to read";
  } else if (!run->status.success()) {
    meta.ran = false;
    meta.reason = ffmpeg_input::refused(run->err)
                      ? "it is not a kind of media file Marlow reads (a playlist or a list of other files)"
                      : failure_reason(run->err, path);
  } else if (auto parsed = core::parse_json(core::to_valid_utf8(run->out)); !parsed) {
    meta.ran = false;
    meta.reason = "the reader returned something that is not a description of a media file";
  } else {
    probe = std::move(*parsed);
  }
  if (probe) {
    // The picture's first packets, for whether its rate varies.
    if (const Json* s = picture_stream(*probe)) {
      if (auto index = int_of(member(*s, "index")); index && *index >= 0) {
        // A failure here is dropped on purpose of the flow: without times the rate is judged from
        // the two stated rates alone, and the file is not refused for it.
        if (auto times = first_frames(ffprobe, path, *index, options)) meta.first_frames = std::move(*times);
      }
    }
  }
  IngestVerdict v = verdict_from_probe(probe, meta);
  // Comes last because it needs a finished verdict and costs at least one more ffprobe run, which
  // a refused file or one with sound only is spared.
  if (probe && v.ok && v.has_video) picture_end_check(v, *probe, ffprobe, path, options);
  return v;
}

}  // namespace marlow::ingest_preflight
