// Redaction of a crash report's free texts. A report may leave the machine, so the failure
// message and the stack trace lose anything that could name the user's work, folders, addresses
// or credentials before they are stored. Nine rules run in turn, each one left-to-right pass over
// the text as Unicode scalar values (invalid UTF-8 is read as U+FFFD first); a later rule sees the
// markers of the earlier ones. The rules match the page-side crash log's own redaction, with
// bearer tokens, web tokens and e-mail addresses in front, and the query of a web address after
// the file-bearing URLs (signed links carry their signature there).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marlow::crash_reports {

// The redacted text. Pure, never fails; linear in the text per rule.
std::string redact(std::string_view text);

// The text cut to at most `max_chars` Unicode scalar values, never inside one; no marker added.
// Invalid UTF-8 comes back replaced (U+FFFD) like everything a report stores.
std::string cap(std::string_view text, std::size_t max_chars);

}  // namespace marlow::crash_reports
