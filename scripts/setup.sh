#!/usr/bin/env bash
# Installs every package the build and the tests need (Debian 12).
# Idempotent: does nothing when everything is present. Waits for a dpkg lock
# held by another process instead of failing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libssl-dev libcurl4-openssl-dev libzstd-dev zlib1g-dev libssh-dev
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_get() {
  # DPkg::Lock::Timeout waits for the dpkg lock; retry a few times for the
  # apt lists lock, which that option does not cover on every apt version.
  local i
  for i in 1 2 3 4 5 6; do
    if $sudo apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 -y -q "$@"; then return 0; fi
    echo "setup: apt-get $* failed (try $i), retrying" >&2
    sleep 20
  done
  return 1
}
echo "setup: installing ${missing[*]}"
apt_get update
apt_get install --no-install-recommends "${missing[@]}"
