// The one gate for everything that leaves the program's windows: a web or mail link goes to the
// desktop's default handler; a file path or any other scheme is refused. Used by the page's
// open_external_url command, the windows' new-window requests, refused downloads and sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::links {

// Accepts http and https links with a host, and mailto; refuses with one sentence otherwise.
core::Status check_openable_url(std::string_view url);

// The link as the desktop gets it: trimmed, and a mailto link with only its addresses and its
// "to", "cc", "bcc", "subject" and "body" fields (an "attach" field and the like is dropped).
std::string outgoing_link(std::string_view url);

// Hands the link to the desktop's default handler and does not wait for it.
// Error: "Failed to open URL: {}" with the desktop's reason.
core::Status open_url_in_browser(platform::Webshell& shell, std::string_view url);
// The same start, answering the desktop's own error text for the caller to word.
std::optional<std::string> open_in_system_browser(platform::Webshell& shell, std::string_view url);

// The command open_external_url: the gate, then the browser; null on success.
core::Status open_external_url(platform::Webshell& shell, std::string_view url);

// What a log line may say about a link: the origin of a web link, the scheme of anything else;
// never a path or a query.
std::string log_label(std::string_view url);

}  // namespace marlow::links
