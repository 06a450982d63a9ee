// The small pieces of the sound service's older project route: the multipart form of the
// source upload, reading the source file, its file name, the rows of a paged listing, the name
// of the project the program keeps on the service, and the hours-minutes-seconds text of a
// duration. None keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "studio/sound_client.hpp"

namespace marlow::sound {

// The largest source the older route uploads: 2 GiB (exactly that passes).
inline constexpr std::uint64_t MAX_SOURCE_BYTES = std::uint64_t{1} << 31;

// "----MarlowDesktop" and the Unix time and the process id in lower-case hexadecimal.
std::string upload_boundary(std::int64_t now_s, long pid);

// The form: each text field, then the file part (application/octet-stream), then the closing
// line, CRLF line ends. In a field name and the file name a double quote, CR and LF are written
// %22, %0D and %0A (as browsers do), so no name can end its quotes or forge a header line;
// values and the file's bytes go as they are.
std::string multipart_body(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view file_field, std::string_view file_name, std::string_view bytes);

// The whole source file. "source_too_large" above MAX_SOURCE_BYTES (nothing read), "no_source"
// with the system's reason when it cannot be read; a FIFO, a device or a folder is refused as
// "no_source" before any read (reading one would block or never end).
Outcome<std::string> read_source(std::string_view path);
// The same with another limit.
Outcome<std::string> read_source_within(std::string_view path, std::uint64_t limit);

// The path's last part (invalid UTF-8 replaced); "source.mp4" when it has none or ends in "..".
std::string file_name_of(std::string_view path);

// The elements of "results" when it is an array, else of the value when it is one, else none.
std::vector<core::Json> page_rows_of(const core::Json& page);

// "Desktop: " and the name trimmed, "/" written "-", cut to 80 characters and trimmed again;
// "Desktop: Untitled" when nothing is left.
std::string desktop_project_name(std::string_view name);

// "HH:MM:SS" of a duration rounded to whole seconds (halves away from zero); hours uncapped.
// Zero, negative, infinite and NaN read as 0; a duration past the largest count saturates.
std::string hhmmss(double seconds);

}  // namespace marlow::sound
