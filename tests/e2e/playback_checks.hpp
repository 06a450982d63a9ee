// What the Studio and Trimhall rows check of a page's media element as it plays an ordinary
// recording through the asset twin: the recording itself (tens of MB, its index at the end, as
// ffmpeg and most recorders leave it) and one wait that every play and seek check shares.
#pragma once

#include <filesystem>
#include <limits>
#include <string>

#include "core/json.hpp"
#include "e2e/e2e_harness.hpp"

namespace marlow::e2e {

// A 12 s 640x360 recording well past 16 MiB (four of the twin's old 4 MiB answers) whose index
// (moov) sits after its media (mdat); with a 440 Hz tone when `sound`. Fails the test when the
// file is not what it must be.
std::filesystem::path make_long_recording(const std::filesystem::path& out, bool sound);

// A page expression for the element: a media element, or null while there is none yet.
// Waits until that element has a frame to show (readyState 2 or more), is not seeking, and its
// currentTime lies in [from_s, to_s], or until it has failed. Fails the test when it failed
// (any MediaError) or never got there, with what it last said. Answers what it said: { at, ready,
// seeking, paused, error, src }, or null.
core::Json expect_media_at(Harness& h, const std::string& window, const std::string& element, double from_s,
                           double to_s = std::numeric_limits<double>::infinity());

}  // namespace marlow::e2e
