// The stereo fold's table (shared/stereo-fold.json, which the ffmpeg scripts read too), compiled in.
#pragma once

namespace marlow::stereo_fold {
extern const char* const STEREO_FOLD_TABLE;
}
