// The small pieces of the sound service's older project route: the multipart form of the
// source upload (whole, or as its head and tail around a file that is streamed), reading the
// source file or opening it to stream, its file name, the rows of a paged listing, the name
// of the project the program keeps on the service, and the hours-minutes-seconds text of a
// duration. None keeps state.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "studio/sound_client.hpp"

namespace marlow::studio {

// The largest source the older route uploads: 2 GiB (exactly that passes).
inline constexpr std::uint64_t MAX_SOURCE_BYTES = std::uint64_t{1} << 31;

// "----MarlowDesktop" and the Unix time and the process id in lower-case hexadecimal.
std::string upload_boundary(std::int64_t now_s, long pid);
// The same followed by 16 random lower-case hexadecimal characters, so no one can guess it and
// no file can hold it by chance: the boundary of every form sent.
std::string fresh_upload_boundary();

// The form: each text field, then the file part (application/octet-stream), then the closing
// line, CRLF line ends. In a field name and the file name a double quote, CR and LF are written
// %22, %0D and %0A (as browsers do), so no name can end its quotes or forge a header line;
// values and the file's bytes go as they are.
std::string multipart_body(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view file_field, std::string_view file_name, std::string_view bytes);

// The form up to the file's bytes (every text field, then the file part's header lines and the
// empty line), and what follows them (the line end and the closing line). multipart_body is
// head, bytes, tail.
std::string multipart_head(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view file_field, std::string_view file_name);
std::string multipart_tail(std::string_view boundary);

// A source file opened to be streamed: its size and modification time taken once, at opening.
struct SourceFile {
  std::string path;
  std::shared_ptr<const int> fd;  // closed when the last copy goes
  std::uint64_t size = 0;
  timespec mtime{};
};
// Opens the source to stream it. The same refusals as read_source, checked on the opened file
// itself: a FIFO, a device or a folder is "no_source" (opening one never waits for a writer).
Outcome<SourceFile> open_source(std::string_view path, std::uint64_t limit = MAX_SOURCE_BYTES);

// What a streamed source body found wrong with the file, once the request has ended (empty while
// all is well).
struct SourceBodyFault {
  std::string text;
};
// A request body of `head`, exactly the file's bytes from its start (read in pieces, never held
// whole) and `tail`. A file that got shorter, grew or was rewritten since it was opened stops the
// request and leaves the reason in `fault`.
core::HttpBodySource source_body(const SourceFile& file, std::string head, std::string tail,
                                 std::shared_ptr<SourceBodyFault> fault);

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

}  // namespace marlow::studio
