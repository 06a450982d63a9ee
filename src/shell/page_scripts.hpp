// The shell's own page scripts that are not files of the asset bundle, compiled in from
// src/shell/scripts/: the telemetry guard (the first initialisation script of every page), the
// handshake bootstrap (filled in by handshake::install_script), the offline card's rescue
// install and the desktop injection script of every main-window page load. The handshake module itself is a file of the
// asset bundle (desktop-handshake.js), taken from the bundle's plain copies.
#pragma once

namespace marlow::page_scripts {

extern const char* const TELEMETRY_GUARD;      // telemetry-guard.js
extern const char* const HANDSHAKE_BOOTSTRAP;  // handshake-bootstrap.js
extern const char* const OFFLINE_RESCUE;       // offline-rescue.js
extern const char* const DESKTOP_INJECTION;    // desktop-injection.js

}  // namespace marlow::page_scripts
