/*
 * Forwards description work to the caller's context and derives the keys and checks a stored
 * result needs. track_params wraps the address that shots_address computes, so two payloads with
 * the same cut times share one record whatever else differs in them.
 */
#include "models/local_eyes.hpp"

#include "analysis/perception_spine.hpp"

namespace marlow::local_eyes {

core::Result<std::string> run(const Context& context, const DescribeInput& input) { return context.describe(input); }

std::string shots_address(std::string_view shots) {
  auto doc = core::parse_json(shots);
  if (!doc) return perception_spine::transcript_address(shots);
  // The boundaries as their times, each written compact, so an address changes exactly when a cut
  // moves, appears or goes.
  std::string canonical;
  const core::Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("boundaries");
    if (it != doc->end() && it->is_array()) list = &*it;
  }
  // JSON without a "boundaries" array leaves the text empty, so it gets the same address as an
  // empty list.
  if (list) {
    bool first = true;
    for (const auto& b : *list) {
      if (!first) canonical += ',';
      first = false;
      const core::Json* t = nullptr;
      if (b.is_object()) {
        auto it = b.find("t_ms");
        if (it != b.end()) t = &*it;
      }
      // Boundaries at 0 and 1200 give "0,1200". An entry without "t_ms" goes in whole, so it still
      // affects the address.
      canonical += t ? core::dump_compact(*t) : core::dump_compact(b);
    }
  }
  return perception_spine::transcript_address(canonical);
}

std::map<std::string, std::string> track_params(std::string_view shots) { return {{"sh", shots_address(shots)}}; }

bool is_complete(std::string_view payload) {
  auto doc = core::parse_json(payload);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("complete");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace marlow::local_eyes
