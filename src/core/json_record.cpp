/*
 * Parses JSON text while watching for repeated member names, and reads single values into typed
 * variables. parse scans the depth, then sends the library's parse events through UniqueKeys,
 * which notes a repeat and passes each event on to the tree builder. Its refusal carries a kind,
 * so callers can tell depth, repeats and bad syntax apart. The readers below it wrap those of
 * core/json and write to their output only on success, so a refused value leaves the variable as
 * it was.
 */
#include "core/json_record.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marlow::core::record {

namespace {

// The library's own tree builder, told of every event, with the keys of every object still open
// (innermost last) kept beside it: the builder keeps only the last of two equal keys and says
// nothing. (The library's callback parser would do the same watching, but it searches an array's
// whole contents each time one of its objects closes, which is quadratic in the array's length.)
class UniqueKeys {
 public:
  // The builder fills `out` through a reference, so `out` must outlive this object.
  UniqueKeys(Json& out, Repeats repeats) : build_(out), repeats_(repeats) {}

  bool null() { return build_.null(); }
  bool boolean(bool v) { return build_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return build_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return build_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return build_.number_float(v, s); }
  bool string(Json::string_t& v) { return build_.string(v); }
  bool binary(Json::binary_t& v) { return build_.binary(v); }
  bool start_object(std::size_t n) {
    // Each object gets its own set, so {"a":{"a":1}} repeats nothing. Arrays push none, so an
    // object directly inside an outermost array still counts as the first level.
    open_.emplace_back();
    return build_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // Without Repeats::Anywhere, names are checked only while a single object is open: in
    // {"a":{"b":1,"b":2}} the inner repeat goes unnoticed. Only the first repeat is kept, and
    // after it no more names are collected.
    if (!repeated_ && !open_.empty() && (repeats_ == Repeats::Anywhere || open_.size() == 1) &&
        !open_.back().insert(k).second)
      repeated_ = k;
    // Parsing goes on after a repeat, so a syntax error later in the text is still found and is
    // the one reported.
    return build_.key(k);
  }
  bool end_object() {
    if (!open_.empty()) open_.pop_back();
    return build_.end_object();
  }
  bool start_array(std::size_t n) { return build_.start_array(n); }
  bool end_array() { return build_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    // The builder throws the exception it is given, which takes control to the catch in parse,
    // past the check for repeats.
    return build_.parse_error(at, token, e);
  }

  std::optional<std::string>& repeated() { return repeated_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> build_;
  Repeats repeats_;
  std::vector<std::set<std::string>> open_;
  std::optional<std::string> repeated_;
};

}  // namespace

Result<Json, ParseRefusal> parse(std::string_view text, std::size_t max_depth, Repeats repeats) {
  if (text_nests_deeper_than(text, max_depth))
    return Err{ParseRefusal{ParseRefusal::Why::TooDeep, {}, too_deep_message(max_depth)}};
  try {
    Json value;
    UniqueKeys watch(value, repeats);
    Json::sax_parse(text, &watch);
    if (auto& repeated = watch.repeated()) {
      // The message is made before the name is moved into the refusal, as the move may leave the
      // name empty.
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
  // 4294967295 is the largest accepted; 4294967296 passes read_u64 and is refused here.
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
  // JSON text cannot spell NaN or infinity, so this catches values that were built in code.
  if (!std::isfinite(*got)) return err(fmt::format("invalid value: {}, expected a finite f64", describe(v)));
  out = *got;
  return {};
}

Status text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence of strings", describe(v)));
  // Gathered apart and moved over at the end, so a list whose third item is no string leaves `out`
  // untouched. An empty array gives an empty list.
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

// Takes any value, null included, as a full copy that does not depend on `v` afterwards.
Status as_written(const Json& v, Json& out) {
  out = v;
  return {};
}

}  // namespace marlow::core::record
