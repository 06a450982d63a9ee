// The captions document of one media: the timed words the editor page shows as captions and
// the caption style chosen for them, kept per (project, media) in the shared document store.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "documents/document_store.hpp"

namespace marlow::editor_captions {

inline constexpr std::size_t MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_WORDS = 200'000;
// Holds every write of a captions document from its read of the stored file to its rename.
extern std::mutex WRITES;

const documents::Kind& kind();

using documents::is_format;
// What is wrong with a caption word (empty, over 64 characters, a control character or line
// break, an invisible format character), or none.
std::optional<std::string> text_problem(std::string_view text);
// The document's stored bytes, or the refusal "captions: <where> <problem>".
core::Result<std::string> checked_bytes(const core::Json& doc, std::string_view project, std::string_view media);

// The commands: the stored document or null; the document as stored with its new stamp.
core::Result<core::Json> editor_captions_get(const core::Caller& caller, const std::string& project,
                                             const std::string& media);
core::Result<core::Json> editor_captions_put(const core::Caller& caller, const std::string& project,
                                             const std::string& media, const core::Json& doc);

}  // namespace marlow::editor_captions
