#include "core/caller.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/url.hpp"

namespace marlow::core {

bool page_allowed(std::string_view label, std::string_view page_url, std::string_view target) {
  if (label != MAIN_WINDOW_LABEL) return false;
  const Origin page = origin_of(page_url);
  const Origin own = origin_of(target);
  // Origin equality is false whenever either side is opaque.
  return page == own;
}

std::string refusal_for(std::string_view area) { return fmt::format("{}: {}", area, NOT_MAIN_WINDOW); }

std::string app_data_dir_unavailable() { return fmt::format("app_data_dir unavailable: {}", NO_DATA_HOME); }

Result<std::filesystem::path> gate(const Caller& caller, std::string_view target, const GateTexts& texts) {
  if (!page_allowed(caller.label, caller.page_url, target)) return err(texts.refused);
  auto dir = app_data_dir();
  if (!dir) return err(texts.no_data_dir);
  return *dir;
}

}  // namespace marlow::core
