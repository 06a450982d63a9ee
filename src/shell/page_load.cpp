#include "shell/page_load.hpp"

#include <atomic>

#include <fmt/format.h>

#include "assets/asset_bundle.hpp"
#include "core/log.hpp"
#include "shell/editor_state.hpp"
#include "shell/offline.hpp"
#include "shell/page_scripts.hpp"
#include "shell/quit_flush.hpp"

namespace marlow::page_load {
namespace {

constexpr const char* MAIN = "main";
// Neither the voice window nor the Studio and Trimhall entries are shown in this build.
constexpr bool VOICE_ENABLED = false;
constexpr bool SURFACES_SHOWN = false;

// Only into a document with a web address of its own. When a load starts, the script lands in the
// document still shown, which may be the window's first, empty one: a watcher there would probe
// nothing but the link state, take the card down again at once and never lead back to the editor;
// the watchdog's rescue install puts the card up there instead.
constexpr const char* CARD_INSTALLER =
    "try { if (/^https?:$/.test(String(location.protocol)) && window.MarlowOffline && "
    "typeof window.MarlowOffline.install === 'function') "
    "window.MarlowOffline.install({window: window, document: document, surface: 'main', mode: 'card'}); } "
    "catch (e) {}";

constexpr const char* LOCAL_EXPORT_INSTALLER =
    "try { if (window.MarlowLocalExport && typeof window.MarlowLocalExport.install === 'function') {"
    " var s = window.MarlowLocalExport.install({window: window, document: document});"
    " var shell = window.__MARLOW_SHELL__;"
    " if (s && shell && typeof shell.invoke === 'function')"
    " Promise.resolve(shell.invoke('log_bridge_event', {event: 'local-export-ready',"
    " data: {version: s.version, href: String(location.href)}})).then(null, function () {}); } } catch (e) {}";

std::optional<std::string_view> module(std::string_view name) {
  return asset_bundle::plain_copy(asset_bundle::embedded(), name);
}

void note_missing_once() {
  static std::atomic<bool> said{false};
  auto missing = missing_local_export_modules();
  if (missing.empty() || said.exchange(true)) return;
  core::log(LOG_TARGET, core::Level::Info, "local export surface: not in this build yet ({})",
            fmt::join(missing, ", "));
}

}  // namespace

std::string flags_and_injection() {
  return fmt::format("window.__MARLOW_VOICE_ENABLED__ = {};\nwindow.__MARLOW_SURFACES_SHOWN__ = {};\n{}", VOICE_ENABLED,
                     SURFACES_SHOWN, page_scripts::DESKTOP_INJECTION);
}

std::string card_install(std::string_view card) { return offline::wrap_module(card) + "\n" + CARD_INSTALLER; }

std::vector<std::string> missing_local_export_modules() {
  std::vector<std::string> out;
  for (auto name : LOCAL_EXPORT_MODULES)
    if (!module(name)) out.emplace_back(name);
  return out;
}

std::optional<std::string> local_export_surface() {
  if (!missing_local_export_modules().empty()) return std::nullopt;
  std::string joined;
  for (auto name : LOCAL_EXPORT_MODULES) joined += std::string(*module(name)) + "\n";
  joined.pop_back();
  return offline::wrap_module(joined) + "\n" + LOCAL_EXPORT_INSTALLER;
}

void handle(platform::Webshell& shell, const platform::PageLoad& load) {
  if (load.label != MAIN) return;
  if (load.stage == platform::PageLoadStage::Started) {
    offline::note_load_started(shell, load.label);
    quit_flush::disarm_on_page_load();
    editor_state::reset();
  } else {
    offline::note_load_finished();
  }
  (void)shell.eval_script(load.label, flags_and_injection());

  const std::string url = shell.window_url(load.label).value_or(load.url);
  if (!offline::is_remote_page(url)) return;
  if (auto card = module(offline::CARD_MODULE); !card || !shell.eval_script(load.label, card_install(*card)))
    core::log(LOG_TARGET, core::Level::Error, "offline card: {}",
              card ? "the window is gone" : "no card module in this build");
  if (auto surface = local_export_surface()) {
    if (!shell.eval_script(load.label, *surface))
      core::log(LOG_TARGET, core::Level::Error, "local export surface: {}", "the window is gone");
  } else {
    note_missing_once();
  }
}

void install(platform::Webshell& shell) {
  shell.set_page_load_handler([&shell](const platform::PageLoad& load) { handle(shell, load); });
  shell.set_navigation_handler([](const platform::NavigationDecision& decision) {
    if (decision.label == MAIN) offline::note_navigation_decided(decision.label, decision.url);
  });
}

}  // namespace marlow::page_load
