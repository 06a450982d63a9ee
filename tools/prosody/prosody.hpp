// prosody: audience reactions and the relative loudness of every half second of a short sound
// file. Reactions come from our own feature classifier (tools/sound), whose window labels are
// mapped to reaction kinds; it hears applause, so applause is the one kind it can report here.
// The energy is the root-mean-square level of each half-second chunk of the first channel over the
// loudest chunk's. The file is read with libsndfile, once per pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"

namespace marlow::prosody {

inline constexpr std::string_view USAGE = "--in audio.wav required";
inline constexpr double DEFAULT_WIN_S = 1.0;
inline constexpr double MIN_REACTION_CONF = 0.3;
// Beyond this a header's sample rate is taken for damage rather than sound.
inline constexpr int MAX_SAMPLE_RATE = 768000;
// Samples held at once while reading; a chunk of a file with many channels is read in pieces.
inline constexpr std::int64_t READ_SAMPLES = 1 << 20;

// The kind a classifier label identifier stands for, compared lower-cased, first matching row
// wins; nothing when the label is no reaction.
std::optional<std::string_view> reaction_kind(std::string_view identifier);

// "--win" as a whole number in the C locale, else 1.0. Not clamped: the classifier judges it.
double window_seconds(const frame::Frame& frame);

struct Label {
  std::string identifier;
  double confidence = 0;
};
struct Reaction {
  std::int64_t t_ms = 0;
  std::string kind;
  double conf = 0;  // rounded to three decimals
};
// The best reaction among one window's labels: a label with a kind and a confidence above 0.3;
// among those the greatest confidence, the earlier one on a tie.
std::optional<Reaction> best_reaction(std::int64_t t_ms, const std::vector<Label>& labels);

// Every window's reaction, in window order. The error text when the classifier cannot be set up
// or the file cannot be read.
core::Result<std::vector<Reaction>> reactions_pass(const std::string& path, double window_s);

struct Energy {
  std::vector<std::pair<std::int64_t, double>> chunks;  // (t_ms, rms over the loudest), rounded
  std::int64_t duration_ms = 0;
  std::optional<std::string> error;  // the file could not be opened or read; chunks are then empty
};
Energy energy_pass(const std::string& path);

// The answer object (keys in the order the callers know them).
core::Json answer(const std::vector<Reaction>& reactions, const Energy& energy);

// One whole run: the answer, or the failure sentence.
core::Result<core::Json> run(const frame::Frame& frame);

}  // namespace marlow::prosody
