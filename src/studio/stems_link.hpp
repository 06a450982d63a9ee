// The rule for the links the program sends footage to or fetches stems from: https on its
// default port, to the cloud-storage host or a host of the maker's backend domain. The stems
// archive puts every link and redirect to it; the sound pass puts the storage link a server
// offers for the source upload to it, so no file goes to a place the account's server merely
// names.
#pragma once

#include "core/result.hpp"
#include "core/url.hpp"

namespace marlow::stems_link {

// Accepts the link or answers the refusal sentence ("refused: ...").
core::Status server_url_ok(const core::Url& url);

}  // namespace marlow::stems_link
