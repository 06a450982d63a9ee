#!/usr/bin/env bash
# The plan exchange's own cost: 1,000 plan requests through the planner's exchange (body written,
# the socket's peer checked, answer read and held to the schema) against the instant stand-in
# model server on a Unix socket, beside one bare curl process sending the very same 1,000 bodies
# with --unix-socket, through the bench runner (alternating runs, BENCH_RUNS of each, 7 by
# default). The ratio of the medians is the overhead of ours.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/planner_exchange.sh}"
build="$(cd "$BUILD" && pwd)"
tool="$build/bench-tools/planner-exchange-run"
server="$build/bench-tools/fake_model_server"
pair="$build/bench/bench-pair"
{ [ -x "$tool" ] && [ -x "$server" ] && [ -x "$pair" ]; } || { echo "planner_exchange.sh: build the bench preset first (planner-exchange-run, fake_model_server, bench-pair)" >&2; exit 1; }
command -v curl >/dev/null || { echo "planner_exchange.sh: curl is needed as the peer" >&2; exit 1; }
source "$(dirname "$0")/pair_medians.bash"

count=1000
work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
key="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
sock="$work/l.sock"

mkdir bodies
"$server" --socket "$sock" --key "$key" --bodies "$work/bodies" > server.out &
server_pid=$!
for _ in $(seq 100); do grep -q ready server.out 2>/dev/null && break; sleep 0.05; done

# One exchange to take the body; with its folder gone the server keeps no more of them.
"$tool" --socket "$sock" --key "$key" --pid "$server_pid" --count 1
bodies=(bodies/*.json)
body="${bodies[0]}"
mv "$body" body.json
rm -rf bodies

: > curl.cfg
for _ in $(seq "$count"); do
  [ -s curl.cfg ] && echo next >> curl.cfg
  cat >> curl.cfg <<CFG
url = "http://localhost/v1/chat/completions"
unix-socket = "$sock"
header = "Authorization: Bearer $key"
header = "Content-Type: application/json"
data-binary = "@body.json"
output = "/dev/null"
silent
fail
CFG
done

line=$("$pair" "plan exchange vs curl --unix-socket, $count requests" -- "$tool" --socket "$sock" --key "$key" --pid "$server_pid" --count "$count" -- curl --config curl.cfg) || { echo "$line"; exit 1; }
echo "$line"
read -r ours_ms curl_ms <<<"$(pair_medians "$line")"
awk -v o="$ours_ms" -v c="$curl_ms" -v n="$count" 'BEGIN {
  printf "  per request (medians): ours %.3f ms, curl %.3f ms; overhead ratio %.2f\n", o / n, c / n, o / c }'
