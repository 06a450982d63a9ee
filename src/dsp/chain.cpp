#include "dsp/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "dsp/buffer.hpp"
#include "dsp/effects.hpp"

namespace marlow::dsp {

namespace automation {

namespace {

// Dense curves are sampled at 1 kHz; every tenth sample is kept (one point per 10 ms).
constexpr std::size_t DENSE_STEP = 10;
constexpr double DENSE_RATE = 1000.0;

double as_gain(double db) {
  const double g = std::pow(10.0, db / 20.0);
  return std::isfinite(g) ? g : 1.0;
}

}  // namespace

double value_at(const std::vector<Point>& p, double t) {
  if (p.empty()) return 0.0;
  if (t <= p.front().time) return p.front().value;
  if (t >= p.back().time) return p.back().value;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    const Point& a = p[i];
    const Point& b = p[i + 1];
    if (t >= a.time && t <= b.time) {
      const double span = b.time - a.time;
      if (span < std::numeric_limits<double>::epsilon()) return b.value;
      return a.value + (b.value - a.value) * (t - a.time) / span;
    }
  }
  return p.back().value;
}

double Curve::value_at(double t) const { return automation::value_at(points, t); }

double Cursor::at(double t) {
  const std::vector<Point>& p = *points_;
  if (p.empty()) return 0.0;
  if (t <= p.front().time) return p.front().value;
  if (t >= p.back().time) return p.back().value;
  if (!(t >= last_)) index_ = 0;
  last_ = t;
  // value_at answers from the first segment whose end is at or after t: with the points sorted
  // and t past the first, that segment also starts at or before t.
  while (index_ + 2 < p.size() && t > p[index_ + 1].time) ++index_;
  const Point& a = p[index_];
  const Point& b = p[index_ + 1];
  if (t >= a.time && t <= b.time) {
    const double span = b.time - a.time;
    if (span < std::numeric_limits<double>::epsilon()) return b.value;
    return a.value + (b.value - a.value) * (t - a.time) / span;
  }
  return automation::value_at(p, t);
}

std::size_t point_count(const core::Json& v) {
  if (v.is_object() && v.contains("values") && v["values"].is_array())
    return (v["values"].size() + DENSE_STEP - 1) / DENSE_STEP;
  if (v.is_array()) return v.size();
  if (v.is_object() && v.contains("points") && v["points"].is_array()) return v["points"].size();
  if (v.is_object() && v.contains("data") && v["data"].is_array()) return v["data"].size();
  return 0;
}

std::optional<Curve> Curve::from_json(const core::Json& v, bool decibels) {
  Curve c;
  if (v.is_object() && v.contains("values") && v["values"].is_array()) {
    const auto& values = v["values"];
    if (values.empty()) return std::nullopt;
    double last = 0.0;
    for (std::size_t i = 0; i < values.size(); i += DENSE_STEP) {
      if (values[i].is_number()) last = values[i].get<double>();
      c.points.push_back({static_cast<double>(i) / DENSE_RATE, last});
    }
  } else {
    const core::Json* list = nullptr;
    if (v.is_array()) {
      list = &v;
    } else if (v.is_object() && v.contains("points") && v["points"].is_array()) {
      list = &v["points"];
    } else if (v.is_object() && v.contains("data") && v["data"].is_array()) {
      list = &v["data"];
    }
    if (list == nullptr || list->empty()) return std::nullopt;
    for (const auto& e : *list) {
      if (!e.is_object() || !e.contains("time") || !e.contains("value") || !e["time"].is_number() ||
          !e["value"].is_number()) {
        return std::nullopt;
      }
      c.points.push_back({e["time"].get<double>(), e["value"].get<double>()});
    }
    std::stable_sort(c.points.begin(), c.points.end(), [](const Point& a, const Point& b) { return a.time < b.time; });
  }
  if (decibels) {
    for (auto& p : c.points) p.value = as_gain(p.value);
  }
  return c;
}

}  // namespace automation

namespace {

// Finds a member an effect repeats ("type" stands for "effect") in one pass over the text,
// without building anything: the reader's own callback form rescans every array after each
// object in it, which takes minutes on a long automation curve.
struct DuplicateFinder {
  using Json = core::Json;
  std::vector<std::set<std::string>> objects;
  std::size_t depth = 0;
  std::string duplicate;
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth;
    objects.emplace_back();
    return true;
  }
  bool end_object() {
    --depth;
    objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(Json::string_t& k) {
    // Members of an effect: the objects one level inside the document.
    if (depth != 2 || !duplicate.empty()) return true;
    std::string name = k == "type" ? std::string("effect") : k;
    if ((name == "effect" || name == "parameters" || name == "automation") && !objects.back().insert(name).second)
      duplicate = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

}  // namespace

core::Result<std::vector<EffectSpec>> parse_chain(std::string_view text) {
  DuplicateFinder finder;
  if (!core::Json::sax_parse(text.begin(), text.end(), &finder)) return core::err(finder.error);
  const std::string duplicate = finder.duplicate;
  core::Json doc;
  try {
    doc = core::Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return core::err(std::string(e.what()));
  }
  if (!duplicate.empty()) return core::err(fmt::format("duplicate field `{}`", duplicate));
  if (!doc.is_array()) return core::err(std::string("invalid type: expected a sequence of effects"));
  std::vector<EffectSpec> chain;
  for (const auto& el : doc) {
    EffectSpec spec;
    if (el.is_object()) {
      const char* name = el.contains("effect") ? "effect" : el.contains("type") ? "type" : nullptr;
      if (name == nullptr) return core::err(std::string("missing field `effect`"));
      if (!el[name].is_string()) return core::err(std::string("invalid type: `effect` must be a string"));
      spec.effect = el[name].get<std::string>();
      if (el.contains("parameters")) spec.parameters = el["parameters"];
      if (el.contains("automation")) spec.automation = el["automation"];
    } else if (el.is_array()) {
      if (el.empty()) return core::err(std::string("missing field `effect`"));
      if (el.size() > 3) return core::err(std::string("invalid length: an effect has at most 3 elements"));
      if (!el[0].is_string()) return core::err(std::string("invalid type: `effect` must be a string"));
      spec.effect = el[0].get<std::string>();
      if (el.size() > 1) spec.parameters = el[1];
      if (el.size() > 2) spec.automation = el[2];
    } else {
      return core::err(std::string("invalid type: an effect is an object or an array"));
    }
    chain.push_back(std::move(spec));
  }
  return chain;
}

core::Status check_chain(const std::vector<EffectSpec>& chain) {
  if (chain.size() > MAX_CHAIN_EFFECTS)
    return core::err(
        fmt::format("chain: {} effects, more than the {} a chain may hold", chain.size(), MAX_CHAIN_EFFECTS));
  std::size_t points = 0;
  for (const auto& e : chain) {
    if (!e.automation.is_object()) continue;
    for (const auto& [name, curve] : e.automation.items()) points += automation::point_count(curve);
  }
  if (points > MAX_CHAIN_POINTS)
    return core::err(
        fmt::format("chain: {} automation points, more than the {} a chain may hold", points, MAX_CHAIN_POINTS));
  return {};
}

core::Status check_chain_json(std::string_view chain_json) {
  auto chain = parse_chain(chain_json);
  if (!chain) return core::err(fmt::format("chain json: {}", chain.error()));
  return check_chain(*chain);
}

namespace {

constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

bool is_fade(const EffectSpec& e) { return e.effect == "fade" || e.effect == "fadeinout"; }

// One pass of a bake: the sound read in pieces, the frames of the trim window gathered into
// blocks, each block run through every stage and written. The window and the fade need the
// sound's length before the first block; the pass assumes one (what the file states, or what
// an earlier pass counted) and answers the real one when the sound proved to be of another
// length, for a pass that knows it. Nothing when the bake is whole.
class BakePass {
 public:
  BakePass(const std::filesystem::path& input, const std::vector<EffectSpec>& chain,
           const std::filesystem::path& output, std::optional<double> start_s, std::optional<double> end_s,
           const BakeLimits& limits, std::optional<std::uint64_t> assumed)
      : input_(input),
        chain_(chain),
        output_(output),
        start_s_(start_s),
        end_s_(end_s),
        limits_(limits),
        assumed_(assumed) {
    has_fade_ = std::any_of(chain.begin(), chain.end(), is_fade);
  }

  // Whether this pass made (or emptied) the file at the output's name.
  bool created() const { return created_; }

  core::Result<std::optional<std::uint64_t>> run() {
    // The chain works on two channels: more are never read.
    auto read = buffer::stream_input(
        input_, {limits_.max_frames, 2, limits_.cancel}, [&](const buffer::StreamFormat& f) { return begin(f); },
        [&](const float* const* ch, std::size_t n) { return take(ch, n); });
    if (cancelled()) return core::err(std::string(CANCELLED));
    if (!failure_.ok()) return core::err(failure_.error());
    if (!read) return core::err(read.error());
    if (counting_) return std::optional<std::uint64_t>{index_};
    if (!reached_end_) {
      const buffer::Window real = window(index_);
      const bool same = real.start == plan_.start && real.end == std::min(plan_.end, index_) &&
                        (!frames_ || *frames_ == real.end - real.start);
      if (!same) return std::optional<std::uint64_t>{index_};
    }
    if (auto flushed = flush(); !flushed) return core::err(flushed.error());
    if (auto done = out_.finish(); !done) return core::err(done.error());
    return std::optional<std::uint64_t>{};
  }

 private:
  bool cancelled() const { return limits_.cancel && limits_.cancel->load(); }

  buffer::Window window(std::uint64_t n) const {
    if (!start_s_ && !end_s_) return {0, n};
    // With n unbounded: where the trim says, to be checked against the real length at the end.
    return buffer::trim_window(n, rate_, end_s_.has_value(), start_s_.value_or(0.0), end_s_.value_or(0.0));
  }

  bool begin(const buffer::StreamFormat& f) {
    rate_ = f.rate;
    two_ = f.channels > 1;
    if (rate_ > MAX_BAKE_RATE) {
      failure_ =
          core::err(fmt::format("decode: a sample rate of {} Hz, more than the {} a bake takes", rate_, MAX_BAKE_RATE));
      return false;
    }
    const bool needs_length = has_fade_ || start_s_ || end_s_;
    std::uint64_t n = UNBOUNDED;
    if (assumed_) n = *assumed_;
    else if (f.frames && (f.exact || needs_length)) n = *f.frames;
    if (has_fade_ && n == UNBOUNDED) {
      // Nothing says how long the sound is: this pass only counts it.
      counting_ = true;
      return true;
    }
    assumed_n_ = n;
    plan_ = window(n);
    if (plan_.end != UNBOUNDED) frames_ = plan_.end - plan_.start;
    const effects::SoundShape shape{rate_, frames_, limits_.noise};
    for (const auto& e : chain_) {
      if (auto stage = effects::make_stage(e, shape)) stages_.push_back(std::move(stage));
    }
    left_.resize(effects::BLOCK_FRAMES);
    right_.resize(effects::BLOCK_FRAMES);
    if (auto opened = out_.open(output_, rate_); !opened) {
      failure_ = opened;
      return false;
    }
    created_ = true;
    return true;
  }

  bool take(const float* const* ch, std::size_t n) {
    if (cancelled()) return false;
    if (counting_) {
      index_ += n;
      return true;
    }
    const float* l = ch[0];
    const float* r = two_ ? ch[1] : ch[0];  // one channel is made stereo by copying it
    for (std::size_t i = 0; i < n;) {
      const std::uint64_t k = index_ + i;
      if (k < plan_.start) {
        i += static_cast<std::size_t>(std::min<std::uint64_t>(plan_.start - k, n - i));
        continue;
      }
      if (k >= plan_.end) break;
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>({effects::BLOCK_FRAMES - filled_, n - i, plan_.end - k}));
      std::copy(l + i, l + i + len, left_.begin() + static_cast<std::ptrdiff_t>(filled_));
      std::copy(r + i, r + i + len, right_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += len;
      i += len;
      if (filled_ == effects::BLOCK_FRAMES) {
        if (auto put = flush(); !put) {
          failure_ = put;
          return false;
        }
      }
    }
    index_ += n;
    // A window whose end the trim set (not the sound's assumed end) is certain once reached: the
    // rest of the sound is not read.
    if (plan_.end != UNBOUNDED && plan_.end < assumed_n_ && index_ >= plan_.end) {
      reached_end_ = true;
      return false;
    }
    return true;
  }

  core::Status flush() {
    if (filled_ == 0) return {};
    float* const ch[2] = {left_.data(), right_.data()};
    for (auto& stage : stages_) stage->run(ch, 2, filled_, emitted_);
    auto put = out_.write(left_.data(), right_.data(), filled_);
    emitted_ += filled_;
    filled_ = 0;
    return put;
  }

  const std::filesystem::path& input_;
  const std::vector<EffectSpec>& chain_;
  const std::filesystem::path& output_;
  std::optional<double> start_s_, end_s_;
  const BakeLimits& limits_;
  std::optional<std::uint64_t> assumed_;
  bool has_fade_ = false;

  bool two_ = false;
  bool created_ = false;
  bool counting_ = false;
  bool reached_end_ = false;
  core::Status failure_;
  std::uint32_t rate_ = 0;
  std::uint64_t assumed_n_ = UNBOUNDED;
  buffer::Window plan_;
  std::optional<std::uint64_t> frames_;  // the window's length, when known before the first block
  std::vector<std::unique_ptr<effects::Stage>> stages_;
  std::vector<float> left_, right_;
  std::size_t filled_ = 0;
  std::uint64_t index_ = 0;    // frames read from the sound
  std::uint64_t emitted_ = 0;  // frames run through the chain
  buffer::WavWriter out_;
};

}  // namespace

core::Status bake_chain_trimmed(const std::filesystem::path& input, const std::vector<EffectSpec>& chain,
                                const std::filesystem::path& output, std::optional<double> start_s,
                                std::optional<double> end_s, const BakeLimits& limits) {
  if (auto bounded = check_chain(chain); !bounded) return bounded;
  bool created = false;
  // Only a file this bake made is removed, never a folder or what was there before it began.
  const auto fail = [&](std::string error) -> core::Status {
    if (created) ::unlink(output.c_str());
    return core::err(std::move(error));
  };
  // A first pass on what the file states; a second when the sound proved another length; a
  // third only when counting came first.
  std::optional<std::uint64_t> assumed;
  for (int pass = 0; pass < 3; ++pass) {
    std::optional<std::mt19937_64> noise;
    BakeLimits these = limits;
    if (limits.noise != nullptr) {
      // Every pass draws the same reverb.
      noise.emplace(*limits.noise);
      these.noise = &*noise;
    }
    BakePass bake(input, chain, output, start_s, end_s, these, assumed);
    auto r = bake.run();
    created = created || bake.created();
    if (!r) return fail(r.error());
    if (!*r) {
      if (noise) *limits.noise = *noise;
      return {};
    }
    if (assumed && **r == *assumed) break;
    assumed = **r;
  }
  return fail("decode: the sound's length changed from one reading to the next");
}

core::Status bake_chain_json_trimmed(const std::filesystem::path& input, std::string_view chain_json,
                                     const std::filesystem::path& output, std::optional<double> start_s,
                                     std::optional<double> end_s, const BakeLimits& limits) {
  auto chain = parse_chain(chain_json);
  if (!chain) return core::err(fmt::format("chain json: {}", chain.error()));
  return bake_chain_trimmed(input, *chain, output, start_s, end_s, limits);
}

}  // namespace marlow::dsp
