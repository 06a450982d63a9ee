// The frame describer as the analysis spine sees it: a narrow context a caller hands in (it may
// carry the shots it already knows, and it describes the frames of a source's shots), the address
// of a shots payload, the parameters that identify a descriptions record and whether a
// descriptions payload is complete enough to keep.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::local_eyes {

struct DescribeInput {
  std::filesystem::path source;
  std::string source_sha256;
  std::filesystem::path cache_root;
  std::string shots;
  std::filesystem::path scratch;
  std::function<void(const core::Json&)> observer;
  std::function<bool()> keep_going;
};

// What the shot-description queue and the paper-edit units job hand to the spine.
class Context {
 public:
  virtual ~Context() = default;
  // Shots the caller already knows; they take the place of the spine's shots seed.
  virtual std::optional<std::string> shots_payload() const = 0;
  // The descriptions payload (JSON text) of the source's shots, or one sentence.
  virtual core::Result<std::string> describe(const DescribeInput& input) const = 0;
};

// Hands the work to the context whole and passes its answer on unchanged.
core::Result<std::string> run(const Context& context, const DescribeInput& input);

// A 16-character address of the shots' cut boundaries ("t_ms" of each boundary in order, joined
// with ","), or of the raw text when it is not JSON.
std::string shots_address(std::string_view shots);
// The parameters that identify a descriptions record for these shots.
std::map<std::string, std::string> track_params(std::string_view shots);
// True only when the payload is JSON whose "complete" is the boolean true.
bool is_complete(std::string_view payload);

}  // namespace marlow::local_eyes
