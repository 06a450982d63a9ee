// The command table against the table of record: every name, how it runs, whether the editor
// page is granted it; and the answer of commands whose owners are not built yet.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "config/capabilities.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "documents/editor_captions.hpp"
#include "documents/editor_markers.hpp"
#include "facts/facts_digest.hpp"
#include "platform/page_bridge.hpp"
#include "shell/command_table.hpp"
#include "studio/episode.hpp"
#include "shell/shell_fixture.hpp"

using namespace marlow;
using dispatcher::Mode;

namespace {

constexpr Mode MAIN = Mode::Main;
constexpr Mode TASK = Mode::Task;
constexpr Mode BLOCKING = Mode::Blocking;
constexpr Mode FETCH = Mode::Fetch;

struct Row {
  const char* name;
  Mode mode;
  bool editor;
};

// name, how it runs, granted to the editor page
const Row EXPECTED[] = {
    {"open_external_url", TASK, true},
    {"log_bridge_event", MAIN, true},
    {"download_url_to_file", FETCH, true},
    {"save_to_downloads", BLOCKING, true},
    {"trimhall_open_window", MAIN, true},
    {"studio_open_window", MAIN, true},
    {"quit_flush_done", MAIN, true},
    {"quit_flush_arm", MAIN, true},
    {"open_licenses", MAIN, false},
    {"trimhall_runtime_status", MAIN, false},
    {"trimhall_ensure_model", BLOCKING, false},
    {"sound_fetch_to_cache", FETCH, false},
    {"kv_get_all", MAIN, false},
    {"kv_delete", MAIN, false},
    {"kv_get", MAIN, false},
    {"kv_put", MAIN, false},
    {"kv_write_all", MAIN, false},
    {"cache_get_timeline_sprites", BLOCKING, true},
    {"cache_get_video_thumbnail", BLOCKING, true},
    {"cache_bake_effects", FETCH, true},
    {"cache_enforce_limit", BLOCKING, true},
    {"cache_source_present", TASK, true},
    {"cache_read_file", BLOCKING, true},
    {"cache_clear", BLOCKING, true},
    {"cache_status", TASK, true},
    {"cache_put_baked", TASK, true},
    {"cache_get_baked", TASK, true},
    {"cache_get_peaks", FETCH, true},
    {"cache_get_source", FETCH, true},
    {"trimhall_ingest_preflight", BLOCKING, false},
    {"editor_local_original_upload", TASK, true},
    {"editor_small_copy_status", TASK, true},
    {"editor_small_copy_make", BLOCKING, true},
    {"editor_local_original_forget", BLOCKING, true},
    {"editor_local_original_claim", BLOCKING, true},
    {"editor_local_original_status", TASK, true},
    {"editor_local_original_bind", BLOCKING, true},
    {"editor_local_upload_cancel", TASK, true},
    {"editor_local_upload_status", TASK, true},
    {"editor_local_upload", TASK, true},
    {"editor_local_read", BLOCKING, true},
    {"editor_local_peaks", BLOCKING, true},
    {"editor_local_filmstrip", BLOCKING, true},
    {"editor_local_poster", BLOCKING, true},
    {"editor_local_release", TASK, true},
    {"editor_local_list", BLOCKING, true},
    {"editor_local_claim_drop", BLOCKING, true},
    {"editor_local_pick", BLOCKING, true},
    {"perception_analyze", BLOCKING, false},
    {"analyze_audio_perception", BLOCKING, false},
    {"editor_reading_sent", BLOCKING, true},
    {"editor_reading_outbox", BLOCKING, true},
    {"editor_reading_bind", BLOCKING, true},
    {"editor_reading_cancel", TASK, true},
    {"editor_reading_status", TASK, true},
    {"editor_reading_start", BLOCKING, true},
    {"editor_analyze_cancel", TASK, true},
    {"editor_facts_digest", BLOCKING, true},
    {"editor_analysis_get", TASK, true},
    {"editor_analyze", TASK, true},
    {"export_reveal", TASK, false},
    {"export_list", TASK, false},
    {"export_destination", BLOCKING, false},
    {"export_audio_m4a", BLOCKING, true},
    {"export_mux_sequence", BLOCKING, true},
    {"export_mux_video_edl", BLOCKING, true},
    {"export_mux_video_audio", BLOCKING, true},
    {"editor_multicam_upload", TASK, true},
    {"editor_multicam_list", BLOCKING, true},
    {"editor_multicam_cancel", TASK, true},
    {"editor_multicam_status", BLOCKING, true},
    {"editor_multicam_cut", BLOCKING, true},
    {"editor_multicam_pick", BLOCKING, true},
    {"editor_paper_edit_join", BLOCKING, true},
    {"editor_paper_edit_cut", BLOCKING, true},
    {"editor_paper_edit_units", BLOCKING, true},
    {"editor_plan", TASK, true},
    {"editor_local_model_cancel", TASK, true},
    {"editor_local_model_download", TASK, true},
    {"editor_local_model_status", TASK, true},
    {"editor_person_cutout", BLOCKING, true},
    {"editor_reference_style", BLOCKING, true},
    {"editor_figurefollow", BLOCKING, true},
    {"editor_transcript_get", TASK, true},
    {"editor_transcribe", FETCH, true},
    {"trimhall_render_clip_fast", BLOCKING, false},
    {"trimhall_render_clip", BLOCKING, false},
    {"trimhall_track_subject", BLOCKING, false},
    {"trimhall_ensure_browser", BLOCKING, false},
    {"trimhall_figurecut", BLOCKING, false},
    {"trimhall_stylegauge", BLOCKING, false},
    {"trimhall_select_clips", BLOCKING, false},
    {"trimhall_transcribe", BLOCKING, false},
    {"trimhall_probe_media", BLOCKING, false},
    {"trimhall_multicam_prescan", BLOCKING, false},
    {"trimhall_anglecut", BLOCKING, false},
    {"trimhall_pick_media_multi", BLOCKING, false},
    {"trimhall_pick_media", BLOCKING, false},
    {"studio_finish_pass", BLOCKING, false},
    {"studio_mix_timeline", BLOCKING, false},
    {"studio_master_measure", BLOCKING, false},
    {"studio_peaks", BLOCKING, false},
    {"desktop_feature_flags", MAIN, false},
    {"sound_target_set", TASK, false},
    {"sound_target_get", TASK, false},
    {"sound_refresh_urls", TASK, false},
    {"sound_place", TASK, false},
    {"sound_nominate", TASK, false},
    {"studio_export_interchange", BLOCKING, false},
    {"studio_export", BLOCKING, false},
    {"studio_write_audio_chunk", BLOCKING, false},
    {"perception_spine_enabled", MAIN, false},
    {"export_stems_zip", FETCH, true},
    {"editor_markers_export", BLOCKING, true},
    {"editor_markers_put", BLOCKING, true},
    {"editor_markers_get", BLOCKING, true},
    {"editor_captions_put", BLOCKING, true},
    {"editor_captions_get", BLOCKING, true},
    {"start_google_oauth", TASK, true},
    {"session_api_post", TASK, false},
    {"session_verify", TASK, false},
    // Both read the keyring, a D-Bus call that must never hold up the main loop.
    {"who_am_i", TASK, false},
    {"session_sign_out", TASK, false},
    {"session_pair_cancel", MAIN, false},
    {"session_pair_poll", TASK, false},
    {"session_pair_start", TASK, false},
    {"crash_reports_ack", TASK, true},
    {"crash_reports_pending", TASK, true},
    // Reads the password database, which may be a network service.
    {"crash_log_person", TASK, false},
    {"machine_profile", MAIN, false},
    {"diagnostics_snapshot", TASK, false},
    {"surface_title_set", MAIN, true},
};

}  // namespace

TEST(CommandTable, HoldsEveryCommandWithItsModeAndEditorGrant) {
  const auto table = dispatcher::command_table();
  std::map<std::string_view, const dispatcher::Entry*> by_name;
  for (const auto& e : table) EXPECT_TRUE(by_name.emplace(e.name, &e).second) << "twice: " << e.name;
  std::set<std::string_view> expected;
  for (const auto& row : EXPECTED) {
    EXPECT_TRUE(expected.insert(row.name).second) << "listed twice here: " << row.name;
    auto it = by_name.find(row.name);
    ASSERT_NE(it, by_name.end()) << row.name << " is not in the table";
    EXPECT_EQ(it->second->mode, row.mode) << row.name;
    EXPECT_EQ(it->second->editor, row.editor) << row.name;
  }
  // And back: a command added to the table gets its row here, with the mode and grant it was given.
  for (const auto& e : table) EXPECT_TRUE(expected.contains(e.name)) << e.name << " has no row here";
}

// docs/commands.md lists every command of the table, and names none the table does not hold: a
// name in backticks made of lower-case words joined by underscores is taken for a command.
TEST(CommandTable, TheCommandsPageListsTheTableBothWays) {
  const std::string page = testkit::read_file(testkit::source_dir() / "docs" / "commands.md");
  ASSERT_FALSE(page.empty());
  const std::regex quoted("`([a-z][a-z0-9]*(?:_[a-z0-9]+)+)`");
  std::set<std::string> listed;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), quoted); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1].str());
  std::set<std::string> table;
  for (const auto& e : dispatcher::command_table()) {
    table.insert(std::string(e.name));
    EXPECT_TRUE(listed.contains(std::string(e.name))) << e.name << " is not in docs/commands.md";
  }
  for (const auto& name : listed)
    EXPECT_TRUE(table.contains(name)) << "docs/commands.md lists " << name << ", which the table does not hold";
}

TEST(CommandTable, OwnersAreModuleNames) {
  const std::regex module("[a-z][a-z_]*[a-z]");
  for (const auto& e : dispatcher::command_table())
    EXPECT_TRUE(std::regex_match(std::string(e.owner), module)) << e.name << " owned by " << e.owner;
}

// The editor column and the capability "default" are written in two places; they must agree.
TEST(CommandTable, EditorColumnIsWhatTheDefaultCapabilityGrants) {
  auto def = core::parse_json(capabilities::default_text());
  ASSERT_TRUE(def.ok());
  std::set<std::string> granted;
  for (const auto& p : (*def)["permissions"]) {
    std::string name = p.get<std::string>();
    if (name.starts_with("allow-")) {
      std::string cmd = name.substr(6);
      std::replace(cmd.begin(), cmd.end(), '-', '_');
      granted.insert(cmd);
    }
  }
  ASSERT_FALSE(granted.empty());
  std::set<std::string> table;
  for (const auto& e : dispatcher::command_table()) {
    table.insert(std::string(e.name));
    EXPECT_EQ(e.editor, granted.count(std::string(e.name)) == 1) << e.name;
  }
  // And back: the capability grants no command the table does not hold.
  for (const auto& name : granted) EXPECT_TRUE(table.contains(name)) << name << " is granted but not in the table";
}

// Every command is held to the largest arguments it takes: one byte more is refused by the bridge
// with the sentence that names it, before the text is parsed; names outside the table take the
// default. No bound passes the bridge's ceiling.
TEST(CommandTable, EveryCommandHasABoundOnWhatACallCarries) {
  const std::string page = "https://localhost:47443/editor";
  const std::string origin = "https://localhost:47443";
  for (const auto& e : dispatcher::command_table()) {
    const std::string name(e.name);
    EXPECT_EQ(dispatcher::call_bytes(name), e.call_bytes) << name;
    EXPECT_GE(e.call_bytes, dispatcher::DEFAULT_CALL_BYTES) << name;
    EXPECT_LE(e.call_bytes, platform::MAX_CALL_BYTES) << name;
    // Not JSON at all: only the size can refuse it, and it does before anything is parsed.
    platform::SchemeRequest over{
        "main", "POST", "ipc://localhost/" + name, {{"origin", origin}}, std::string(e.call_bytes + 1, '[')};
    auto call = platform::read_ipc_request(over, page, dispatcher::call_bytes(name));
    ASSERT_FALSE(call) << name;
    EXPECT_EQ(call.error(), platform::refused_too_large(name, e.call_bytes)) << name;
  }
  for (const char* other : {"plugin:event|emit", "plugin:event|listen", "no_such_command", ""})
    EXPECT_EQ(dispatcher::call_bytes(other), dispatcher::DEFAULT_CALL_BYTES) << other;
}

namespace {

// A JSON text of exactly `bytes` bytes made of empty strings, the text that grows most when it is
// sent inside a JSON string (each quote escaped).
std::string quoted_document(std::size_t bytes) {
  std::string text = "[\"\"";
  while (text.size() + 3 + 1 <= bytes) text += ",\"\"";
  while (text.size() + 1 < bytes) text += ' ';
  return text + "]";
}

// An object document of exactly `bytes` bytes.
core::Json padded_document(std::size_t bytes) {
  return core::Json{{"pad", std::string(bytes - std::string_view(R"({"pad":""})").size(), 'x')}};
}

// The Studio's chunk size, as ui/studio/mix.js sends it.
std::size_t studio_chunk_bytes() {
  auto text = core::read_regular_file(std::string(MARLOW_SOURCE_DIR) + "/ui/studio/mix.js", 1 << 20);
  if (!text) return 0;
  std::smatch m;
  if (!std::regex_search(*text, m, std::regex(R"(var CHUNK = (\d+);)"))) return 0;
  return std::stoul(m[1]);
}

}  // namespace

// The commands that carry documents and sound take what their owners accept and their callers
// send: the largest document an owner reads, sent the way that grows it most, or the Studio's
// chunk of sound, passes the bridge.
TEST(CommandTable, BoundsTakeTheLargestBodyACommandLegitimatelyCarries) {
  const std::string page = "marlow://localhost/studio.html";
  const std::string origin = "marlow://localhost";
  const std::size_t chunk = studio_chunk_bytes();
  ASSERT_GT(chunk, 0u) << "the Studio's chunk size was not found in ui/studio/mix.js";
  core::Json clips = core::Json::array();
  for (std::size_t i = 0; i < facts_digest::MAX_CLIPS; ++i)
    clips.push_back({{"clip", i + 1},
                     {"mediaId", "m" + std::to_string(i)},
                     {"key", std::string(facts_digest::MAX_KEY_BYTES, 'k')},
                     {"url", "https://media.example/" + std::string(facts_digest::MAX_URL_BYTES - 22, 'u')}});
  struct Body {
    const char* command;
    std::function<core::Json()> args;
  };
  const std::vector<Body> bodies = {
      {"studio_write_audio_chunk",
       [&] {
         return core::Json{
             {"token", "abcdefghijkl"}, {"b64", core::base64_encode(std::string(chunk, '\xff'))}, {"append", true}};
       }},
      {"studio_finish_pass",
       [] {
         return core::Json{{"planJson", quoted_document(episode::MAX_DOCUMENT_BYTES)}, {"mode", "finish"}};
       }},
      {"editor_markers_put",
       [] {
         return core::Json{{"projectId", "p"}, {"mediaId", "m"}, {"doc", padded_document(editor_markers::MAX_BYTES)}};
       }},
      {"editor_captions_put",
       [] {
         return core::Json{{"projectId", "p"}, {"mediaId", "m"}, {"doc", padded_document(editor_captions::MAX_BYTES)}};
       }},
      {"editor_facts_digest",
       [&] {
         return core::Json{{"projectId", "p"}, {"clips", clips}};
       }},
  };
  for (const auto& b : bodies) {
    // The text a page's JSON.stringify sends (the same escapes); the bridge judges its size before
    // anything else, so a body within the bound is one it goes on to read.
    const std::string body = core::dump_compact(b.args());
    EXPECT_LE(body.size(), dispatcher::call_bytes(b.command)) << b.command;
    EXPECT_GT(body.size(), dispatcher::DEFAULT_CALL_BYTES) << b.command << ": the case no longer tests a large body";
  }
  // One of them read whole, as the bridge reads it.
  const std::string chunk_body = core::dump_compact(bodies[0].args());
  platform::SchemeRequest req{
      "studio", "POST", "ipc://localhost/studio_write_audio_chunk", {{"origin", origin}}, chunk_body};
  auto call = platform::read_ipc_request(req, page, dispatcher::call_bytes("studio_write_audio_chunk"));
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->args["b64"].get<std::string>().size(), (chunk + 2) / 3 * 4);
}
