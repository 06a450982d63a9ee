// The Studio page hands its rendered mix to the program in base64 pieces: each call writes or
// appends one decoded piece to "studio-mix-{token}.wav" and answers that file's path, which the
// page then names as the export's mixed sound. The file lives in the program's private temporary
// folder (0700, ours), is never opened through a link or as anything but a regular file, and
// stops at 4 GiB, the most a RIFF WAV can describe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::mix_chunk {

inline constexpr std::size_t TOKEN_MAX = 32;
inline constexpr std::uint64_t FILE_CAP = std::uint64_t{1} << 32;
inline constexpr std::string_view TOO_LARGE = "write: the mix would pass 4 GiB";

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
core::Result<std::string> write_audio_chunk_in(const std::filesystem::path& folder, const std::string& token,
                                               const std::string& b64, bool append);

}  // namespace marlow::mix_chunk
