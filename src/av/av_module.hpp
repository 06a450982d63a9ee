// The door to the FFmpeg libraries for in-process media work (the audio decoder, the container
// probe). The libraries and the dozens of codec libraries they pull in are not mapped when the
// program starts: they cost the dynamic loader a large share of the time before the first
// window. They live in a loadable module staged beside the program as
// <exe>/../lib/marlow/marlow-av.so, opened on the first media use. Test and helper programs may
// have the same code linked in instead; the program then uses that and loads nothing.
//
// What crosses the door is this narrow table. The module and the program are built from one
// tree with one compiler, so the table may carry C++ types; ABI and LAYOUT refuse a module from
// another build whose shapes differ.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "av/compose_job.hpp"
#include "core/result.hpp"
#include "av/audio_decode.hpp"

namespace marlow::av_module {

inline constexpr const char* MODULE_FILE_NAME = "marlow-av.so";
// The one symbol the module exports.
inline constexpr const char* ENTRY_SYMBOL = "marlow_av_module_table";
// Raised whenever the table or the types it carries change meaning.
inline constexpr int ABI = 4;
// The shapes the table carries, as a number both sides compute.
inline constexpr std::size_t LAYOUT = sizeof(audio_decode::Options) * 1'000'003u +
                                      sizeof(audio_decode::Format) * 1'009u + sizeof(audio_decode::Piece) * 31u +
                                      sizeof(audio_decode::Totals) + sizeof(audio_decode::Sink) * 7u +
                                      sizeof(av_compose::Job) * 131u + sizeof(av_compose::Insert) * 137u +
                                      sizeof(av_compose::MediaFacts) * 139u + sizeof(av_compose::Failure) * 149u;

// One opened audio stream, decoding behind the module's line.
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  virtual const audio_decode::Format& format() const = 0;
  virtual core::Result<audio_decode::Totals> run(const audio_decode::Sink& sink) = 0;
};

// Paths handed through are absolute and already checked to name regular files; error texts
// come back in audio_decode's and media_probe's forms ("probe: ...", "decoder: ...").
struct Table {
  int abi = 0;
  std::size_t layout = 0;
  core::Result<std::unique_ptr<DecoderBackend>> (*open_decoder)(const std::filesystem::path& absolute,
                                                                const audio_decode::Options& options) = nullptr;
  core::Result<std::optional<double>> (*duration_s)(const std::filesystem::path& absolute) = nullptr;
  // The export renderer (av/av_compose.hpp).
  core::Result<av_compose::MediaFacts> (*probe_media)(const std::filesystem::path& absolute) = nullptr;
  core::Result<av_compose::Rendered, av_compose::Failure> (*compose)(const av_compose::Job& job) = nullptr;
};

// <exe>/../lib/marlow/marlow-av.so for an executable at `exe`; nothing when no such parent can
// be formed.
std::optional<std::filesystem::path> module_path_for_exe(const std::filesystem::path& exe);

// Opens the module file at `file` and checks its table. Errors name the file and say what is
// wrong: missing, not a regular file (a FIFO is never opened), not loadable, no entry point, or
// another build's. A module once opened stays mapped for the life of the process.
core::Result<const Table*> load(const std::filesystem::path& file);

// The table this program uses: the linked-in one if there is one, else the module beside the
// executable, loaded on the first call (later calls are free). A failure is not remembered: the
// next call tries again.
core::Result<const Table*> table();

}  // namespace marlow::av_module
