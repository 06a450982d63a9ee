#!/bin/sh
# The first step on a fresh Debian 12 (a minimal install has no make): `./make run`, `./make test`
# or any other target of the Makefile, from this folder, as root or as a user with sudo. When make
# is missing it installs it (apt-get, through sudo unless root), then hands every argument over to
# make, whose targets install the rest (scripts/install-deps). Without sudo it says what root has
# to run once and changes nothing.
set -eu
cd "$(dirname -- "$0")"
if ! command -v make >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "./make: make is not installed and this user has no sudo. As root, from this folder, run once:" >&2
    echo "    su -c 'scripts/install-deps --packages-only'" >&2
    echo "then run ./make again as yourself." >&2
    exit 1
  fi
  echo "./make: installing make"
  DEBIAN_FRONTEND=noninteractive
  export DEBIAN_FRONTEND
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends make
fi
exec make "$@"
