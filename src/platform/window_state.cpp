#include "platform/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace marlow::platform::window_state {
namespace fs = std::filesystem;
namespace {

// How much of a window's top strip must lie on a screen for the saved position to stand.
constexpr int REACHABLE_STRIP = 40;

std::optional<int> int_field(const core::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < -100000 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

bool restorable(std::string_view label) { return label != NEVER_RESTORED; }

std::map<std::string, State> parse(std::string_view text) {
  std::map<std::string, State> out;
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [label, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    auto w = int_field(entry, "width"), h = int_field(entry, "height");
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    State s;
    s.width = *w;
    s.height = *h;
    s.x = int_field(entry, "x");
    s.y = int_field(entry, "y");
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    if (auto m = entry.find("maximized"); m != entry.end() && m->is_boolean()) s.maximized = m->get<bool>();
    out[label] = s;
  }
  return out;
}

std::string serialize(const std::map<std::string, State>& states) {
  core::Json doc = core::Json::object();
  for (const auto& [label, s] : states) {
    core::Json e = core::Json::object();
    e["width"] = s.width;
    e["height"] = s.height;
    if (s.x && s.y) {
      e["x"] = *s.x;
      e["y"] = *s.y;
    }
    e["maximized"] = s.maximized;
    doc[label] = e;
  }
  return doc.dump(2) + "\n";
}

State fit(State s, const std::vector<Rect>& work_areas, int min_width, int min_height) {
  int max_w = 0, max_h = 0;
  for (const auto& r : work_areas) {
    max_w = std::max(max_w, r.width);
    max_h = std::max(max_h, r.height);
  }
  s.width = std::max(s.width, min_width);
  s.height = std::max(s.height, min_height);
  if (max_w > 0) s.width = std::max(std::min(s.width, max_w), std::min(min_width, max_w));
  if (max_h > 0) s.height = std::max(std::min(s.height, max_h), std::min(min_height, max_h));
  if (s.x && s.y) {
    bool reachable = false;
    for (const auto& r : work_areas) {
      int overlap = std::min(*s.x + s.width, r.x + r.width) - std::max(*s.x, r.x);
      bool top_inside = *s.y >= r.y && *s.y < r.y + r.height;
      if (top_inside && overlap >= std::min(REACHABLE_STRIP, s.width)) reachable = true;
    }
    if (!reachable) s.x = s.y = std::nullopt;
  }
  return s;
}

std::optional<fs::path> state_file() {
  auto dir = core::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / FILE_NAME;
}

std::map<std::string, State> load() {
  auto file = state_file();
  if (!file) return {};
  auto text = core::read_file(*file);
  if (!text) return {};
  return parse(*text);
}

core::Status save(const std::string& label, const State& state) {
  if (!restorable(label)) return {};
  auto file = state_file();
  if (!file) return core::err("no application data folder to keep window state in");
  auto states = load();
  states[label] = state;
  return core::atomic_write(*file, serialize(states));
}

}  // namespace marlow::platform::window_state
