// The sound service's older project route against a real HTTPS server on 127.0.0.1 scripted per
// request: the paged project list and the desktop project found, made or refused, the source
// upload by a signed storage link or as a form (read back by python's email parser), the file
// on the server equal to the source, the attach, the pipeline's poll with its one token renewal,
// its failures in a row and its deadline, and the answer the pass builds from it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/json.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_nominate.hpp"
#include "studio/sound_route.hpp"
#include "studio/sound_service.hpp"
#include "studio/sound_support.hpp"
#include "studio/sound_upload.hpp"
#include "studio/sound_v1.hpp"
#include "support/testkit.hpp"

using namespace sound_service;

namespace {

// The token each test passes in. The service's log shows it after "Bearer ", which is how the poll
// test tells a renewed token from this one.
const std::string TOKEN = "the-access-token";
const std::string BEARER = "Bearer " + TOKEN;
// The storage link sits on the service's own origin, so one scripted server receives both the API
// calls and the PUT. The query is part of the path registered in install.
const std::string STORAGE_PATH = "/storage/bucket/object?sig=abc";
const std::string STORAGE_URL = ORIGIN + STORAGE_PATH;
// The words that stand after "set by" in a refusal, and in project_ceiling_from, when no page
// carries a usable ceiling. A stated ceiling reads "by the server" instead.
const std::string AT_APP = "this app (the server did not state one)";

// Without a "?" find gives npos, and substr then keeps the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The value of `key` in the target's query ("" when absent).
std::string query_value(const std::string& target, const std::string& key) {
  // The leading [?&] stops a key from matching the tail of a longer one. The value runs to the
  // next "&" or to the end of the text, so a caller holding a whole log line must cut it down to
  // the target first. The key goes into the pattern unescaped and the value is not
  // percent-decoded.
  const std::regex re("[?&]" + key + "=([^&]*)");
  std::smatch m;
  return std::regex_search(target, m, re) ? m[1].str() : std::string();
}

// Ids and names count up together: rows_named(3, "Other ") gives 1000 "Other 0", 1001 "Other 1"
// and 1002 "Other 2". The ids that the tests look for, such as 7 and 42, stay clear of this range.
core::Json rows_named(std::size_t n, const std::string& prefix, std::int64_t first_id = 1000) {
  core::Json rows = core::Json::array();
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back({{"id", first_id + static_cast<std::int64_t>(i)}, {"name", fmt::format("{}{}", prefix, i)}});
  return rows;
}

// The project list as pages of `limit` from `offset`, with "count" when given and the extra
// members on every page; `short_after` pages give no rows from that offset on.
struct Projects {
  core::Json rows = core::Json::array();
  // Sent as given and not checked against rows, so a test can state a total that the pages do not
  // deliver.
  std::optional<std::uint64_t> count;
  core::Json extra = core::Json::object();
  // With 250 rows, a count of 250 and a value of 100 here, the page at offset 0 is full and the
  // page at offset 100 is empty, although the count promises more.
  std::optional<std::size_t> empty_from;
  bool as_array = false;  // the page is the rows themselves
};

// The script holds its own copy of the projects, so changing the caller's struct afterwards has no
// effect on the pages served.
Script pages(Projects p) {
  return [p](const Seen& s, testkit::TlsConnection& c) {
    // The leading "0" makes an absent parameter read as zero, where stoull would throw on empty
    // text. It does not change a present one: "0100" is still 100 in base ten.
    const std::size_t offset = std::stoull("0" + query_value(s.target, "offset"));
    const std::size_t limit = std::stoull("0" + query_value(s.target, "limit"));
    core::Json rows = core::Json::array();
    // Without "count" the service gives the whole list at once.
    const std::size_t end = p.count ? std::min(offset + limit, p.rows.size()) : p.rows.size();
    // An offset past the last row leaves i at or above end, so the page simply comes out empty.
    if (!p.empty_from || offset < *p.empty_from)
      for (std::size_t i = offset; i < end; ++i) rows.push_back(p.rows[i]);
    // The bare array has no place for a count or the extra members, so both are dropped in this
    // form. The cast to void lets the lambda return early while its other path returns nothing.
    if (p.as_array) return void(c.respond(200, {}, core::dump_compact(rows)));
    // The extra members go in first, so a count or the results set below would replace an extra
    // member of the same name.
    core::Json page = p.extra;
    if (p.count) page["count"] = *p.count;
    page["results"] = std::move(rows);
    c.respond(200, {}, core::dump_compact(page));
  };
}

// Builds one poll answer. Events come with "completed" and "partial" alone, and the two events
// differ on purpose of coverage: the first uses event_id and description_event and has a sound,
// the second uses id and description, has no sound, and ends at 3 although it starts at 4.
core::Json progress_answer(const std::string& status) {
  core::Json j = {{"status", status}};
  if (status == "completed" || status == "partial") {
    j["events"] = core::Json::array(
        {{{"event_id", "e1"},
          {"description_event", "a door closes"},
          {"timeline_start_time", 1.5},
          {"timeline_end_time", 2.0},
          {"selected_sound", {{"id", 9}, {"audio_start_time", 0.0}, {"audio_end_time", 0.5}}}},
         {{"id", "e2"}, {"description", "rain"}, {"timeline_start_time", 4}, {"timeline_end_time", 3}}});
    // This object comes out as "duck" in the answer that the pass builds.
    j["existing_audio"] = {{"duck_db", -6}};
  }
  return j;
}

Script status_reply(const std::string& status) { return reply(200, core::dump_compact(progress_answer(status))); }

// A whole service for the older route: every path scripted, the ones with a query by their path.
struct V1Service {
  // One server for a table's rows (making its certificate is the slow part): each row starts clean.
  std::optional<Service> own;
  // Declared after own because members are initialised in declaration order, and the default
  // constructor binds this reference to the service inside own. With a shared service own stays
  // empty, and the shared one must outlive this object.
  Service& service;
  Projects projects;
  // The id is nested under "data" here, and 55 occurs nowhere in the project lists, so "55
  // created" in a table can come only from this reply.
  Script create_project = reply(201, R"({"data":{"id":55,"name":"made"}})");
  Script offer =
      reply(200, core::dump_compact(core::Json{
                     {"upload_url", STORAGE_URL}, {"gcs_uri", "gs://bucket/object"}, {"filename", "stored.mp4"}}));
  Script storage = reply(200);
  // The signed route yields media 77 and the form route media 78, so the media id in a result
  // shows which of the two was taken.
  Script confirm = reply(200, R"({"data":{"id":77}})");
  Script create_media = reply(201, R"({"id":78})");
  Script attach = reply(201, "{}");
  Script start = reply(202, R"({"started":true})");
  Script progress = status_reply("completed");

  V1Service() : own(std::in_place), service(*own) {}
  // Clearing drops the scripts and the log of the previous row, so the calls read later belong to
  // the current row alone.
  explicit V1Service(Service& shared) : service(shared) { shared.clear(); }

  // Call this after the fields are set. The project list is copied into its script at this point,
  // so a later change to projects is not served until install runs again.
  void install() {
    service.on("/api/create_project/", create_project);
    service.on("/api/media-bin/upload/", offer);
    service.on(STORAGE_PATH, storage);
    service.on("/api/media-bin/confirm/", confirm);
    service.on("/api/create_media/", create_media);
    service.on("/api/project-media/", attach);
    service.on("/api/consolidated-foley/", start);
    Script list = pages(projects);
    Script poll = progress;
    // The list and the poll are asked with queries that vary, so they are told apart by path in
    // this catch-all script. A path that is neither gets a 404, which shows up as a failed call
    // rather than a silent success.
    service.on("", [list, poll](const Seen& s, testkit::TlsConnection& c) {
      const std::string p = path_of(s.target);
      if (p == "/api/my_projects/") return list(s, c);
      if (p == "/api/consolidated-foley/progress/") return poll(s, c);
      c.respond(404, {}, "{}");
    });
  }
  // "METHOD /path" of every request, in order.
  std::vector<std::string> calls() const {
    // A log line begins with the method and the target, and the bearer and the body come later.
    // Cutting at the second space keeps the query, so the expected lists spell out the parameters
    // and their order.
    std::vector<std::string> out;
    for (const auto& line : service.seen()) {
      const auto sp = line.find(' ');
      const auto sp2 = line.find(' ', sp + 1);
      out.push_back(line.substr(0, sp2));
    }
    return out;
  }
};

// Options for a fast test: polls are 5 ms apart, and the 600 second limit is far beyond what a
// passing test takes. The tests that concern the deadline, the page limit, the size limit or the
// token change their own copy.
studio::V1Options quick() {
  studio::V1Options o;
  o.interval = std::chrono::milliseconds(5);
  o.limit_s = 600;
  // No new token is on offer, so a 401 ends the pass unless a test supplies its own renew.
  o.renew = [] { return std::optional<std::string>(); };
  return o;
}

struct Source {
  testkit::TempDir dir;
  fs::path path;
  std::string bytes;
  // Random content makes a swapped, repeated or missing block change the hash. The default name
  // contains a space, so it has to come through the JSON bodies unchanged.
  explicit Source(std::string name = "take 1.mp4", std::size_t size = 300'000) {
    path = dir.path() / name;
    bytes = core::random_bytes(size);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before an upload opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The default of 3725.4 seconds is one hour, two minutes and 5.4 seconds, which the confirm
  // request is expected to carry as 01:02:05.
  studio::SourceRef ref(double duration = 3725.4) const { return {path.string(), duration}; }
};

// Gives a refusal as "code: message", the same form that the tables below use for their expected
// refusals.
std::string outcome_of(const studio::Outcome<core::Json>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return core::dump_compact(*r);
}

// The project on the server is looked up and made under "Desktop: " plus this name, so the lists
// below hold "Desktop: Pilot".
const studio::ProjectRef PILOT{"p1", "Pilot"};

// Comparing hashes keeps a mismatch to two short hex strings in the failure output, where
// comparing the contents would print the whole file.
std::string sha(std::string_view bytes) { return core::sha256_hex(bytes); }

}  // namespace

// Follows one pass from the project list to the finished answer, checking in turn the answer, the
// order of the requests, their bodies and the traffic counted.
TEST(SoundV1, WholePassThroughTheSignedUpload) {
  V1Service v1;
  v1.projects.rows = rows_named(3, "Other ");
  v1.projects.rows.push_back({{"id", 7}, {"name", "Desktop: Pilot"}});
  // The count equals the four rows given, so the search ends after one page.
  v1.projects.count = 4;
  v1.offer = reply(200, core::dump_compact(core::Json{{"upload_url", STORAGE_URL},
                                                      {"gcs_uri", "gs://bucket/object"},
                                                      {"filename", "stored.mp4"},
                                                      {"required_upload_headers",
                                                       {{"x-goog-meta-b", "2"}, {"x-goog-meta-a", "1"}, {"x-n", 5}}}}));
  // The second poll is a 200 whose body is not JSON. The pass has to go on polling after it, which
  // is why three polls are expected below.
  v1.progress = in_turn({status_reply("queued"), reply(200, "not json"), status_reply("completed")});
  v1.install();
  Source src;
  // The total covers the whole process, so tests that ran earlier have already added to it. It
  // must be read before the pass, and the difference is taken with since().
  const studio::Moved before = studio::session_total();
  const auto answer = studio::nominate_v1(ORIGIN, TOKEN, PILOT, src.ref(), quick());
  ASSERT_TRUE(answer) << outcome_of(answer);
  // The exact text pins the member names, their order and the number forms: the event time sent as
  // 4 comes back as 4.0. The first event counts as matched. The second, which has no sound and
  // ends before it starts, becomes no_match with a duration of 0.0, while its placement still
  // shows 3.0 and 4.0 and its missing audio times are null.
  EXPECT_EQ(
      core::dump_compact(*answer),
      fmt::format(
          R"({{"count":2,"duck":{{"duck_db":-6}},"matched":1,"media_id":77,"nominator":"server pipeline","picks":[{{"description":"a door closes","duration":0.5,"event_id":"e1","id":"e1","placement":{{"audio_end_time":0.5,"audio_start_time":0.0,"timeline_end_time":2.0,"timeline_start_time":1.5}},"sound":{{"id":9,"audio_start_time":0.0,"audio_end_time":0.5}},"status":"ok","when":1.5}},{{"description":"rain","duration":0.0,"event_id":"e2","id":"e2","placement":{{"audio_end_time":null,"audio_start_time":null,"timeline_end_time":3.0,"timeline_start_time":4.0}},"sound":null,"status":"no_match","when":4.0}}],"project_ceiling":20,"project_ceiling_from":"{}","project_created":false,"project_id":7,"project_name":"Desktop: Pilot","route":"v1","source_bytes_sent":{},"source_route":"signed upload","status":"completed","wrote_rows":true}})",
          AT_APP, src.bytes.size()));
  // The service's own objects ("duck", "sound") come as it sent them.
  EXPECT_TRUE(testkit::keys_sorted(*answer, {"duck", "sound"}));
  // The order matters: the media id for the attach comes from the confirm, and the pipeline is
  // started only once the media is in the project.
  EXPECT_EQ(v1.calls(),
            (std::vector<std::string>{"GET /api/my_projects/?limit=100&offset=0", "POST /api/media-bin/upload/",
                                      "PUT " + STORAGE_PATH, "POST /api/media-bin/confirm/", "POST /api/project-media/",
                                      "POST /api/consolidated-foley/",
                                      "GET /api/consolidated-foley/progress/?media_id=77&project_id=7",
                                      "GET /api/consolidated-foley/progress/?media_id=77&project_id=7",
                                      "GET /api/consolidated-foley/progress/?media_id=77&project_id=7"}));
  // Each request's body, by method and path.
  std::map<std::string, std::string> bodies;
  // The first brace in a line is taken as the start of its body. Requests with the same method and
  // target share one key, so of the three polls the last one stays.
  for (const auto& line : v1.service.seen()) {
    const auto brace = line.find('{');
    bodies[line.substr(0, line.find(' ', line.find(' ') + 1))] = brace == std::string::npos ? "" : line.substr(brace);
  }
  // The offer is asked for under the local file name, here with its space kept.
  EXPECT_EQ(bodies["POST /api/media-bin/upload/"],
            R"({"content_type":"video/mp4","filename":"take 1.mp4","media_type":"Video"})");
  // The confirm uses the name that the offer gave, stored.mp4, and not the local one. The duration
  // is rounded to the nearest second: 3725.4 gives 01:02:05 here, and 61.6 gives 00:01:02 in the
  // form test.
  EXPECT_EQ(bodies["POST /api/media-bin/confirm/"],
            R"({"duration":"01:02:05","filename":"stored.mp4","gcs_uri":"gs://bucket/object","media_type":"Video"})");
  EXPECT_EQ(bodies["POST /api/project-media/"], R"({"media_id":77,"project_id":7,"start":0,"track_index":0})");
  EXPECT_EQ(bodies["POST /api/consolidated-foley/"], R"({"media_id":77,"project_id":7})");
  // The traffic counted: every request, the source's bytes among those sent.
  const studio::Moved moved = studio::since(before);
  // One list page, the offer, the PUT, the confirm, the attach, the start and three polls make
  // nine.
  EXPECT_EQ(moved.calls, 9u);
  EXPECT_GE(moved.sent_bytes, src.bytes.size());
  // Compares the client's own tally with the body bytes that the server read, so a request left
  // out of the count, or counted twice, breaks the equality.
  EXPECT_EQ(moved.sent_bytes, v1.service.seen_body_bytes());
}

// Looks at the PUT as storage receives it: the bytes, the method, the content type and the headers
// that the offer demanded. The PUT must not carry the account's bearer, because the signature in
// the link is what grants the upload.
TEST(SoundV1, TheStoragePutCarriesTheFileAndNoBearer) {
  V1Service v1;
  v1.projects.rows = core::Json::array({{{"id", 7}, {"name", "Desktop: Pilot"}}});
  v1.offer = reply(200, core::dump_compact(core::Json{{"upload_url", STORAGE_URL},
                                                      {"gcs_uri", "gs://bucket/object"},
                                                      {"required_upload_headers",
                                                       {{"x-goog-meta-b", "2"}, {"x-goog-meta-a", "1"}, {"x-n", 5}}}}));
  // Guards put, which the storage script writes while serving a request and the test body reads
  // between passes.
  std::mutex mu;
  Seen put;
  // The copy is made before the reply goes out, so once nominate_v1 has returned, put holds the
  // request of that pass and not of the one before.
  v1.storage = [&](const Seen& s, testkit::TlsConnection& c) {
    {
      std::lock_guard lock(mu);
      put = s;
    }
    c.respond(200);
  };
  v1.install();
  // The sizes are an empty file, a single byte and 3 MiB (3,145,728 bytes). The empty file must
  // still produce a PUT, with an empty body, and pass through the remaining steps.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20}}) {
    Source src("a.mp4", size);
    const auto answer = studio::nominate_v1(ORIGIN, TOKEN, PILOT, src.ref(), quick());
    ASSERT_TRUE(answer) << outcome_of(answer);
    std::lock_guard lock(mu);
    EXPECT_EQ(sha(put.body), sha(src.bytes)) << size;
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.authorization, "") << "the account's bearer never goes to storage";
    EXPECT_EQ(put.content_type, "video/mp4");
    EXPECT_EQ(put.headers["x-goog-meta-a"], "1");
    EXPECT_EQ(put.headers["x-goog-meta-b"], "2");
    // Counted rather than read with [], which would insert an empty entry for a missing name and
    // hide the difference between absent and empty.
    EXPECT_EQ(put.headers.count("x-n"), 0u) << "a header whose value is not text is left out";
    EXPECT_EQ((*answer)["source_bytes_sent"], size);
  }
}

// Each row gives a project list and states what ensure_project makes of it, which pages it asks
// for and whether it sends a create request. Checking the create separately matters because a
// refusal must leave the account as it was.
TEST(SoundV1, ProjectListPagesAndTheDesktopProject) {
  Service shared;
  // Twenty names that begin with "Desktop: ", exactly the ceiling that applies when the server
  // states none.
  const core::Json desktop20 = rows_named(20, "Desktop: Old ");
  struct Row {
    const char* what;
    Projects projects;
    std::string expect;  // project id and created, or the refusal
    std::vector<std::string> offsets;
    bool creates;
    // Large enough that a row meets the page limit only if it sets a smaller one.
    std::uint64_t max_pages = 50;
  };
  auto with = [](core::Json rows, std::optional<std::uint64_t> count = std::nullopt,
                 core::Json extra = core::Json::object()) {
    Projects p;
    p.rows = std::move(rows);
    p.count = count;
    p.extra = std::move(extra);
    return p;
  };
  // Puts one row at a given index of a copy, so the index decides the page: 240 lies on the third
  // page of a hundred. The index must not exceed the number of rows.
  auto plus = [](core::Json rows, const core::Json& row, std::size_t at) {
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), row);
    return rows;
  };
  const core::Json mine = {{"id", 42}, {"name", "Desktop: Pilot"}};
  // The wanted project sits at index 240, but the page at offset 100 is empty and ends the walk.
  // It is therefore not seen, and a new project is made.
  Projects empty_page = with(plus(rows_named(249, "x"), mine, 240), 250);
  empty_page.empty_from = 100;
  Projects as_array = with(plus(rows_named(3, "x"), mine, 2));
  as_array.as_array = true;
  // The refusal applies as soon as the number of desktop projects reaches the ceiling, so 20
  // against 20 is already refused.
  const std::string ceiling_20 = fmt::format(
      "project_ceiling: This account already has 20 projects Marlow created from the desktop, and the ceiling is 20 "
      "(set by {}). Delete one on the web, or open this pass on a project that already exists.",
      AT_APP);
  // A project with the right name wins over the ceiling: 21 desktop projects with a match still
  // give "42 found". Only names starting with "Desktop: ", space included, count towards it.
  // Ceilings of -1 and 2.5 are ignored, so three projects stay under the default of 20, while a
  // ceiling of 0 refuses even an empty list. With three pages allowed, 300 of 1000 rows are read
  // and no project is made, since the name could still be further on.
  const std::vector<Row> rows = {
      {"count 250 by 100: three pages",
       with(plus(rows_named(249, "x"), mine, 240), 250),
       "42 found",
       {"0", "100", "200"},
       false},
      {"an empty page ends the list", empty_page, "55 created", {"0", "100"}, true},
      {"no count: the first page is the list", with(plus(rows_named(150, "x"), mine, 149)), "42 found", {"0"}, false},
      {"the page as an array", as_array, "42 found", {"0"}, false},
      {"count reached on the first page", with(rows_named(5, "x"), 5), "55 created", {"0"}, true},
      {"ceiling of 20 unstated", with(desktop20, 20), ceiling_20, {"0"}, false},
      {"\"Desktop: \" counts",
       with(plus(rows_named(19, "Desktop: Old "), {{"id", 1}, {"name", "Desktop: "}}, 0)),
       fmt::format("project_ceiling: This account already has 20 projects Marlow created from the desktop, and the "
                   "ceiling is 20 (set by {}). Delete one on the web, or open this pass on a project that already "
                   "exists.",
                   AT_APP),
       {"0"},
       false},
      {"Desktop:x does not",
       with(plus(rows_named(19, "Desktop: Old "), {{"id", 1}, {"name", "Desktop:x"}}, 0)),
       "55 created",
       {"0"},
       true},
      {"the right name at the ceiling is found", with(plus(desktop20, mine, 20)), "42 found", {"0"}, false},
      {"the name is byte-exact",
       with(core::Json::array({{{"id", 3}, {"name", "Desktop: pilot"}}, {{"id", 4}, {"name", "Desktop:  Pilot"}}})),
       "55 created",
       {"0"},
       true},
      {"a right name with a text id is passed over",
       with(core::Json::array({{{"id", "42"}, {"name", "Desktop: Pilot"}},
                               {{"id", 1.5}, {"name", "Desktop: Pilot"}},
                               {{"id", 18446744073709551615ull}, {"name", "Desktop: Pilot"}},
                               mine})),
       "42 found",
       {"0"},
       false},
      {"stated ceiling",
       with(rows_named(2, "Desktop: Old "), std::nullopt, {{"desktop_project_ceiling", 2}}),
       "project_ceiling: This account already has 2 projects Marlow created from the desktop, and the ceiling is 2 "
       "(set "
       "by the server). Delete one on the web, or open this pass on a project that already exists.",
       {"0"},
       false},
      {"the other ceiling member",
       with(rows_named(3, "Desktop: Old "), std::nullopt, {{"desktop_projects_max", 3}}),
       "project_ceiling: This account already has 3 projects Marlow created from the desktop, and the ceiling is 3 "
       "(set "
       "by the server). Delete one on the web, or open this pass on a project that already exists.",
       {"0"},
       false},
      {"a ceiling of 0",
       with(core::Json::array(), std::nullopt, {{"desktop_project_ceiling", 0}}),
       "project_ceiling: This account already has 0 projects Marlow created from the desktop, and the ceiling is 0 "
       "(set "
       "by the server). Delete one on the web, or open this pass on a project that already exists.",
       {"0"},
       false},
      {"negative and fractional ceilings are not stated",
       with(rows_named(3, "Desktop: Old "), std::nullopt,
            {{"desktop_project_ceiling", -1}, {"desktop_projects_max", 2.5}}),
       "55 created",
       {"0"},
       true},
      {"the page limit: no guess",
       with(rows_named(1000, "x"), 1000),
       "project_list_too_long: Marlow read 300 projects on this account and stopped before the end, so it cannot tell "
       "whether \"Desktop: Pilot\" already exists. It will not create a second one on a guess. Open this pass on a "
       "project that already exists, or tidy the project list on the web.",
       {"0", "100", "200"},
       false,
       3},
      {"found before the page limit",
       with(plus(rows_named(999, "x"), mine, 150), 1000),
       "42 found",
       {"0", "100", "200"},
       false,
       3},
  };
  for (const auto& row : rows) {
    // A fresh wrapper for each row restores the default replies and clears the shared log, so the
    // offsets gathered below are this row's own.
    V1Service v1(shared);
    v1.projects = row.projects;
    v1.install();
    auto options = quick();
    options.max_pages = row.max_pages;
    const auto got = studio::ensure_project(ORIGIN, TOKEN, PILOT, options);
    EXPECT_EQ(got ? fmt::format("{} {}", got->id, got->created ? "created" : "found")
                  : got.error().code + ": " + got.error().message,
              row.expect)
        << row.what;
    std::vector<std::string> offsets;
    bool created = false;
    for (const auto& line : v1.service.seen()) {
      if (line.starts_with("GET /api/my_projects/")) {
        // The search starts at 4, just past "GET ", so it finds the space after the target.
        // Without the cut the offset, being the last parameter, would run on into the rest of the
        // log line.
        EXPECT_EQ(query_value(line.substr(0, line.find(' ', 4)), "limit"), "100") << row.what;
        offsets.push_back(query_value(line.substr(0, line.find(' ', 4)), "offset"));
      }
      if (line.starts_with("POST /api/create_project/")) {
        created = true;
        // The new project is asked for by its full name, prefix included, which is the name that a
        // later pass searches for.
        EXPECT_EQ(line.substr(line.find('{')), R"({"name":"Desktop: Pilot"})") << row.what;
      }
    }
    EXPECT_EQ(offsets, row.offsets) << row.what;
    // Catches a project made in a row that should find one or refuse, even where the returned text
    // is right.
    EXPECT_EQ(created, row.creates) << row.what;
  }
}

// Covers where the new project's id is read from, and which failures of the list stop the pass
// before anything is made.
TEST(SoundV1, MakingTheProjectAndWhatTheListCannotRead) {
  Service service;
  struct Row {
    const char* what;
    Script list;
    Script create;
    std::string expect;
  };
  const std::string unauthorized =
      "unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run the pass "
      "again.";
  // data.id is preferred, so 9 wins over a top-level 8. When data has no id the top-level one
  // serves, but a null data.id is refused and not passed over. 9223372036854775808 is one more
  // than a signed 64-bit integer holds. A list that answers 200 with an unreadable body counts as
  // having no rows, so a project is made, whereas a 403 or 500 ends the call with the list's own
  // error.
  const std::vector<Row> rows = {
      {"data.id", pages({}), reply(201, R"({"data":{"id":9},"id":8})"), "9 created"},
      {"top-level id", pages({}), reply(200, R"({"id":8,"data":{"name":"x"}})"), "8 created"},
      {"data.id null is not an id", pages({}), reply(200, R"({"data":{"id":null},"id":8})"),
       "unreadable: The server made the project and did not say which one it is."},
      {"text id", pages({}), reply(200, R"({"id":"8"})"),
       "unreadable: The server made the project and did not say which one it is."},
      {"id past 64 bits", pages({}), reply(200, R"({"id":9223372036854775808})"),
       "unreadable: The server made the project and did not say which one it is."},
      {"not json", pages({}), reply(200, "<html>"),
       "unreadable: The server made the project and did not say which one it is."},
      {"create refused", pages({}), reply(400, R"({"detail":"name taken"})"), "server: name taken"},
      {"create 401", pages({}), reply(401, "{}"), unauthorized},
      {"list 403", reply(403, "{}"), reply(500), unauthorized},
      {"list 500", reply(500, R"({"error":"db down"})"), reply(500), "server: db down"},
      {"list not json: no rows, a new project", reply(200, "<html>"), reply(200, R"({"id":3})"), "3 created"},
      {"list deeply nested", reply(200, std::string(100000, '[') + std::string(100000, ']')), reply(200, R"({"id":3})"),
       "3 created"},
  };
  for (const auto& row : rows) {
    service.clear();
    // The empty path catches the list request whatever its query is, and the create path below has
    // its own script.
    service.on("", row.list);
    service.on("/api/create_project/", row.create);
    // The name is trimmed and its slash becomes a dash, so "  A/B  " has to come back as "Desktop:
    // A-B".
    const auto got = studio::ensure_project(ORIGIN, TOKEN, {"p", "  A/B  "}, quick());
    EXPECT_EQ(got ? fmt::format("{} {}", got->id, got->created ? "created" : "found")
                  : got.error().code + ": " + got.error().message,
              row.expect)
        << row.what;
    if (got) {
      EXPECT_EQ(got->name, "Desktop: A-B") << row.what;
    }
  }
}

// Each row scripts the four steps of an upload and states the result together with the exact calls
// made. The calls show where a refusal stopped: a rejected link must leave the offer as the only
// request.
TEST(SoundV1, UploadRoutesAndTheirRefusals) {
  Service shared;
  const std::string foreign =
      "unreadable: The server offered an upload to a place Marlow does not send footage to. "
      "Nothing was sent.";
  const std::string no_place = "unreadable: The server offered an upload and did not say where to put it.";
  const std::string no_media = "unreadable: The server took the file and did not say which media it is.";
  // Starts from a complete offer for the given link and then lays the extra members over it, so a
  // member of the same name replaces the default.
  auto offer_at = [](const std::string& url, core::Json more = core::Json::object()) {
    core::Json j = {{"upload_url", url}, {"gcs_uri", "gs://b/o"}};
    for (auto it = more.begin(); it != more.end(); ++it) j[it.key()] = it.value();
    return reply(200, core::dump_compact(j));
  };
  struct Row {
    const char* what;
    Script offer;
    Script storage;
    Script confirm;
    Script attach;
    std::string expect;  // "route media bytes" or the refusal
    std::vector<std::string> calls;
  };
  // The refusal rows reuse the first two or three of these, according to the step at which they
  // stop.
  const std::vector<std::string> signed_calls = {"POST /api/media-bin/upload/", "PUT " + STORAGE_PATH,
                                                 "POST /api/media-bin/confirm/", "POST /api/project-media/"};
  const std::vector<std::string> offer_only = {"POST /api/media-bin/upload/"};
  // The form needs no confirm, because the reply to create_media already names the media.
  const std::vector<std::string> form_calls = {"POST /api/media-bin/upload/", "POST /api/create_media/",
                                               "POST /api/project-media/"};
  const Script ok = reply(200, "{}");
  const Script confirmed = reply(200, R"({"data":{"id":77}})");
  // Only 404 and 405 lead to the form; a 500 from the offer is reported as it is. A link on plain
  // http, another host, another port, or a host that merely begins with the right domain is
  // refused before any footage leaves. For the attach, a refusal whose text says "already" in any
  // letter case counts as success, even with a 403, so repeating an upload does not fail. The
  // confirm must give data.id, and a top-level id does not do.
  const std::vector<Row> rows = {
      {"signed", offer_at(STORAGE_URL), ok, confirmed, ok, "signed upload 77 1000", signed_calls},
      {"405: the form", reply(405), ok, confirmed, ok, "multipart 78 form", form_calls},
      {"404: the form", reply(404, "{}"), ok, confirmed, ok, "multipart 78 form", form_calls},
      {"offer 500", reply(500, R"({"message":"bucket gone"})"), ok, confirmed, ok, "server: bucket gone", offer_only},
      {"gcs_uri missing", reply(200, core::dump_compact(core::Json{{"upload_url", STORAGE_URL}})), ok, confirmed, ok,
       no_place, offer_only},
      {"upload_url not text", reply(200, R"({"upload_url":5,"gcs_uri":"gs://b/o"})"), ok, confirmed, ok, no_place,
       offer_only},
      {"plain http", offer_at("http://" + HOST + STORAGE_PATH), ok, confirmed, ok, foreign, offer_only},
      {"a foreign host", offer_at("https://uploads.example.org/o"), ok, confirmed, ok, foreign, offer_only},
      {"a port of its own", offer_at("https://" + HOST + ":8443/o"), ok, confirmed, ok, foreign, offer_only},
      {"a lookalike host", offer_at("https://" + DOMAIN + ".example.org/o"), ok, confirmed, ok, foreign, offer_only},
      {"not a link", offer_at("storage bucket"), ok, confirmed, ok, foreign, offer_only},
      {"a header with a line break", offer_at(STORAGE_URL, {{"required_upload_headers", {{"x-a", "1\r\nx-b: 2"}}}}), ok,
       confirmed, ok,
       "unreadable: The server offered an upload with a header that cannot be sent as it is. Nothing was sent.",
       offer_only},
      {"storage refuses",
       offer_at(STORAGE_URL),
       reply(403, "<Error/>"),
       confirmed,
       ok,
       "upload_refused: Storage refused the upload with HTTP 403.",
       {signed_calls[0], signed_calls[1]}},
      {"confirm without data.id",
       offer_at(STORAGE_URL),
       ok,
       reply(200, R"({"id":77})"),
       ok,
       no_media,
       {signed_calls[0], signed_calls[1], signed_calls[2]}},
      {"confirm 401",
       offer_at(STORAGE_URL),
       ok,
       reply(401),
       ok,
       "unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run the pass "
       "again.",
       {signed_calls[0], signed_calls[1], signed_calls[2]}},
      {"attached already", offer_at(STORAGE_URL), ok, confirmed,
       reply(400, R"({"message":"Media already in project"})"), "signed upload 77 1000", signed_calls},
      {"ALREADY in another member", offer_at(STORAGE_URL), ok, confirmed,
       reply(409, R"({"detail":"ALREADY ATTACHED"})"), "signed upload 77 1000", signed_calls},
      {"attach refused", offer_at(STORAGE_URL), ok, confirmed, reply(400, R"({"message":"no such project"})"),
       "server: no such project", signed_calls},
      {"attach 403", offer_at(STORAGE_URL), ok, confirmed, reply(403, R"({"message":"already"})"),
       "signed upload 77 1000", signed_calls},
  };
  for (const auto& row : rows) {
    V1Service v1(shared);
    v1.offer = row.offer;
    v1.storage = row.storage;
    v1.confirm = row.confirm;
    v1.attach = row.attach;
    v1.install();
    Source src("clip.mp4", 1000);
    const auto got = studio::upload_source(ORIGIN, TOKEN, 7, src.ref(), quick());
    // A form's total size depends on its boundary and part headers, so the table says "form" for
    // anything above the 1000 bytes of the file. The signed route sends the file alone, and its
    // exact count is compared.
    std::string text;
    if (!got) text = got.error().code + ": " + got.error().message;
    else
      text = fmt::format(
          "{} {} {}", got->route, got->media_id,
          got->route == "multipart" ? (got->bytes_sent > 1000 ? "form" : "short") : std::to_string(got->bytes_sent));
    EXPECT_EQ(text, row.expect) << row.what;
    // Compared for refused rows too, which shows that no later step was tried after the failure.
    EXPECT_EQ(v1.calls(), row.calls) << row.what;
    EXPECT_EQ(v1.service.other_requests(), 0u) << row.what;
  }
}

// Sends the source as a multipart form and has an independent parser take it apart, so a mistake
// in the framing cannot be hidden by code that shares it.
TEST(SoundV1, TheFormReadsBackWithPythonsEmailParser) {
  V1Service v1;
  std::mutex mu;
  Seen form;
  // The 405 on the offer is what sends the upload to the form.
  v1.offer = reply(405);
  v1.create_media = [&](const Seen& s, testkit::TlsConnection& c) {
    {
      std::lock_guard lock(mu);
      form = s;
    }
    c.respond(201, {}, R"({"id":78})");
  };
  v1.install();
  // The quote and the line feed in the name would break the part's header if they were written
  // there as they are.
  Source src("a\"b\nc.mp4", 200'000);
  // The email parser reads the form by lines, so the file holds no line ends of its own.
  for (char& c : src.bytes)
    if (c == '\r' || c == '\n') c = ' ';
  // The constructor has already written the unfiltered bytes, so the file is written again to
  // match the changed string that the hash below is taken from.
  std::ofstream(src.path, std::ios::binary | std::ios::trunc) << src.bytes;
  const auto got = studio::upload_source(ORIGIN, TOKEN, 7, src.ref(61.6), quick());
  ASSERT_TRUE(got) << got.error().message;
  std::lock_guard lock(mu);
  // For the form the count covers the whole body, part headers and boundaries included, and not
  // just the file.
  EXPECT_EQ(got->bytes_sent, form.body.size());
  // The form goes to the service itself and so carries the bearer, unlike the PUT to storage.
  EXPECT_EQ(form.authorization, BEARER);
  const std::regex boundary_re("multipart/form-data; boundary=(----MarlowDesktop[0-9a-f]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(form.content_type, m, boundary_re)) << form.content_type;
  const std::string boundary = m[1].str();
  // The time and the process id, then 16 random characters: no two forms share a boundary.
  const std::string timed = studio::upload_boundary(std::time(nullptr), ::getpid());
  EXPECT_EQ(boundary.size(), timed.size() + 16) << boundary;
  EXPECT_NE(studio::fresh_upload_boundary(), studio::fresh_upload_boundary());

  testkit::TempDir dir;
  const fs::path body = dir.path() / "form";
  // The body alone does not say what its boundary is. Putting the content type and an empty line
  // in front turns it into a complete message that the parser can split.
  std::ofstream(body, std::ios::binary) << "Content-Type: " << form.content_type << "\r\n\r\n" << form.body;
  // The member "sha256" holds a hash for the part with a file name and the plain text for the
  // others, so small fields can be compared directly. The sorted keys match the order in which the
  // expected parts are written.
  const std::string script = R"PY(
import sys, json, hashlib, email.parser, email.policy
msg = email.parser.BytesParser(policy=email.policy.HTTP).parse(open(sys.argv[1], 'rb'))
out = []
for part in msg.iter_parts():
    data = part.get_payload(decode=True)
    out.append({"name": part.get_param('name', header='content-disposition'),
                "filename": part.get_filename(),
                "type": part.get_content_type(),
                "sha256": hashlib.sha256(data).hexdigest() if part.get_filename() else data.decode()})
print(json.dumps(out, sort_keys=True))
)PY";
  const fs::path py = dir.path() / "read.py";
  std::ofstream(py) << script;
  const auto run = testkit::run({"python3", py.string(), body.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto parts = core::parse_json(run.out);
  ASSERT_TRUE(parts) << run.out;
  // The name goes twice: unchanged as the value of the filename field, and escaped in the file
  // part's header, where the quote is %22 and the line feed is %0A. The duration of 61.6 seconds
  // rounds up to 00:01:02.
  const core::Json expect = core::Json::array(
      {{{"filename", nullptr}, {"name", "filename"}, {"sha256", "a\"b\nc.mp4"}, {"type", "text/plain"}},
       {{"filename", nullptr}, {"name", "project"}, {"sha256", "7"}, {"type", "text/plain"}},
       {{"filename", nullptr}, {"name", "media_type"}, {"sha256", "Video"}, {"type", "text/plain"}},
       {{"filename", nullptr}, {"name", "duration"}, {"sha256", "00:01:02"}, {"type", "text/plain"}},
       {{"filename", "a%22b%0Ac.mp4"},
        {"name", "file"},
        {"sha256", sha(src.bytes)},
        {"type", "application/octet-stream"}}});
  EXPECT_EQ(core::dump_compact(*parts), core::dump_compact(expect));
}

// Sources that cannot be sent must be refused before the first request. The last two rows of the
// table are the counterpart: a file of exactly the limit, and a link to it, do upload.
TEST(SoundV1, SourcesThatDoNotUpload) {
  Service shared;
  testkit::TempDir dir;
  const fs::path fifo = dir.path() / "pipe.mp4";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. An
  // upload that opened it that way would hang the test instead of returning the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path() / "big.mp4";
  // With the limit of 10 set below, 11 bytes is the smallest size that is refused and 10 the
  // largest that is accepted.
  std::ofstream(big, std::ios::binary) << std::string(11, 'x');
  const fs::path exact = dir.path() / "exact.mp4";
  std::ofstream(exact, std::ios::binary) << std::string(10, 'x');
  const fs::path link = dir.path() / "link.mp4";
  fs::create_symlink(exact, link);
  struct Row {
    const char* what;
    std::string path;
    std::string expect;
  };
  // The device matters because /dev/zero can be read without end, so it must be turned away for
  // its kind and not for its size. The tiny sizes print as 0.0 GB and a limit of 0 GB because the
  // message is written in gigabytes.
  const std::vector<Row> rows = {
      {"a FIFO", fifo.string(),
       fmt::format("no_source: Marlow could not read {} to send it: not a regular file", fifo.string())},
      {"a folder", dir.path().string(),
       fmt::format("no_source: Marlow could not read {} to send it: Is a directory", dir.path().string())},
      {"missing", (dir.path() / "gone.mp4").string(),
       fmt::format("no_source: Marlow could not read {} to send it: No such file or directory",
                   (dir.path() / "gone.mp4").string())},
      {"a device", "/dev/zero", "no_source: Marlow could not read /dev/zero to send it: not a regular file"},
      {"over the limit", big.string(),
       fmt::format("source_too_large: {} is 0.0 GB, and this Fenwick server needs the whole file uploaded to place "
                   "sounds (its limit here is 0 GB). Nothing was sent. Place sound on a shorter range, or ask for a "
                   "server with the desktop endpoint, which sends no footage at all.",
                   big.string())},
      {"exactly the limit", exact.string(), "signed upload 77 10"},
      {"through a link", link.string(), "signed upload 77 10"},
  };
  for (const auto& row : rows) {
    V1Service v1(shared);
    v1.install();
    auto options = quick();
    options.source_limit = 10;
    const auto got = studio::upload_source(ORIGIN, TOKEN, 7, {row.path, 1}, options);
    EXPECT_EQ(got ? fmt::format("{} {} {}", got->route, got->media_id, got->bytes_sent)
                  : got.error().code + ": " + got.error().message,
              row.expect)
        << row.what;
    if (!got) {
      EXPECT_TRUE(v1.service.seen().empty()) << row.what << ": nothing is asked before the source reads";
    }
  }
  // The 2 GiB limit itself, on a sparse file: one byte over is refused before anything is sent.
  const fs::path huge = dir.path() / "huge.mp4";
  {
    std::ofstream(huge, std::ios::binary).put('x');
    // The 64-bit operand keeps the shift out of the sign bit of an int. The result is
    // 2,147,483,649 bytes, and since only one byte was written the rest is a hole that takes no
    // disk space.
    fs::resize_file(huge, (std::uint64_t{1} << 31) + 1);
  }
  // Clears what the last row sent, so the empty log checked below is about the huge file alone.
  // The options are plain quick() here, which leaves the default size limit in force.
  V1Service v1(shared);
  v1.install();
  const auto got = studio::upload_source(ORIGIN, TOKEN, 7, {huge.string(), 1}, quick());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "source_too_large");
  // The size is divided by 2^30: 2,147,483,649 bytes read as 2.0 GB, where division by 10^9 would
  // give 2.1.
  EXPECT_TRUE(got.error().message.starts_with(huge.string() + " is 2.0 GB")) << got.error().message;
  EXPECT_TRUE(v1.service.seen().empty());
}

// The source is altered while its upload is under way. The upload must then fail as an unreadable
// source, and the half-old, half-new media must not be attached to the project.
TEST(SoundV1, AFileThatChangesWhileSentFailsTheUpload) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool form;
  };
  // The shrunken file is 1 MiB, less than the 2 MiB that the receiver has read by then, so the
  // sender is already past the new end.
  const std::vector<Row> rows = {
      {"grows, signed", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, false},
      {"shrinks, signed", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, false},
      {"grows, form", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, true},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    const fs::path src = dir.path() / "growing.mp4";
    {
      std::ofstream(src, std::ios::binary).put('x');
      fs::resize_file(src, 32u << 20);  // sparse: larger than any socket buffer, quick to make
    }
    // Declared before the service, whose reader calls into them until it is gone.
    const std::string target = row.form ? "/api/create_media/" : STORAGE_PATH;
    // Set from the service's reading side and checked by the test body, hence atomic. It also
    // limits the change to one per row.
    std::atomic<bool> changed{false};
    V1Service v1;
    v1.offer = row.form
                   ? reply(405)
                   : reply(200, core::dump_compact(core::Json{{"upload_url", STORAGE_URL}, {"gcs_uri", "gs://b/o"}}));
    v1.install();
    // The receiver changes the file once it has read 2 MiB of the upload, then reads the rest.
    v1.service.while_reading([&](const std::string& at, std::uint64_t read) {
      // The small JSON requests are read through the same hook, so the target has to be compared
      // before the byte count means anything.
      if (at != target || changed || read < (2u << 20)) return;
      changed = true;
      row.change(src);
    });
    const auto got = studio::upload_source(ORIGIN, TOKEN, 7, {src.string(), 1}, quick());
    // Without this a row could fail for some other reason before the change was ever made and
    // still look right.
    EXPECT_TRUE(changed) << row.what;
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().code, "no_source") << row.what << ": " << got.error().message;
    // Only the start of the message is compared, because the rows that grow and the one that
    // shrinks need not end with the same words.
    EXPECT_TRUE(
        got.error().message.starts_with(fmt::format("Marlow could not read {} to send it: the file", src.string())))
        << row.what << ": " << got.error().message;
    for (const auto& call : v1.calls()) EXPECT_NE(call, "POST /api/project-media/") << row.what;
  }
}

// Each row scripts a sequence of poll answers and of tokens from renew, then checks the result,
// the number of polls, the number of renewals and the token the polls carried.
TEST(SoundV1, ThePipelinePoll) {
  Service shared;
  const std::string progress = "/api/consolidated-foley/progress/?media_id=77&project_id=7";
  struct Row {
    const char* what;
    std::vector<Script> polls;
    std::vector<std::optional<std::string>> renewals;  // what each ask for a new token gives
    std::string expect;                                // the final status, or the refusal
    std::size_t poll_count;
    std::size_t renew_count;
  };
  // The text in "detail" is repeated in the refusal when the polls give up.
  const Script bad_gateway = reply(502, R"({"detail":"bad gateway"})");
  const Script processing = status_reply("processing");
  const Script done = status_reply("completed");
  const Script unauth = reply(401, "{}");
  const std::string unauthorized =
      "unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run the pass "
      "again.";
  // Five failures in a row are borne and the sixth ends the wait, so one good poll and six 502s
  // make 7 polls. An answer in between starts the count again: 5 + 1 + 5 + 1 gives 12. A token is
  // renewed once at most, and getting the same token back counts as getting none. A 200 without a
  // readable status keeps the wait going, while a dropped connection ends it at once.
  const std::vector<Row> rows = {
      {"five 502s then completed",
       {processing, bad_gateway, bad_gateway, bad_gateway, bad_gateway, bad_gateway, done},
       {},
       "completed",
       7,
       0},
      {"six 502s in a row",
       {processing, bad_gateway, bad_gateway, bad_gateway, bad_gateway, bad_gateway, bad_gateway},
       {},
       "pipeline_unreadable: The server stopped answering for this pass (bad gateway). It may still finish there; the "
       "desktop stopped waiting and placed nothing.",
       7,
       0},
      {"an answer between resets the run",
       {bad_gateway, bad_gateway, bad_gateway, bad_gateway, bad_gateway, processing, bad_gateway, bad_gateway,
        bad_gateway, bad_gateway, bad_gateway, status_reply("partial")},
       {},
       "partial",
       12,
       0},
      {"error",
       {processing, status_reply("error")},
       {},
       "pipeline_failed: The sound pass stopped on the server with status error. Nothing was placed on the desktop "
       "timeline.",
       2,
       0},
      {"failed",
       {status_reply("failed")},
       {},
       "pipeline_failed: The sound pass stopped on the server with status failed. Nothing was placed on the desktop "
       "timeline.",
       1,
       0},
      {"timeout",
       {status_reply("timeout")},
       {},
       "pipeline_failed: The sound pass stopped on the server with status timeout. Nothing was placed on the desktop "
       "timeline.",
       1,
       0},
      {"not json, then a status that is not text",
       {reply(200, "<html>"), reply(200, R"({"status":3})"), done},
       {},
       "completed",
       3,
       0},
      {"401 and a new token", {processing, unauth, done}, {"fresh-token"}, "completed", 3, 1},
      {"401, a new token, 403 later", {unauth, processing, reply(403)}, {"fresh-token"}, unauthorized, 3, 1},
      {"401 and no new token", {unauth, done}, {std::nullopt}, unauthorized, 1, 1},
      {"401 and the same token", {unauth, done}, {TOKEN}, unauthorized, 1, 1},
      {"a dropped connection",
       {processing, [](const Seen&, testkit::TlsConnection& c) { c.reset(); }},
       {},
       OFFLINE_AT_ORIGIN,
       2,
       0},
  };
  for (const auto& row : rows) {
    V1Service v1(shared);
    v1.progress = in_turn(row.polls);
    v1.install();
    auto options = quick();
    // Held by shared pointer because the options, and the function in them, may be copied; the
    // copies then all add to one count.
    auto asked = std::make_shared<std::size_t>(0);
    options.renew = [&row, asked]() -> std::optional<std::string> {
      // The ask is counted before the table is consulted, so one beyond the listed renewals still
      // shows in renew_count.
      const std::size_t i = (*asked)++;
      return i < row.renewals.size() ? row.renewals[i] : std::nullopt;
    };
    const auto got = studio::run_v1_pipeline(ORIGIN, TOKEN, 7, 77, options);
    EXPECT_EQ(got ? (*got)["status"].get<std::string>() : got.error().code + ": " + got.error().message, row.expect)
        << row.what;
    // The space after the path makes this match the exact target with its query. What is kept runs
    // from "Bearer " to the end of the line, so the comparisons below end in a space to avoid
    // accepting a longer token.
    std::vector<std::string> bearers;
    for (const auto& line : v1.service.seen())
      if (line.starts_with("GET " + progress + " ")) bearers.push_back(line.substr(line.find("Bearer ")));
    EXPECT_EQ(bearers.size(), row.poll_count) << row.what;
    EXPECT_EQ(*asked, row.renew_count) << row.what;
    // The polls before the renewal carry the first token, the ones after it the new one.
    if (!bearers.empty()) {
      EXPECT_TRUE(bearers.front().starts_with(BEARER + " ")) << row.what;
      // The row that gets the same token back is not counted as fresh, so its last poll must still
      // carry the first token.
      const bool fresh = !row.renewals.empty() && row.renewals[0] == "fresh-token";
      EXPECT_TRUE(bearers.back().starts_with(fresh ? "Bearer fresh-token " : BEARER + " ")) << row.what;
    }
  }
}

// Checks that a refused start ends the pass with the server's own words, and that a pipeline that
// does not finish is given up at the limit with the last known status in the message.
TEST(SoundV1, TheStartAndTheDeadline) {
  Service shared;
  struct Row {
    const char* what;
    Script start;
    Script poll;
    std::int64_t limit_s;
    bool fake_clock;
    std::string expect;
  };
  // When no status was ever read the message says not_started, and 503s after a "queued" leave
  // "queued" as the last one known. The rows with a refused start script a completed poll, so
  // ignoring the refusal would turn into a visible success.
  const std::vector<Row> rows = {
      {"still processing after 1800 s", reply(200), status_reply("processing"), 1800, true,
       "pipeline_timeout: The sound pass was still processing after 1800s. It may still finish on the server; the "
       "desktop stopped waiting and placed nothing."},
      {"never a status", reply(200), reply(200, "{}"), 1800, true,
       "pipeline_timeout: The sound pass was still not_started after 1800s. It may still finish on the server; the "
       "desktop stopped waiting and placed nothing."},
      {"failures to the end keep the last status read", reply(200), in_turn({status_reply("queued"), reply(503, "{}")}),
       1800, true,
       "pipeline_timeout: The sound pass was still queued after 1800s. It may still finish on the server; the desktop "
       "stopped waiting and placed nothing."},
      {"the wall clock", reply(200), status_reply("processing"), 1, false,
       "pipeline_timeout: The sound pass was still processing after 1s. It may still finish on the server; the desktop "
       "stopped waiting and placed nothing."},
      {"start refused", reply(500, R"({"message":"queue full"})"), status_reply("completed"), 1800, false,
       "server: queue full"},
      {"start 403", reply(403), status_reply("completed"), 1800, false,
       "unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run the pass "
       "again."},
  };
  for (const auto& row : rows) {
    V1Service v1(shared);
    v1.start = row.start;
    v1.progress = row.poll;
    v1.install();
    auto options = quick();
    options.limit_s = row.limit_s;
    // The real-clock row lasts a full second, so it polls every 100 ms. With the fake clock the
    // waiting is only real time lost, so 1 ms is enough.
    options.interval = std::chrono::milliseconds(row.fake_clock ? 1 : 100);
    // A clock that moves ten minutes each time it is read.
    auto clock = std::make_shared<std::int64_t>(1'700'000'000);
    // When this is not set, the options keep their default time source.
    if (row.fake_clock) options.now_s = [clock] { return *clock += 600; };
    const auto got = studio::run_v1_pipeline(ORIGIN, TOKEN, 7, 77, options);
    EXPECT_EQ(got ? core::dump_compact(*got) : got.error().code + ": " + got.error().message, row.expect) << row.what;
  }
}

// Runs the sound_nominate command as a user of the program would, with a server that lacks the
// desktop route, and checks that the answer comes from the project route.
TEST(SoundV1, TheCommandFallsBackToTheProjectRoute) {
  // Called at the start and again at the end, so what the process remembers about the desktop
  // route neither comes from an earlier test nor reaches a later one.
  studio::forget_v2();
  V1Service v1;
  v1.projects.rows = core::Json::array({{{"id", 7}, {"name", "Desktop: Pilot"}}});
  v1.install();
  // Registered after install, which gives this path no script of its own. The 404 is the sign that
  // makes the command turn to the older route.
  v1.service.on(std::string(studio::V2_PATH), reply(404, "{}"));
  Source src;
  Program p;
  p.pair();
  // One nomination is passed in, yet the answer is expected to count 2: on this route the picks
  // are the events that the server's pipeline reports, not the nominations in the request.
  core::Json args = {{"nominations", core::Json::array({{"n1", 1.0, 0.5, "a door"}})},
                     {"project", {{"local_id", "p1"}, {"name", "Pilot"}}},
                     {"source", {{"path", src.path.string()}, {"duration_s", 12}}}};
  const std::string text = p.call("sound_nominate", {{"args", args}});
  const core::Json answer = core::parse_json(text).value_or(core::Json("not json: " + text));
  EXPECT_EQ(answer.value("ok", false), true) << text;
  EXPECT_EQ(answer.value("route", ""), "v1") << text;
  EXPECT_EQ(answer.value("source_route", ""), "signed upload") << text;
  EXPECT_EQ(answer.value("count", 0), 2) << text;
  EXPECT_TRUE(testkit::keys_sorted(answer, {"duck", "sound"})) << text;
  // Every request of the pass, the desktop route's 404 included, is in this call's traffic.
  EXPECT_EQ(this_call(text)["calls"], v1.service.seen().size()) << text;
  // A lower bound, because the JSON bodies of the other requests are counted along with the
  // source.
  EXPECT_GE(this_call(text)["sent_bytes"].get<std::uint64_t>(), src.bytes.size()) << text;
  studio::forget_v2();
}
