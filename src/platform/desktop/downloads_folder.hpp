// The user's Downloads folder and showing a file there: where the program's downloads and
// exports land, and the file manager opened on one of them. Below every module that writes
// into that folder (the shell's downloads, the exports).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::platform::desktop {

inline constexpr const char* NO_DOWNLOADS_FOLDER = "Could not locate the Downloads directory";

// The user's Downloads folder, created when missing.
core::Result<std::filesystem::path> downloads_folder();

// Shows the file selected in the file manager, or else opens its folder; returns at once.
// `done` runs once (on the desktop module's thread): with nothing when the file manager or the
// folder opened, else with the desktop's reason.
void reveal(Webshell& shell, const std::filesystem::path& path,
            std::function<void(const std::optional<std::string>& failed)> done = {});

// The event the workspace pages hear when a file they made could not be shown: {"why"}.
inline constexpr const char* REVEAL_FAILED_EVENT = "marlow://reveal-failed";
// Shows the file as reveal does and tells the window `label` when it could not ("why" only: no
// path or name goes with it).
void reveal_telling(Webshell& shell, const std::filesystem::path& path, const std::string& label);

// Shows the file as reveal does and waits (at most `wait`) for how it went: nothing when the
// file manager or the folder opened, else the desktop's reason.
std::optional<std::string> reveal_and_wait(Webshell& shell, const std::filesystem::path& path,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10));

// A file: URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace marlow::platform::desktop
