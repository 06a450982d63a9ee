#!/usr/bin/env bash
# A 512 MiB model row from a loopback file server, resumed from a half-written part, beside
# `curl -C - -o` resuming the same half: throughput of each side (from the runner's medians) and
# each side's peak memory (GNU time's maximum resident size). Ours also checks the digest of the
# whole file before it takes its name; curl checks nothing.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/model_download.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/model_download_tool"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "model_download.sh: build the bench preset first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid"; rm -rf "$work"' EXIT
bytes=$((512 * 1024 * 1024))
half=$((bytes / 2))
mkdir -p "$work/host"
head -c "$bytes" /dev/urandom > "$work/host/model.gguf"
sha="$(sha256sum "$work/host/model.gguf" | cut -d' ' -f1)"
"$prog" serve "$work/host" "$work/port" & server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/model.gguf"

ours=("$prog" fetch "$url" "$work/host/model.gguf" "$work/ours" "$bytes" "$sha")
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
peer=(sh -c 'head -c "$1" "$2" > "$3" && curl -sS -C - -o "$3" "$4"' resume "$half" "$work/host/model.gguf"
      "$work/curl.part" "$url")
line=$("$pair" model-download-512MiB-resumed --runs "${BENCH_RUNS:-5}" -- "${ours[@]}" -- "${peer[@]}")
echo "$line"
echo "$line" | awk -v mb=$((half / 1048576)) '{
  for (i = 1; i < NF; i++) if ($i == "median" && $(i + 2) == "ms") m[++n] = $(i + 1) / 1000
  if (n == 2 && m[1] > 0 && m[2] > 0)
    printf "resumed half (%d MiB): ours %.0f MiB/s, curl %.0f MiB/s, throughput ratio %.2f\n", mb, mb / m[1], mb / m[2], m[2] / m[1]
  else { print "model_download.sh: could not read both medians from the runner line" > "/dev/stderr"; exit 1 }
}'
ours_kb=$(/usr/bin/time -f %M "${ours[@]}" 2>&1 >/dev/null | tail -1)
peer_kb=$(/usr/bin/time -f %M "${peer[@]}" 2>&1 >/dev/null | tail -1)
echo "peak memory: ours ${ours_kb} KiB, curl ${peer_kb} KiB"
