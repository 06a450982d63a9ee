#include "platform/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/paths.hpp"

namespace marlow::platform::window_state {
namespace fs = std::filesystem;
namespace {

// How much of a window's top strip must lie on a screen for the saved position to stand.
constexpr int REACHABLE_STRIP = 40;

// A length or a coordinate, in a range no screen goes past.
core::Status bounded_int(const core::Json& v, int& out) {
  std::int64_t got = 0;
  if (auto read = core::record::i64(v, got); !read) return read;
  if (got < -100000 || got > 100000) return core::err(std::string("out of range"));
  out = static_cast<int>(got);
  return {};
}

// A coordinate that cannot be read is no position; the entry's size still stands.
core::Status position(const core::Json& v, std::optional<int>& out) {
  int got = 0;
  if (bounded_int(v, got)) out = got;
  else out.reset();
  return {};
}

// Anything but true or false leaves the window unmaximized.
core::Status maximized(const core::Json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
  return {};
}

const core::record::Field<State> FIELDS[] = {
    core::record::field("width", &State::width, bounded_int, true),
    core::record::field("height", &State::height, bounded_int, true),
    core::record::field("x", &State::x, position),
    core::record::field("y", &State::y, position),
    core::record::field("maximized", &State::maximized, maximized),
};

}  // namespace

bool restorable(std::string_view label) { return label != NEVER_RESTORED; }

std::map<std::string, State> parse(std::string_view text) {
  std::map<std::string, State> out;
  // A key written twice, at any depth, makes the whole file unreadable: which was meant is a guess.
  auto doc = core::record::parse(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [label, entry] : doc->items()) {
    State s;
    if (!entry.is_object() || !core::record::read(entry, FIELDS, s, {.what = "a window's state"})) continue;
    if (s.width <= 0 || s.height <= 0) continue;
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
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
