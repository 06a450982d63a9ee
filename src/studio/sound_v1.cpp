/*
 * Carries one sound pass through a chain of service calls in which each step feeds the next: the
 * project id goes into the upload, the media id into the attachment and the pipeline start, and
 * the pipeline's last answer becomes the picks. nominate_v1 runs the steps in that order and stops
 * at the first refusal; what was already done on the service is not undone. No state is kept
 * between calls. The small JSON readers turn a missing or mistyped member into no value, and each
 * caller decides whether that is a refusal.
 */
#include "studio/sound_v1.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "account/session.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "studio/sound_nominate.hpp"
#include "studio/stems_link.hpp"

namespace marlow::studio {

namespace {

constexpr std::string_view PROJECTS = "/api/my_projects/";
// Must stay the prefix desktop_project_name writes: ensure_project counts the rows that start with
// it against the ceiling.
constexpr std::string_view DESKTOP_PREFIX = "Desktop: ";
constexpr std::string_view NO_PROJECT_ID = "The server made the project and did not say which one it is.";
constexpr std::string_view NO_UPLOAD_PLACE = "The server offered an upload and did not say where to put it.";
constexpr std::string_view FOREIGN_UPLOAD_PLACE =
    "The server offered an upload to a place Marlow does not send footage to. Nothing was sent.";
constexpr std::string_view BAD_UPLOAD_HEADER =
    "The server offered an upload with a header that cannot be sent as it is. Nothing was sent.";
constexpr std::string_view NO_MEDIA_ID = "The server took the file and did not say which media it is.";
// A run of failed progress requests longer than this ends the wait.
constexpr unsigned MOST_FAILED_POLLS = 5;

// The pointer looks into `j`, so callers keep the parsed answer in a local for as long as they use
// it.
const core::Json* member(const core::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> int64_of(const core::Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Without this test the cast would turn 9223372036854775808, one past the signed maximum, into
    // a negative id.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// A non-negative integer.
std::optional<std::uint64_t> count_of(const core::Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  // Tested before the cast, which would turn -1 into 18446744073709551615 and so into an enormous
  // count.
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::string text_of(const core::Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::int64_t wall_now_s() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(now.count(), 0);
}

// Folds two kinds of failure into one: a request without an answer keeps its error, and an
// unsuccessful answer becomes the service's refusal. The upload offer and the poll give some
// statuses their own meaning, so they test the answer themselves.
Outcome<Answer> checked(Outcome<Answer> sent) {
  if (!sent) return sent;
  if (!sent->success()) return core::Err{server_refusal(*sent)};
  return sent;
}

// A header line the server asks the upload to carry: a token name and a value on one line.
bool sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == ':') return false;
  }
  // The length 3 is given because a plain literal would end at its NUL. A CR or LF would start
  // another header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Sends an upload whose body streams the source file between `head` and `tail`; the body's
// length comes back in `length`. A file that changed while it was sent is "no_source", whatever
// the transport made of the stopped request.
Outcome<Answer> send_source(core::HttpRequest request, const SourceFile& file, std::string head, std::string tail,
                            std::string_view label, std::uint64_t& length) {
  auto fault = std::make_shared<SourceBodyFault>();
  request.body_source = source_body(file, std::move(head), std::move(tail), fault);
  length = request.body_source->length;
  auto sent = send(request, label, length);
  if (!fault->text.empty())
    return core::Err{
        Refusal{"no_source", fmt::format("Marlow could not read {} to send it: {}", file.path, fault->text)}};
  return sent;
}

}  // namespace

// Walks the pages by offset until the stated count is reached, a page is empty or an answer states
// no count; each marks the list complete. With 250 projects and pages of 100 it asks at offsets 0,
// 100 and 200. Running out of max_pages leaves `complete` false, and ensure_project then creates
// nothing.
Outcome<ProjectList> list_projects(std::string_view base, const std::string& token, const V1Options& options) {
  ProjectList list;
  std::uint64_t offset = 0;
  for (std::uint64_t page_no = 0; page_no < options.max_pages; ++page_no) {
    auto sent = checked(get(base, token, PROJECTS, fmt::format("limit={}&offset={}", options.page_size, offset)));
    if (!sent) return core::Err{sent.error()};
    core::Json page = sent->json();
    std::vector<core::Json> rows = page_rows_of(page);
    // Moves by the rows received, not by page_size: if the service sends 50 rows for a limit of
    // 100, the next offset is 50 and nothing is skipped.
    offset += rows.size();
    const std::optional<std::uint64_t> count = count_of(member(page, "count"));
    const bool got_rows = !rows.empty();
    for (auto& r : rows) list.rows.push_back(std::move(r));
    if (page_no == 0) list.first_page = std::move(page);
    if (!count || !got_rows || list.rows.size() >= *count) {
      list.complete = true;
      return list;
    }
  }
  return list;
}

// Creates a project only when the list was read to its end, no row matched and the ceiling leaves
// room. A match returns before either refusal, so an account at its ceiling can still use a
// project it has. Names that clean to the same text share one project: `A/B` and `A-B` both give
// `Desktop: A-B`.
Outcome<DesktopProject> ensure_project(std::string_view base, const std::string& token, const ProjectRef& project,
                                       const V1Options& options) {
  auto list = list_projects(base, token, options);
  if (!list) return core::Err{list.error()};
  DesktopProject out;
  out.name = desktop_project_name(project.name);
  out.ceiling = options.default_ceiling;
  out.ceiling_from = "this app (the server did not state one)";
  for (const char* key : {"desktop_project_ceiling", "desktop_projects_max"})
    if (const auto stated = count_of(member(list->first_page, key))) {
      out.ceiling = *stated;
      out.ceiling_from = "the server";
      break;
    }
  std::uint64_t desktop_made = 0;
  for (const core::Json& row : list->rows) {
    const std::string name = text_of(member(row, "name"));
    if (name.starts_with(DESKTOP_PREFIX)) ++desktop_made;
    if (name != out.name) continue;
    if (const auto id = int64_of(member(row, "id"))) {
      out.id = *id;
      return out;
    }
  }
  if (!list->complete)
    return core::Err{Refusal{
        "project_list_too_long",
        fmt::format("Marlow read {} projects on this account and stopped before the end, so it cannot tell whether "
                    "\"{}\" already exists. It will not create a second one on a guess. Open this pass on a project "
                    "that already exists, or tidy the project list on the web.",
                    list->rows.size(), out.name)}};
  // With a ceiling of 20, a count of 19 still allows one more and a count of 20 does not; a stated
  // ceiling of 0 refuses every creation.
  if (desktop_made >= out.ceiling)
    return core::Err{Refusal{
        "project_ceiling",
        fmt::format("This account already has {} projects Marlow created from the desktop, and the ceiling is {} (set "
                    "by {}). Delete one on the web, or open this pass on a project that already exists.",
                    desktop_made, out.ceiling, out.ceiling_from)}};
  core::Json body = core::Json::object();
  body["name"] = out.name;
  auto made = checked(post_json(base, token, "/api/create_project/", body));
  if (!made) return core::Err{made.error()};
  const core::Json answer = made->json();
  const core::Json* data = member(answer, "data");
  const core::Json* id = data && member(*data, "id") ? member(*data, "id") : member(answer, "id");
  const auto project_id = int64_of(id);
  if (!project_id) return core::Err{Refusal{"unreadable", std::string(NO_PROJECT_ID)}};
  out.id = *project_id;
  out.created = true;
  return out;
}

// Asks for a link, sends the bytes to storage, then confirms them to the service, which answers
// with the media id. The order is fixed: the confirmation repeats the offer's gcs_uri and stored
// name, and goes out only after storage has accepted the body. The source is opened first, so an
// unreadable or oversized file costs no request.
Outcome<Uploaded> upload_via_signed_url(std::string_view base, const std::string& token, const SourceRef& source,
                                        const V1Options& options) {
  auto file = open_source(source.path, options.source_limit);
  if (!file) return core::Err{file.error()};
  const std::string name = file_name_of(source.path);
  core::Json offer_body = core::Json::object();
  offer_body["content_type"] = "video/mp4";
  offer_body["filename"] = name;
  offer_body["media_type"] = "Video";
  auto offered = post_json(base, token, "/api/media-bin/upload/", offer_body);
  if (!offered) return core::Err{offered.error()};
  // Tested before the general refusal, so that upload_source can tell a missing route, which has a
  // fallback, from a service that refused.
  if (offered->status == 404 || offered->status == 405)
    return core::Err{Refusal{"bin_route_absent", "this server has no signed-upload route"}};
  if (!offered->success()) return core::Err{server_refusal(*offered)};
  const core::Json offer = offered->json();
  const std::string upload_url = text_of(member(offer, "upload_url"));
  const std::string gcs_uri = text_of(member(offer, "gcs_uri"));
  const core::Json* named = member(offer, "filename");
  const std::string stored_name = named && named->is_string() ? named->get<std::string>() : name;
  if (upload_url.empty() || gcs_uri.empty()) return core::Err{Refusal{"unreadable", std::string(NO_UPLOAD_PLACE)}};
  // The account's server names the place; the footage only goes to storage we know.
  const auto link = core::parse_url(core::trim_unicode(upload_url));
  // The link must parse, pass the host rule and pass the HTTP layer's test. The request uses
  // href() of this parsed link, not the raw text, so what was tested is what is requested.
  if (!link || !stems_link::server_url_ok(*link) || !core::http_url_allowed(link->href()))
    return core::Err{Refusal{"unreadable", std::string(FOREIGN_UPLOAD_PLACE)}};

  auto request = client(UPLOAD_CALL_S);
  if (!request) return core::Err{request.error()};
  request->method = "PUT";
  request->url = link->href();
  request->headers.emplace_back("content-type", "video/mp4");
  if (const core::Json* wanted = member(offer, "required_upload_headers"); wanted && wanted->is_object()) {
    std::vector<std::pair<std::string, std::string>> extra;
    for (auto it = wanted->begin(); it != wanted->end(); ++it)
      if (it->is_string()) extra.emplace_back(it.key(), it->get<std::string>());
    std::sort(extra.begin(), extra.end());
    for (auto& [k, v] : extra) {
      if (!sendable_header(k, v)) return core::Err{Refusal{"unreadable", std::string(BAD_UPLOAD_HEADER)}};
      request->headers.emplace_back(std::move(k), std::move(v));
    }
  }
  // No bearer: the account's credential is the server's, never the storage's.
  std::uint64_t length = 0;
  // Head and tail are empty here, so the body is the bare file and file->size below is the whole
  // of what was sent.
  auto put = send_source(std::move(*request), *file, {}, {}, "storage", length);
  if (!put) return core::Err{put.error()};
  if (!put->success())
    return core::Err{Refusal{"upload_refused", fmt::format("Storage refused the upload with HTTP {}.", put->status)}};

  core::Json confirm_body = core::Json::object();
  confirm_body["duration"] = hhmmss(source.duration_s);
  confirm_body["filename"] = stored_name;
  confirm_body["gcs_uri"] = gcs_uri;
  confirm_body["media_type"] = "Video";
  auto confirmed = checked(post_json(base, token, "/api/media-bin/confirm/", confirm_body));
  if (!confirmed) return core::Err{confirmed.error()};
  const core::Json answer = confirmed->json();
  const core::Json* data = member(answer, "data");
  const auto media_id = data ? int64_of(member(*data, "id")) : std::nullopt;
  if (!media_id) return core::Err{Refusal{"unreadable", std::string(NO_MEDIA_ID)}};
  return Uploaded{*media_id, file->size, "signed upload"};
}

// Needs no offer and no confirmation: one request carries the project id, the other fields and the
// file, and its answer names the media. bytes_sent counts the form's own text as well as the file.
Outcome<Uploaded> upload_multipart(std::string_view base, const std::string& token, std::int64_t project_id,
                                   const SourceRef& source, const V1Options& options) {
  auto file = open_source(source.path, options.source_limit);
  if (!file) return core::Err{file.error()};
  const std::string name = file_name_of(source.path);
  // One boundary serves the head, the content-type header and the tail; if one of them differed,
  // the service could not split the form.
  const std::string boundary = fresh_upload_boundary();
  std::string head = multipart_head(boundary,
                                    {{"filename", name},
                                     {"project", std::to_string(project_id)},
                                     {"media_type", "Video"},
                                     {"duration", hhmmss(source.duration_s)}},
                                    "file", name);
  auto request = client(UPLOAD_CALL_S);
  if (!request) return core::Err{request.error()};
  request->method = "POST";
  request->url = joined(base, "/api/create_media/");
  request->headers.emplace_back("content-type", fmt::format("multipart/form-data; boundary={}", boundary));
  request->bearer = token;
  std::uint64_t length = 0;
  auto sent = checked(send_source(std::move(*request), *file, std::move(head), multipart_tail(boundary), base, length));
  if (!sent) return core::Err{sent.error()};
  const core::Json answer = sent->json();
  const auto media_id = int64_of(member(answer, "id"));
  if (!media_id) return core::Err{Refusal{"unreadable", std::string(NO_MEDIA_ID)}};
  return Uploaded{*media_id, length, "multipart"};
}

Outcome<void> attach_to_project(std::string_view base, const std::string& token, std::int64_t project_id,
                                std::int64_t media_id) {
  core::Json body = core::Json::object();
  body["media_id"] = media_id;
  body["project_id"] = project_id;
  body["start"] = 0;
  body["track_index"] = 0;
  auto sent = post_json(base, token, "/api/project-media/", body);
  if (!sent) return core::Err{sent.error()};
  if (sent->success()) return {};
  // upload_source asks for the attachment after either route, even after a form that named the
  // project, so this answer is no failure. Case is folded first: `Already attached` matches.
  if (core::ascii_lower(sent->server_message()).find("already") != std::string::npos) return {};
  return core::Err{server_refusal(*sent)};
}

// Only the missing-route code leads to the form. Another failure of the first route, such as a
// storage refusal or a changed file, ends the upload, and the file is not sent again.
Outcome<Uploaded> upload_source(std::string_view base, const std::string& token, std::int64_t project_id,
                                const SourceRef& source, const V1Options& options) {
  auto up = upload_via_signed_url(base, token, source, options);
  if (!up && up.error().code == "bin_route_absent") up = upload_multipart(base, token, project_id, source, options);
  if (!up) return core::Err{up.error()};
  if (auto attached = attach_to_project(base, token, project_id, up->media_id); !attached)
    return core::Err{attached.error()};
  return up;
}

// Posts the start once, then repeats wait, request and judgement. A request that gets no answer
// ends the pass at once, while an unsuccessful answer is tolerated for a while. A status it does
// not know counts as still running.
Outcome<core::Json> run_v1_pipeline(std::string_view base, const std::string& token, std::int64_t project_id,
                                    std::int64_t media_id, const V1Options& options) {
  const auto now_s = [&options] { return options.now_s ? std::max<std::int64_t>(options.now_s(), 0) : wall_now_s(); };
  core::Json start = core::Json::object();
  start["media_id"] = media_id;
  start["project_id"] = project_id;
  auto started = checked(post_json(base, token, "/api/consolidated-foley/", start));
  if (!started) return core::Err{started.error()};

  // Counted from the accepted start, so the upload's time is not charged. With the defaults, 1800
  // s at 5 s a wait allows some 360 requests at most.
  const std::int64_t deadline = now_s() + options.limit_s;
  const std::string query = fmt::format("media_id={}&project_id={}", media_id, project_id);
  std::string current = token;
  std::string last = "not_started";
  unsigned failures = 0;
  bool renewed = false;
  for (;;) {
    std::this_thread::sleep_for(options.interval);
    auto sent = get(base, current, "/api/consolidated-foley/progress/", query);
    if (!sent) return core::Err{sent.error()};
    if (sent->status == 401 || sent->status == 403) {
      // One renewal per pass: a second 401 or 403 ends it, however much later it comes. A renewed
      // token equal to the refused one ends it too, as asking again would change nothing.
      if (renewed) return core::Err{server_refusal(*sent)};
      renewed = true;
      const std::optional<std::string> fresh = options.renew ? options.renew() : session::bearer();
      if (!fresh || *fresh == current) return core::Err{server_refusal(*sent)};
      current = *fresh;
      // Skips the deadline test and leaves the failure count alone; as this happens once at most,
      // it delays the limit by no more than one round.
      continue;
    }
    if (!sent->success()) {
      // Counts unsuccessful answers in a row: five are ridden out, the sixth ends the wait, and a
      // success sets the count back to 0.
      if (++failures > MOST_FAILED_POLLS)
        return core::Err{Refusal{"pipeline_unreadable",
                                 fmt::format("The server stopped answering for this pass ({}). It may still finish "
                                             "there; the desktop stopped waiting and placed nothing.",
                                             sent->server_message())}};
    } else {
      failures = 0;
      core::Json progress = sent->json();
      const core::Json* status = member(progress, "status");
      // `last` outlives the round, so the timeout sentence can name the latest status read even
      // after failed polls.
      last = status && status->is_string() ? status->get<std::string>() : "not_started";
      if (last == "error" || last == "failed" || last == "timeout")
        return core::Err{Refusal{"pipeline_failed",
                                 fmt::format("The sound pass stopped on the server with status {}. Nothing was placed "
                                             "on the desktop timeline.",
                                             last)}};
      if (last == "partial" || last == "completed") return progress;
    }
    // Tested after the answer, so a pass that finished during the last wait is still taken; the
    // real wait can therefore exceed limit_s by an interval and a request.
    if (now_s() >= deadline)
      return core::Err{Refusal{"pipeline_timeout",
                               fmt::format("The sound pass was still {} after {}s. It may still finish on the server; "
                                           "the desktop stopped waiting and placed nothing.",
                                           last, options.limit_s)}};
  }
}

Outcome<core::Json> nominate_v1(std::string_view base, const std::string& token, const ProjectRef& project,
                                const SourceRef& source, const V1Options& options) {
  auto desk = ensure_project(base, token, project, options);
  if (!desk) return core::Err{desk.error()};
  auto up = upload_source(base, token, desk->id, source, options);
  if (!up) return core::Err{up.error()};
  auto final_answer = run_v1_pipeline(base, token, desk->id, up->media_id, options);
  if (!final_answer) return core::Err{final_answer.error()};
  Processed read = picks_from_processing(*final_answer);
  std::uint64_t matched = 0;
  // Picks with another status, or none, still go into `count`: 12 picks of which 9 are `ok` give
  // count 12 and matched 9.
  for (const auto& p : read.picks)
    if (const core::Json* s = member(p, "status"); s && *s == "ok") ++matched;
  const core::Json* status = member(*final_answer, "status");
  // Members in ascending key order.
  core::Json out = core::Json::object();
  // Read before read.picks is moved into `picks` further down; after the move its size would no
  // longer be the number of picks.
  out["count"] = read.picks.size();
  out["duck"] = std::move(read.existing_audio);
  out["matched"] = matched;
  out["media_id"] = up->media_id;
  out["nominator"] = "server pipeline";
  out["picks"] = std::move(read.picks);
  out["project_ceiling"] = desk->ceiling;
  out["project_ceiling_from"] = desk->ceiling_from;
  out["project_created"] = desk->created;
  out["project_id"] = desk->id;
  out["project_name"] = desk->name;
  out["route"] = "v1";
  out["source_bytes_sent"] = up->bytes_sent;
  out["source_route"] = up->route;
  out["status"] = status ? *status : core::Json(nullptr);
  out["wrote_rows"] = true;
  return out;
}

}  // namespace marlow::studio
