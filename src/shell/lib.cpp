#include "shell/lib.hpp"

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include "account/build_id.hpp"
#include "account/crash_capture.hpp"
#include "shell/diagnostics.hpp"
#include "account/temp_reaper.hpp"
#include "account/machine.hpp"
#include "account/update_channel.hpp"
#include "account/update_install.hpp"
#include "analysis/facts_child.hpp"
#include "analysis/finish_watch.hpp"
#include "analysis/read_prewarm.hpp"
#include "facts/facts_state.hpp"
#include "media/local_originals.hpp"
#include "models/local_planner.hpp"
#include "assets/asset_bundle.hpp"
#include "assets/local_pages.hpp"
#include "config/capabilities.hpp"
#include "cache/audio_bakes.hpp"
#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "cache/kv_cache.hpp"
#include "config/app_config.hpp"
#include "config/build_options.hpp"
#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/flags.hpp"
#include "media/editor_local.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/startup_clock.hpp"
#include "core/text.hpp"
#include "export/exports.hpp"
#include "jobs/job_table.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/file_placement.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/export_tracker_desktop.hpp"
#include "runtime/resources.hpp"
#include "clip_workspace/native_clip.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/command_table.hpp"
#include "shell/downloads.hpp"
#include "shell/editor_state.hpp"
#include "shell/handshake.hpp"
#include "shell/main_window.hpp"
#include "shell/media_scheme.hpp"
#include "shell/menu.hpp"
#include "shell/offline.hpp"
#include "shell/page_load.hpp"
#include "shell/page_scripts.hpp"
#include "shell/quit_flush.hpp"
#include "shell/telemetry_filter.hpp"
#include "shell/window_chrome.hpp"
#include "shell/workspace_windows.hpp"
#include "studio/mix_chunk.hpp"
#include "clip_workspace/native_clip.hpp"

namespace marlow::lib {
namespace {

// ---- Start-up steps, each named after what it sets up, called in the order below --------

// Set-up.
void export_tracker_init(App& app) {
  export_tracker::init(export_tracker::desktop_effects(app.shell()));
  export_tracker::set_background_hooks({read_prewarm::evict_for_export, read_prewarm::release_after_export});
}
// Pages' namespaces that older builds kept in the cache move to the store before any page can
// call it; synchronous.
void migrate_kv_out_of_cache() {
  if (auto data = cache::app_data_dir()) kv_cache::migrate_out_of_cache(*data);
}
void init_exports() {
  exports::init();
  // What renders claim in the person's folders is recorded beside the ledger, for the launch sweep.
  if (auto data = core::app_data_dir())
    platform::desktop::set_leftover_records(*data / platform::desktop::LEFTOVERS_FOLDER);
}
void spawn_read_prewarm() {
  read_prewarm::spawn_at_launch(runtime::res_base_from(runtime::AppDirs::current().resource_dir));
}

// Where the program goes once it has ended after installing an update.
std::mutex RESTART_MU;
struct RestartInto {
  update_install::Layout layout;
  std::string release;
};
std::optional<RestartInto> RESTART_INTO;

update_channel::Settings update_settings(App& app) {
  const auto& config = app.context().config;
  update_channel::Settings s;
  s.channel = build_id::update_channel_in_this_build();
  s.endpoints = core::Json::array();
  for (const auto& e : config.updater.endpoints) s.endpoints->push_back(e);
  s.pubkey = config.updater.pubkey;
  // The version this install states (its Info.plist, the compiled one as fallback): after an
  // update the new tree's own, which is what the feed is compared against.
  s.running_version = build_id::BuildId::current(config.version_text).version;
  s.bucket = build_options::UPDATE_BUCKET;
#ifdef MARLOW_TEST_BUILD
  // Tests point the program at their own feed and key.
  if (const char* feed = std::getenv("MARLOW_TEST_UPDATE_FEED"); feed && *feed) s.endpoints = core::Json::array({feed});
  if (const char* key = std::getenv("MARLOW_TEST_UPDATE_PUBKEY"); key && *key) s.pubkey = key;
#endif
  s.layout = []() -> core::Result<update_install::Layout> {
    auto exe = core::exe_path();
    if (!exe) return core::err("the program's own path is unknown");
    return update_install::layout_for_exe(*exe);
  };
  s.data_dir = core::app_data_dir();
  platform::Webshell* shell = &app.shell();
  // The normal end (the page saves when it asked to, the exit hooks run, nobody is asked again),
  // then the installed program in this process's place.
  s.restart = [shell](const update_install::Layout& layout, const std::string& release) {
    shell->run_on_main([shell, layout, release] {
      {
        std::lock_guard lock(RESTART_MU);
        RESTART_INTO = RestartInto{layout, release};
      }
      quit_flush::quit(*shell);
    });
  };
  return s;
}

void start_update_check(App& app) {
  update_channel::configure(update_settings(app));
  update_channel::check(app.shell(), false);
}

// The launch cache pass, on the blocking pool: when the cache root exists (it is never created
// here), the one-time migration and a sweep against the default ceiling, each logged only when
// it did something.
void launch_cache_pass() {
  if (auto data = cache::app_data_dir()) cache_tree::launch_cache_pass(*data);
}

// Exit hooks.
void stop_finish_watch() { finish_watch::stop_all(); }
// Keep-awake ends and the launcher bar goes before the process does.
void release_export_tracker() {
  export_tracker::release_all();
  platform::desktop::drain();
}
void stop_local_planner() { local_planner::stop_on_quit(); }
void stop_perception_facts() {
  // First: an analysis whose child is killed now must not record the kill as its answer.
  facts::mark_quitting();
  perception_spine::stop_facts_on_quit();
}
void stop_update_check() { update_channel::stop_on_quit(); }
void stop_multicam_jobs() { editor_multicam::stop_all_on_quit(); }

// ---- Steps of this module ---------------------------------------------------------------

// The first two initialisation scripts: the telemetry guard, and the handshake built from the
// build identity and what this machine offers (the local plan only with the model server in
// the runtime folder).
// The application menu with its handler; the build line goes to the log first.
core::Status build_menu(App& app) { return menu::install(app.shell(), build_id::BuildId::current()); }

std::string telemetry_guard_script() { return page_scripts::TELEMETRY_GUARD; }

// The guard runs in every frame, and its denied hosts are also blocked by the engine for every
// load of every frame: a tag in the markup fetches before any script can see it.
void install_telemetry_guard(platform::Webshell& shell) {
  shell.add_init_script(telemetry_guard_script(), platform::ScriptFrames::All);
  auto hosts = telemetry_filter::denied_hosts(page_scripts::TELEMETRY_GUARD);
  if (!hosts) {
    core::log(LOG_TARGET, core::Level::Error, "telemetry guard: {}; only the page script guards", hosts.error());
    return;
  }
  shell.add_content_rules(telemetry_filter::FILTER_ID, telemetry_filter::block_rules(*hosts));
}

std::string handshake_script(const build_id::BuildId& id) {
  handshake::Facts facts;
  facts.capability_text = std::string(capabilities::default_text());
  facts.local_model_server = runtime::bundled_tool(handshake::LOCAL_MODEL_SERVER).has_value();
  facts.overlay_titlebar = window_chrome::overlay();
  facts.memory_gb = machine::profile().ram_gb;
  auto module = asset_bundle::plain_copy(asset_bundle::embedded(), handshake::MODULE_FILE);
  return handshake::install_script(module.value_or(std::string_view()), id, facts);
}

void log_machine_profile() { core::log(LOG_TARGET, core::Level::Info, "{}", machine::log_line(machine::profile())); }

// What run() was started with that nobody takes, said once the log is there.
std::vector<std::string> IGNORED_ARGS;
constexpr std::size_t IGNORED_ARGS_NAMED = 8;

void log_ignored_arguments() {
  for (const auto& quoted : IGNORED_ARGS)
    core::log(LOG_TARGET, core::Level::Warn, "ignoring the argument {} (marlow-desktop --help lists those it takes)",
              quoted);
}

core::Status install_log() {
  auto dir = core::app_log_dir();
  if (!dir) return core::err("log: no log folder (HOME is not set)");
  const auto file = *dir / "Marlow.log";
  if (!core::open_log_file(file)) return core::err(fmt::format("log: cannot open {}", file.string()));
  core::log(LOG_TARGET, core::Level::Info, "[bridge] log target installed: file + stderr");
  core::flush_log();  // the first line is on disk before any window shows
  return {};
}

// The third initialisation script: the drag module with the overlay decision and the desktop's
// double-click action, both read once at start.
std::optional<std::string> window_drag_script(platform::Webshell& shell) {
  auto module = asset_bundle::plain_copy(asset_bundle::embedded(), "window-drag.js");
  if (!module) return std::nullopt;
  const std::string action = window_chrome::double_click_action(shell.titlebar_double_click_setting());
  return window_chrome::drag_script(*module, window_chrome::overlay(), action);
}

#ifdef MARLOW_TEST_BUILD
// End-to-end tests of the studio window's commands open it on a page of theirs; this build
// shows no studio window otherwise.
void open_e2e_studio_window(App& app) {
  const char* url = std::getenv("MARLOW_E2E_STUDIO_URL");
  if (!url || !*url) return;
  app.shell().open_window(platform::WindowSpec{
      .label = "studio", .url = url, .title = "Studio", .width = 640, .height = 480, .restore_state = false});
}
#endif

core::Status build_main_window(App& app) {
  const auto* record = app.context().config.window(app_config::MAIN_WINDOW_LABEL);
  if (!record) return core::err("main window: the configuration has no window \"main\"");
  if (auto st = main_window::build(app.shell(), record->spec(), window_chrome::overlay()); !st) {
    return core::err("main window: " + st.error());
  }
  return {};
}

// The steps commands rely on, shared by the program's set-up and a command-calling tool.
void prepare_command_services() {
  runtime::init_bundled_runtime(runtime::AppDirs::current());
  migrate_kv_out_of_cache();
  init_exports();
}

[[noreturn]] void fatal(const std::string& what) {
  core::log(LOG_TARGET, core::Level::Error, "{}", what);
  core::flush_log();
  std::fprintf(stderr, "marlow-desktop: %s\n", what.c_str());
  std::fflush(stderr);
  // Worker threads may still run; static destructors must not race them.
  std::_Exit(app_context::BUILD_FAILED_STATUS);
}

}  // namespace

void install_leave_roads(platform::Webshell& shell) {
  // The leave guards: a close request of the main window, and the desktop's own quit request
  // (the menu's Quit takes the same road); the main window's end resets the busy state.
  // The Studio window saves its page's session before it goes.
  main_window::install(shell, {.close_guard = [&shell] { return editor_state::guarded_close(shell); },
                               .reset = editor_state::reset,
                               .other_close =
                                   [&shell](const std::string& label) {
                                     return label == quit_flush::STUDIO && quit_flush::take_over_studio_close(shell);
                                   },
                               .last_window_gone = [&shell] { quit_flush::quit(shell); }});
  shell.set_quit_request_handler([&shell] { editor_state::guarded_quit(shell); });
  // SIGTERM, SIGINT and the session's end take the same road past the question nobody may be
  // there to answer: the page still saves (the flush), and the exit hooks run once.
  shell.set_end_request_handler([&shell] { quit_flush::quit(shell); });
}

std::vector<std::string> ignored_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (out.size() == IGNORED_ARGS_NAMED) {
      out.push_back(fmt::format("… and {} more", args.size() - i));
      break;
    }
    out.push_back(core::Json(core::glance(core::to_valid_utf8(args[i]))).dump());
  }
  return out;
}

bool wants_render_clip(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == RENDER_CLIP_ARG) return true;
  return false;
}

App::App(platform::Webshell& shell, app_context::AppContext context)
    : shell_(&shell),
      context_(std::move(context)),
      dispatcher_(dispatcher::command_table(), shell, core::runtime()),
      page_api_(context_.config),
      bridge_(shell, context_.grants, dispatcher_, page_api_),
      asset_scope_(asset_scope::Scope::from_patterns(context_.config.security.asset_scope)) {
  asset_protocol::install(shell, asset_scope_);
  if (auto st = asset_protocol::install_loopback(asset_scope_); !st)
    core::log(LOG_TARGET, core::Level::Error, "the workspace pages will not play media: {}", st.error());
  const auto& security = context_.config.security;
  shell.register_scheme(
      std::string(app_config::LOCAL_SCHEME),
      local_pages::handler(asset_bundle::embedded(), asset_protocol::with_loopback_sources(security.csp),
                           security.csp_modifiable));
}

app_context::Inputs start_inputs() { return app_context::Inputs::of_this_build(dispatcher::command_names()); }

app_context::AppContext start_context() { return app_context::start(start_inputs()); }

#ifdef MARLOW_TEST_BUILD
// End-to-end tests run the program with a native export in flight from set-up to the end
// (nothing is rendered), so the leave guards and keep-awake meet what a real export shows them.
void simulate_native_export() {
  if (!core::env_flag("MARLOW_E2E_NATIVE_EXPORT", false)) return;
  static std::optional<export_tracker::ExportScope> running;
  running.emplace();
  core::log(LOG_TARGET, core::Level::Info, "e2e: a native export runs");
}
#endif

core::Status setup(App& app) {
  core::log_startup_step(LOG_TARGET, "set-up started");
  export_tracker_init(app);
  if (auto st = install_log(); !st) return st;
  log_ignored_arguments();
  log_machine_profile();
  prepare_command_services();
  core::log_startup_step(LOG_TARGET, "command services ready");
  core::runtime().spawn_blocking(launch_cache_pass);
  if (auto st = build_main_window(app); !st) return st;
  core::log_startup_step(LOG_TARGET, "main window built");
#ifdef MARLOW_TEST_BUILD
  open_e2e_studio_window(app);
#endif
  // A title that cannot be set stays the record's; nothing else depends on it.
  app.shell().set_title(std::string(app_config::MAIN_WINDOW_LABEL), diagnostics::window_title("Editor", std::nullopt));
  window_chrome::re_apply(app.shell(), std::string(app_config::MAIN_WINDOW_LABEL));
  workspace_windows::install_drops(app.shell());
  if (auto st = build_menu(app); !st) return st;
#ifdef MARLOW_TEST_BUILD
  simulate_native_export();
#endif
  spawn_read_prewarm();
  temp_reaper::spawn_at_launch();
  // Claimed names and part files that a killed render left in the person's folders.
  core::runtime().spawn_blocking(platform::desktop::sweep_leftovers_at_launch);
  start_update_check(app);
  core::log_startup_step(LOG_TARGET, "set-up done");
  return {};
}

core::Status setup_for_tool(App& app) {
  export_tracker_init(app);
  prepare_command_services();
  return {};
}

void exit_hooks(App&) {
  stop_finish_watch();
  release_export_tracker();
  stop_local_planner();
  stop_perception_facts();
  stop_update_check();
  local_originals::stop_small_copies();
  audio_cache::stop_bakes();
  // The mixes the Studio page sent for exports end with the run (each may be gigabytes).
  mix_chunk::remove_all();
  // Last: it may wait a moment for the editing jobs' children to take their TERM.
  stop_multicam_jobs();
}

int run(int argc, char** argv, const std::function<std::unique_ptr<platform::Webshell>()>& make_shell) {
  crash_reports::install_panic_hook();

  const std::vector<std::string> args(argv, argv + argc);
  if (wants_render_clip(args)) return native_clip::cli_render_clip(args);
  if (args.size() == 3 && args[1] == RELEASE_VERSION_ARG) {
    auto read = update_channel::read_release_version(args[2]);
    if (!read) {
      std::fprintf(stderr, "marlow-desktop: the update feed would refuse it: %s\n", read.error().c_str());
      return 1;
    }
    std::printf("%s\n", read->c_str());
    return 0;
  }
  if (args.size() == 2 && args[1] == VERSION_ARG) {
    // The build's identity as the install states it (lib/marlow/Info.plist beside bin/).
    std::printf("Marlow %s\n", build_id::BuildId::current().version.c_str());
    return 0;
  }
  if (args.size() == 2 && (args[1] == HELP_ARG || args[1] == "-h")) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  IGNORED_ARGS = ignored_arguments(args);
#ifdef MARLOW_TEST_BUILD
  // End-to-end tests make one release of theirs fail at once, as a release missing a library
  // does, to see the launch after it come back on the release before.
  if (const char* broken = std::getenv("MARLOW_E2E_EXIT_AT_START");
      broken && *broken && build_id::BuildId::current().version == broken)
    return 3;
#endif
  core::log_startup_step(LOG_TARGET, "program started");
  // The application context is built on its own thread while the shell is assembled (the
  // toolkit and the web engine come up meanwhile); it is joined where the program needs it.
  app_context::PendingBuild context(start_inputs());

  // The shell assembly. A launch while the program already runs is handed over to it, which
  // brings its editor window back; nothing else happens here.
  auto owned_shell = make_shell();
  platform::Webshell& shell = *owned_shell;
  if (shell.hand_over_to_running_instance()) return 0;
  install_telemetry_guard(shell);
  shell.add_init_script(handshake_script(build_id::BuildId::current()));
  if (auto drag = window_drag_script(shell)) shell.add_init_script(*drag);
#ifdef MARLOW_TEST_BUILD
  // End-to-end tests read the program's own pages through a probe script of theirs.
  if (const char* probe = std::getenv("MARLOW_E2E_INIT_SCRIPT"); probe && *probe) {
    if (auto text = core::read_regular_file(probe, 1 << 20)) shell.add_init_script(*text);
  }
  // End-to-end tests give the store a slow disk: each write held this many milliseconds.
  if (const char* held = std::getenv("MARLOW_E2E_KV_WRITE_MS"); held && *held) {
    std::uint32_t ms = 0;
    const char* end = held + std::char_traits<char>::length(held);
    if (auto [p, ec] = std::from_chars(held, end, ms); ec == std::errc() && p == end)
      kv_cache::command::hold_writes_for_tests(std::chrono::milliseconds(ms));
  }
#endif
  // editor_local::protocol answers the "marlow-media" scheme, and its loopback twin starts.
  media_scheme::install(shell);
  page_load::install(shell);
  // A top-frame load of the editor that fails shows the offline card, never the engine's page.
  shell.set_load_failure_handler([](const platform::LoadFailure& failure) -> std::optional<std::string> {
    if (failure.label != main_window::LABEL) return std::nullopt;
    return offline::page_for_failed_load(failure);
  });
  install_leave_roads(shell);
  // The editor window's own downloads land in Downloads, whole or not at all.
  downloads::install_webview_downloads(shell);
  // The command dispatcher: calls go to the application once it is built (before the event
  // loop runs, so no page can call earlier).
  App* running = nullptr;
  // Each command's call is read no further than the largest arguments it takes.
  shell.set_call_size_limit([](std::string_view command) { return dispatcher::call_bytes(command); });
  shell.set_page_call_handler([&running](platform::PageCall call, std::function<void(platform::PageAnswer)> answer) {
    if (!running) return answer(platform::PageAnswer::rejected("the program is still starting"));
    running->bridge().handle(std::move(call), std::move(answer));
  });

  core::log_startup_step(LOG_TARGET, "shell assembled");
  App app(shell, context.finish());
  running = &app;
  core::log_startup_step(LOG_TARGET, "configuration built");

  // The loop ends through the quit flush (the menu, the desktop, signals, the session's end).
  const int status = shell.run([&app] {
    if (auto st = setup(app); !st) fatal(fmt::format("error while running the set-up hook: {}", st.error()));
  });

  quit_flush::loop_ended();
  // No thread of the pools may wait on the network while the program ends.
  core::http_stop_all();
  // ... nor render a quick clip nobody will see.
  native_clip::stop_renders();
  offline::shell_ending();
  exit_hooks(app);
  core::runtime().shutdown();
  core::flush_log();
  return status;
}

void restart_if_asked(char** argv) {
  std::optional<RestartInto> into;
  {
    std::lock_guard lock(RESTART_MU);
    into = RESTART_INTO;
  }
  if (!into) return;
  // The new release by its own path: `current` stays on this one until the new one has come up.
  const std::string program = into->layout.program_of(into->release).string();
  const int error = core::replace_self(program, argv);
  std::fprintf(stderr, "marlow-desktop: could not start %s after the update (%s); the previous release stays current\n",
               program.c_str(), std::strerror(error));
}

}  // namespace marlow::lib
