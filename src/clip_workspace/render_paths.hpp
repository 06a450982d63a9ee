// Where a clip workspace render lands: the file name a page asks for made safe (its last path
// piece, no control characters, no leading dots, trimmed, ".mp4" unless it ends so in any case)
// and the first free "{stem} (n){ext}" of it in the user's Downloads folder. A render claims its
// name by creating the file exclusively, so two renders of one name never share a path, and
// leaves room in it for the hidden files it writes beside the clip under names made of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/desktop/file_placement.hpp"

namespace marlow::clip_workspace {

inline constexpr const char* DEFAULT_OUT_NAME = "Trimhall_Clip.mp4";
// The longest name handed out, in bytes, before " (999)" is added: file systems stop at 255.
inline constexpr std::size_t OUT_NAME_MAX = 240;

// The requested text as a file name (never empty, never holding "/" or a control character),
// its stem cut on a character boundary so that the name is at most `max_bytes` long.
std::string out_file_name(std::string_view requested, std::size_t max_bytes = OUT_NAME_MAX);
// Candidate n of a made-safe name in a folder (n = 0: the name itself, else "{stem} (n){ext}").
std::filesystem::path out_candidate(const std::filesystem::path& folder, std::string_view name, int n);

// The first candidate nothing occupies (not even a dangling link), in `folder`. Creates nothing.
// All 1000 taken: platform::desktop::ALL_TAKEN; a candidate that cannot be checked: a sentence.
core::Result<std::filesystem::path> resolve_out_path_in(const std::filesystem::path& folder,
                                                        std::string_view requested);
// The same in the user's Downloads folder; "Could not locate the Downloads directory" without one.
core::Result<std::filesystem::path> resolve_out_path(std::string_view requested);

// The first free candidate, created empty and exclusively (never through a link) so that no
// other render takes it; the caller closes the descriptor and removes the file with
// platform::desktop::remove_if_ours when its render fails. `siblings` are the forms of the hidden
// files the render writes beside it: the name is shortened (its stem, never its extension) until
// every numbered candidate and every sibling of it fits in a file name.
core::Result<platform::desktop::CreatedFile> claim_out_path_in(const std::filesystem::path& folder,
                                                               std::string_view requested,
                                                               const platform::desktop::SiblingForms& siblings = {});
core::Result<platform::desktop::CreatedFile> claim_out_path(std::string_view requested);

}  // namespace marlow::clip_workspace
