// A stand-in for node in caption-pass tests: the "script" it is given holds one word that names
// what it does (ok, false, spaced-false, silent, exit1, empty, array, hang). It writes its
// arguments (args.txt) and the document it was handed (edl.json) beside the script.
#pragma once

namespace marlow::fake_caption_pass {

inline constexpr const char* NODE = R"SH(#!/bin/sh
mode=$(cat "$1")
printf '%s\n' "$@" > "$(dirname "$1")/args.txt"
cp "$3" "$(dirname "$1")/edl.json"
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
esac
)SH";

}  // namespace marlow::fake_caption_pass
