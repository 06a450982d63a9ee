#include "export/export_encode.hpp"

#include "core/text.hpp"
#include "export/exports.hpp"
#include "platform/desktop/downloads_folder.hpp"

namespace marlow::export_encode {

core::Result<Output> destination(const std::optional<std::string>& token, std::string_view name, std::string_view ext) {
  auto taken = exports::take(token);
  if (!taken) return core::err(taken.error());
  if (*taken) {
    return Output{core::to_valid_utf8((*taken)->path.string()), true, (*taken)->confirmed};
  }
  auto downloads = platform::desktop::downloads_folder();
  if (!downloads) return core::err(std::string(exports::NO_DOWNLOADS));
  const auto path = exports::non_colliding(*downloads, exports::safe_name(name, ext));
  return Output{core::to_valid_utf8(path.string()), false, false};
}

}  // namespace marlow::export_encode
