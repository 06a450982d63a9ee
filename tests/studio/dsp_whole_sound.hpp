// The effect chain over a whole sound held in memory, as bakes ran it before they streamed: the
// reference the streamed chain is held to.
#pragma once

#include <random>
#include <vector>

#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"

namespace marlow::whole_sound {

// Runs every effect of the chain over the buffer in turn; the reverb draws its responses from
// `noise`.
void run_chain(dsp::buffer::AudioBuf& buf, const std::vector<dsp::EffectSpec>& chain, std::mt19937_64& noise);

}  // namespace marlow::whole_sound
