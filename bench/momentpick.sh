#!/usr/bin/env bash
# momentpick's own cost per model request: 300 sentences through the stand-in model server on a
# Unix socket (one chunk, so one request, per sentence), then the very same request bodies sent by
# one bare curl process to the same server, through the bench runner (alternating runs,
# BENCH_RUNS of each, 7 by default). The difference of the medians over the requests is what the
# tool adds per request (reading the transcript, building prompts, reading answers, ranking); the
# ratio is of the whole runs.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/momentpick.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/stage/lib/marlow/resources/trimhall/sidecar/momentpick"
server="$build/bench-tools/fake_model_server"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$server" ] && [ -x "$pair" ]; } || { echo "momentpick.sh: build the bench preset first (momentpick, fake_model_server, bench-pair)" >&2; exit 1; }
command -v curl >/dev/null || { echo "momentpick.sh: curl is needed as the peer" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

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

# A budget of 40 words takes two sentences a chunk, each chunk one sentence later.
cat >run_tool.sh <<TOOL
#!/usr/bin/env bash
MARLOW_MODEL_SOCKET="$sock" MARLOW_MODEL_KEY="$key" exec "$tool" --in "$work/words.json" --max-words 40
TOOL
chmod +x run_tool.sh
./run_tool.sh > tool.out
grep -q '"ok":true' tool.out || { echo "momentpick.sh: momentpick failed:" >&2; tail -c 400 tool.out >&2; exit 1; }
mkdir first && mv bodies/*.json first/
requests=$(find first -mindepth 1 -maxdepth 1 | wc -l)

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

echo "momentpick: $requests requests (300 sentences)"
line=$("$pair" "momentpick vs bare curl, same requests" -- "$work/run_tool.sh" -- curl --config curl.cfg) || { echo "$line"; exit 1; }
echo "$line"
read -r tool_ms curl_ms <<<"$(pair_medians "$line")"
awk -v t="$tool_ms" -v c="$curl_ms" -v n="$requests" 'BEGIN {
  printf "  per request (medians): momentpick %.2f ms, bare curl %.2f ms; own cost %.2f ms\n", t / n, c / n, (t - c) / n }'
