// Redaction of a crash report's free texts. A report may leave the machine, so the failure
// message and the stack trace lose anything that could name the user's work, folders, addresses
// or credentials before they are stored. The rules run in turn, each one left-to-right pass over
// the text as Unicode scalar values (invalid UTF-8 is read as U+FFFD first); a later rule sees the
// markers of the earlier ones. The person's home folder goes first; then credentials (the value
// of an Authorization header, bearer tokens, web tokens, the user and password of an address of
// any scheme), e-mail addresses (the at sign also as "%40"), file-bearing URLs, a loopback
// listener's port and the secret in its first path segment, the query and fragment of any address
// (signed links and sign-in answers carry their secrets there), the value of a secret-named pair
// ("api_key=", "accessToken:", a quoted value to its closing quote), every absolute,
// percent-encoded, JSON-escaped ("\/home\/ana") or home-relative ("~/", "~alice/") path with its
// folders (also folder names holding spaces), file names, and last the login name. A marker
// already in the text is never taken for a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marlow::crash_reports {

// Who runs the program: the home folder and the login name, which a report never names (a
// folder called after the person, a host or a message that spells the login).
struct Person {
  std::string home;   // absolute, no trailing solidus; empty: unknown
  std::string login;  // empty: unknown
};
// This process's person: HOME (else the password database's home) and the login name of the
// real user id (else USER or LOGNAME).
Person this_person();

// The redacted text. Pure, never fails; linear in the text per rule. With a person, their home
// folder goes as a path and their login name as "<user>" wherever it stands as a word.
std::string redact(std::string_view text, const Person& person = {});

// The text cut to at most `max_chars` Unicode scalar values, never inside one; no marker added.
// Invalid UTF-8 comes back replaced (U+FFFD) like everything a report stores.
std::string cap(std::string_view text, std::size_t max_chars);

}  // namespace marlow::crash_reports
