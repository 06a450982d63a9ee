// Children of a tool that must not outlive it. A tool stopped with SIGTERM or SIGINT (the caller
// giving up on a long run, or Ctrl-C in a terminal) would otherwise leave its ffmpeg children
// running under init, still reading the media. spawn_guarded starts a child through core::spawn
// and notes its id; the first call installs handlers for both signals that kill every noted child
// that is still ours, reap it, and then end the tool by the same signal.
#pragma once

#include "core/child.hpp"
#include "core/result.hpp"

namespace marlow::frame {

// At most this many children are guarded at once; a tool never runs more than a few.
inline constexpr int GUARDED_CHILDREN = 32;

// core::spawn, and the child is killed and reaped should the tool be stopped by SIGTERM or SIGINT.
// A child started when every slot is taken is refused rather than left unguarded.
core::Result<core::Child> spawn_guarded(const core::Command& cmd);

}  // namespace marlow::frame
