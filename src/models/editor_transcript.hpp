// Per-project stores name their folders by a short hash of the project or media id.
#pragma once

#include <string>
#include <string_view>

namespace marlow::editor_transcript {

// The first 16 lowercase hexadecimal characters of the SHA-256 of the id's bytes; the folder
// (and file) name of a project or media id. Every id gives 16 characters.
std::string id_hash(std::string_view id);

}  // namespace marlow::editor_transcript
