// The speaker diarization model's manifest (speakers-model.json beside this header), compiled in.
#pragma once

namespace marlow::perception_spine::speakers_model_text {
extern const char* const SPEAKERS_MODEL;
}
