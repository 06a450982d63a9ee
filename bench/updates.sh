#!/usr/bin/env bash
# Updates beside their peers, through bench-pair, on a 200 MB release archive of incompressible
# files (a shipped runtime's libraries and models compress little):
# - the minisign signature check against `minisign -V` on the same archive and signature;
# - the unpack (a header pass, then the files, one flush) against `tar -xzf` into a folder.
set -euo pipefail
: "${BUILD:?run as BUILD=<bench build dir> bash bench/updates.sh}"
build="$(cd "$BUILD" && pwd)"
prog="$build/bench-tools/update_tool"
pair="$build/bench/bench-pair"
{ [ -x "$prog" ] && [ -x "$pair" ]; } || { echo "updates.sh: build the bench preset first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/marlow-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/bin" "$work/tree/lib/marlow/resources"
for i in $(seq 1 50); do head -c 4194304 /dev/urandom > "$work/tree/lib/marlow/resources/part-$i.bin"; done
printf '#!/bin/sh\n' > "$work/tree/bin/marlow-desktop"
chmod 755 "$work/tree/bin/marlow-desktop"
tar -C "$work/tree" -czf "$work/release.tar.gz" bin lib
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
minisign -S -s "$work/k.key" -m "$work/release.tar.gz" -x "$work/release.minisig" >/dev/null

"$pair" verify-200MB --runs "${BENCH_RUNS:-7}" \
  -- "$prog" verify "$work/k.pub" "$work/release.minisig" "$work/release.tar.gz" \
  -- minisign -Vq -p "$work/k.pub" -x "$work/release.minisig" -m "$work/release.tar.gz"

# Each run unpacks into a fresh folder; the peer's folder is made and cleared the same way.
mkdir -p "$work/ours" "$work/peer"
# shellcheck disable=SC2016 # the single-quoted script expands its own arguments
"$pair" unpack-200MB --runs "${BENCH_RUNS:-5}" \
  -- sh -c 'rm -rf "$2"/.incoming-* && exec "$0" unpack "$1" "$2"' "$prog" "$work/release.tar.gz" "$work/ours" \
  -- sh -c 'rm -rf "$1"/x && mkdir "$1"/x && tar -xzf "$0" -C "$1"/x && sync -f "$1"/x' "$work/release.tar.gz" "$work/peer"
