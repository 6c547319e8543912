#!/usr/bin/env bash
# The publisher's benchmarks, over loopback SFTP (sshd), explicit FTPS and
# plain FTP (vsftpd):
#   transfer   upload speed and memory of one large file against OpenSSH's
#              sftp and curl;
#   republish  a package of SIZE MiB published to an empty folder, then the
#              same package with 1 % of its files changed published again
#              (only new archives): time and bytes of the second against the
#              first, over SFTP and FTPS.
# Usage: bash bench/publish/run.sh [--size-mb N] [--runs N] [--only transfer|republish]
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mb=${KELVO_BENCH_SIZE_MB:-1024}
runs=${KELVO_BENCH_RUNS:-3}
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --size-mb) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--runs N] [--only transfer|republish]" >&2; exit 2 ;;
  esac
done
case $only in "" | transfer | republish) ;; *) echo "--only transfer or republish" >&2; exit 2 ;; esac
echo "building build-bench (Release)"
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
bench=$PWD/build-bench/bench/publish_bench
servers=tests/publisher/servers.py
data=$PWD/build-bench/data/publish
mkdir -p "$data"

work=$(mktemp -d)
fds=()
cleanup() {
  for fd in "${fds[@]}"; do eval "exec $fd>&-"; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server through the test script; its fields become S_<name>_<key>.
start() {
  local kind=$1 name=$2
  shift 2
  mkdir -p "$work/$name"
  local fifo="$work/$name.ready"
  mkfifo "$fifo"
  local fd
  exec {fd}> >(/usr/bin/python3 "$servers" "$kind" "$work/$name" "$@" >"$fifo" 2>"$work/$name.log")
  fds+=("$fd")
  local line=""
  if ! read -r line <"$fifo" || [ "${line#READY }" = "$line" ]; then
    echo "the $kind server did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  for kv in ${line#READY }; do
    eval "S_${name}_${kv%%=*}='${kv#*=}'"
  done
}
field() { eval echo "\${S_$1_$2:-}"; }

/usr/bin/python3 "$servers" certs "$work/certs" >/dev/null
export SSL_CERT_FILE="$work/certs/ca.pem"
start sshd sshd
start vsftpd ftps --cert "$work/certs/server.pem" --key "$work/certs/server.key"
[ "$only" = republish ] || start vsftpd ftp

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $size_mb MiB, $runs runs (medians)"

# ---- one large file against the usual clients ----

transfer_section() {
  local file="$data/file-$size_mb.bin"
  # Deterministic, incompressible content: the transports do not compress,
  # so the bytes only have to be realistic in size. The generator reads a
  # bounded input (nothing downstream closes early and kills it), and the
  # file takes its name only once whole.
  if [ ! -f "$file" ]; then
    head -c "$((size_mb * 1024 * 1024))" /dev/zero |
      openssl enc -aes-256-ctr -nosalt -pass pass:kelvo-bench -pbkdf2 >"$file.tmp"
    mv "$file.tmp" "$file"
  fi
  printf '#!/bin/sh\necho %s\n' "$S_sshd_password" >"$work/askpass"
  chmod +x "$work/askpass"

  ours() {  # protocol name -> seconds; peak memory into $work/<name>.rss
    local proto=$1 name=$2 out
    out=$("$bench" "$proto" "$(field "$name" port)" "$(field "$name" user)" \
      "$(field "$name" password)" "$(field "$name" fingerprint | sed 's/^$/none/')" "$file" \
      "$(field "$name" root)/ours.bin")
    echo "$out" | sed 's/.*"peak_rss_kib": \([0-9]*\).*/\1/' >>"$work/$name.rss"
    echo "$out" | sed 's/.*"seconds": \([0-9.]*\).*/\1/'
  }
  baseline() {  # name -> seconds
    local name=$1 t0
    t0=$(now)
    case $name in
      sshd)
        SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force setsid sftp -q -P "$S_sshd_port" \
          -oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oPubkeyAuthentication=no \
          "$S_sshd_user@127.0.0.1" <<<"put $file $S_sshd_root/base.bin" >/dev/null ;;
      ftps)
        # curl takes the test CA only by its option; the login folder is the
        # files folder.
        curl -sS --ssl-reqd --cacert "$SSL_CERT_FILE" -T "$file" -u "$S_ftps_user:$S_ftps_password" \
          "ftp://127.0.0.1:$S_ftps_port/base.bin" ;;
      ftp)
        curl -sS -T "$file" -u "$S_ftp_user:$S_ftp_password" \
          "ftp://127.0.0.1:$S_ftp_port/base.bin" ;;
    esac
    echo "$(now) - $t0" | bc
  }

  echo
  echo "one file of $size_mb MiB against sftp / curl"
  printf '%-6s %10s %10s %8s %12s\n' protocol ours_s base_s ratio ours_peak_MiB
  for pair in "sftp sshd" "ftps ftps" "ftp ftp"; do
    set -- $pair
    : >"$work/$2.ours"
    : >"$work/$2.base"
    cat "$file" >/dev/null
    for _ in $(seq "$runs"); do
      ours "$1" "$2" >>"$work/$2.ours"
      baseline "$2" >>"$work/$2.base"
    done
    rm -f "$(field "$2" files)/ours.bin" "$(field "$2" files)/base.bin"
    local o b rss
    o=$(median <"$work/$2.ours")
    b=$(median <"$work/$2.base")
    rss=$(sort -n "$work/$2.rss" | tail -1)
    printf '%-6s %10.2f %10.2f %8.2f %12.1f\n' "$1" "$o" "$b" "$(echo "$o / $b" | bc -l)" \
      "$(echo "$rss / 1024" | bc -l)"
  done
  echo "aim: ratio <= 1.1 for each protocol, peak memory < 64 MiB"
}

# ---- a package republished after 1 % of its files changed ----

republish_section() {
  local pkg="$data/package-$size_mb"
  if [ ! -f "$pkg/.complete" ]; then
    rm -rf "$pkg"
    mkdir -p "$pkg"
    echo
    echo "generating and packing the client (once per size):"
    "$bench" generate "$pkg" "$size_mb"
    touch "$pkg/.complete"
  fi
  echo
  echo "package of $size_mb MiB published to an empty folder (full), then again after 1 % of"
  echo "its files changed (republish: only new archives); time = Prepare + Connect + Publish"
  for pair in "sftp sshd" "ftps ftps"; do
    set -- $pair
    : >"$work/$2.republish"
    cat "$pkg"/package-a/interlude/objects/* "$pkg"/package-b/interlude/objects/* >/dev/null
    for _ in $(seq "$runs"); do
      "$bench" republish "$1" "$(field "$2" port)" "$(field "$2" user)" "$(field "$2" password)" \
        "$(field "$2" fingerprint | sed 's/^$/none/')" "$(field "$2" root)" "$(field "$2" files)" \
        "$pkg" >>"$work/$2.republish"
    done
  done
  /usr/bin/python3 - "$work/sshd.republish" "$work/ftps.republish" <<'EOF'
import json, statistics, sys
print("%-6s %8s %8s %7s %10s %10s %8s   %s" % ("proto", "full_s", "re_s", "time_%", "full_MiB",
      "re_MiB", "bytes_%", "republish parts (prepare / connect / list / publish s, files sent)"))
for proto, path in zip(("sftp", "ftps"), sys.argv[1:]):
    runs = [json.loads(line) for line in open(path) if line.strip()]
    med = lambda which, key: statistics.median(r[which][key] for r in runs)
    full, re = med("full", "seconds"), med("republish", "seconds")
    fb, rb = med("full", "bytes"), med("republish", "bytes")
    parts = " / ".join("%.2f" % med("republish", k) for k in ("prepare", "connect", "list", "publish"))
    print("%-6s %8.2f %8.2f %7.1f %10.1f %10.1f %8.2f   %s, %d of %d files" % (
        proto, full, re, 100 * re / full, fb / 2**20, rb / 2**20, 100 * rb / fb, parts,
        med("republish", "files"), med("republish", "planned")))
    print("%-6s full parts: prepare %.2f / connect %.2f / list %.2f / publish %.2f s" % (
        "", med("full", "prepare"), med("full", "connect"), med("full", "list"), med("full", "publish")))
print("aim: republish time <= 10 % and bytes <= 3 % of the full publication")
EOF
}

[ "$only" = republish ] || transfer_section
[ "$only" = transfer ] || republish_section
