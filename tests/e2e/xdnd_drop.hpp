// A drag source of the test's own speaking the X drag-and-drop protocol (XDND 5) straight to
// whatever window lies under a point of the display: it offers a URI list of files, moves over
// the point, drops, and serves the list whenever the target asks for it. What a file manager
// does when a user drags files onto a window, without a pointer to steer.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace marlow::e2e {

struct XdndOutcome {
  std::string error;       // empty when the conversation ran to its end
  bool accepted = false;   // the target said it would take the drop at the point
  bool finished = false;   // the target said the drop is done
  bool succeeded = false;  // ... and that it took the data
  int data_requests = 0;   // how many times the target asked for the URI list
};

// The URI list of `files` ("file://" addresses, CR LF after each).
std::string uri_list(const std::vector<std::filesystem::path>& files);

// Drags `files` to the root-window point (x, y) of `display` and drops them there. Every wait
// is bounded by `patience` in all.
XdndOutcome xdnd_drop(const std::string& display, int x, int y, const std::vector<std::filesystem::path>& files,
                      std::chrono::milliseconds patience);

}  // namespace marlow::e2e
