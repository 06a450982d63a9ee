// One moment of a programme that wants a sound, as the page sends it in a pass and as the
// sound service takes it; the check that keeps a bad entry from reaching the service (which
// refuses a whole batch over one bad entry); and the reader of the batch limit a refusing server
// names in its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::studio {

struct Nomination {
  std::string id;
  double when = 0;
  double duration = 0;
  std::string description;
  std::vector<std::string> sound_tags;
  std::optional<std::string> contact_type;
  bool is_ambient = false;

  // An object (other members ignored) or the array [id, when, duration, description, sound_tags,
  // contact_type, is_ambient] of four to seven elements. Numbers of any JSON kind read as floats;
  // `contact_type` may be null, `sound_tags` and `is_ambient` may not.
  static core::Result<Nomination> from_json(const core::Json& value);
  // All seven members, keys in ascending byte order, `contact_type` null when none.
  core::Json to_json() const;
};

// Nothing when every nomination may be sent; else "bad_nomination" naming the first bad one:
// a blank description, a start that is not a finite number at or after zero, a length that is
// not a finite number above zero, or an id that an earlier nomination already has.
std::optional<Refusal> check_nominations(const std::vector<Nomination>& nominations);

// The number right after the first "the limit is" of a server's message (blanks skipped); none
// when there is no such phrase, no digits, 0, or more than 64 bits hold.
std::optional<std::uint64_t> limit_from_message(std::string_view message);

// A number in plain decimal notation, the shortest that reads back, never with an exponent:
// "0.5", "-3", "1000000000000000000000", "NaN", "inf", "-inf".
std::string plain_number(double x);
// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view s);

}  // namespace marlow::studio
