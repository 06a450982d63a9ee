// The timing-calibration document (grid-calibration.json beside this header), compiled in.
#pragma once

namespace marlow::perception_spine::calibration_text {
extern const char* const GRID_CALIBRATION;
}
