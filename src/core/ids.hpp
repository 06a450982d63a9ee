// The ids the editor page gives projects, media and their parts: the one plain shape every store
// takes, and the short hash by which per-project stores name their folders and files.
#pragma once

#include <string>
#include <string_view>

namespace marlow::core {

// The first 16 lowercase hexadecimal characters of the SHA-256 of the id's bytes; the folder
// (and file) name of a project or media id. Every id gives 16 characters.
std::string id_hash(std::string_view id);

// The ids the editor page gives projects, media and their parts: 1 to 64 characters, each of
// A-Z, a-z, 0-9, "-" and "_". Nothing else ever reaches a path or a document.
bool valid_id(std::string_view id);

}  // namespace marlow::core
