/*
 * Turns a clip request, from JSON text or from command-line arguments, into a FastClipRequest,
 * then checks it and picks the canvas to render on. The JSON path is strict: parse_strict, then
 * request_of, stop at the first fault and return it as a sentence. The command-line path is
 * lenient about times and track points but still insists on a source and an output. Neither reader
 * judges ranges, so check_request has to run on the result before render_native gets it. The
 * scratch helpers build the output path for renders that stay out of Downloads.
 */
#include "clip_workspace/native_clip.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::native_clip {

namespace fs = std::filesystem;
using core::Json;

namespace {

core::Result<Json> parse_strict(std::string_view text) {
  // A key given twice in one object is refused: which of the two counts would be a guess.
  auto parsed = core::record::parse(text);
  if (!parsed && parsed.error().why == core::record::ParseRefusal::Why::Repeated)
    return core::err("the key " + core::glance(parsed.error().key) + " is given twice");
  if (!parsed) return core::err(parsed.error().message);
  return std::move(*parsed);
}

// The fallback decides whether the key is optional. With one, a missing key or a null takes it;
// without one, a missing key is an error and a null fails the number test below. So "width": null
// gives 1080, while "start_ms": null is refused as not a number.
core::Result<double> number_at(const Json& obj, const char* key, std::optional<double> fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || (fallback && it->is_null())) {
    if (fallback) return *fallback;
    return core::err(std::string("missing field `") + key + "`");
  }
  if (!it->is_number()) return core::err(std::string("`") + key + "` must be a number");
  return it->get<double>();
}

core::Result<std::string> text_at(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return core::err(std::string("missing field `") + key + "`");
  if (!it->is_string()) return core::err(std::string("`") + key + "` must be text");
  return it->get<std::string>();
}

// Fields are read in a fixed order and the first bad one ends the read, so a request with several
// faults reports only one. Keys not looked up here are ignored.
core::Result<FastClipRequest> request_of(const Json& doc) {
  if (!doc.is_object()) return core::err(std::string("the request must be an object"));
  FastClipRequest r;
  auto src = text_at(doc, "src_path");
  if (!src) return core::err(src.error());
  r.src_path = *src;
  auto start = number_at(doc, "start_ms", std::nullopt);
  if (!start) return core::err(start.error());
  r.start_ms = *start;
  auto end = number_at(doc, "end_ms", std::nullopt);
  if (!end) return core::err(end.error());
  r.end_ms = *end;
  auto out = text_at(doc, "out_filename");
  if (!out) return core::err(out.error());
  r.out_filename = *out;
  if (auto it = doc.find("canvas"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return core::err(std::string("`canvas` must be an object"));
    // These fallbacks repeat the defaults of FastClipRequest, which apply when `canvas` is missing
    // or null. Change both together, or an empty `canvas` object will differ from none.
    auto w = number_at(*it, "width", 1080.0);
    if (!w) return core::err(w.error());
    auto h = number_at(*it, "height", 1920.0);
    if (!h) return core::err(h.error());
    r.canvas_width = *w;
    r.canvas_height = *h;
  }
  if (auto it = doc.find("track"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return core::err(std::string("`track` must be a list"));
    // Points keep the order of the list; nothing here sorts them or checks their range. One bad
    // point refuses the whole request, unlike track_points_of.
    for (const Json& p : *it) {
      if (!p.is_object()) return core::err(std::string("a track point must be an object"));
      auto t = number_at(p, "t_ms", std::nullopt);
      if (!t) return core::err(t.error());
      auto x = number_at(p, "focus_x", std::nullopt);
      if (!x) return core::err(x.error());
      auto y = number_at(p, "focus_y", 0.5);
      if (!y) return core::err(y.error());
      r.track.push_back(TrackPoint{*t, *x, *y});
    }
  }
  if (auto it = doc.find("motion"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return core::err(std::string("`motion` must be text"));
    // Any text is accepted: render_native compares it with "step" and treats everything else as
    // gliding.
    r.motion = it->get<std::string>();
  }
  if (auto it = doc.find("scratch"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::err(std::string("`scratch` must be true or false"));
    r.scratch = it->get<bool>();
  }
  return r;
}

}  // namespace

core::Result<FastClipRequest> read_request(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return core::err("bad fast-clip request: " + doc.error());
  auto r = request_of(*doc);
  if (!r) return core::err("bad fast-clip request: " + r.error());
  return r;
}

core::Result<Canvas> check_request(const FastClipRequest& request) {
  if (!clip_workspace::regular_file(request.src_path))
    return core::err("source video not found: " + core::glance(core::to_valid_utf8(request.src_path), 4096));
  // A comparison with a number that is none fails, as it should.
  if (!(request.end_ms > request.start_ms)) return core::err(std::string("clip end must be after clip start"));
  const double w = request.canvas_width, h = request.canvas_height;
  // Written as negated comparisons so that a NaN side is refused too.
  if (!(w >= 16) || !(h >= 16)) return core::err(std::string("canvas is too small to render"));
  if (!(w <= MAX_CANVAS_SIDE) || !(h <= MAX_CANVAS_SIDE))
    return core::err(std::string("canvas is too large to render"));
  // The encoder takes even sides only.
  const auto even = [](double side) { return static_cast<int>(side) / 2 * 2; };
  // The bounds above keep the cast to int in range. Integer division drops the odd pixel: 1081.7
  // becomes 1081, then 540 * 2 = 1080. A side of 16 stays 16, so rounding never goes below the
  // minimum.
  return Canvas{even(w), even(h)};
}

core::Result<fs::path> scratch_path_in(const fs::path& temp_root, std::string_view requested) {
  auto folder = clip_workspace::own_private_folder(temp_root / SCRATCH_FOLDER, "scratch dir");
  if (!folder) return core::err(folder.error());
  return *folder / clip_workspace::with_mp4(clip_workspace::scratch_file_name(requested, "Trimhall_Quick"));
}

core::Result<fs::path> scratch_path(std::string_view requested) {
  auto root = core::private_temp_dir();
  if (!root) return core::err("scratch dir: " + root.error());
  return scratch_path_in(*root, requested);
}

namespace {

// The search starts at 1 because args[0] is the program path. The value is taken as it stands,
// even if it looks like a flag: "--src --out a.mp4" gives "--out" as the source and "a.mp4" as the
// output.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;  // the first occurrence decides, even as the last argument
  }
  return std::nullopt;
}

// An absent flag and an unreadable time both give 0, so leaving out both times ends in
// check_request's refusal that the end must be after the start.
double time_value(const std::optional<std::string>& text) {
  if (!text) return 0;
  double v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed, so "1500ms" gives 0 rather than 1500. from_chars also reads
  // "inf" and "nan", which the finite test turns into 0.
  if (ec != std::errc() || end != last || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

std::vector<TrackPoint> track_points_of(const Json& doc) {
  std::vector<TrackPoint> out;
  if (!doc.is_object()) return out;
  const auto it = doc.find("keyframes");
  if (it == doc.end() || !it->is_array()) return out;
  const auto num = [](const Json& p, const char* key, double fallback) {
    if (!p.is_object()) return fallback;
    const auto v = p.find(key);
    return v != p.end() && v->is_number() ? v->get<double>() : fallback;
  };
  // Each element yields a point, even one that is no object: it becomes time 0 with the focus at
  // the centre.
  for (const Json& p : *it)
    out.push_back(TrackPoint{num(p, "t_ms", 0), num(p, "focus_x", 0.5), num(p, "focus_y", 0.5)});
  return out;
}

core::Result<CliRequest> read_cli_args(const std::vector<std::string>& args) {
  CliRequest cli;
  auto src = flag_value(args, "--src");
  if (!src) return core::err(std::string("--src is required"));
  auto out = flag_value(args, "--out");
  if (!out) return core::err(std::string("--out is required"));
  cli.request.src_path = *src;
  cli.out = *out;
  // The output is kept twice: render_native is given cli.out, and out_filename only mirrors it.
  // The canvas keeps its defaults, as no flag sets it.
  cli.request.out_filename = *out;
  cli.request.start_ms = time_value(flag_value(args, "--start-ms"));
  cli.request.end_ms = time_value(flag_value(args, "--end-ms"));
  if (auto track = flag_value(args, "--track")) {
    // Read as a regular file of bounded size: a FIFO or a device never blocks or floods the run.
    auto text = core::read_regular_file(*track, MAX_TRACK_FILE);
    if (!text) return core::err("track file unusable: " + text.error());
    // Text that is not JSON stops the run, but valid JSON without a `keyframes` list passes and
    // leaves the track empty.
    auto doc = core::parse_json(*text);
    if (!doc) return core::err("track file unusable: " + doc.error());
    cli.request.track = track_points_of(*doc);
  }
  cli.request.motion = flag_value(args, "--motion");
  return cli;
}

}  // namespace marlow::native_clip
