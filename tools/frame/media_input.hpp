// Media inputs of the tools are regular files, or links to one. Anything else is refused before a
// decoder sees it: a FIFO would block ffmpeg (and the tool with it) forever, a device would be
// read without end, a folder is no media at all.
#pragma once

#include <optional>
#include <string>

namespace marlow::frame {

// The failure sentence for a path that exists and is not a regular file after following links
// ("the media is not a regular file: a FIFO"); nothing for a regular file, and nothing for a path
// that cannot be looked at, which the tool's own decoding then reports in its own words.
std::optional<std::string> media_input_refusal(const std::string& path);

// True for a path that names a regular file (links followed). Never opens it.
bool is_regular_file(const std::string& path);

// What FFmpeg is handed for a media path: "file:" and the absolute path, so that no name can be
// read as an option, another protocol or a device.
std::string media_url(const std::string& path);

}  // namespace marlow::frame
