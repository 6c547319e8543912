#!/usr/bin/env bash
# Upload speed and memory of the publisher against OpenSSH's sftp and curl,
# over loopback SFTP (sshd), explicit FTPS and plain FTP (vsftpd).
# Usage: bash bench/publish/run.sh [--size-mb N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mb=${KELVO_BENCH_SIZE_MB:-1024}
runs=${KELVO_BENCH_RUNS:-3}
while [ $# -gt 0 ]; do
  case $1 in
    --size-mb) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
bench=build-bench/bench/publish_bench
servers=tests/publisher/servers.py
data=build-bench/data/publish
mkdir -p "$data"
file="$data/package-$size_mb.bin"
# Deterministic, incompressible content: the transports do not compress, so
# the bytes only have to be realistic in size.
[ -f "$file" ] || openssl enc -aes-256-ctr -nosalt -pass pass:kelvo-bench -in /dev/zero 2>/dev/null |
  head -c "$((size_mb * 1024 * 1024))" >"$file"

work=$(mktemp -d)
pids=()
cleanup() {
  for fd in "${pids[@]}"; do eval "exec $fd>&-"; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server through the test script; its fields become S_<kind>_<key>.
start() {
  local kind=$1 name=$2
  shift 2
  mkdir -p "$work/$name"
  local fifo="$work/$name.ready"
  mkfifo "$fifo"
  local fd
  exec {fd}> >(/usr/bin/python3 "$servers" "$kind" "$work/$name" "$@" >"$fifo" 2>"$work/$name.log")
  pids+=("$fd")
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

/usr/bin/python3 "$servers" certs "$work/certs" >/dev/null
export SSL_CERT_FILE="$work/certs/ca.pem"
start sshd sshd
start vsftpd ftps --cert "$work/certs/server.pem" --key "$work/certs/server.key"
start vsftpd ftp

printf '#!/bin/sh\necho %s\n' "$S_sshd_password" >"$work/askpass"
chmod +x "$work/askpass"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

ours() {  # protocol name -> seconds; peak memory into $work/<name>.rss
  local proto=$1 name=$2 root fp
  eval "root=\$S_${name}_root; fp=\${S_${name}_fingerprint:-}"
  local out
  out=$("$bench" "$proto" "$(eval echo \$S_${name}_port)" "$(eval echo \$S_${name}_user)" \
    "$(eval echo \$S_${name}_password)" "${fp:-none}" "$file" "$root/ours.bin")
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

echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), file $size_mb MiB, $runs runs (medians)"
printf '%-6s %10s %10s %8s %12s\n' protocol ours_s base_s ratio ours_peak_MiB
for pair in "sftp sshd" "ftps ftps" "ftp ftp"; do
  set -- $pair
  : >"$work/$2.ours" ; : >"$work/$2.base"
  cat "$file" >/dev/null
  for _ in $(seq "$runs"); do
    ours "$1" "$2" >>"$work/$2.ours"
    baseline "$2" >>"$work/$2.base"
  done
  o=$(median <"$work/$2.ours")
  b=$(median <"$work/$2.base")
  rss=$(sort -n "$work/$2.rss" | tail -1)
  printf '%-6s %10.2f %10.2f %8.2f %12.1f\n' "$1" "$o" "$b" "$(echo "$o / $b" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)"
done
echo "aim: ratio <= 1.1 for each protocol, peak memory < 64 MiB"
