// A stand-in for node in caption-pass tests: the "script" it is given holds one word that names
// what it does (ok, false, spaced-false, silent, exit1, empty, array, hang; orphan, died and stuck
// start an ffmpeg that would run for ever and write its process id to ffmpeg.pid, then answer and
// exit, are killed with it still on their pipes, or wait for ever). It writes its arguments (args.txt), the document it
// was handed (edl.json) and its TMPDIR (tmpdir.txt) beside the script.
#pragma once

namespace marlow::fake_caption_pass {

inline constexpr const char* NODE = R"SH(#!/bin/sh
mode=$(cat "$1")
printf '%s\n' "$@" > "$(dirname "$1")/args.txt"
cp "$3" "$(dirname "$1")/edl.json"
printf '%s' "$TMPDIR" > "$(dirname "$1")/tmpdir.txt"
here=$(dirname "$1")
forever() { ffmpeg -nostdin -v error -re -f lavfi -i anullsrc -f null - & echo $! > "$here/ffmpeg.pid"; }
out="$5"
for i in 1 2 3 4 5; do echo "line $i" >&2; done
case "$mode" in
  ok) cat "$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$3")" > "$out"; echo "progress 50"; echo '__STUDIO_EXPORT__{"ok":true}';;
  spaced-false) echo data > "$out"; echo '__STUDIO_EXPORT__{"ok": false}';;
  false) echo data > "$out"; echo '__STUDIO_EXPORT__{"ok":false}';;
  silent) echo data > "$out";;
  exit1) echo data > "$out"; echo '__STUDIO_EXPORT__{"ok":true}'; exit 1;;
  empty) echo '__STUDIO_EXPORT__{"ok":true}';;
  array) echo data > "$out"; echo '__STUDIO_EXPORT__[1]';;
  hang) echo data > "$out"; sleep 600;;
  orphan) forever >/dev/null 2>&1; echo data > "$out"; echo '__STUDIO_EXPORT__{"ok":true}';;
  died) forever; echo data > "$out"; kill -9 $$;;
  stuck) forever; echo data > "$out"; sleep 600;;
esac
)SH";

}  // namespace marlow::fake_caption_pass
