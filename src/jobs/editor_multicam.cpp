/*
 * Makes refusals and ids for the editing jobs, cleans messages meant for the page and judges
 * upload links. scrub swaps known paths for their display names first and leaves the remaining
 * absolute paths to one pattern. upload_url_ok takes a link through a fixed ladder of checks and
 * answers with the parsed URL or the first refusal. The upload target is the one piece of
 * changeable shared state; it is read and replaced whole under a mutex, so a check sees a host,
 * port and folder that belong together.
 */
#include "jobs/editor_multicam.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/encoding.hpp"
#include "core/refusal.hpp"
#include "core/text.hpp"

namespace marlow::editor_multicam {
namespace {

// An absolute path (at least one folder) or a file address. Spaces do not end it, so words
// after a path on the same line go with it: a path with blanks in its names is never half-shown.
// Read byte by byte (Latin-1), so a name with bytes that are not UTF-8 is still matched whole.
const RE2& abs_pattern() {
  // Folder names may hold commas, semicolons and closing brackets, but those end the last part: in
  // "/a/b c.mp4, gone" the match is "/a/b c.mp4".
  static const RE2 ABS(R"re((?:file://)?/(?:[^/\n"'<>|:]+/)+[^\n"'<>|:,;)]*)re", RE2::Latin1);
  return ABS;
}

// application/x-www-form-urlencoded decoding of one query component.
std::string form_decode(std::string_view text) {
  // Plus signs become blanks before percent-decoding, so an encoded plus (%2B) comes out as a real
  // plus and not as a blank.
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return core::percent_decode(plus);
}

// Walks the pairs between ampersands and needs one signature parameter with a value. A pair
// without "=" counts as a name with an empty value, and an empty signature does not end the
// search.
bool signed_query(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest(*query);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(name) == "X-Goog-Signature" && !form_decode(value).empty()) return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

Refusal bad_url(std::string_view reason) {
  return refuse("bad_url", "upload_url", fmt::format("upload_url {}", reason));
}

// The mutex and the target are allocated and not destroyed, so a thread still running while the
// program exits can go on using them.
std::mutex& target_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
UploadTarget& target_value() {
  static UploadTarget* t = new UploadTarget();
  return *t;
}

}  // namespace

UploadTarget upload_target() {
  std::lock_guard lock(target_lock());
  return target_value();
}

void set_upload_target(UploadTarget target) {
  std::lock_guard lock(target_lock());
  target_value() = std::move(target);
}

core::Json Refusal::to_json() const {
  core::Json j = core::Json::object();
  j["code"] = code;
  if (field) j["field"] = *field;
  if (job_id) j["job_id"] = *job_id;
  j["sentence"] = sentence;
  return j;
}

Refusal refuse(std::string code, std::optional<std::string> field, std::string_view sentence) {
  return core::refuse<Refusal>(PREFIX, std::move(code), std::move(field), sentence);
}

std::string new_id() { return core::new_id(); }

bool valid_token(std::string_view text) { return core::is_id(text); }

std::string scrub(std::string_view message, const std::vector<KnownFile>& known) {
  std::vector<const KnownFile*> order;
  // Paths under two bytes are left out: an empty one would match at the same place forever, and
  // "/" would hit each separator.
  for (const auto& k : known)
    if (k.first.size() >= 2) order.push_back(&k);
  // Longest first, so a folder's path does not eat the start of a longer path inside it.
  std::stable_sort(order.begin(), order.end(),
                   [](const KnownFile* a, const KnownFile* b) { return a->first.size() > b->first.size(); });
  std::string out(message);
  for (const KnownFile* k : order) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(k->first, from)) != std::string::npos; from = at + k->first.size()) {
      next.append(out, from, at - from);
      next.append(k->second);
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  RE2::GlobalReplace(&out, abs_pattern(), std::string(SCRUBBED));
  return out;
}

std::chrono::seconds upload_time_limit(std::uint64_t bytes) {
  // The extra seconds are capped before the sum: 1,000,000,000 bytes give 900 + 4,000 = 4,900 s,
  // and a huge size stops at 900 + 9,900.
  return std::chrono::seconds(900 + std::min<std::uint64_t>(bytes / 250'000, 9'900));
}

core::Result<core::Url, Refusal> upload_url_ok(std::string_view link) {
  auto url = core::parse_url(link);
  if (!url) return core::Err{bad_url("is not a URL")};
  if (url->scheme != "https") return core::Err{bad_url("is not https")};
  // The parser lower-cases the host and drops a port equal to the scheme's default.
  const UploadTarget target = upload_target();
  if (!url->has_host || core::ascii_lower(url->host) != target.host || url->port != target.port)
    return core::Err{bad_url("is not a Cloud Storage upload link")};
  if (!url->username.empty() || !url->password.empty() || url->fragment)
    return core::Err{bad_url("carries more than a signed link does")};
  if (url->path.size() < 32 || !url->path.starts_with(target.path_prefix) ||
      url->path.find("/../") != std::string::npos)
    return core::Err{bad_url("is not into Fenwick's media uploads")};
  if (!signed_query(url->query)) return core::Err{bad_url("is not signed")};
  return std::move(*url);
}

}  // namespace marlow::editor_multicam
