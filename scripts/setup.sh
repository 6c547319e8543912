#!/usr/bin/env bash
# Installs every package the build and the tests need (Debian 12).
# Idempotent: does nothing when everything is present. Waits for a dpkg lock
# held by another process instead of failing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libssl-dev libcurl4-openssl-dev libzstd-dev zlib1g-dev libssh-dev
  python3
  # desktop shell: GTK 3 + WebKitGTK, and a window server for its tests
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth openbox x11-utils imagemagick
  webkit2gtk-driver libx11-dev libxtst-dev
  # page tests: Debian's Chromium for Playwright
  chromium
  # artwork tools (animated WebP)
  webp
  # publisher tests: loopback FTP/FTPS and SFTP servers, test certificates
  vsftpd openssh-server openssh-client python3-paramiko openssl util-linux
  # an FTP server that offers machine listings (MLSD), with FTPS
  python3-pyftpdlib python3-openssl
  # update checks against real static hosting: validators, compression
  nginx
  # fuzz targets: clang 16 with libFuzzer
  clang-16 libclang-rt-16-dev
)

# Node.js and npm prepare the page tree at build time and run the page tests.
# A machine that already has them (from any source) keeps its own; otherwise
# Debian's packages serve.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
install_node_modules() {
  # Page libraries and the browser driver, pinned by package-lock.json.
  local root
  root="$(cd "$(dirname "$0")/.." && pwd)"
  if [ -f "$root/package-lock.json" ]; then
    if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
      (cd "$root" && npm ci --no-audit --no-fund)
    fi
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  install_node_modules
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
install_node_modules
