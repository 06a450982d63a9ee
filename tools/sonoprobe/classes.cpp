#include "sonoprobe/classes.hpp"

#include <algorithm>
#include <cmath>

#include "sonoprobe/levels.hpp"
#include "sound/signal.hpp"

namespace marlow::sonoprobe {

std::string_view class_name(SoundClass c) {
  switch (c) {
    case SoundClass::Speech: return "speech";
    case SoundClass::Music: return "music";
    case SoundClass::Applause: return "applause";
    case SoundClass::Silence: return "silence";
  }
  return "silence";
}

std::vector<Slot> make_slots(std::vector<ClassRow> rows, std::int64_t duration_ms, const std::vector<double>& rms_db) {
  std::stable_sort(rows.begin(), rows.end(), [](const ClassRow& a, const ClassRow& b) { return a.t < b.t; });
  // A window's slot is its middle hop: from a quarter window after its start to a quarter window
  // after the next one's start; the first slot reaches back to 0, the last on to the end.
  const double lead = (SA_WIN - SA_HOP) * 0.5;
  const auto frame_count = static_cast<std::int64_t>(rms_db.size());
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t t0 = i == 0 ? 0 : round_ms((rows[i].t + lead) * 1000.0);
    const std::int64_t t1 = i + 1 == rows.size() ? duration_ms : round_ms((rows[i + 1].t + lead) * 1000.0);
    if (t0 >= t1) continue;
    const std::int64_t z = t0 / HOP_MS;
    const std::int64_t e = std::min(std::max(t1 / HOP_MS, z + 1), frame_count);
    if (z < e) {
      double power = 0;
      for (std::int64_t k = z; k < e; ++k) power += std::pow(10.0, rms_db[static_cast<std::size_t>(k)] / 10.0);
      if (db(power / static_cast<double>(e - z)) < DEAD_DB) {
        slots.push_back({t0, t1, SoundClass::Silence, 1.0});
        continue;
      }
    }
    SoundClass best = SoundClass::Speech;
    double conf = rows[i].speech;
    if (rows[i].music > conf) best = SoundClass::Music, conf = rows[i].music;
    if (rows[i].applause > conf) best = SoundClass::Applause, conf = rows[i].applause;
    if (conf >= SA_MIN_CONF) slots.push_back({t0, t1, best, conf});
    else slots.push_back({t0, t1, std::nullopt, 0.0});
  }
  return slots;
}

core::Json class_segments(const std::vector<Slot>& slots) {
  struct Open {
    std::int64_t t0, t1;
    SoundClass label;
    double sum;
    int count;
  };
  core::Json segments = core::Json::array();
  std::optional<Open> cur;
  auto close = [&] {
    if (!cur) return;
    segments.push_back({{"t0_ms", cur->t0},
                        {"t1_ms", cur->t1},
                        {"label", std::string(class_name(cur->label))},
                        {"conf", r3(cur->sum / cur->count)}});
    cur.reset();
  };
  for (const Slot& s : slots) {
    if (!s.label) {
      close();
    } else if (cur && cur->label == *s.label && cur->t1 == s.t0_ms) {
      cur->t1 = s.t1_ms;
      cur->sum += s.conf;
      cur->count += 1;
    } else {
      close();
      cur = Open{s.t0_ms, s.t1_ms, *s.label, s.conf, 1};
    }
  }
  close();
  return {{"confidence", "hint"}, {"segments", segments}};
}

}  // namespace marlow::sonoprobe
