#!/usr/bin/env bash
# momentpick's own cost per model request: 300 sentences through the stand-in model server on a
# Unix socket (one chunk, so one request, per sentence), then the very same request bodies sent by
# one bare curl process to the same server. The difference over the requests is what the tool
# adds per request (reading the transcript, building prompts, reading answers, ranking); the
# ratio is of the whole runs.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/momentpick.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/momentpick"
server="$build/bench-tools/fake_model_server"
[ -x "$tool" ] && [ -x "$server" ] || { echo "momentpick.sh: build the bench preset first (momentpick, fake_model_server)" >&2; exit 1; }
command -v curl >/dev/null || { echo "momentpick.sh: curl is needed as the peer" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
key="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
sock="$work/l.sock"

# 300 sentences of 20 words, one every 10 s.
awk 'BEGIN {
  printf "{\"words\":["; sep = ""
  for (s = 0; s < 300; s++) for (w = 0; w < 20; w++) {
    t = s * 10000 + w * 400; text = "word" w; if (w == 19) text = text "."
    printf "%s{\"text\":\"%s\",\"start_ms\":%d,\"end_ms\":%d}", sep, text, t, t + 380; sep = ","
  }
  printf "]}\n" }' > words.json

mkdir bodies
"$server" --socket "$sock" --key "$key" --bodies "$work/bodies" > server.out &
server_pid=$!
for _ in $(seq 100); do grep -q ready server.out 2>/dev/null && break; sleep 0.05; done

ms_now() { echo $(( $(date +%s%N) / 1000000 )); }

# A budget of 40 words takes two sentences a chunk, each chunk one sentence later.
run_tool() { MARLOW_MODEL_SOCKET="$sock" MARLOW_MODEL_KEY="$key" "$tool" --in words.json --max-words 40 > tool.out; }
run_tool
grep -q '"ok":true' tool.out || { echo "momentpick.sh: momentpick failed:" >&2; tail -c 400 tool.out >&2; exit 1; }
mkdir first && mv bodies/*.json first/
requests=$(ls first | wc -l)

# The same bodies through one curl process, one request after another.
: > curl.cfg
for f in first/*.json; do
  [ -s curl.cfg ] && echo next >> curl.cfg
  cat >> curl.cfg <<CFG
url = "http://localhost/v1/chat/completions"
unix-socket = "$sock"
header = "Authorization: Bearer $key"
header = "Content-Type: application/json"
data-binary = "@$f"
output = "/dev/null"
silent
fail
CFG
done

# Best of three runs each, taken in turn, so that a busy moment of the machine hits both alike.
best() {  # command...
  local start took
  start=$(ms_now); "$@"; took=$(( $(ms_now) - start ))
  echo "$took"
}
tool_ms=999999999; curl_ms=999999999
for _ in 1 2 3; do
  t=$(best run_tool); [ "$t" -lt "$tool_ms" ] && tool_ms=$t
  c=$(best curl --config curl.cfg); [ "$c" -lt "$curl_ms" ] && curl_ms=$c
  rm -f bodies/*.json
done

awk -v t="$tool_ms" -v c="$curl_ms" -v n="$requests" 'BEGIN {
  printf "momentpick: %d requests (300 sentences), best of 3\n", n
  printf "  momentpick run      %7d ms  (%.2f ms per request)\n", t, t / n
  printf "  bare curl, same     %7d ms  (%.2f ms per request)\n", c, c / n
  printf "  own cost per request %.2f ms; ratio momentpick/curl %.2f\n", (t - c) / n, (c > 0 ? t / c : 0) }'
