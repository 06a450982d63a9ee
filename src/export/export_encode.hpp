// The native exports' side of destinations: where one export writes its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::export_encode {

struct Output {
  std::string path;          // as text (invalid UTF-8 replaced)
  bool chosen = false;       // the place came from a destination token
  bool may_replace = false;  // the user confirmed this very path in the Save panel
};

// The output place of one export. A token redeemed by exports::take gives its path unchanged
// (chosen; may_replace only when the Save panel confirmed that path), and a failure of take is
// the failure. Without a token: exports::safe_name of the name and extension, made free by
// exports::non_colliding in the Downloads folder itself (never the remembered folder).
core::Result<Output> destination(const std::optional<std::string>& token, std::string_view name, std::string_view ext);

}  // namespace marlow::export_encode
