// A sound sequence plan laid out for the renderer: the frame rate, the canvas, each picture's
// frames (retimed to its slot when its speed is not 1) and, slice by slice, every picture's
// transform and opacity at the slice's two ends. Pure: the files' facts come from the caller.
#pragma once

#include <map>
#include <string>

#include "av/compose_job.hpp"
#include "clip_geometry/clip_geometry.hpp"
#include "core/result.hpp"
#include "sequence_render/sequence_render.hpp"

namespace marlow::sequence_render {

// What a picture file states: its decoded size, orientation, frame rate and length.
struct SourceFacts {
  double width = 0;
  double height = 0;
  clip_geometry::Affine preferred;
  double nominal_fps = 0;  // 0 when unstated
  double video_s = 0;      // 0 when unstated
};

struct Layout {
  av_compose::Layers layers;
  double fps = 30;
  int timescale = 30000;  // ticks a second; one frame is 1000 ticks
  double seconds = 0;     // the picture's length: its frames at the frame rate
};

inline constexpr std::string_view NOTHING_TO_RENDER = "this sequence produced no renderable picture";

// `sources` holds every segment's path. Layer 1 is drawn over layer 0.
core::Result<Layout> lay_out(const Plan& plan, const std::map<std::string, SourceFacts>& sources);

}  // namespace marlow::sequence_render
