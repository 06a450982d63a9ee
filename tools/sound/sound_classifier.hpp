// What a sound classifier gives the tools: for each window of the stream, its start and a
// confidence per class (speech, music, applause), 0 to 1. sonoprobe turns the rows into its time
// line of classes, prosody into reactions; neither depends on which classifier scored them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace marlow::sound {

inline constexpr double SA_WIN = 1.5;  // classifier window, s
inline constexpr double SA_OVERLAP = 0.5;
inline constexpr double SA_HOP = SA_WIN * (1 - SA_OVERLAP);  // 0.75 s

// One scored window: its start in seconds and a confidence per class, each 0 to 1.
struct ClassRow {
  double t = 0;
  double speech = 0;
  double music = 0;
  double applause = 0;
};

// The label identifiers of a row's classes, in row order.
inline constexpr const char* SPEECH_LABEL = "speech";
inline constexpr const char* MUSIC_LABEL = "music";
inline constexpr const char* APPLAUSE_LABEL = "applause";

// Fed the 48 kHz mono stream block by block; after complete() every row is available.
class SoundClassifier {
 public:
  virtual ~SoundClassifier() = default;
  // `position`: the number of samples of the stream before this block.
  virtual void feed(std::span<const float> block, std::int64_t position) = 0;
  virtual void complete() = 0;
  virtual std::vector<ClassRow> rows() const = 0;
  // What an answer calls it.
  virtual std::string name() const = 0;
};

}  // namespace marlow::sound
