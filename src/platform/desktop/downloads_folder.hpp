// The user's Downloads folder and showing a file there: where the program's downloads and
// exports land, and the file manager opened on one of them. Below every module that writes
// into that folder (the shell's downloads, the exports).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::platform::desktop {

inline constexpr const char* NO_DOWNLOADS_FOLDER = "Could not locate the Downloads directory";

// The user's Downloads folder, created when missing.
core::Result<std::filesystem::path> downloads_folder();

// Shows the file selected in the file manager, or else opens its folder; returns at once.
void reveal(Webshell& shell, const std::filesystem::path& path);

// A file: URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace marlow::platform::desktop
