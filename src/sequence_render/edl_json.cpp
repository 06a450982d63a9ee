/*
 * Turns JSON text into a Node tree, converts that tree to and from core::Json, and prints values
 * the way JavaScript does. Parser walks the text once with one cursor and an explicit stack of
 * open containers; its helpers leave a message in error_, and run() adds the byte position. Text
 * that may hold lone surrogate escapes has to go through well_formed_json before parse_members,
 * which refuses them. The mending works on raw text and shares only the hexadecimal and surrogate
 * helpers with the parser.
 */
#include "sequence_render/edl_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace marlow::edl_json {

// The case numbers are positions in Node's variant, so reordering its alternatives breaks this
// switch and the others in this file. A node that is not a number gives 0, and integers beyond
// 2^53 may be rounded.
double Node::as_double() const {
  switch (v.index()) {
    case 2: return static_cast<double>(std::get<std::int64_t>(v));
    case 3: return static_cast<double>(std::get<std::uint64_t>(v));
    case 4: return std::get<double>(v);
    default: return 0;
  }
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at s[at..at+4), or nothing.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// UTF-16 writes a code point above U+FFFF as a high unit followed by a low one; either alone is
// not a character.
bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Parses one text and is then spent, since the cursor is not reset. Inside the helpers, false or
// nullptr means that error_ has been set.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  core::Result<Node> run() {
    Node root;
    std::vector<Node*> open;  // containers not yet closed, innermost last
    // slot is the node the next value is written into. The raw pointers here and in open stay
    // valid because only the innermost open container grows: a reallocation moves its finished
    // children, never a node that is still on the stack.
    Node* slot = &root;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return fail("the text ends where a value was expected");
      const char c = s_[i_];
      bool closed = true;
      if (c == '{' || c == '[') {
        // Checked before the push, so with max_depth 2 the text [[1]] passes and [[[1]]] is
        // refused at its third bracket.
        if (open.size() >= max_depth_) return core::err(core::too_deep_message(max_depth_));
        ++i_;
        if (c == '{') slot->v = NodeObject{};
        else slot->v = NodeArray{};
        open.push_back(slot);
        skip_ws();
        if (c == '{' && peek() != '}') {
          if (!(slot = next_member(*slot))) return fail(error_);
          closed = false;
        } else if (c == '[' && peek() != ']') {
          auto& items = std::get<NodeArray>(slot->v);
          slot = &items.emplace_back();
          closed = false;
        } else {
          // An empty container is closed on the spot. closed stays true, so the loop below treats
          // it like any finished value.
          ++i_;
          open.pop_back();
        }
      } else if (!scalar(*slot)) {
        return fail(error_);
      }
      if (!closed) continue;
      // After a value: close what ends here, or step to the next element.
      for (;;) {
        // An empty stack means the root value is complete, and only whitespace may follow it.
        if (open.empty()) {
          skip_ws();
          if (i_ != s_.size()) return fail("unexpected text after the value");
          return root;
        }
        Node* top = open.back();
        skip_ws();
        const char d = peek();
        if (top->is_object()) {
          if (d == ',') {
            ++i_;
            skip_ws();
            // A key is mandatory after the comma, so {"a":1,} fails here.
            if (!(slot = next_member(*top))) return fail(error_);
            break;
          }
          if (d == '}') {
            ++i_;
            open.pop_back();
            continue;
          }
          return fail("expected ',' or '}'");
        }
        if (d == ',') {
          ++i_;
          // The new element starts as null and is filled on the next round. In [1,] that round
          // meets ']' where a value should be and fails.
          slot = &std::get<NodeArray>(top->v).emplace_back();
          break;
        }
        if (d == ']') {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail("expected ',' or ']'");
      }
    }
  }

 private:
  // At the end of the text this gives a NUL, which matches no token, so callers can compare
  // without a bounds check.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  core::Err<std::string> fail(const std::string& what) const {
    return core::err(fmt::format("{} at byte {}", what, i_));
  }
  bool set_error(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // Reads `"key":` and opens its slot in the object.
  Node* next_member(Node& object) {
    if (peek() != '"') {
      set_error("expected a key in double quotes");
      return nullptr;
    }
    std::string key;
    if (!string(key)) return nullptr;
    skip_ws();
    if (peek() != ':') {
      set_error("expected ':' after a key");
      return nullptr;
    }
    ++i_;
    auto& members = std::get<NodeObject>(object.v);
    // The key is appended without looking for an earlier one, which is how duplicates survive. The
    // returned pointer holds until this object gains another member.
    return &members.emplace_back(std::move(key), Node{}).second;
  }

  bool literal(std::string_view word) {
    // Only the word itself is compared. In "truex" the word passes and the x is then rejected by
    // run() as stray text.
    if (s_.substr(i_, word.size()) != word) return set_error("expected a value");
    i_ += word.size();
    return true;
  }

  bool scalar(Node& out) {
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out.v = std::move(text);
      return true;
    }
    if (c == 't') {
      if (!literal("true")) return false;
      out.v = true;
      return true;
    }
    if (c == 'f') {
      if (!literal("false")) return false;
      out.v = false;
      return true;
    }
    if (c == 'n') {
      if (!literal("null")) return false;
      out.v = std::monostate{};
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    return set_error("expected a value");
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    // Room for the whole literal at once: a text of many megabytes is not grown by doubling.
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // No escape decodes to more bytes than it takes up (\n goes from 2 to 1, a surrogate pair from
    // 12 to 4), so this is enough room. The min is needed because a backslash as the last byte
    // carries end one past the text.
    out.reserve(std::min(end, s_.size()) - i_);
    for (;;) {
      // The plain run up to the next quote, backslash or control byte goes over in one piece.
      std::size_t j = i_;
      while (j < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[j]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++j;
      }
      const std::string_view run = s_.substr(i_, j - i_);
      // Runs break only at ASCII bytes, so a multi-byte character is never cut in two before this
      // check. On failure i_ still points at the start of the run, and that is the position
      // reported.
      if (!core::is_valid_utf8(run)) return set_error("a string holds bytes that are not UTF-8");
      out.append(run);
      i_ = j;
      if (i_ >= s_.size()) return set_error("the text ends inside a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return set_error("a string holds a raw control character");
      if (i_ + 1 >= s_.size()) return set_error("the text ends inside a string");
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto u = hex4(s_, i_);
          if (!u) return set_error("a \\u escape without four hexadecimal digits");
          i_ += 4;
          char32_t cp = *u;
          if (is_high(*u)) {
            const auto lo =
                (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? hex4(s_, i_ + 2) : std::nullopt;
            if (!lo || !is_low(*lo)) return set_error("a lone surrogate escape");
            i_ += 6;
            cp = 0x10000 + ((*u - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (is_low(*u)) {
            return set_error("a lone surrogate escape");
          }
          core::append_utf8(out, cp);
          break;
        }
        default: return set_error("an unknown escape in a string");
      }
    }
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number(Node& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is refused as
    // unexpected text.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return set_error("a number without digits");
    }
    bool whole = true;
    if (peek() == '.') {
      ++i_;
      whole = false;
      if (!digits()) return set_error("a number without digits after its point");
    }
    // Zero can mean "no exponent" because at least one digit comes before any exponent mark.
    std::size_t exponent_at = 0;
    if (peek() == 'e' || peek() == 'E') {
      exponent_at = i_;
      ++i_;
      whole = false;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return set_error("a number without digits in its exponent");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // A whole number too large for its 64-bit type drops through to the double below, so
    // 18446744073709551616 becomes 2^64 as a double.
    if (whole) {
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          out.v = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc{}) {
          out.v = n;
          return true;
        }
      }
    }
    double x = 0;
    const auto r = std::from_chars(first, last, x);
    // The error code does not tell too large from too small, so the text itself is examined. The
    // exponent's position is passed relative to the number's start.
    if (r.ec == std::errc::result_out_of_range) {
      x = beyond_range(s_.substr(start, i_ - start), exponent_at ? exponent_at - start : std::string_view::npos);
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return set_error("a number that does not read");
    }
    out.v = x;
    return true;
  }

  // What JSON.parse makes of a number outside the double range: infinity past the top, zero
  // below the smallest. Which side is told by the place of the first significant digit.
  static double beyond_range(std::string_view text, std::size_t exponent_at) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view mantissa = text.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::size_t k = exponent_at + 1;
      bool minus = false;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) minus = text[k++] == '-';
      // The cap keeps a very long exponent from overflowing the integer while leaving it far
      // outside the double range.
      for (; k < text.size(); ++k) exponent = std::min<long long>(exponent * 10 + (text[k] - '0'), 1'000'000'000);
      if (minus) exponent = -exponent;
    }
    // The decimal place of the first significant digit (1.0 is at 0, 0.01 at -2).
    long long integer_digits = 0, index = 0, first = -1;
    bool after_point = false;
    for (char c : mantissa) {
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (c < '0' || c > '9') continue;
      if (!after_point) ++integer_digits;
      if (first < 0 && c != '0') first = index;
      ++index;
    }
    if (first < 0) return negative ? -0.0 : 0.0;
    // For 1e400 this is 1 - 1 - 0 + 400 = 400, so infinity. For 0.001e-400 it is 1 - 1 - 3 - 400 =
    // -403, so zero. The sign of place is enough, because only numbers already found out of range
    // get here.
    const long long place = integer_digits - 1 - first + exponent;
    const double big = std::numeric_limits<double>::infinity();
    if (place > 0) return negative ? -big : big;
    return negative ? -0.0 : 0.0;
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

core::Result<Node> parse_members(std::string_view text, std::size_t max_depth) { return Parser(text, max_depth).run(); }

// Recurses once per nesting level, so the depth limit given to the parser also bounds the stack
// used here.
core::Json to_json(const Node& node) {
  switch (node.v.index()) {
    case 0: return nullptr;
    case 1: return node.as_bool();
    case 2: return std::get<std::int64_t>(node.v);
    case 3: return std::get<std::uint64_t>(node.v);
    case 4: return std::get<double>(node.v);
    case 5: return node.as_string();
    case 6: {
      core::Json out = core::Json::array();
      for (const auto& item : node.items()) out.push_back(to_json(item));
      return out;
    }
    default: {
      core::Json out = core::Json::object();
      auto& object = out.get_ref<core::Json::object_t&>();
      // ordered_json looks keys up one by one; an index keeps a wide object linear.
      std::unordered_map<std::string_view, std::size_t> at;
      for (const auto& [key, value] : node.members()) {
        // object.size() is the position a new key is about to take. For {"a":1,"b":2,"a":3} the
        // second "a" finds position 0 and overwrites it, giving {"a":3,"b":2}. The index holds
        // views into the node's own keys, which outlive it.
        const auto [it, fresh] = at.try_emplace(key, object.size());
        if (fresh) object.emplace_back(key, to_json(value));
        else (object.begin() + static_cast<std::ptrdiff_t>(it->second))->second = to_json(value);
      }
      return out;
    }
  }
}

Node from_json(const core::Json& value) {
  Node out;
  switch (value.type()) {
    case core::Json::value_t::boolean: out.v = value.get<bool>(); break;
    // Signedness follows the stored type, not the value: a 5 held as a signed integer gives
    // nothing from as_unsigned(), while a parsed 5 does.
    case core::Json::value_t::number_integer: out.v = value.get<std::int64_t>(); break;
    case core::Json::value_t::number_unsigned: out.v = value.get<std::uint64_t>(); break;
    case core::Json::value_t::number_float: out.v = value.get<double>(); break;
    case core::Json::value_t::string: out.v = value.get<std::string>(); break;
    case core::Json::value_t::array: {
      NodeArray items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_json(item));
      out.v = std::move(items);
      break;
    }
    case core::Json::value_t::object: {
      NodeObject members;
      members.reserve(value.size());
      for (const auto& [key, item] : value.items()) members.emplace_back(key, from_json(item));
      out.v = std::move(members);
      break;
    }
    // Null leaves the node at its default, which is null as well.
    default: break;
  }
  return out;
}

std::string describe(const Node& node) {
  if (node.is_float() && !std::isfinite(node.as_double()))
    return fmt::format("floating point `{}inf`", node.as_double() < 0 ? "-" : "");
  // An empty container stands in for the real one, so a large subtree is not converted just to be
  // named.
  if (node.is_array()) return core::describe(core::Json::array());
  if (node.is_object()) return core::describe(core::Json::object());
  return core::describe(to_json(node));
}

std::string js_number(double x) {
  if (std::isnan(x)) return "NaN";
  // Negative zero compares equal to 0 as well, so it prints without a sign.
  if (x == 0) return "0";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  // The shortest digits that read back to x, from the scientific form d.ddde±x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a leading plus, so that sign is skipped, while a minus is left for
  // it to read.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // where the point goes, counted from the first digit
  std::string out = x < 0 ? "-" : "";
  // Whole numbers are padded with zeros: 1500 has digits 15 and n = 4, so two zeros follow. The
  // limit of 21 prints 1e20 in full and leaves 1e21 to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // For 0.00015 the digits are 15 and n is -3, so three zeros go in after the point. 0.000001 (n
    // = -5) still lands here, while 1e-7 (n = -6) takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", n - 1 >= 0 ? "+" : "-", std::abs(n - 1));
  }
  return out;
}

namespace {
void append_js(std::string& out, const Node& node) {
  switch (node.v.index()) {
    case 0: out += "null"; break;
    case 1: out += node.as_bool() ? "true" : "false"; break;
    case 2:
    case 3:
    // Integers pass through double too, as a JavaScript number would, so 9007199254740993 prints
    // as 9007199254740992.
    case 4: out += js_number(node.as_double()); break;
    case 5: out += node.as_string(); break;
    case 6: {
      bool first = true;
      for (const auto& item : node.items()) {
        if (!first) out += ',';
        first = false;
        // Null is left out only as an element; at the top level it prints "null". Nested arrays
        // add no brackets, so [1,null,[2,3]] gives "1,,2,3".
        if (!item.is_null()) append_js(out, item);
      }
      break;
    }
    default: out += "[object Object]"; break;
  }
}
}  // namespace

std::string js_string(const Node& node) {
  std::string out;
  append_js(out, node);
  return out;
}

std::string js_string(const core::Json& value) { return js_string(from_json(value)); }

namespace {
// Calls mend(at) for each \u escape of a lone surrogate inside a string literal, in order.
template <typename Mend>
void lone_surrogate_escapes(std::string_view s, Mend mend) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only unescaped quotes get here, because the escape handling below steps over the byte after
    // a backslash.
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    const auto u = (i + 1 < s.size() && s[i + 1] == 'u') ? hex4(s, i + 2) : std::nullopt;
    // Other escapes are two bytes long. Skipping the second one keeps an escaped backslash
    // followed by ud800 from being read as a surrogate escape.
    if (!u) {
      ++i;  // the escaped byte, a quote included, is not looked at
      continue;
    }
    // When the second escape is not a low unit, only the first is mended and the second is looked
    // at afresh, as it may begin a valid pair of its own.
    if (is_high(*u) && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      if (const auto lo = hex4(s, i + 8); lo && is_low(*lo)) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (is_high(*u) || is_low(*u)) {
      if (!mend(i)) return;
    }
    // Together with the loop's own step this passes the six bytes of the escape, just as the 11
    // above passes the twelve of a pair.
    i += 5;
  }
}
}  // namespace

bool needs_mending(std::string_view text) {
  bool found = false;
  // The assignment sets found and its negation returns false, which stops the scan at the first
  // hit.
  lone_surrogate_escapes(text, [&](std::size_t) { return !(found = true); });
  return found;
}

std::string well_formed_json(std::string text) {
  if (!needs_mending(text)) return text;
  std::string mended;
  // The replacement is six bytes, as is each escape it replaces, so the result has exactly the
  // length of the input.
  mended.reserve(text.size());
  std::size_t copied = 0;  // text[0..copied) is already in `mended`
  lone_surrogate_escapes(text, [&](std::size_t at) {
    // Copies the untouched stretch since the last mend; moving copied past the escape drops the
    // original six bytes.
    mended.append(text, copied, at - copied);
    mended += "\\ufffd";
    copied = at + 6;
    return true;
  });
  // What follows the last mended escape still has to be copied.
  mended.append(text, copied, std::string::npos);
  return mended;
}

}  // namespace marlow::edl_json
