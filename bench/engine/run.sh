#!/usr/bin/env bash
# Update engine and packer benchmark: packing, re-packing with reuse, a full
# install over HTTP from a local nginx, the check of an unchanged client, the
# check of 60 000 small files, and the quick check that trusts the index of
# confirmed files, each timed next to a baseline in the same run (standard
# tools doing the same work, or for the quick check the hashing check of the
# same files). Prints one table of wall times, ratios and peak memory.
#
# Usage: bash bench/engine/run.sh [--size-mb N] [--small N] [--runs N]
#   (or KELVO_BENCH_SIZE_MB / KELVO_BENCH_SMALL / KELVO_BENCH_RUNS; defaults
#   1024 MiB, 60000 small files, 3 runs)
# The clients are generated once per size under build-bench/data/engine/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

size=${KELVO_BENCH_SIZE_MB:-1024}
runs=${KELVO_BENCH_RUNS:-3}
small=${KELVO_BENCH_SMALL:-60000}
while [ $# -gt 0 ]; do
  case $1 in
    --size-mb) size=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--small N] [--runs N]" >&2; exit 2 ;;
  esac
done
workers=4

echo "engine benchmark: ${size} MiB client, ${small} small files, median of ${runs} run(s)," \
  "${workers} download workers"
echo "  cores $(nproc), load $(cat /proc/loadavg)"

# Tools for the baselines and the server; only installed when missing.
if ! { [ -x /usr/sbin/nginx ] && command -v zstd && command -v curl && command -v openssl; } >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600 \
    nginx zstd curl openssl >/dev/null
fi

scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
bin=$root/build-bench/bench/engine_bench

data=$root/build-bench/data/engine/$size
if [ ! -f "$data/.complete" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  echo "generating the client:"
  "$bin" generate "$data" "$size"
  touch "$data/.complete"
fi
client=$data/client

sdata=$root/build-bench/data/engine/small-$small
if [ ! -f "$sdata/.complete" ]; then
  rm -rf "$sdata"
  mkdir -p "$sdata"
  echo "generating the small files:"
  "$bin" generate-small "$sdata" "$small"
  touch "$sdata/.complete"
fi
sclient=$sdata/client

work=$root/build-bench/data/engine/work
tmp=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp" "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
www=$work/www
pkg=$www/big
spkg=$www/small
index=$work/files.index

# ---- server ----
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$pkg" "$spkg" "$tmp/nginx"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
EOF
} >"$tmp/nginx/nginx.conf"
/usr/sbin/nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
base=http://127.0.0.1:$port/big
url=$base/full.manifest.json
sbase=http://127.0.0.1:$port/small

# ---- helpers ----
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Reads the given folders once so that both sides of a pair read from the
# page cache, and writes back earlier output so it does not land in a timing.
warm() {
  find "$@" -type f -print0 | xargs -0 -r cat >/dev/null
  sync
}
# timed <file> <command...>: appends the wall time in ms to <file>.
timed() {
  local out=$1 t0
  shift
  t0=$(now_ms)
  "$@"
  echo $(($(now_ms) - t0)) >>"$out"
}
# ours <name> <engine_bench args...>: timed, keeps the JSON line.
ours() {
  local name=$1 t0
  shift
  t0=$(now_ms)
  "$bin" "$@" >"$tmp/$name.json"
  echo $(($(now_ms) - t0)) >>"$tmp/$name.ours"
  cat "$tmp/$name.json" >>"$tmp/$name.all"
}
digest_seq() { find "$@" -type f -print0 | xargs -0 -r openssl dgst -sha256 >/dev/null; }
# Splits the files into 2 batches per worker: every tool start costs a few
# milliseconds, which would otherwise count against the baseline.
batch() { echo $((($(find "$@" -type f | wc -l) + 2 * workers - 1) / (2 * workers))); }
digest_par() {
  find "$@" -type f -print0 | xargs -0 -r -P"$workers" -n "$(batch "$@")" openssl dgst -sha256 >/dev/null
}

base_pack() {
  zstd -q --single-thread -3 -r "$client" --output-dir-mirror "$work/zstd"
  digest_seq "$client" "$work/zstd"
}
base_install() {
  local t0 t1 t2
  mkdir -p "$work/bres"
  t0=$(now_ms)
  curl -sS --no-progress-meter --parallel --parallel-max "$workers" --create-dirs -K "$tmp/curl.txt"
  t1=$(now_ms)
  find "$work/bcache" -name '*.zst' -print0 |
    xargs -0 -r -P"$workers" -n "$(batch "$work/bcache")" zstd -d -q --output-dir-flat "$work/bres"
  t2=$(now_ms)
  digest_par "$work/bcache" "$work/bres"
  echo "$((t1 - t0)) $((t2 - t1)) $(($(now_ms) - t2))" >>"$tmp/install.phases"
}

# The small files: a package of them (full and patch manifests) and an
# unchanged copy to check, made once and not timed.
"$bin" pack "$sclient" "$spkg" "$data/private.txt" "$sbase" 0 >/dev/null
"$bin" as-patch "$spkg" "$data/private.txt" "$data/public.txt"
cp -a "$sclient" "$work/sclient"

for i in $(seq "$runs"); do
  echo "  run $i/$runs"
  # 1. pack into a fresh package folder
  warm "$client"
  rm -rf "$pkg"/* "$work/zstd"
  sync
  ours pack pack "$client" "$pkg" "$data/private.txt" "$base" 0
  warm "$client"
  timed "$tmp/pack.base" base_pack

  # 2. pack again with reuse: nothing changed
  warm "$client" "$pkg"
  ours repack pack "$client" "$pkg" "$data/private.txt" "$base" 1
  warm "$client" "$pkg"
  timed "$tmp/repack.base" digest_seq "$client" "$pkg/objects"
  "$bin" as-patch "$pkg" "$data/private.txt" "$data/public.txt"

  # 3. full install into an empty folder, fresh cache
  for f in "$pkg"/objects/*.zst; do
    n=${f##*/}
    printf 'url = "%s/objects/%s"\noutput = "%s/bcache/%s"\n' "$base" "$n" "$work" "$n"
  done >"$tmp/curl.txt"
  rm -rf "$work/client" "$work/cache" "$work/bcache" "$work/bres"
  warm "$pkg"
  ours install update "$work/client" "$work/cache" "$url" "$data/public.txt" "$workers"
  warm "$pkg"
  timed "$tmp/install.base" base_install

  # 4. check of the unchanged client just installed; it also renews the
  # index of confirmed files that the quick check trusts
  rm -f "$index"
  warm "$work/client"
  ours check update "$work/client" "$work/cache" "$url" "$data/public.txt" "$workers" full "$index"
  warm "$work/client"
  timed "$tmp/check.base" digest_seq "$work/client"

  # 5. quick checks of the same client, next to the hashing check above: the
  # first after a full check, then the everyday one (every later start),
  # when the index vouches for the patch manifest as a whole
  ours quick1 update "$work/client" "$work/cache" "$base/patch.manifest.json" "$data/public.txt" \
    "$workers" patch "$index"
  ours quick update "$work/client" "$work/cache" "$base/patch.manifest.json" "$data/public.txt" \
    "$workers" patch "$index"

  # 6. the small files: the hashing check, then the quick check
  warm "$work/sclient"
  ours scheck update "$work/sclient" "$work/scache" "$sbase/full.manifest.json" \
    "$data/public.txt" "$workers" full "$index"
  warm "$work/sclient"
  timed "$tmp/scheck.base" digest_seq "$work/sclient"
  ours squick1 update "$work/sclient" "$work/scache" "$sbase/patch.manifest.json" \
    "$data/public.txt" "$workers" patch "$index"
  ours squick update "$work/sclient" "$work/scache" "$sbase/patch.manifest.json" \
    "$data/public.txt" "$workers" patch "$index"
done

manifest_bytes=$(stat -c %s "$pkg/full.manifest.json")
client_files=$(find "$client" -type f | wc -l)
client_bytes=$(du -sb "$client" | cut -f1)
package_bytes=$(du -sb "$pkg/objects" | cut -f1)
smanifest_bytes=$(stat -c %s "$spkg/full.manifest.json")
sclient_bytes=$(du -sb "$sclient" | cut -f1)
python3 - "$tmp" "$manifest_bytes" "$client_files" "$client_bytes" "$package_bytes" \
  "$smanifest_bytes" "$small" "$sclient_bytes" <<'PY'
import json, statistics, sys
tmp, manifest, files, client, package, smanifest, small_files, sclient = \
    sys.argv[1], *map(int, sys.argv[2:])
MiB = 2**20

def times(path):
    with open(path) as f:
        return statistics.median(int(x) for x in f.read().split())

def peak(name):
    with open(f"{tmp}/{name}.all") as f:
        return max(json.loads(line)["peak_rss_kib"] for line in f) * 1024

def last(name):
    with open(f"{tmp}/{name}.json") as f:
        return json.loads(f.read())

print(f"  client {files} files, {client / MiB:.0f} MiB; objects {package / MiB:.0f} MiB; "
      f"manifest {manifest / 1024:.0f} KiB")
print(f"  small files {small_files}, {sclient / MiB:.0f} MiB; manifest {smanifest / 1024:.0f} KiB")
print("  page cache warmed before each side of every pair (both sides read cached data)")
print("  wall times are medians; ratio = ours / baseline")
rows = [
    ("pack (zstd-balanced, fresh)", "pack", "pack", 0.6,
     "zstd --single-thread -3 per file + openssl sha256 of sources and objects"),
    ("re-pack, reuse, unchanged", "repack", "repack", 1.15,
     "openssl sha256 of sources and objects"),
    ("install, 4 workers, empty", "install", "install", 1.2,
     "curl x4 + zstd -d x4 + openssl sha256 x4 of objects and results"),
    ("check, unchanged client", "check", "check", 0.6,
     "openssl sha256 of the client, one core"),
    ("quick check, first after full", "quick1", "check.ours", None,
     "our hashing check of the same client"),
    ("quick check, unchanged client", "quick", "check.ours", 0.05,
     "our hashing check of the same client"),
    (f"check, {small_files} small files", "scheck", "scheck", 0.8,
     "find | xargs openssl sha256, one core"),
    (f"quick, {small_files}, first after full", "squick1", "scheck.ours", None,
     "our hashing check of the same files"),
    (f"quick check, {small_files} small", "squick", "scheck.ours", 0.25,
     "our hashing check of the same files"),
]
print()
print(f"  {'step':<30}{'ours ms':>9}{'base ms':>9}{'ratio':>7}{'aim':>7}  "
      f"{'peak MiB':>8}{'- manifest':>11}  baseline")
for title, name, base, aim, what in rows:
    o = times(f"{tmp}/{name}.ours")
    b = times(f"{tmp}/{base}" if "." in base else f"{tmp}/{base}.base")
    p = peak(name)
    mf = smanifest if name.startswith("s") else manifest
    ratio = o / b if b else float("inf")
    mark = "" if aim is None or ratio <= aim else " (missed)"
    shown = "-" if aim is None else "<=" + str(aim)
    print(f"  {title:<30}{o:>9.0f}{b:>9.0f}{ratio:>7.2f}{shown:>7}  "
          f"{p / MiB:>8.1f}{(p - mf) / MiB:>11.1f}  {what}{mark}")
print()
for title, name, base, _, _ in rows:
    with open(f"{tmp}/{name}.ours") as f:
        o = f.read().split()
    with open(f"{tmp}/{base}" if "." in base else f"{tmp}/{base}.base") as f:
        b = f.read().split()
    print(f"  runs, {title:<28} ours {' '.join(o)} ms; baseline {' '.join(b)} ms")
with open(f"{tmp}/install.phases") as f:
    phases = [list(map(int, l.split())) for l in f if l.strip()]
m = [statistics.median(p[i] for p in phases) for i in range(3)]
print(f"  baseline install phases (median): curl {m[0]:.0f} ms, zstd -d {m[1]:.0f} ms, "
      f"sha256 {m[2]:.0f} ms")
print(f"  memory aim: peak - manifest < 64 MiB for each of ours")
for name in ("install", "check", "quick1", "quick", "scheck", "squick1", "squick"):
    print(f"  {name} ended with: {last(name)['message']}")
PY
