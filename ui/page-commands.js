// The commands a page of ours may call: every row of the command table with the argument keys it
// reads and whether the editor page is granted it, and the page API's own "plugin:" commands.
// Written by marlow-command-list from the table (src/shell/command_table.cpp) and the page API;
// never edit it by hand. The build refuses a copy that differs from the table, and every name and
// key a page writes in a call (tools/lint/page_commands.mjs). After changing a row, refresh it:
//   build/test/build-tools/marlow-command-list --template src/shell/page_commands.js.in --out ui/page-commands.js
// A classic script (window.MarlowCommands) that also loads as a module for its effect, and the
// module's export under node. The pages' ways to call a command go through `call`, so a name or
// key the table lacks fails in the page with its reason instead of reaching the native side.
(function (root) {
  'use strict';

  var COMMANDS = {
    "analyze_audio_perception": { "keys": ["path"], "editor": false },
    "cache_bake_effects": { "keys": ["key", "sourceUrl", "chainJson", "audioStartSecs", "audioEndSecs"], "editor": true },
    "cache_clear": { "keys": [], "editor": true },
    "cache_enforce_limit": { "keys": ["maxBytes"], "editor": true },
    "cache_get_baked": { "keys": ["key"], "editor": true },
    "cache_get_peaks": { "keys": ["key", "url", "peakCount"], "editor": true },
    "cache_get_source": { "keys": ["key", "url"], "editor": true },
    "cache_get_timeline_sprites": { "keys": ["key", "videoPath", "durationS", "coarse"], "editor": true },
    "cache_get_video_thumbnail": { "keys": ["key", "videoPath", "size"], "editor": true },
    "cache_put_baked": { "keys": ["key", "wavB64"], "editor": true },
    "cache_read_file": { "keys": ["path"], "editor": true },
    "cache_source_present": { "keys": ["key", "url"], "editor": true },
    "cache_status": { "keys": [], "editor": true },
    "crash_log_person": { "keys": [], "editor": false },
    "crash_reports_ack": { "keys": ["reportIds"], "editor": true },
    "crash_reports_pending": { "keys": [], "editor": true },
    "desktop_feature_flags": { "keys": [], "editor": false },
    "diagnostics_snapshot": { "keys": [], "editor": false },
    "download_url_to_file": { "keys": ["url", "filename"], "editor": true },
    "editor_analysis_get": { "keys": ["projectId", "mediaId"], "editor": true },
    "editor_analyze": { "keys": ["projectId", "mediaId", "key", "url", "force", "viewMs"], "editor": true },
    "editor_analyze_cancel": { "keys": [], "editor": true },
    "editor_captions_get": { "keys": ["projectId", "mediaId"], "editor": true },
    "editor_captions_put": { "keys": ["projectId", "mediaId", "doc"], "editor": true },
    "editor_facts_digest": { "keys": ["projectId", "clips", "focus", "page", "version"], "editor": true },
    "editor_figurefollow": { "keys": ["key", "url", "startMs", "endMs"], "editor": true },
    "editor_local_claim_drop": { "keys": ["projectId", "files"], "editor": true },
    "editor_local_filmstrip": { "keys": ["projectId", "token", "coarse"], "editor": true },
    "editor_local_list": { "keys": ["projectId"], "editor": true },
    "editor_local_model_cancel": { "keys": [], "editor": true },
    "editor_local_model_download": { "keys": [], "editor": true },
    "editor_local_model_status": { "keys": ["warm"], "editor": true },
    "editor_local_original_bind": { "keys": ["projectId", "token", "mediaId", "keys"], "editor": true },
    "editor_local_original_claim": { "keys": ["projectId", "mediaId"], "editor": true },
    "editor_local_original_forget": { "keys": ["mediaId"], "editor": true },
    "editor_local_original_status": { "keys": ["mediaIds"], "editor": true },
    "editor_local_original_upload": { "keys": ["projectId", "mediaId", "kind", "uploadUrl", "contentType"], "editor": true },
    "editor_local_peaks": { "keys": ["projectId", "token", "peakCount"], "editor": true },
    "editor_local_pick": { "keys": ["projectId"], "editor": true },
    "editor_local_poster": { "keys": ["projectId", "token", "width"], "editor": true },
    "editor_local_read": { "keys": ["projectId", "token", "offset", "length"], "editor": true },
    "editor_local_release": { "keys": ["projectId", "tokens"], "editor": true },
    "editor_local_upload": { "keys": ["projectId", "token", "uploadUrl", "contentType"], "editor": true },
    "editor_local_upload_cancel": { "keys": ["projectId", "jobId"], "editor": true },
    "editor_local_upload_status": { "keys": ["projectId", "jobId"], "editor": true },
    "editor_markers_export": { "keys": ["projectId", "mediaId", "format", "clip", "reveal"], "editor": true },
    "editor_markers_get": { "keys": ["projectId", "mediaId"], "editor": true },
    "editor_markers_put": { "keys": ["projectId", "mediaId", "doc"], "editor": true },
    "editor_multicam_cancel": { "keys": ["projectId", "jobId"], "editor": true },
    "editor_multicam_cut": { "keys": ["projectId", "cameras", "mics", "micCameras", "readFaces", "readPresence", "wideCamera", "tighten", "mode"], "editor": true },
    "editor_multicam_list": { "keys": ["projectId"], "editor": true },
    "editor_multicam_pick": { "keys": ["projectId"], "editor": true },
    "editor_multicam_status": { "keys": ["projectId", "jobId", "waitMs"], "editor": true },
    "editor_multicam_upload": { "keys": ["projectId", "token", "uploadUrl", "contentType"], "editor": true },
    "editor_paper_edit_cut": { "keys": ["projectId", "unitsJob", "paper"], "editor": true },
    "editor_paper_edit_join": { "keys": ["projectId", "clips"], "editor": true },
    "editor_paper_edit_units": { "keys": ["projectId", "clips"], "editor": true },
    "editor_person_cutout": { "keys": ["key", "url", "startMs", "endMs"], "editor": true },
    "editor_plan": { "keys": ["ask", "context", "catalog"], "editor": true },
    "editor_reading_bind": { "keys": ["projectId", "token", "mediaId"], "editor": true },
    "editor_reading_cancel": { "keys": ["projectId", "token"], "editor": true },
    "editor_reading_outbox": { "keys": ["projectId", "mediaId"], "editor": true },
    "editor_reading_sent": { "keys": ["projectId", "mediaId", "part", "sha256"], "editor": true },
    "editor_reading_start": { "keys": ["projectId", "token", "force"], "editor": true },
    "editor_reading_status": { "keys": ["projectId", "token"], "editor": true },
    "editor_reference_style": { "keys": ["key", "url"], "editor": true },
    "editor_small_copy_make": { "keys": ["mediaId"], "editor": true },
    "editor_small_copy_status": { "keys": ["mediaId"], "editor": true },
    "editor_transcribe": { "keys": ["projectId", "mediaId", "key", "url", "force"], "editor": true },
    "editor_transcript_get": { "keys": ["projectId", "mediaId"], "editor": true },
    "export_audio_m4a": { "keys": ["wavPath", "outFilename", "destinationToken"], "editor": true },
    "export_destination": { "keys": ["mode", "suggestedName", "ext"], "editor": false },
    "export_list": { "keys": [], "editor": false },
    "export_mux_sequence": { "keys": ["planJson", "audioWavPath", "outFilename", "destinationToken"], "editor": true },
    "export_mux_video_audio": { "keys": ["videoPath", "audioWavPath", "outFilename", "destinationToken", "uploadTokenProjectId"], "editor": true },
    "export_mux_video_edl": { "keys": ["sourceVideoPath", "clipsJson", "audioWavPath", "outFilename", "destinationToken", "audioIsFullMix", "uploadTokenProjectId"], "editor": true },
    "export_reveal": { "keys": ["id"], "editor": false },
    "export_stems_zip": { "keys": ["files", "outFilename"], "editor": true },
    "kv_delete": { "keys": ["namespace", "key"], "editor": false },
    "kv_get": { "keys": ["namespace", "key"], "editor": false },
    "kv_get_all": { "keys": ["namespace"], "editor": false },
    "kv_put": { "keys": ["namespace", "key", "value"], "editor": false },
    "kv_write_all": { "keys": ["namespace", "writes"], "editor": false },
    "log_bridge_event": { "keys": ["event", "data"], "editor": true },
    "machine_profile": { "keys": [], "editor": false },
    "open_external_url": { "keys": ["url"], "editor": true },
    "open_licenses": { "keys": [], "editor": false },
    "perception_analyze": { "keys": ["path", "analyzers", "params", "force"], "editor": false },
    "perception_spine_enabled": { "keys": [], "editor": false },
    "plugin:app|name": { "keys": [], "pageApi": true },
    "plugin:app|version": { "keys": [], "pageApi": true },
    "plugin:event|emit": { "keys": ["event", "payload"], "pageApi": true },
    "plugin:event|emit_to": { "keys": ["target", "event", "payload"], "pageApi": true },
    "plugin:event|listen": { "keys": ["event"], "pageApi": true },
    "plugin:event|unlisten": { "keys": ["event", "eventId"], "pageApi": true },
    "plugin:webview|asset_loopback_base": { "keys": [], "pageApi": true },
    "plugin:window|close": { "keys": ["label"], "pageApi": true },
    "plugin:window|internal_toggle_maximize": { "keys": ["label"], "pageApi": true },
    "plugin:window|maximize": { "keys": ["label"], "pageApi": true },
    "plugin:window|minimize": { "keys": ["label"], "pageApi": true },
    "plugin:window|set_focus": { "keys": ["label"], "pageApi": true },
    "plugin:window|set_title": { "keys": ["label", "title"], "pageApi": true },
    "plugin:window|start_dragging": { "keys": ["label"], "pageApi": true },
    "plugin:window|unminimize": { "keys": ["label"], "pageApi": true },
    "quit_flush_arm": { "keys": ["armed"], "editor": true },
    "quit_flush_done": { "keys": ["id"], "editor": true },
    "save_to_downloads": { "keys": ["filename", "b64"], "editor": true },
    "session_api_post": { "keys": ["route", "body"], "editor": false },
    "session_pair_cancel": { "keys": [], "editor": false },
    "session_pair_poll": { "keys": [], "editor": false },
    "session_pair_start": { "keys": [], "editor": false },
    "session_sign_out": { "keys": [], "editor": false },
    "session_verify": { "keys": [], "editor": false },
    "sound_fetch_to_cache": { "keys": ["key", "url"], "editor": false },
    "sound_nominate": { "keys": ["args"], "editor": false },
    "sound_place": { "keys": ["ops"], "editor": false },
    "sound_refresh_urls": { "keys": ["eventIds"], "editor": false },
    "sound_target_get": { "keys": [], "editor": false },
    "sound_target_set": { "keys": ["target"], "editor": false },
    "start_google_oauth": { "keys": ["clientId"], "editor": true },
    "studio_export": { "keys": ["edlJson", "outFilename", "destinationToken"], "editor": false },
    "studio_export_interchange": { "keys": ["edlJson", "renderPath"], "editor": false },
    "studio_finish_pass": { "keys": ["planJson", "mode", "regionStartS", "regionS"], "editor": false },
    "studio_master_measure": { "keys": ["programJson"], "editor": false },
    "studio_mix_timeline": { "keys": ["planJson"], "editor": false },
    "studio_open_window": { "keys": [], "editor": true },
    "studio_peaks": { "keys": ["path", "peakCount"], "editor": false },
    "studio_write_audio_chunk": { "keys": ["token", "b64", "append"], "editor": false },
    "surface_title_set": { "keys": ["project"], "editor": true },
    "trimhall_anglecut": { "keys": ["files", "outFilename", "planOnly", "brief"], "editor": false },
    "trimhall_ensure_browser": { "keys": [], "editor": false },
    "trimhall_ensure_model": { "keys": ["name"], "editor": false },
    "trimhall_figurecut": { "keys": ["path", "outPath", "quality"], "editor": false },
    "trimhall_ingest_preflight": { "keys": ["path"], "editor": false },
    "trimhall_multicam_prescan": { "keys": ["files", "sliceMs"], "editor": false },
    "trimhall_open_window": { "keys": [], "editor": true },
    "trimhall_pick_media": { "keys": [], "editor": false },
    "trimhall_pick_media_multi": { "keys": ["purpose"], "editor": false },
    "trimhall_probe_media": { "keys": ["path"], "editor": false },
    "trimhall_render_clip": { "keys": ["edlJson", "srcPath", "outFilename", "reveal"], "editor": false },
    "trimhall_render_clip_fast": { "keys": ["reqJson"], "editor": false },
    "trimhall_runtime_status": { "keys": [], "editor": false },
    "trimhall_select_clips": { "keys": ["wordsJson", "path", "backend", "model", "top", "seed"], "editor": false },
    "trimhall_stylegauge": { "keys": ["path"], "editor": false },
    "trimhall_track_subject": { "keys": ["path", "startMs", "endMs", "hz"], "editor": false },
    "trimhall_transcribe": { "keys": ["path", "lang"], "editor": false },
    "who_am_i": { "keys": [], "editor": false }
  };

  // Why a call of `name` with `args` reaches no command as written, or null when it does: a name
  // neither the table nor the page API holds, or an argument key its command never reads.
  function refusal(name, args) {
    if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(COMMANDS, name)) {
      return 'no command ' + String(name) + ' in this build';
    }
    if (args === null || args === undefined || typeof args !== 'object' || Array.isArray(args)) return null;
    var keys = COMMANDS[name].keys;
    for (var k in args) {
      if (Object.prototype.hasOwnProperty.call(args, k) && keys.indexOf(k) === -1) {
        return 'command ' + name + ' takes no key ' + k;
      }
    }
    return null;
  }

  // Calls `name` on the shell's page API once the list holds it and every key of `args`; throws the
  // refusal otherwise, before the shell hears of it, as a failing call of the shell throws.
  function call(shell, name, args) {
    var why = refusal(name, args);
    if (why) throw new Error(why);
    return shell.invoke(name, args);
  }

  for (var n in COMMANDS) {
    if (Object.prototype.hasOwnProperty.call(COMMANDS, n)) {
      Object.freeze(COMMANDS[n].keys);
      Object.freeze(COMMANDS[n]);
    }
  }
  var api = Object.freeze({ commands: Object.freeze(COMMANDS), refusal: refusal, call: call });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.MarlowCommands = api;
})(typeof globalThis !== 'undefined' ? globalThis : null);
