#!/usr/bin/env bash
# The floor check against small trees of its own: each row plants one include and says whether
# the check must let it through. A check that passed everything would fail the refusing rows.
set -uo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# file | include | expected (pass or fail)
rows=(
  "cache/cache.cpp|media/local_originals.hpp|fail"
  "cache/audio_bakes.cpp|dsp/chain.hpp|pass"
  "cache/cache.hpp|account/crash_reports.hpp|fail"
  "platform/window_state.cpp|cache/cache.hpp|fail"
  "platform/window_state.cpp|core/atomic_write.hpp|pass"
  "core/json.cpp|av/media_probe.hpp|fail"
  "av/audio_decode.cpp|dsp/chain.hpp|pass"
  "dsp/buffer.cpp|av/audio_decode.hpp|pass"
  "dsp/buffer.cpp|runtime/trimhall.hpp|fail"
  "runtime/trimhall.cpp|config/app_config.hpp|pass"
  "config/grants.cpp|cache/cache.hpp|fail"
  "media/editor_local.cpp|analysis/perception.hpp|pass"
  "export/compose.cpp|cache/cache.hpp|pass"
  "cache/cache.cpp|export/compose.hpp|fail"
  "media/editor_local.cpp|shell/lib.hpp|fail"
  "shell/lib.cpp|media/editor_local.hpp|pass"
  "shell/lib.cpp|main.hpp|pass"
  "main.cpp|shell/lib.hpp|pass"
  "core/json.cpp|nlohmann/json.hpp|pass"
  "platform/gtk/gtk_shell.cpp|shell/lib.hpp|fail"
  "core/deep/er/x.hpp|cache/cache.hpp|fail"
  "cache/kv_cache.cpp|  # include \"media/x.hpp\"|fail"
)

failures=0
for row in "${rows[@]}"; do
  IFS='|' read -r file include expected <<<"$row"
  tree="$work/src"
  rm -rf "$tree"
  # Every floor exists as a folder, as in the real tree.
  mkdir -p "$tree"/{core,av,dsp,platform/gtk,runtime,config,assets,cache,media,analysis,export,account,shell}
  mkdir -p "$(dirname "$tree/$file")"
  if [[ "$include" == *"#"* ]]; then line="$include"; else line="#include \"$include\""; fi
  printf '// planted\n#include <vector>\n%s\n' "$line" >"$tree/$file"
  out="$("$check" -q "$tree" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: $file including ${include}: expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail && "$out" != *"src/$file:3:"* ]]; then
    echo "FAIL: $file including ${include}: the report does not name the file and line: $out"
    failures=$((failures + 1))
  fi
done

# Not a folder at all: a clear refusal, not a pass.
if out="$("$check" -q "$work/missing" 2>&1)"; then
  echo "FAIL: a missing source folder passed: $out"
  failures=$((failures + 1))
fi

echo "$failures failure(s) in ${#rows[@]} rows"
[[ $failures -eq 0 ]]
