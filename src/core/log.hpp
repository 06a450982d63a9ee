// The one logger. Every record carries a target, the module path of the code that wrote it
// ("marlow_desktop_lib::quit_flush"), and goes to standard error and, once opened, the log file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace marlow::core {

enum class Level { Trace, Debug, Info, Warn, Error };

// The file keeps records from info up; MARLOW_LOG_LEVEL=debug (or trace) lets more in.
inline constexpr const char* LOG_LEVEL_ENV = "MARLOW_LOG_LEVEL";
// When the next record would take the file past this size it becomes "<name>.1.<ext>" (replacing
// an older one) and a new file starts: at most two files, each about this size.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = std::size_t{10} << 20;

// The lowest level the file keeps: info, or debug/trace when LOG_LEVEL_ENV says so (any other
// word keeps info).
Level file_log_level();

// Opens (appending) the log file beside standard error. Creates its folder. Returns false and
// keeps logging to standard error alone when the file cannot be opened.
bool open_log_file(const std::filesystem::path& file, std::size_t max_bytes = LOG_FILE_MAX_BYTES);
std::filesystem::path log_file_path();  // empty until opened

void log_line(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
  log_line(target, level, fmt::format(f, std::forward<Args>(args)...));
}

// Flushes the file; called at exit and by tests.
void flush_log();

}  // namespace marlow::core
