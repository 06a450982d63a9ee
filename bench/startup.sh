#!/usr/bin/env bash
# marlow-desktop's start-up beside a bare WebKitGTK 4.1 window (bench/startup_bare.c) that loads
# the same first page from its own embedded "marlow" scheme: time from the spawn to the main
# window shown and to the first page painted, BENCH_RUNS of each in turn (7 by default), under
# one Xvfb display and one session bus for the whole run. The launch is a returning user's: HOME
# holds an accepted first-run record (the bare window's page finds the same through a stand-in
# page API), so both launch gates let the page through to the editor origin the bench build
# stamps, a loopback port where nothing listens, and both show the offline card on the first
# page. BENCH_STARTUP_STEPS=1 prints the program's own start-up records of each launch: where
# its time goes.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/startup.sh}"
build="$(cd "$BUILD" && pwd)"
# MARLOW_DESKTOP names another build of the program in the same stage (an earlier one, to set
# figures before and after a change side by side).
prog="${MARLOW_DESKTOP:-$build/stage/bin/marlow-desktop}"
ipc="$build/stage/bin/marlow-ipc"
bare="$build/bench-tools/startup-bare"
runner="$build/bench/bench-startup"
for f in "$prog" "$ipc" "$bare" "$runner"; do
  [ -x "$f" ] || { echo "startup.sh: no $f (build the bench preset first)" >&2; exit 1; }
done
for c in Xvfb xvfb-run dbus-run-session; do
  command -v "$c" >/dev/null || { echo "startup.sh: no $c (run scripts/install-deps)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" \
  XDG_STATE_HOME="$HOME/.local/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
editor="$(sed -n 's/^MARLOW_WEB_TARGET:[A-Z]*=//p' "$build/CMakeCache.txt")"
case "$editor" in
  https://localhost:*|https://127.0.0.1:*) ;;
  *) echo "startup.sh: the bench build must stamp a loopback editor origin (the bench preset does), not '$editor'" >&2; exit 1 ;;
esac
export BARE_EDITOR_ORIGIN="$editor"
record='{\"version\":1,\"terms_version\":2,\"accepted_at\":\"2026-12-01T09:00:00.000Z\",\"app_version\":\"bench\",\"crash_reports\":false}'
"$ipc" kv_put "{\"namespace\":\"consent\",\"key\":\"first-run\",\"value\":\"$record\"}" >/dev/null ||
  { echo "startup.sh: could not write the first-run record" >&2; exit 1; }
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$runner" --ours "$prog" --peer "$bare"
