// The shell's side of the media scheme: "marlow-media" registered with the registry's handler,
// each request handed over with the address of the page its window shows, and the loopback twin
// started beside it.
#pragma once

#include "media/media_protocol.hpp"
#include "platform/webshell.hpp"

namespace marlow::media_scheme {

// The registry's answer as the shell's scheme answer.
platform::SchemeResponse to_scheme_response(const editor_local::Served& served);

// Registers the scheme and starts the twin (a twin that cannot start is logged; the scheme
// still serves).
void install(platform::Webshell& shell);

}  // namespace marlow::media_scheme
