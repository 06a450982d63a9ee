// The names a file may take in the user's Downloads folder: which extensions may be saved, how a
// name the page or a server suggests is cleaned, and how a name is borrowed from the address,
// the Content-Disposition or the Content-Type when the page's own will not do. Pure rules, no
// I/O: the shell's downloads and the stems archive (and the tests) ask them; where the file then
// goes is platform/desktop's file placement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::download_names {

// Whether the extension (any case, without its dot) may be saved; the wide list adds
// spreadsheets, edit lists and archives.
bool download_ext_allowed(std::string_view ext, bool allow_wide);
// A suggested name cleaned: last path piece, no control characters, ":" as "-", trimmed, no
// leading dots. May be empty.
std::string clean_download_stem(std::string_view name);
// The name to save under, or the refusal sentence ("refused: ...").
core::Result<std::string> safe_download_name(std::string_view name, bool allow_wide);
// The page's name, borrowing an extension from the address, the Content-Disposition or the
// Content-Type when its own will not do. Header texts are given only when printable.
core::Result<std::string> resolve_download_name(std::string_view requested, std::string_view url,
                                                const std::optional<std::string>& disposition,
                                                const std::optional<std::string>& content_type, bool allow_wide);

}  // namespace marlow::download_names
