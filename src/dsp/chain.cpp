#include "dsp/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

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

// Effect names and their processors; any other name is passed over.
void run_effect(buffer::AudioBuf& buf, const EffectSpec& e) {
  const core::Json& p = e.parameters;
  const core::Json& a = e.automation;
  if (e.effect == "gain") return effects::apply_gain(buf, p, a);
  if (e.effect == "fade" || e.effect == "fadeinout") return effects::apply_fade(buf, p);
  if (e.effect == "delay") return effects::apply_delay(buf, p, a);
  if (e.effect == "filter") return effects::apply_filter(buf, p, a);
  if (e.effect == "reverb") return effects::apply_reverb(buf, p);
  if (e.effect == "eq") return effects::apply_eq(buf, p);
  if (e.effect == "smootheq") return effects::apply_smootheq(buf, p);
  if (e.effect == "compressor") return effects::apply_compressor(buf, p);
  if (e.effect == "pan") return effects::apply_pan(buf, p, a);
}

}  // namespace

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
    return core::err(fmt::format("chain: {} effects, more than the {} a chain may hold", chain.size(), MAX_CHAIN_EFFECTS));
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

core::Status bake_chain_trimmed(const std::filesystem::path& input, const std::vector<EffectSpec>& chain,
                                const std::filesystem::path& output, std::optional<double> start_s,
                                std::optional<double> end_s, const BakeLimits& limits) {
  if (auto bounded = check_chain(chain); !bounded) return bounded;
  const auto cancelled = [&] { return limits.cancel && limits.cancel->load(); };
  // The chain works on two channels: more are never held.
  auto decoded = buffer::decode_input(input, {limits.max_frames, 2, limits.cancel});
  if (cancelled()) return core::err(std::string(CANCELLED));
  if (!decoded) return core::err(decoded.error());
  buffer::AudioBuf& buf = *decoded;
  if (start_s || end_s) buf.clip_secs(end_s.has_value(), start_s.value_or(0.0), end_s.value_or(0.0));
  buf.ensure_channels(2);
  for (const auto& e : chain) {
    if (cancelled()) return core::err(std::string(CANCELLED));
    run_effect(buf, e);
  }
  auto written = buffer::write_wav(buf, output, limits.cancel);
  if (cancelled()) return core::err(std::string(CANCELLED));
  return written;
}

core::Status bake_chain_json_trimmed(const std::filesystem::path& input, std::string_view chain_json,
                                     const std::filesystem::path& output, std::optional<double> start_s,
                                     std::optional<double> end_s, const BakeLimits& limits) {
  auto chain = parse_chain(chain_json);
  if (!chain) return core::err(fmt::format("chain json: {}", chain.error()));
  return bake_chain_trimmed(input, *chain, output, start_s, end_s, limits);
}

}  // namespace marlow::dsp
