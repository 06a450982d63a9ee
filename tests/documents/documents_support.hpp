// What the markers and captions tests share: documents that pass their checks, and the page's
// commands through the real dispatcher from a caller the gate lets in.
#pragma once

#include <future>
#include <string>

#include "account/crash_reports.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "support/testkit.hpp"

namespace marlow::documents_test {

using core::Json;

inline constexpr const char* PROJECT = "proj-1";
inline constexpr const char* MEDIA = "media_A";

// The times are doubles, so 1000 is written as 1000.0, the text that the store test searches for
// when it plants an impossible time.
inline Json marker(const std::string& id, double t_ms, double dur_ms = 0) {
  Json m = Json::object();
  m["id"] = id;
  m["t_ms"] = t_ms;
  m["dur_ms"] = dur_ms;
  m["name"] = "Cut here";
  m["note"] = "";
  m["color"] = "red";
  m["kind"] = "marker";
  return m;
}

// No updated_at_ms is set, because the store adds the stamp. The members that may be unset are
// present as null, not left out.
inline Json markers_doc(Json markers = Json::array()) {
  Json d = Json::object();
  d["schema"] = 1;
  d["kind"] = "markers";
  d["project_id"] = PROJECT;
  d["media_id"] = MEDIA;
  d["source_sha256"] = nullptr;
  d["in_ms"] = nullptr;
  d["out_ms"] = nullptr;
  d["markers"] = std::move(markers);
  return d;
}

// Start and end are milliseconds in the media, held as doubles like a marker's times.
inline Json word(const std::string& id, double start, double end, const std::string& text = "hello") {
  Json w = Json::object();
  w["id"] = id;
  w["text"] = text;
  w["start_ms"] = start;
  w["end_ms"] = end;
  return w;
}

inline Json captions_doc(Json words = Json::array()) {
  Json d = Json::object();
  d["schema"] = 1;
  d["kind"] = "captions";
  d["project_id"] = PROJECT;
  d["media_id"] = MEDIA;
  d["source_sha256"] = nullptr;
  d["style"] = {{"preset", "off"}, {"size", "m"}};
  d["words"] = std::move(words);
  return d;
}

// A fresh HOME (data folder, Downloads, temporary folder) and the real command table.
struct Page {
  // Declared first, so the fresh home is in force before the shell and the dispatcher are built
  // and is given up only after they are gone.
  testkit::ScopedHome home;
  platform::HeadlessShell shell;
  dispatcher::Dispatcher d{dispatcher::command_table(), shell, core::runtime()};

  // Takes the origin from the build's own stamp, so the gate lets this caller in whichever origin
  // the tree was stamped with.
  static core::Caller main_window() { return {"main", crash_reports::stamped_target() + "/editor"}; }

  // Turns the dispatcher's reply into a plain return value. The reply fills p by reference, so
  // this frame must outlive it, and f.get() holds the call here until the answer is set.
  platform::PageAnswer call(const std::string& name, Json args, const core::Caller& caller = main_window()) {
    std::promise<platform::PageAnswer> p;
    auto f = p.get_future();
    dispatcher::Call c{name, std::move(args), caller,
                       dispatcher::Reply(name, [&p](platform::PageAnswer a) { p.set_value(std::move(a)); })};
    // A command that is not routed is answered at once, without waiting on the future.
    if (!d.dispatch(c)) return platform::PageAnswer::rejected("not routed");
    return f.get();
  }

  // Needs a data folder to exist for the current home, as the result is dereferenced unchecked.
  static std::filesystem::path data() { return *core::app_data_dir(); }
};

}  // namespace marlow::documents_test
