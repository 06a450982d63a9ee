// What the sound tests share: the check that an answer's own objects keep their keys in
// ascending byte order, and a tally as a failure message shows it.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::testkit {

// Whether the keys of every object are in ascending byte order, leaving out the values under
// `foreign` keys (what a server answered, passed on as it came).
inline bool keys_sorted(const core::Json& j, const std::vector<std::string>& foreign = {}) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(last < it.key())) return false;
      first = false;
      last = it.key();
      if (std::find(foreign.begin(), foreign.end(), it.key()) != foreign.end()) continue;
      if (!keys_sorted(it.value(), foreign)) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (!keys_sorted(v, foreign)) return false;
  }
  return true;
}

}  // namespace marlow::testkit

namespace marlow::studio {

inline void PrintTo(const Moved& m, std::ostream* os) { *os << core::dump_compact(m.to_json()); }

}  // namespace marlow::studio
