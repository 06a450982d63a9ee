// sonoprobe's run: flags, the loudness pass (in process, libebur128) beside the ffmpeg child that
// decodes the sound to mono for every other measure, the block loop that feeds those measures,
// the end of the stream, the failures and the answer object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "sonoprobe/classes.hpp"

namespace marlow::sonoprobe {

inline constexpr std::string_view USAGE = "usage: --in <media> [--ffmpeg bin] [--cuts-ms a,b]";
inline constexpr std::string_view NO_FFMPEG = "sonoprobe could not start ffmpeg";
inline constexpr std::string_view NO_AUDIO = "the file has no audio";
inline constexpr std::string_view NOT_DECODED = "the audio could not be decoded to its end";

inline constexpr int FACT_VERSION = 1;
inline constexpr std::string_view ENGINE = "libebur128+fftw3+marlow-features";
inline constexpr std::string_view NO_CLASSIFIER = "unavailable";
inline constexpr std::int64_t PROGRESS_EVERY = 60LL * 48000;  // samples
inline constexpr std::size_t READ_CHUNK = 1 << 20;

// Cut times in ms from text: pieces split at commas and white space, each a decimal integer
// (optional sign, digits only); pieces that do not read, overflow or are not above 0 are dropped;
// sorted ascending, repeats kept.
std::vector<std::int64_t> parse_cuts(std::string_view text);
// "--cuts-ms", else the "--cuts-file" contents (unreadable or not UTF-8: empty), else empty.
std::vector<std::int64_t> cuts_from(const frame::Frame& frame);

// A name with "/" is used as given; a bare name is looked for in /opt/homebrew/bin,
// /usr/local/bin and /usr/bin, and stays bare when none holds it.
std::string resolve_ffmpeg(const std::string& name);

// What ffmpeg is handed for --in: "file:" and the absolute path, so that no path can be read as
// an option, a protocol or a device.
std::string media_url(const std::string& in);

using ClassifierFactory = std::function<std::unique_ptr<SoundClassifier>()>;

// One whole run. The answer on success, the failure sentence otherwise. Children are always
// reaped before this returns, whatever the way out.
core::Result<core::Json> run(const frame::Frame& frame, const ClassifierFactory& classifier);

}  // namespace marlow::sonoprobe
