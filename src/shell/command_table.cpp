#include "shell/command_table.hpp"

#include <unordered_map>

#include "account/crash_store.hpp"
#include "shell/diagnostics.hpp"
#include "account/machine.hpp"
#include "account/session.hpp"
#include "analysis/perception.hpp"
#include "analysis/spine_driver.hpp"
#include "shell/bridge_log.hpp"
#include "runtime/runtime_health.hpp"
#include "runtime/model_downloads.hpp"
#include "clip_workspace/workspace_angles.hpp"
#include "clip_workspace/browser_render.hpp"
#include "clip_workspace/native_clip.hpp"
#include "clip_workspace/media_intake.hpp"
#include "clip_workspace/clip_selection.hpp"
#include "cache/audio_bakes.hpp"
#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "cache/cache_status.hpp"
#include "cache/cache_tree.hpp"
#include "cache/kv_cache.hpp"
#include "cache/timeline_sprites.hpp"
#include "cache/video_cache.hpp"
#include "documents/editor_captions.hpp"
#include "documents/editor_markers.hpp"
#include "export/export_encode.hpp"
#include "export/exports.hpp"
#include "jobs/cut_job.hpp"
#include "jobs/editor_paper_edit.hpp"
#include "jobs/job_table.hpp"
#include "jobs/multicam_upload.hpp"
#include "jobs/pick.hpp"
#include "media/editor_local.hpp"
#include "media/editor_local_uploads.hpp"
#include "media/local_originals.hpp"
#include "media/media_derived.hpp"
#include "av/ingest_preflight.hpp"
#include "facts/editor_clip_tools.hpp"
#include "analysis/editor_transcribe.hpp"
#include "facts/editor_analyze.hpp"
#include "facts/facts_digest.hpp"
#include "readings/reading_commands.hpp"
#include "readings/reading_outbox.hpp"
#include "models/local_model.hpp"
#include "shell/command_args.hpp"
#include "shell/downloads.hpp"
#include "shell/editor_state.hpp"
#include "shell/google_oauth.hpp"
#include "shell/links.hpp"
#include "shell/quit_flush.hpp"
#include "shell/window_chrome.hpp"
#include "studio/sound_fetch.hpp"
#include "studio/studio_peaks.hpp"
#include "studio/episode.hpp"
#include "studio/mix_chunk.hpp"
#include "studio/studio_export.hpp"
#include "studio/sound_nominate.hpp"
#include "studio/sound_place.hpp"
#include "studio/sound_target.hpp"
#include "studio/stems_zip.hpp"
#include "export/export_route.hpp"
#include "platform/page_bridge.hpp"
#include "sequence_render/sequence_render.hpp"

namespace marlow::dispatcher {
namespace {

constexpr bool EDITOR = true;  // granted to the editor page
constexpr bool LOCAL = false;  // local pages only
constexpr Mode MAIN = Mode::Main;
constexpr Mode TASK = Mode::Task;
constexpr Mode BLOCKING = Mode::Blocking;
// Fetches what the page names: on the fetch lanes, never holding the blocking pool's threads.
constexpr Mode FETCH = Mode::Fetch;

// What a call may carry, as the JSON text of its arguments: DEFAULT_CALL_BYTES (1 MiB, far above
// any call of ids, names, paths and settings) unless the row names one of these. The bridge refuses
// a larger call before reading it whole, so each is the largest body the command legitimately takes.
// The object's other members and its own punctuation.
constexpr std::size_t CALL_SLACK = 64u << 10;
// A document sent as a JSON string (or an object the owner measures as its text) grows by its
// escapes, each quote and backslash doubled: at most twice its size.
constexpr std::size_t text_call(std::size_t document_bytes) { return 2 * document_bytes + CALL_SLACK; }
// Bytes sent as standard base64: 4 characters for every 3 bytes.
constexpr std::size_t base64_call(std::size_t bytes) { return (bytes + 2) / 3 * 4 + CALL_SLACK; }
// The Studio hands a mix to the chunk writer 6 MiB of audio at a time (ui/studio/mix.js).
constexpr std::size_t MIX_CHUNK_BYTES = 6u << 20;
// The editor page saves files it made itself into Downloads, and stores bakes it rendered itself
// (a 16-bit stereo WAV of about 17 minutes at 48 kHz at this size; longer ones bake natively): both
// keep the whole of the bridge's ceiling they always had.
constexpr std::size_t PAGE_FILE_CALL = platform::MAX_CALL_BYTES;
// A stems archive names at most MAX_FILES files, each a signed link (up to 8 KiB) and an entry name.
constexpr std::size_t STEMS_CALL = stems_zip::MAX_FILES * ((8u << 10) + (1u << 10)) + CALL_SLACK;
// A digest names at most MAX_CLIPS clips, each a cache key and a link.
constexpr std::size_t DIGEST_CALL =
    text_call(facts_digest::MAX_CLIPS * (facts_digest::MAX_KEY_BYTES + facts_digest::MAX_URL_BYTES));

// The pairing opens its approval link through the one gate to the browser.
core::Result<std::string> pair_start(platform::Webshell& shell) {
  return session::session_pair_start(
      {[](std::string_view url) { return links::check_openable_url(url); },
       [&shell](std::string_view url) { return links::open_url_in_browser(shell, url); }});
}

// The markers export runs only once the main page announced it in its handshake.
core::Result<core::Json> markers_export(platform::Webshell& shell, const core::Caller& caller,
                                        const std::string& project, const std::string& media, const std::string& format,
                                        const core::Json& clip, std::optional<bool> reveal) {
  return editor_markers::editor_markers_export(shell, caller, project, media, format, clip, reveal,
                                               editor_state::MARKERS_BOUND.load());
}

// The mix the Studio page sent for an audio export goes once the export has ended.
core::Result<std::string> audio_m4a(platform::Webshell& shell, const core::Caller& caller, const std::string& wav_path,
                                    const std::string& out_filename,
                                    const std::optional<std::string>& destination_token) {
  auto done = export_encode::export_audio_m4a(shell, caller, wav_path, out_filename, destination_token);
  mix_chunk::export_ended(wav_path);
  return done;
}

// Commands of the modules in this build: one row each, the owner's function bound to its
// parameters in order (see command_args.hpp).
std::vector<Entry> built() {
  return {
      {"trimhall_open_window", "dispatcher", MAIN, EDITOR, bind<&trimhall_open_window>(shell_param)},
      {"studio_open_window", "dispatcher", MAIN, EDITOR, bind<&studio_open_window>(shell_param)},
      // No caller check of its own: the grant table decides which pages may start a sign-in.
      {"start_google_oauth", "google_oauth", TASK, EDITOR,
       bind<&google_oauth::start_google_oauth>(shell_param, arg<std::string>("clientId"))},
      {"open_external_url", "links", TASK, EDITOR,
       bind<&links::open_external_url>(shell_param, arg<std::string>("url"))},
      {"surface_title_set", "diagnostics", MAIN, EDITOR,
       bind<&window_chrome::surface_title_set>(shell_param, caller_param, arg<std::optional<std::string>>("project"))},
      {"log_bridge_event", "bridge_log", MAIN, EDITOR,
       bind<&bridge_log::log_bridge_event>(shell_param, caller_param, arg<std::string>("event"),
                                           arg<std::optional<core::Json>>("data"))},
      {"quit_flush_done", "quit_flush", MAIN, EDITOR,
       bind<&quit_flush::quit_flush_done>(caller_param, arg<std::uint64_t>("id"))},
      {"quit_flush_arm", "quit_flush", MAIN, EDITOR,
       bind<&quit_flush::quit_flush_arm>(caller_param, arg<bool>("armed"))},
      // A download streams for minutes: it waits on a fetch lane, not on a task worker.
      {"download_url_to_file", "downloads", FETCH, EDITOR,
       bind<&downloads::download_url_to_file>(shell_param, arg<std::string>("url"), path_arg<std::string>("filename"))},
      {"save_to_downloads", "downloads", BLOCKING, EDITOR, PAGE_FILE_CALL,
       bind<&downloads::save_to_downloads>(shell_param, caller_param, path_arg<std::string>("filename"),
                                           arg<std::string>("b64"))},
      {"machine_profile", "machine", MAIN, LOCAL, bind<&machine::machine_profile>()},
      {"diagnostics_snapshot", "diagnostics", TASK, LOCAL, bind<&diagnostics::diagnostics_snapshot>()},
      // the paired session: every one that reads the store (a Secret Service call) or the
      // network runs off the main loop
      {"session_api_post", "session", TASK, LOCAL,
       bind<&session::session_api_post>(arg<std::string>("route"), arg<std::string>("body"))},
      {"session_verify", "session", TASK, LOCAL, bind<&session::session_verify>()},
      {"who_am_i", "session", TASK, LOCAL, bind<&session::who_am_i>()},
      {"session_sign_out", "session", TASK, LOCAL, bind<&session::session_sign_out>()},
      {"session_pair_cancel", "session", MAIN, LOCAL, bind<&session::session_pair_cancel>()},
      {"session_pair_poll", "session", TASK, LOCAL, bind<&session::session_pair_poll>()},
      {"session_pair_start", "command_table", TASK, LOCAL, bind<&pair_start>(shell_param)},
      // helper programs and runtime
      {"open_licenses", "runtime_health", MAIN, LOCAL, bind<&runtime::open_licenses>(shell_param)},
      {"trimhall_runtime_status", "runtime_health", MAIN, LOCAL, bind<&runtime::trimhall_runtime_status>()},
      // A download runs for minutes: its body waits on the blocking pool, not on a task worker.
      {"trimhall_ensure_model", "model_downloads", BLOCKING, LOCAL,
       bind<&runtime::trimhall_ensure_model>(shell_param, arg<std::string>("name"))},
      // caches and key-value store
      {"kv_get_all", "kv_cache", MAIN, LOCAL, bind<&kv_cache::command::kv_get_all>(arg<std::string>("namespace"))},
      {"kv_delete", "kv_cache", MAIN, LOCAL,
       bind<&kv_cache::command::kv_delete>(arg<std::string>("namespace"), arg<std::string>("key"))},
      {"kv_get", "kv_cache", MAIN, LOCAL,
       bind<&kv_cache::command::kv_get>(arg<std::string>("namespace"), arg<std::string>("key"))},
      // The main thread only queues a put or a delete; the store's writer answers it once on disk.
      {"kv_put", "kv_cache", MAIN, LOCAL, text_call(kv_cache::VALUE_MAX_BYTES),
       bind<&kv_cache::command::kv_put>(arg<std::string>("namespace"), arg<std::string>("key"),
                                        arg<std::string>("value"))},
      // Several puts and deletes at once, as much as one put may carry: a save handed over whole.
      {"kv_write_all", "kv_cache", MAIN, LOCAL, text_call(kv_cache::VALUE_MAX_BYTES),
       bind<&kv_cache::command::kv_write_all>(arg<std::string>("namespace"), arg<core::Json>("writes"))},
      {"cache_enforce_limit", "cache_tree", BLOCKING, EDITOR,
       bind<&cache_tree::command::cache_enforce_limit>(arg<std::optional<std::uint64_t>>("maxBytes"))},
      {"cache_read_file", "cache", BLOCKING, EDITOR,
       bind<&cache::command::cache_read_file>(caller_param, path_arg<std::string>("path"))},
      {"cache_clear", "cache_tree", BLOCKING, EDITOR, bind<&cache_tree::command::cache_clear>()},
      {"cache_status", "cache_status", TASK, EDITOR, bind<&cache::command::cache_status>()},
      {"crash_reports_pending", "crash_store", TASK, EDITOR, bind<&crash_reports::crash_reports_pending>(caller_param)},
      {"crash_reports_ack", "crash_store", TASK, EDITOR,
       bind<&crash_reports::crash_reports_ack>(caller_param, arg<std::vector<std::string>>("reportIds"))},
      {"crash_log_person", "crash_reports", TASK, LOCAL, bind<&crash_reports::crash_log_person>(caller_param)},
      // A download and a decode run for minutes: they wait on a fetch lane, not on a task worker.
      {"cache_get_source", "audio_cache", FETCH, EDITOR,
       bind<&audio_cache::command::cache_get_source>(arg<std::string>("key"), arg<std::string>("url"))},
      {"cache_source_present", "audio_cache", TASK, EDITOR,
       bind<&audio_cache::command::cache_source_present>(arg<std::string>("key"), arg<std::string>("url"))},
      {"cache_get_peaks", "audio_cache", FETCH, EDITOR,
       bind<&audio_cache::command::cache_get_peaks>(arg<std::string>("key"), arg<std::string>("url"),
                                                    arg<std::uint64_t>("peakCount"))},
      {"cache_bake_effects", "audio_bakes", FETCH, EDITOR,
       bind<&audio_cache::command::cache_bake_effects>(
           arg<std::string>("key"), arg<std::string>("sourceUrl"), arg<std::string>("chainJson"),
           arg<std::optional<double>>("audioStartSecs"), arg<std::optional<double>>("audioEndSecs"))},
      {"cache_put_baked", "audio_bakes", TASK, EDITOR, PAGE_FILE_CALL,
       bind<&audio_cache::command::cache_put_baked>(arg<std::string>("key"), arg<std::string>("wavB64"))},
      {"cache_get_baked", "audio_bakes", TASK, EDITOR,
       bind<&audio_cache::command::cache_get_baked>(arg<std::string>("key"))},
      {"cache_get_timeline_sprites", "timeline_sprites", BLOCKING, EDITOR,
       bind<&timeline_sprites::command::cache_get_timeline_sprites>(caller_param, arg<std::string>("key"),
                                                                    path_arg<std::string>("videoPath"),
                                                                    arg<double>("durationS"), arg<bool>("coarse"))},
      {"cache_get_video_thumbnail", "video_cache", BLOCKING, EDITOR,
       bind<&video_cache::command::cache_get_video_thumbnail>(caller_param, arg<std::string>("key"),
                                                              path_arg<std::string>("videoPath"),
                                                              arg<std::optional<std::uint32_t>>("size"))},
      {"sound_fetch_to_cache", "sound_fetch", FETCH, LOCAL,
       bind<&studio::sound_fetch_to_cache>(arg<std::string>("key"), arg<std::string>("url"))},
      {"studio_peaks", "studio_peaks", BLOCKING, LOCAL,
       bind<&studio::studio_peaks>(path_arg<std::string>("path"), arg<std::uint64_t>("peakCount"))},
      // The session read may wait on the Secret Service: even the target's report runs off the main loop.
      {"sound_target_get", "sound_target", TASK, LOCAL, bind<&studio::sound_target_get>()},
      {"sound_target_set", "sound_target", TASK, LOCAL,
       bind<&studio::sound_target_set>(arg<std::optional<std::string>>("target"))},
      {"sound_nominate", "sound_nominate", TASK, LOCAL,
       bind<&studio::sound_nominate>(shell_param, arg<studio::NominateArgs>("args"))},
      {"sound_place", "sound_place", TASK, LOCAL, bind<&studio::sound_place>(arg<std::vector<studio::PlaceOp>>("ops"))},
      {"sound_refresh_urls", "sound_place", TASK, LOCAL,
       bind<&studio::sound_refresh_urls>(arg<std::vector<std::int64_t>>("eventIds"))},
      // studio sound passes and the feature switches
      {"studio_finish_pass", "episode", BLOCKING, LOCAL, text_call(episode::MAX_DOCUMENT_BYTES),
       bind<&episode::studio_finish_pass>(
           shell_param, arg<std::string>("planJson"), arg<std::optional<std::string>>("mode"),
           arg<std::optional<double>>("regionStartS"), arg<std::optional<double>>("regionS"))},
      {"studio_mix_timeline", "episode", BLOCKING, LOCAL, text_call(episode::MAX_DOCUMENT_BYTES),
       bind<&episode::studio_mix_timeline>(shell_param, arg<std::string>("planJson"))},
      {"studio_master_measure", "episode", BLOCKING, LOCAL, text_call(episode::MAX_DOCUMENT_BYTES),
       bind<&episode::studio_master_measure>(shell_param, arg<std::string>("programJson"))},
      {"studio_write_audio_chunk", "mix_chunk", BLOCKING, LOCAL, base64_call(MIX_CHUNK_BYTES),
       bind<&mix_chunk::studio_write_audio_chunk>(arg<std::string>("token"), arg<std::string>("b64"),
                                                  arg<bool>("append"))},
      {"studio_export", "studio_export", BLOCKING, LOCAL, text_call(export_route::MAX_TEXT_BYTES),
       bind<&studio_export::studio_export>(shell_param, arg<std::string>("edlJson"),
                                           path_arg<std::string>("outFilename"),
                                           arg<std::optional<std::string>>("destinationToken"))},
      {"studio_export_interchange", "studio_export", BLOCKING, LOCAL, text_call(export_route::MAX_TEXT_BYTES),
       bind<&studio_export::studio_export_interchange>(shell_param, arg<std::string>("edlJson"),
                                                       path_arg<std::string>("renderPath"))},
      // Fetches every file the page names, one after another: on a fetch lane, never holding a
      // blocking thread from the short commands.
      {"export_stems_zip", "stems_zip", FETCH, EDITOR, STEMS_CALL,
       bind<&stems_zip::export_stems_zip>(shell_param, arg<std::vector<stems_zip::StemFile>>("files"),
                                          path_arg<std::string>("outFilename"))},
      {"desktop_feature_flags", "episode", MAIN, LOCAL, bind<&episode::desktop_feature_flags>()},
      {"perception_spine_enabled", "episode", MAIN, LOCAL, bind<&episode::perception_spine_enabled>()},
      // local media library
      {"trimhall_ingest_preflight", "media_intake", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_ingest_preflight>(path_arg<std::string>("path"))},
      {"editor_local_read", "editor_local", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_read>(caller_param, arg<std::string>("projectId"), arg<std::string>("token"),
                                              arg<std::uint64_t>("offset"), arg<std::uint64_t>("length"))},
      {"editor_local_release", "editor_local", TASK, EDITOR,
       bind<&editor_local::editor_local_release>(caller_param, arg<std::string>("projectId"),
                                                 arg<std::vector<std::string>>("tokens"))},
      {"editor_local_list", "editor_local", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_list>(caller_param, arg<std::string>("projectId"))},
      // editing jobs
      {"editor_multicam_status", "job_table", BLOCKING, EDITOR,
       bind<&editor_multicam::editor_multicam_status>(caller_param, arg<std::string>("projectId"),
                                                      arg<std::string>("jobId"),
                                                      arg<std::optional<std::uint64_t>>("waitMs"))},
      {"editor_multicam_cancel", "job_table", TASK, EDITOR,
       bind<&editor_multicam::editor_multicam_cancel>(caller_param, arg<std::string>("projectId"),
                                                      arg<std::string>("jobId"))},
      {"editor_multicam_list", "pick", BLOCKING, EDITOR,
       bind<&editor_multicam::editor_multicam_list>(caller_param, arg<std::string>("projectId"))},
      // the automatic multi-camera cut or sync: answers once the job runs on a thread of its own
      {"editor_multicam_cut", "cut_job", BLOCKING, EDITOR,
       bind<&editor_multicam::editor_multicam_cut>(
           shell_param, caller_param, arg<std::string>("projectId"), arg<std::vector<std::string>>("cameras"),
           arg<std::optional<std::vector<std::string>>>("mics"), arg<std::optional<core::Json>>("micCameras"),
           arg<std::optional<bool>>("readFaces"), arg<std::optional<bool>>("readPresence"),
           arg<std::optional<std::string>>("wideCamera"), arg<std::optional<std::string>>("tighten"),
           arg<std::optional<std::string>>("mode"))},
      {"editor_multicam_pick", "pick", BLOCKING, EDITOR,
       bind<&editor_multicam::editor_multicam_pick>(shell_param, caller_param, arg<std::string>("projectId"))},
      // the finished cut to a signed link: answers at once, the upload runs on a thread of its own
      {"editor_multicam_upload", "multicam_upload", TASK, EDITOR,
       bind<&editor_multicam::editor_multicam_upload>(shell_param, caller_param, arg<std::string>("projectId"),
                                                      arg<std::string>("token"), arg<std::string>("uploadUrl"),
                                                      arg<std::string>("contentType"))},
      // paper edits: each answers at once, its job runs on a thread of its own
      {"editor_paper_edit_units", "editor_paper_edit", BLOCKING, EDITOR,
       bind<&editor_paper_edit::editor_paper_edit_units>(shell_param, caller_param, arg<std::string>("projectId"),
                                                         arg<std::vector<std::string>>("clips"))},
      {"editor_paper_edit_cut", "editor_paper_edit", BLOCKING, EDITOR,
       bind<&editor_paper_edit::editor_paper_edit_cut>(shell_param, caller_param, arg<std::string>("projectId"),
                                                       arg<std::string>("unitsJob"), arg<core::Json>("paper"))},
      {"editor_paper_edit_join", "editor_paper_edit", BLOCKING, EDITOR,
       bind<&editor_paper_edit::editor_paper_edit_join>(shell_param, caller_param, arg<std::string>("projectId"),
                                                        arg<std::vector<std::string>>("clips"))},
      // clip transcripts: the stored record, or one made under the heavy-analysis lock
      {"editor_transcript_get", "editor_transcribe", TASK, EDITOR,
       bind<&editor_transcript::editor_transcript_get>(arg<std::string>("projectId"), arg<std::string>("mediaId"))},
      {"editor_transcribe", "editor_transcribe", FETCH, EDITOR,
       bind<&editor_transcript::editor_transcribe>(shell_param, arg<std::string>("projectId"),
                                                   arg<std::string>("mediaId"), arg<std::string>("key"),
                                                   arg<std::string>("url"), arg<std::optional<bool>>("force"))},
      // per-clip picture commands on a project clip's local copy
      {"editor_person_cutout", "editor_clip_tools", BLOCKING, EDITOR,
       bind<&editor_clip_tools::editor_person_cutout::editor_person_cutout>(
           shell_param, caller_param, arg<std::string>("key"), arg<std::string>("url"), arg<std::uint64_t>("startMs"),
           arg<std::uint64_t>("endMs"))},
      {"editor_figurefollow", "editor_clip_tools", BLOCKING, EDITOR,
       bind<&editor_clip_tools::editor_figurefollow::editor_figurefollow>(
           caller_param, arg<std::string>("key"), arg<std::string>("url"), arg<std::uint64_t>("startMs"),
           arg<std::uint64_t>("endMs"))},
      {"editor_reference_style", "editor_clip_tools", BLOCKING, EDITOR,
       bind<&editor_clip_tools::editor_reference_style::editor_reference_style>(
           shell_param, caller_param, arg<std::string>("key"), arg<std::string>("url"))},
      // clip workspace picture tools on a file named by its path
      {"trimhall_track_subject", "picture_tool_commands", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_track_subject>(shell_param, path_arg<std::string>("path"),
                                                     arg<std::int64_t>("startMs"), arg<std::int64_t>("endMs"),
                                                     arg<std::optional<double>>("hz"))},
      {"trimhall_figurecut", "picture_tool_commands", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_figurecut>(shell_param, path_arg<std::string>("path"),
                                                 path_arg<std::string>("outPath"),
                                                 arg<std::optional<std::string>>("quality"))},
      {"trimhall_stylegauge", "picture_tool_commands", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_stylegauge>(shell_param, path_arg<std::string>("path"))},
      // clip workspace words: a transcript of a file, clips picked from its words
      {"trimhall_transcribe", "clip_selection", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_transcribe>(shell_param, path_arg<std::string>("path"),
                                                  arg<std::optional<std::string>>("lang"))},
      {"trimhall_select_clips", "clip_selection", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_select_clips>(
           shell_param, arg<std::string>("wordsJson"), path_arg<std::optional<std::string>>("path"),
           arg<std::optional<std::string>>("backend"), arg<std::optional<std::string>>("model"),
           arg<std::optional<std::uint32_t>>("top"), arg<std::optional<std::uint32_t>>("seed"))},
      // clip workspace media: the preflight's facts of a file, the Open panel
      {"trimhall_probe_media", "media_intake", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_probe_media>(path_arg<std::string>("path"))},
      {"trimhall_pick_media", "media_intake", BLOCKING, LOCAL, bind<&clip_workspace::trimhall_pick_media>(shell_param)},
      {"trimhall_pick_media_multi", "media_intake", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_pick_media_multi>(shell_param, arg<std::optional<std::string>>("purpose"))},
      // the browser clip render of an edit list, and the check that its renderer can draw
      {"trimhall_render_clip", "browser_render", BLOCKING, LOCAL, text_call(clip_workspace::EDL_MAX_BYTES),
       bind<&clip_workspace::trimhall_render_clip>(
           shell_param, arg<std::string>("edlJson"), path_arg<std::string>("srcPath"),
           path_arg<std::string>("outFilename"), arg<std::optional<bool>>("reveal"))},
      {"trimhall_ensure_browser", "browser_render", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_ensure_browser>(shell_param)},
      // the multi-camera recording: angle sync and slices, the automatic edit
      {"trimhall_multicam_prescan", "workspace_angles", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_multicam_prescan>(shell_param, path_arg<std::vector<std::string>>("files"),
                                                        arg<std::optional<std::uint32_t>>("sliceMs"))},
      {"trimhall_anglecut", "workspace_angles", BLOCKING, LOCAL,
       bind<&clip_workspace::trimhall_anglecut>(
           shell_param, path_arg<std::vector<std::string>>("files"), path_arg<std::string>("outFilename"),
           arg<std::optional<bool>>("planOnly"), arg<std::optional<std::string>>("brief"))},
      // the native fast clip render: the answer is the result document as text
      {"trimhall_render_clip_fast", "native_clip", BLOCKING, LOCAL,
       bind<&native_clip::trimhall_render_clip_fast>(shell_param, arg<std::string>("reqJson"))},
      // analysis spine
      {"analyze_audio_perception", "perception", BLOCKING, LOCAL,
       bind<&perception::analyze_audio_perception>(path_arg<std::string>("path"))},
      {"perception_analyze", "spine_driver", BLOCKING, LOCAL,
       bind<&perception_spine::perception_analyze>(
           shell_param, path_arg<std::string>("path"), arg<std::optional<std::vector<std::string>>>("analyzers"),
           arg<std::optional<core::Json>>("params"), arg<std::optional<bool>>("force"))},
      // uploads: the commands answer at once, each upload runs on a thread of its own
      {"editor_local_upload", "editor_local_uploads", TASK, EDITOR,
       bind<&editor_local::editor_local_upload>(shell_param, caller_param, arg<std::string>("projectId"),
                                                arg<std::string>("token"), arg<std::string>("uploadUrl"),
                                                arg<std::string>("contentType"))},
      {"editor_local_original_upload", "editor_local_uploads", TASK, EDITOR,
       bind<&editor_local::editor_local_original_upload>(
           shell_param, caller_param, arg<std::string>("projectId"), arg<std::string>("mediaId"),
           arg<std::string>("kind"), arg<std::string>("uploadUrl"), arg<std::string>("contentType"))},
      {"editor_local_upload_cancel", "editor_local_uploads", TASK, EDITOR,
       bind<&editor_local::editor_local_upload_cancel>(caller_param, arg<std::string>("projectId"),
                                                       arg<std::string>("jobId"))},
      {"editor_local_upload_status", "editor_local_uploads", TASK, EDITOR,
       bind<&editor_local::editor_local_upload_status>(caller_param, arg<std::string>("projectId"),
                                                       arg<std::string>("jobId"))},
      // kept originals and their small copies
      {"editor_local_original_bind", "local_originals", BLOCKING, EDITOR,
       bind<&local_originals::editor_local_original_bind>(caller_param, arg<std::string>("projectId"),
                                                          arg<std::string>("token"), arg<std::string>("mediaId"),
                                                          arg<std::optional<std::vector<std::string>>>("keys"))},
      {"editor_local_original_status", "local_originals", TASK, EDITOR,
       bind<&local_originals::editor_local_original_status>(caller_param, arg<std::vector<std::string>>("mediaIds"))},
      {"editor_local_original_claim", "local_originals", BLOCKING, EDITOR,
       bind<&local_originals::editor_local_original_claim>(caller_param, arg<std::string>("projectId"),
                                                           arg<std::string>("mediaId"))},
      {"editor_local_original_forget", "local_originals", BLOCKING, EDITOR,
       bind<&local_originals::editor_local_original_forget>(caller_param, arg<std::string>("mediaId"))},
      {"editor_small_copy_make", "local_originals", BLOCKING, EDITOR,
       bind<&local_originals::editor_small_copy_make>(shell_param, caller_param, arg<std::string>("mediaId"))},
      {"editor_small_copy_status", "local_originals", TASK, EDITOR,
       bind<&local_originals::editor_small_copy_status>(caller_param, arg<std::string>("mediaId"))},
      {"editor_local_poster", "media_derived", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_poster>(caller_param, arg<std::string>("projectId"), arg<std::string>("token"),
                                                arg<std::optional<std::uint32_t>>("width"))},
      {"editor_local_peaks", "media_derived", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_peaks>(caller_param, arg<std::string>("projectId"), arg<std::string>("token"),
                                               arg<std::optional<std::uint64_t>>("peakCount"))},
      {"editor_local_filmstrip", "media_derived", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_filmstrip>(caller_param, arg<std::string>("projectId"),
                                                   arg<std::string>("token"), arg<std::optional<bool>>("coarse"))},
      {"editor_local_claim_drop", "editor_local", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_claim_drop>(caller_param, arg<std::string>("projectId"),
                                                    arg<std::vector<editor_local::Claim>>("files"))},
      // The panel stays open as long as the user likes: the wait is on the blocking pool.
      {"editor_local_pick", "editor_local", BLOCKING, EDITOR,
       bind<&editor_local::editor_local_pick>(shell_param, caller_param, arg<std::string>("projectId"))},
      // export ledger and destinations; the Save panel waits on the blocking pool
      {"export_reveal", "exports", TASK, LOCAL, bind<&exports::export_reveal>(shell_param, arg<std::string>("id"))},
      {"export_list", "exports", TASK, LOCAL, bind<&exports::export_list>()},
      {"export_destination", "exports", BLOCKING, LOCAL,
       bind<&exports::export_destination>(shell_param, caller_param, arg<std::string>("mode"),
                                          path_arg<std::string>("suggestedName"), path_arg<std::string>("ext"))},
      // the local model's files and its server
      {"editor_local_model_cancel", "local_model", TASK, EDITOR,
       bind<&local_model::editor_local_model_cancel>(caller_param)},
      {"editor_local_model_download", "local_model", TASK, EDITOR,
       bind<&local_model::editor_local_model_download>(shell_param, caller_param)},
      {"editor_local_model_status", "local_model", TASK, EDITOR,
       bind<&local_model::editor_local_model_status>(caller_param, arg<std::optional<bool>>("warm"))},
      // a plan waits at most 2 s for the turn and 6 s for the model; a second plan meanwhile is
      // answered "busy" at once, so one task at most waits here
      {"editor_plan", "local_planner", TASK, EDITOR,
       bind<&local_planner::editor_plan>(caller_param, arg<std::string>("ask"), arg<core::Json>("context"),
                                         arg<core::Json>("catalog"))},
      // native exports: each render holds one blocking thread from first check to answer
      {"export_audio_m4a", "command_table", BLOCKING, EDITOR,
       bind<&audio_m4a>(shell_param, caller_param, path_arg<std::string>("wavPath"),
                        path_arg<std::string>("outFilename"), arg<std::optional<std::string>>("destinationToken"))},
      {"export_mux_video_edl", "export_encode", BLOCKING, EDITOR, text_call(export_route::MAX_TEXT_BYTES),
       bind<&export_encode::export_mux_video_edl>(
           shell_param, caller_param, path_arg<std::string>("sourceVideoPath"), arg<std::string>("clipsJson"),
           path_arg<std::optional<std::string>>("audioWavPath"), path_arg<std::string>("outFilename"),
           arg<std::optional<std::string>>("destinationToken"), arg<std::optional<bool>>("audioIsFullMix"),
           arg<std::optional<std::string>>("uploadTokenProjectId"))},
      {"export_mux_sequence", "export_encode", BLOCKING, EDITOR, text_call(sequence_render::MAX_TEXT_BYTES),
       bind<&export_encode::export_mux_sequence>(
           shell_param, caller_param, arg<std::string>("planJson"), path_arg<std::string>("audioWavPath"),
           path_arg<std::string>("outFilename"), arg<std::optional<std::string>>("destinationToken"))},
      {"export_mux_video_audio", "export_encode", BLOCKING, EDITOR,
       bind<&export_encode::export_mux_video_audio>(
           shell_param, caller_param, path_arg<std::string>("videoPath"), path_arg<std::string>("audioWavPath"),
           path_arg<std::string>("outFilename"), arg<std::optional<std::string>>("destinationToken"),
           arg<std::optional<std::string>>("uploadTokenProjectId"))},
      // markers and captions documents: small files, read and written on the blocking pool
      {"editor_markers_export", "command_table", BLOCKING, EDITOR,
       bind<&markers_export>(shell_param, caller_param, arg<std::string>("projectId"), arg<std::string>("mediaId"),
                             arg<std::string>("format"), arg<core::Json>("clip"), arg<std::optional<bool>>("reveal"))},
      {"editor_markers_put", "editor_markers", BLOCKING, EDITOR, text_call(editor_markers::MAX_BYTES),
       bind<&editor_markers::editor_markers_put>(caller_param, arg<std::string>("projectId"),
                                                 arg<std::string>("mediaId"), arg<core::Json>("doc"))},
      {"editor_markers_get", "editor_markers", BLOCKING, EDITOR,
       bind<&editor_markers::editor_markers_get>(caller_param, arg<std::string>("projectId"),
                                                 arg<std::string>("mediaId"))},
      {"editor_captions_put", "editor_captions", BLOCKING, EDITOR, text_call(editor_captions::MAX_BYTES),
       bind<&editor_captions::editor_captions_put>(caller_param, arg<std::string>("projectId"),
                                                   arg<std::string>("mediaId"), arg<core::Json>("doc"))},
      {"editor_captions_get", "editor_captions", BLOCKING, EDITOR,
       bind<&editor_captions::editor_captions_get>(caller_param, arg<std::string>("projectId"),
                                                   arg<std::string>("mediaId"))},
      {"editor_analyze_cancel", "editor_analyze", TASK, EDITOR, bind<&facts::editor_analyze_cancel>(caller_param)},
      {"editor_analysis_get", "editor_analyze", TASK, EDITOR,
       bind<&facts::editor_analysis_get>(caller_param, arg<std::string>("projectId"), arg<std::string>("mediaId"))},
      // Waits for the heavy-analysis lock holding no worker; only the run takes the blocking pool.
      {"editor_analyze", "editor_analyze", TASK, EDITOR,
       bind<&facts::editor_analyze>(shell_param, caller_param, arg<std::string>("projectId"),
                                    arg<std::string>("mediaId"), arg<std::string>("key"), arg<std::string>("url"),
                                    arg<std::optional<bool>>("force"), arg<std::optional<core::Json>>("viewMs"))},
      // Reads up to 500 facts records: the gathering and the text run on the blocking pool.
      {"editor_facts_digest", "facts_digest", BLOCKING, EDITOR, DIGEST_CALL,
       bind<&facts_digest::editor_facts_digest>(
           caller_param, arg<std::string>("projectId"), arg<std::vector<facts_digest::ClipArg>>("clips"),
           arg<std::optional<std::vector<std::uint64_t>>>("focus"), arg<std::optional<std::uint32_t>>("page"),
           arg<std::optional<std::string>>("version"))},
      // A reading waits for the heavy-analysis lock holding no worker; start answers at once.
      {"editor_reading_start", "reading_commands", BLOCKING, EDITOR,
       bind<&readings::editor_reading_start>(shell_param, caller_param, arg<std::string>("projectId"),
                                             arg<std::string>("token"), arg<std::optional<bool>>("force"))},
      {"editor_reading_status", "reading_commands", TASK, EDITOR,
       bind<&readings::editor_reading_status>(caller_param, arg<std::string>("projectId"), arg<std::string>("token"))},
      {"editor_reading_cancel", "reading_commands", TASK, EDITOR,
       bind<&readings::editor_reading_cancel>(caller_param, arg<std::string>("projectId"),
                                              arg<std::optional<std::string>>("token"))},
      {"editor_reading_bind", "reading_commands", BLOCKING, EDITOR,
       bind<&readings::editor_reading_bind>(shell_param, caller_param, arg<std::string>("projectId"),
                                            arg<std::string>("token"), arg<std::string>("mediaId"))},
      {"editor_reading_outbox", "reading_outbox", BLOCKING, EDITOR,
       bind<&readings::editor_reading_outbox>(caller_param, arg<std::string>("projectId"),
                                              arg<std::string>("mediaId"))},
      {"editor_reading_sent", "reading_outbox", BLOCKING, EDITOR,
       bind<&readings::editor_reading_sent>(caller_param, arg<std::string>("projectId"), arg<std::string>("mediaId"),
                                            arg<std::string>("part"), arg<std::string>("sha256"))},
  };
}

}  // namespace

std::vector<Entry> command_table() { return built(); }

std::size_t call_bytes(std::string_view command) {
  static const std::unordered_map<std::string, std::size_t> BYTES = [] {
    std::unordered_map<std::string, std::size_t> out;
    for (const auto& e : command_table()) out.emplace(std::string(e.name), e.call_bytes);
    return out;
  }();
  auto it = BYTES.find(std::string(command));
  return it == BYTES.end() ? DEFAULT_CALL_BYTES : it->second;
}

std::vector<std::string> command_names() {
  std::vector<std::string> out;
  for (const auto& e : command_table()) out.emplace_back(e.name);
  return out;
}

}  // namespace marlow::dispatcher
