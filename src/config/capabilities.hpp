// The capability records: which windows, and pages of which origins, hold which permission
// names. The records are the JSON files under capabilities/ in the source tree, embedded into
// the program at build time (the editor origins filled in from the build options); nothing is
// read from disk at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace marlow::capabilities {

// One embedded file: its name under capabilities/ and its text, byte for byte.
struct Source {
  std::string_view file;
  std::string_view text;
};

// The records of this build, in their fixed order ("default" first).
const std::vector<Source>& embedded();
// The text of the "default" record; the handshake reads its "permissions" list.
std::string_view default_text();

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // window-label glob patterns
  std::vector<std::string> webviews;     // web-view-label glob patterns
  std::vector<std::string> remote_urls;  // origins of remote pages the record also applies to
  bool local = true;
  std::vector<std::string> permissions;
  std::vector<std::string> platforms;  // empty: every platform
};

// Fails with a sentence naming the file and the field when the text is not a record.
core::Result<Capability> parse(const Source& source);

}  // namespace marlow::capabilities
