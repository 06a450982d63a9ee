// The Studio page hands its rendered mix to the program in base64 pieces: each call writes or
// appends one decoded piece to "studio-mix-{token}.wav" and answers that file's path, which the
// page then names as the export's mixed sound. The file lives in the program's private temporary
// folder (0700, ours), is never opened through a link or as anything but a regular file, and
// stops at 4 GiB, the most a RIFF WAV can describe. At most MAX_OPEN_FILES such files stand at
// once (a new token makes room by removing the least recently written); each goes when the
// export that names it ends, all of them at quit, and the launch sweep takes any a run left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlow::mix_chunk {

inline constexpr std::size_t TOKEN_MAX = 32;
inline constexpr std::uint64_t FILE_CAP = std::uint64_t{1} << 32;
inline constexpr std::string_view TOO_LARGE = "write: the mix would pass 4 GiB";
// A page sends one mix at a time; a few more allow for a retry while an export still reads one.
inline constexpr std::size_t MAX_OPEN_FILES = 4;

// The ASCII letters and digits of the token, in order, at most the first 32.
std::string safe_token(std::string_view token);

// "studio-mix-{safe token}.wav" in a folder.
std::filesystem::path chunk_path_in(const std::filesystem::path& folder, std::string_view safe);

// Writes the bytes at the end of the file (append) or as its whole new content. Errors:
// "open: ..." (also for a link, a FIFO, a device or a folder at the name), "write: ...", and
// TOO_LARGE when the file would pass FILE_CAP (nothing is written then).
core::Status write_mix_chunk(const std::filesystem::path& path, std::string_view bytes, bool append);

// The command: the safe token ("bad token" when empty), the piece decoded strictly ("b64 decode:
// ..."), the write into the private temporary folder; answers the file's path.
core::Result<std::string> studio_write_audio_chunk(const std::string& token, const std::string& b64, bool append);

// The export that named `path` as its mixed sound has ended: the file goes when it is one of
// this run's chunk files (any other path is left alone).
void export_ended(std::string_view path);
// Removes every chunk file this run wrote (the quit).
void remove_all();
// The chunk files this run holds now, oldest first.
std::vector<std::filesystem::path> open_files();
core::Result<std::string> write_audio_chunk_in(const std::filesystem::path& folder, const std::string& token,
                                               const std::string& b64, bool append);

}  // namespace marlow::mix_chunk
