// The one way every export brings sound to stereo: one channel whole on both sides, two as they
// are, more folded by the table in shared/stereo-fold.json (fronts whole, centres and surrounds
// at -3 dB, low-frequency channels left out), each side divided so that no fold can clip.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace marlow::stereo_fold {

// The weights that bring a sound of layout `in` to stereo: the left side's row, then the right
// side's, each `in.nb_channels` long. A layout unstated by its file is taken as the table's
// layout for its channel count. Refuses (with a text naming it) a layout holding a channel the
// table does not place, or a channel count it does not know.
core::Result<std::vector<double>> matrix_for(const AVChannelLayout& in);

// Sets `swr` (allocated with `in` as its input and stereo as its output, not yet initialised)
// to bring `in` to stereo by the rule above.
core::Status set_on(SwrContext* swr, const AVChannelLayout& in);

// The channel names of `in` as FFmpeg writes them ("FL", "LFE", ...), the table's layout for an
// unstated one; empty when it has none.
std::vector<std::string> channel_names(const AVChannelLayout& in);

}  // namespace marlow::stereo_fold
