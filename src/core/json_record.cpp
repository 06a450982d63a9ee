#include "core/json_record.hpp"

#include <cmath>
#include <cstdint>
#include <set>

namespace marlow::core::record {

Result<Json, ParseRefusal> parse(std::string_view text, std::size_t max_depth, Repeats repeats) {
  if (text_nests_deeper_than(text, max_depth))
    return Err{ParseRefusal{ParseRefusal::Why::TooDeep, {}, too_deep_message(max_depth)}};
  // The keys of every object still open, innermost last; the parser itself keeps only the last
  // of two equal keys and says nothing.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (repeated || open.empty() || (repeats == Repeats::TopLevel && open.size() != 1)) break;
        if (!open.back().insert(parsed.get_ref<const std::string&>()).second)
          repeated = parsed.get_ref<const std::string&>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text, watch);
    if (repeated) {
      std::string message = fmt::format("duplicate field `{}`", *repeated);
      return Err{ParseRefusal{ParseRefusal::Why::Repeated, std::move(*repeated), std::move(message)}};
    }
    return value;
  } catch (const Json::exception& e) {
    return Err{ParseRefusal{ParseRefusal::Why::NotJson, {}, parse_message(e.what())}};
  }
}

Status text(const Json& v, std::string& out) {
  auto got = read_string(v);
  if (!got) return err(got.error());
  out = std::move(*got);
  return {};
}

Status u64(const Json& v, std::uint64_t& out) {
  auto got = read_u64(v);
  if (!got) return err(got.error());
  out = *got;
  return {};
}

Status i64(const Json& v, std::int64_t& out) {
  auto got = read_i64(v);
  if (!got) return err(got.error());
  out = *got;
  return {};
}

Status u32(const Json& v, std::uint32_t& out) {
  auto got = read_u64(v);
  if (!got) return err(got.error());
  if (*got > UINT32_MAX) return err(fmt::format("invalid value: {}, expected u32", describe(v)));
  out = static_cast<std::uint32_t>(*got);
  return {};
}

Status boolean(const Json& v, bool& out) {
  auto got = read_bool(v);
  if (!got) return err(got.error());
  out = *got;
  return {};
}

Status finite(const Json& v, double& out) {
  auto got = read_f64(v);
  if (!got) return err(got.error());
  if (!std::isfinite(*got)) return err(fmt::format("invalid value: {}, expected a finite f64", describe(v)));
  out = *got;
  return {};
}

Status text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence of strings", describe(v)));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    std::string s;
    if (auto st = text(item, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Status as_written(const Json& v, Json& out) {
  out = v;
  return {};
}

}  // namespace marlow::core::record
