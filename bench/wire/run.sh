#!/usr/bin/env bash
# Wire benchmark: bytes the updates move, counted by nginx on loopback
# (etag on, gzip on, ranges, the byte count of every answer in its access
# log).
#
# Usage: bash bench/wire/run.sh [--files N] [--build DIR] [--parts LIST]
#   --files   the client's number of files (default 66000)
#   --build   an existing build folder to take wire_bench from (default: build
#             build-bench in Release first)
#   --parts   which parts to run, comma-separated (default check,resume,limit):
#             check   the update check of a client of many small files
#             resume  a 1 GiB archive cancelled about half way, then the next
#                     run: what that run transfers (--resume-mib changes the size)
#             limit   downloads of about 20 s under a speed limit of 2 and
#                     20 MB/s (1 MB = 1 048 576 bytes): the average rate
# The clients are made once per size under build-bench/data/wire/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

files=66000
build=""
parts=check,resume,limit
resume_mib=1024
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --resume-mib) resume_mib=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--build DIR] [--parts check,resume,limit] [--resume-mib N]" >&2
       exit 2 ;;
  esac
done
has() { [[ ",$parts," == *",$1,"* ]]; }

if ! { [ -x /usr/sbin/nginx ] && command -v curl; } >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 \
    nginx curl >/dev/null
fi

if [ -z "$build" ]; then
  scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
  build=$root/build-bench
fi
bin=$build/bench/wire_bench

data=$root/build-bench/data/wire/$files
if has check && [ ! -f "$data/.complete" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  echo "generating a client of $files files"
  "$bin" generate "$data/client" "$files"
  touch "$data/.complete"
fi

tmp=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
site=$tmp/site
mkdir -p "$site" "$tmp/nginx"
log=$tmp/nginx/access.log
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  log_format wire '\$request_uri \$status \$bytes_sent';
  access_log $log wire;
  etag on;
  gzip on;
  gzip_comp_level ${KELVO_WIRE_GZIP_LEVEL:-6};
  gzip_types application/json;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $site;
  }
}
CONF
} >"$tmp/nginx/nginx.conf"
/usr/sbin/nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
lines() { [ -f "$log" ] && wc -l <"$log" || echo 0; }
# step <name> <command...>: runs it and prints the bytes nginx sent for it.
declare -A sent manifest_sent
step() {
  local name=$1 before
  shift
  sleep 0.2
  before=$(lines)
  "$@" >"$tmp/out" || { cat "$tmp/out"; exit 1; }
  sleep 0.3
  sent[$name]=$(tail -n +"$((before + 1))" "$log" | awk '{s += $3} END {print s + 0}')
  manifest_sent[$name]=$(tail -n +"$((before + 1))" "$log" |
    awk '$1 ~ /manifest\.json$/ {s += $3} END {print s + 0}')
  echo "  $name: $(cat "$tmp/out")"
}

# noise_client <files> <MiB each>: prints the folder of such a client,
# made once.
noise_client() {
  local dir=$root/build-bench/data/wire/noise-$1x$2
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    "$bin" noise "$dir/client" "$1" "$2" >&2
    touch "$dir/.complete"
  fi
  echo "$dir"
}

echo "wire benchmark (parts: $parts)"
echo "  cores $(nproc), load $(cat /proc/loadavg)"

if has resume; then
  big=$(noise_client 1 "$resume_mib")
  rbase=http://127.0.0.1:$port/resume
  "$bin" pack "$big/client" "$site/resume" "$big/private.txt" "$rbase/" 0 >/dev/null
  archive=$(find "$site/resume/objects" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  mkdir -p "$tmp/resume-partial"
  echo "resume: one archive of $archive bytes"
  step cut "$bin" cut "$tmp/resume-client" "$tmp/resume-partial" "$rbase/patch.manifest.json" \
    "$big/public.txt" 0.5
  step next "$bin" limited "$tmp/resume-client" "$tmp/resume-partial" \
    "$rbase/patch.manifest.json" "$big/public.txt" 0
  cmp -s "$big/client/system/noise_0.utx" "$tmp/resume-client/system/noise_0.utx" ||
    { echo "resumed client differs from its source" >&2; exit 1; }
  python3 - "$archive" "${sent[cut]}" "${sent[next]}" <<'PY'
import sys
archive, cut, after = map(int, sys.argv[1:])
print()
print("| run | bytes on the wire | share of the archive |")
print("| --- | ---: | ---: |")
print(f"| cancelled at about half | {cut} | {cut / archive:.1%} |")
print(f"| the next run, all requests | {after} | {after / archive:.1%} (aim <= 55 %) |")
print()
PY
  rm -rf "$site/resume" "$tmp/resume-client" "$tmp/resume-client.cache"
fi

if has limit; then
  rows=()
  for mbps in 2 20; do
    # Eight archives for four workers: about 20 s at the limit.
    each=$((mbps * 20 / 8))
    src=$(noise_client 8 "$each")
    lbase=http://127.0.0.1:$port/limit$mbps
    "$bin" pack "$src/client" "$site/limit$mbps" "$src/private.txt" "$lbase/" 0 >/dev/null
    step "limit$mbps" "$bin" limited "$tmp/limit$mbps-client" "$tmp/limit$mbps-partial" \
      "$lbase/patch.manifest.json" "$src/public.txt" "$mbps"
    read -r secs _ bytes _ <"$tmp/out"
    rows+=("$mbps $secs $bytes ${sent[limit$mbps]} $(sed -n 's/.*longest wait for new bytes \([0-9]*\) ms.*/\1/p' "$tmp/out")")
    rm -rf "$site/limit$mbps" "$tmp/limit$mbps-client" "$tmp/limit$mbps-client.cache"
  done
  python3 - "${rows[@]}" <<'PY'
import sys
print()
print("| limit | download phase | archive bytes | bytes on the wire | average rate | off the limit | longest wait for bytes |")
print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for row in sys.argv[1:]:
    mbps, secs, archive, wire, gap = row.split()
    mbps, secs, archive, wire = int(mbps), float(secs), int(archive), int(wire)
    rate = archive / secs / 1048576
    print(f"| {mbps} MB/s | {secs:.2f} s | {archive} | {wire} | {rate:.2f} MB/s | {rate / mbps - 1:+.1%} (aim within 10 %) | {gap} ms |")
print()
PY
fi

has check || exit 0

base=http://127.0.0.1:$port/classic
url=$base/patch.manifest.json

# A working copy of the client: the source of the next release.
cp -a "$data/client" "$tmp/source"
manifest_bytes=$("$bin" pack "$tmp/source" "$site/classic" "$data/private.txt" "$base/" 0)
# The player's client, installed and up to date.
cp -a "$data/client" "$tmp/player"
mkdir -p "$tmp/signed" "$tmp/cache"

echo "check: $files-file client, manifest $manifest_bytes bytes"
check() { "$bin" check "$tmp/player" "$tmp/signed" "$tmp/cache" "$url" "$data/public.txt"; }
step plain curl -s -o /dev/null -w '%{size_download} bytes\n' "$url"
step first check
step unchanged check
"$bin" touch "$tmp/source" 1
changed_bytes=$("$bin" pack "$tmp/source" "$site/classic" "$data/private.txt" "$base/" 1)
step changed check
step again check

python3 - "$manifest_bytes" "$changed_bytes" "${sent[plain]}" "${sent[first]}" \
  "${sent[unchanged]}" "${sent[changed]}" "${manifest_sent[changed]}" "${sent[again]}" <<'PY'
import sys
m, mc, plain, first, unchanged, changed, changed_m, again = map(int, sys.argv[1:])
print()
print(f"| check | bytes on the wire | share of the manifest |")
print(f"| --- | ---: | ---: |")
print(f"| plain GET of the manifest (baseline) | {plain} | {plain / m:.1%} |")
print(f"| first check, nothing kept | {first} | {first / m:.1%} |")
print(f"| unchanged check | {unchanged} | {unchanged / m:.3%} (aim <= 2048 bytes) |")
print(f"| changed manifest: its request | {changed_m} | {changed_m / mc:.1%} (aim <= 40 %) |")
print(f"| changed check, all requests | {changed} | {changed / mc:.1%} |")
print(f"| unchanged again | {again} | {again / mc:.3%} |")
PY
