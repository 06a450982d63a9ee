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
  "dsp/buffer.cpp|runtime/resources.hpp|fail"
  "runtime/resources.cpp|config/app_config.hpp|pass"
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
  # floors among the subsystems
  "media/editor_local.cpp|readings/editor_reading.hpp|fail"
  "facts/digest_text.cpp|readings/measured_lines.hpp|fail"
  "readings/reading_run.cpp|facts/editor_facts.hpp|pass"
  "media/editor_local.cpp|export/exports.hpp|fail"
  "export/export_encode.cpp|clip_workspace/render_paths.hpp|fail"
  "jobs/outputs.cpp|av/ingest_preflight.hpp|pass"
  "media/editor_local.cpp|jobs/editor_multicam.hpp|pass"
  "jobs/outputs.cpp|media/editor_local.hpp|fail"
  "analysis/read_prewarm.cpp|models/local_planner.hpp|pass"
  "models/local_planner.cpp|analysis/perception_spine.hpp|fail"
  "export/export_encode.cpp|sequence_render/sequence_layers.hpp|pass"
  "sequence_render/sequence_render.cpp|export/program_edl.hpp|fail"
  "analysis/facts_child.cpp|studio/episode.hpp|fail"
  "studio/episode.cpp|analysis/facts_child.hpp|pass"
  "account/diagnostics.cpp|studio/sound_ledger.hpp|fail"
  "models/editor_clip_tools.cpp|clip_workspace/picture_tool_commands.hpp|fail"
  "clip_workspace/clip_selection.cpp|models/local_planner.hpp|pass"
  "documents/document_store.cpp|studio/episode.hpp|fail"
  "studio/studio_export.cpp|shell/lib.hpp|fail"
)

failures=0
for row in "${rows[@]}"; do
  IFS='|' read -r file include expected <<<"$row"
  tree="$work/src"
  rm -rf "$tree"
  # Every floor exists as a folder, as in the real tree.
  mkdir -p "$tree"/{core,av,dsp,platform/gtk,runtime,config,assets,cache,media,analysis,export,account,shell}
  mkdir -p "$tree"/{models,jobs,facts,readings,clip_workspace,documents,studio,sequence_render,clip_geometry}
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

# A folder the floors do not name: refused by name, whatever it includes.
tree="$work/src"
rm -rf "$tree"
mkdir -p "$tree"/{core,newcomer}
printf '#include "core/json.hpp"\n' >"$tree/newcomer/thing.cpp"
if out="$("$check" -q "$tree" 2>&1)"; then
  echo "FAIL: a folder without a floor passed: $out"
  failures=$((failures + 1))
elif [[ "$out" != *"src/newcomer has no floor"* ]]; then
  echo "FAIL: a folder without a floor is not named: $out"
  failures=$((failures + 1))
fi

# The owner column: each row's owner file defines the function the row binds. One table, one
# planted fault per case; the good table must pass, so a check that refused everything fails too.
# case | the media folder's two files (definition in which) | the row's owner | the bound function
owner_rows=(
  "defined|editor_local|editor_local|editor_local::editor_local_list|pass"
  "elsewhere|media_derived|editor_local|editor_local::editor_local_list|fail"
  "no file|editor_local|media_library|editor_local::editor_local_list|fail"
  "a call only|editor_local|media_derived|editor_local::editor_local_list|fail"
  "wrapper|editor_local|command_table|list_wrapper|pass"
  "digits|editor_local|editor_local|editor_local::editor_local_m4a|pass"
)
for row in "${owner_rows[@]}"; do
  IFS='|' read -r label defining owner function expected <<<"$row"
  tree="$work/src"
  rm -rf "$tree"
  mkdir -p "$tree"/{core,media,shell}
  name="${function##*::}"
  printf 'namespace marlow::editor_local {\n\nvoid %s(int projects) {\n  (void)projects;\n}\n\n}\n' "$name" \
    >"$tree/media/$defining.cpp"
  # The other file of the folder calls the function, indented, as a body does.
  other=editor_local; [[ "$defining" == editor_local ]] && other=media_derived
  printf 'namespace marlow::editor_local {\n\nvoid helper() {\n  %s(1);\n}\n\n}\n' "$name" >"$tree/media/$other.cpp"
  {
    printf '#include "media/editor_local.hpp"\n\nnamespace marlow::dispatcher {\n\n'
    printf 'void list_wrapper(int projects) { (void)projects; }\n\n'
    printf 'std::vector<Entry> built() {\n  return {\n'
    printf '      {"trimhall_open_window", "dispatcher", MAIN, EDITOR, bind<&trimhall_open_window>(shell_param)},\n'
    printf '      {"editor_local_x", "%s", BLOCKING, EDITOR,\n       bind<&%s>(caller_param, arg<std::string>("projectId"))},\n' \
      "$owner" "$function"
    printf '  };\n}\n\n}\n'
  } >"$tree/shell/command_table.cpp"
  printf 'namespace marlow::dispatcher {\nvoid trimhall_open_window(int shell) { (void)shell; }\n}\n' >"$tree/shell/dispatcher.cpp"
  out="$("$check" -q "$tree" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: owner column, $label: expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail && "$out" != *"editor_local_x: owner $owner does not define $function"* ]]; then
    echo "FAIL: owner column, $label: the report does not name the row: $out"
    failures=$((failures + 1))
  fi
done

# A row the check cannot read (no function bound by name) is refused, not skipped.
tree="$work/src"
rm -rf "$tree"
mkdir -p "$tree"/{core,shell}
printf 'std::vector<Entry> built() {\n  return {\n      {"editor_local_x", "editor_local", MAIN, EDITOR, [](Call&, const Env&) {}},\n  };\n}\n' \
  >"$tree/shell/command_table.cpp"
if out="$("$check" -q "$tree" 2>&1)"; then
  echo "FAIL: a row binding no function by name passed: $out"
  failures=$((failures + 1))
fi

# Namespaces: one folder each. A namespace opened in a second folder fails and is named; a block
# that only declares a type of another folder's namespace, on one line or several, passes.
# case | the second folder's file text | expected
ns_rows=(
  "second folder|namespace marlow::tools {\nvoid run();\n}|fail"
  "nested name|namespace marlow::tools::inner {\nvoid run();\n}|fail"
  "forward block|namespace marlow::tools {\nclass Runner;\nstruct Plan;\n}|pass"
  "forward line|namespace marlow::tools { class Runner; }|pass"
  "own name|namespace marlow::media_tools {\nvoid run();\n}|pass"
)
for row in "${ns_rows[@]}"; do
  IFS='|' read -r label text expected <<<"$row"
  tree="$work/src"
  rm -rf "$tree"
  mkdir -p "$tree"/{core,runtime,media}
  printf 'namespace marlow::tools {\n\nint run() { return 0; }\n\n}  // namespace marlow::tools\n' >"$tree/runtime/tools.cpp"
  printf '%b\n' "$text" >"$tree/media/media_tools.hpp"
  out="$("$check" -q "$tree" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: namespaces, $label: expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail && "$out" != *"namespace marlow::tools is opened in media and runtime"* ]]; then
    echo "FAIL: namespaces, $label: the report does not name the namespace and its folders: $out"
    failures=$((failures + 1))
  fi
done

# Namespaces: named after their folder or a module of it. The media folder holds editor_local.cpp
# and the planted media_derived.cpp; cache holds cache_walk.cpp. A name that is only a module of
# another folder, or only the start of a module's name, fails and is named with its file.
# case | media_derived.cpp's text | the namespace the report names | expected
name_rows=(
  "the folder|namespace marlow::media {\nvoid run();\n}||pass"
  "a module of the folder|namespace marlow::editor_local {\nvoid run();\n}||pass"
  "its own module|namespace marlow::media_derived::detail {\nvoid run();\n}||pass"
  "a module of another folder|namespace marlow::cache_walk {\nvoid run();\n}|cache_walk|fail"
  "neither|namespace marlow::editor_media {\nvoid run();\n}|editor_media|fail"
  "the start of a module|namespace marlow::editor {\nvoid run();\n}|editor|fail"
  "on one line|namespace marlow::editor_media { void run(); }|editor_media|fail"
  "inside marlow|namespace marlow {\n\nnamespace fs = std::filesystem;\n\nnamespace editor_media {\nvoid run();\n}\n\n}  // namespace marlow|editor_media|fail"
  "inside marlow, a module|namespace marlow {\n\nnamespace editor_local::detail {\nvoid run();\n}\n\n}  // namespace marlow||pass"
  "after marlow|namespace marlow {\n\nvoid run();\n\n}  // namespace marlow\n\nnamespace helpers {\nvoid run();\n}||pass"
  "a forward declaration|namespace marlow::editor_media {\nclass Library;\n}||pass"
)
for row in "${name_rows[@]}"; do
  IFS='|' read -r label text named expected <<<"$row"
  tree="$work/src"
  rm -rf "$tree"
  mkdir -p "$tree"/{core,cache,media}
  printf 'namespace marlow::cache {\n\nint walk() { return 0; }\n\n}  // namespace marlow::cache\n' >"$tree/cache/cache_walk.cpp"
  printf 'namespace marlow::editor_local {\n\nint list() { return 0; }\n\n}  // namespace marlow::editor_local\n' \
    >"$tree/media/editor_local.cpp"
  printf '%b\n' "$text" >"$tree/media/media_derived.cpp"
  out="$("$check" -q "$tree" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: namespace names, $label: expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail &&
          "$out" != *"namespace marlow::$named is named after neither src/media nor a module of it (media/media_derived.cpp)"* ]]; then
    echo "FAIL: namespace names, $label: the report does not name the namespace and its file: $out"
    failures=$((failures + 1))
  fi
done

# The tools beside src/ answer to the same rules, each tool folder on its own: a tool's namespace
# is named after its folder or a module of it, and a namespace of src/ is not opened again in a
# tool. Without a tools folder beside src/ there is nothing more to check.
# case | file under tools/ | its text | what the report says | expected
tool_rows=(
  "the tool's folder|sound/fft.cpp|namespace marlow::sound {\nvoid run();\n}||pass"
  "the tool's folder, another file|frame/media_input.cpp|namespace marlow::frame {\nvoid run();\n}||pass"
  "neither|frame/frame.cpp|namespace marlow::frame_output {\nvoid run();\n}|marlow::frame_output is named after neither tools/frame|fail"
  "a module of the tool|frame/frame_output.cpp|namespace marlow::frame_output {\nvoid run();\n}||pass"
  "another tool's name|frame/frame.cpp|namespace marlow::tool_frame {\nvoid run();\n}|named after neither tools/frame|fail"
  "the tool's own name elsewhere|sonoprobe/levels.cpp|namespace marlow::sound {\nvoid run();\n}|opened in tools/sonoprobe and tools/sound|fail"
  "a namespace of src/|sound/fft.cpp|namespace marlow::studio {\nvoid run();\n}|opened in studio and tools/sound|fail"
)
for row in "${tool_rows[@]}"; do
  IFS='|' read -r label file text says expected <<<"$row"
  rm -rf "$work/src" "$work/tools"
  mkdir -p "$work/src"/{core,studio} "$work/tools/sound" "$(dirname "$work/tools/$file")"
  printf 'namespace marlow::studio {\n\nint place() { return 0; }\n\n}  // namespace marlow::studio\n' \
    >"$work/src/studio/sound_place.cpp"
  printf 'namespace marlow::sound {\n\nint fft() { return 0; }\n\n}  // namespace marlow::sound\n' >"$work/tools/sound/signal.cpp"
  printf '%b\n' "$text" >"$work/tools/$file"
  out="$("$check" -q "$work/src" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: tool namespaces, $label ($file): expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail && "$out" != *"$says"* ]]; then
    echo "FAIL: tool namespaces, $label ($file): the report does not say \"$says\": $out"
    failures=$((failures + 1))
  fi
done
rm -rf "$work/tools"

# Children: core/child.cpp is the one file that starts a process, and above av's floor only the
# child runner calls core's spawn and capture (in tools/, only tools/frame/). Each row plants one
# line; the refusals must name the file and line, and the lines that may stand must pass.
# case | file (under src/, or tools/...) | the planted line | expected
child_rows=(
  "spawn above the runner|analysis/facts_child.cpp|  auto spawned = core::spawn(cmd);|fail"
  "capture above the runner|cache/video_cache.cpp|  auto ran = core::run_capture(cmd);|fail"
  "collecting a started child|cache/timeline_sprites.cpp|  run = core::capture(std::move(child), false);|fail"
  "a tied start above the runner|models/local_planner.cpp|  auto pid = core::spawn_tied(p, a, e);|fail"
  "posix_spawn in the runner|runtime/child_runner.cpp|  int rc = posix_spawn(&pid, p, &fa, &attr, argv, envp);|fail"
  "fork|models/local_planner.cpp|  const pid_t pid = ::fork();|fail"
  "exec|shell/lib.cpp|  ::execv(program.c_str(), argv);|fail"
  "execve|models/local_planner.cpp|    ::execve(path.c_str(), argv.data(), envp);|fail"
  "popen|media/small_copy.cpp|  FILE* f = popen(\"ffprobe x\", \"r\");|fail"
  "system|documents/markers_export.cpp|  std::system(\"ffmpeg -i x y\");|fail"
  "glib|platform/gtk/gtk_shell.cpp|  g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error);|fail"
  "a tool outside the frame|tools/picture/text_reader.cpp|  ::execv(\"/proc/self/exe\", argv);|fail"
  "a tool's spawn outside the frame|tools/picture/grabber.cpp|  auto child = core::spawn(cmd);|fail"
  "the runner's door|runtime/child_runner.cpp|  auto spawned = core::spawn(cmd);|pass"
  "the one start|core/child.cpp|  int rc = posix_spawn(&pid, p, &fa, &attr, argv, envp);|pass"
  "fork in the one start|core/child.cpp|  const pid_t pid = ::fork();|pass"
  "below the runner's floor|av/ingest_preflight.cpp|  auto run = core::run_capture(cmd, limits);|pass"
  "the tools' door|tools/frame/child_guard.cpp|  auto child = core::spawn(cmd);|pass"
  "through the runner|analysis/facts_child.cpp|  auto ran = child_runner::run(std::move(cmd), watch);|pass"
  "a task, not a child|shell/dispatcher.cpp|  runtime_->spawn(std::move(task));|pass"
  "a name holding fork|models/local_planner.cpp|  auto server = fork_server(program, args, key);|pass"
  "a member named system|config/app_config.cpp|  auto s = cfg.system(\"x\");|pass"
  "a comment|analysis/perception.cpp|  // a child started with core::spawn( or fork() ...|pass"
)
for row in "${child_rows[@]}"; do
  IFS='|' read -r label file line expected <<<"$row"
  rm -rf "$work/src" "$work/tools"
  mkdir -p "$work/src"/{core,av,dsp,platform/gtk,runtime,config,assets,cache,account,clip_geometry,models,analysis}
  mkdir -p "$work/src"/{jobs,media,sequence_render,export,clip_workspace,facts,readings,documents,studio,shell}
  target="$work/src/$file"
  [[ "$file" == tools/* ]] && target="$work/$file"
  mkdir -p "$(dirname "$target")"
  printf '// planted\nvoid f() {\n%s\n}\n' "$line" >"$target"
  out="$("$check" -q "$work/src" 2>&1)"
  rc=$?
  got=pass
  [[ $rc -ne 0 ]] && got=fail
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: children, $label ($file): expected $expected, got $got (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ "$got" == fail && "$out" != *"$file:3: starts a child outside the child runner"* ]]; then
    echo "FAIL: children, $label ($file): the report does not name the file and line: $out"
    failures=$((failures + 1))
  fi
done
rm -rf "$work/tools"

echo "$failures failure(s) in $((${#rows[@]} + ${#owner_rows[@]} + ${#ns_rows[@]} + ${#name_rows[@]} + ${#tool_rows[@]} + ${#child_rows[@]} + 2)) rows"
[[ $failures -eq 0 ]]
