// Sound classes on the time line: a classifier scores 1.5 s windows every 0.75 s for speech,
// music and applause; the rows become contiguous slots, slots that are near silence by our own
// levels become "silence", a label needs a confidence of 0.5, and equal neighbours merge into the
// "classes" segments. The classifier is behind SoundClassifier so that the rules here do not
// depend on which one scores the windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "sound/sound_classifier.hpp"

namespace marlow::sonoprobe {

using namespace marlow::sound;

inline constexpr double SA_MIN_CONF = 0.5;

enum class SoundClass { Speech, Music, Applause, Silence };
std::string_view class_name(SoundClass c);

struct Slot {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::optional<SoundClass> label;
  double conf = 0;
};

// Rows (in any order) to slots over a file of duration_ms, with the 50 ms levels for the silence
// test. Rows are sorted by start, stable.
std::vector<Slot> make_slots(std::vector<ClassRow> rows, std::int64_t duration_ms, const std::vector<double>& rms_db);
// Equal labelled neighbours that meet end to start merge; conf is their mean.
core::Json class_segments(const std::vector<Slot>& slots);

}  // namespace marlow::sonoprobe
