#!/usr/bin/env bash
# GET /v1/info of the running program against nginx serving the same bytes
# over TLS with the server's own certificate, both driven by wrk in the same
# run.
#
#   bench/app/info.sh [seconds]   (run from the repository root)
set -euo pipefail

secs=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target luram-server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ours=$(free_port)
LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 LURAM_LISTEN_HOST=127.0.0.1 \
  "$build/luram-server" serve --data "$work/data" --recordings "$work/rec" --port "$ours" \
  --udp-port -1 --no-discovery >"$work/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -sk "https://127.0.0.1:$ours/v1/info" >/dev/null 2>&1 && break
  sleep 0.1
done
body=$(curl -s --cacert "$work/data/cert.pem" "https://127.0.0.1:$ours/v1/info")
mkdir -p "$work/www/v1" && printf '%s\n' "$body" >"$work/www/v1/info"
chmod -R a+rX "$work"

theirs=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$theirs ssl;
    ssl_certificate $work/data/cert.pem;
    ssl_certificate_key $work/data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    root $work/www;
    default_type application/json;
  }
}
CONF
mkdir -p "$work/tmp"
chmod a+r "$work/data/key.pem"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do
  curl -sk "https://127.0.0.1:$theirs/v1/info" >/dev/null 2>&1 && break
  sleep 0.1
done

run() {
  local name=$1 url=$2
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --latency "$url")
  printf '%-28s %10s req/s   p99 %s\n' "$name" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}
echo "GET /v1/info, keep-alive, 64 connections, ${secs}s each:"
run "luram-server" "https://127.0.0.1:$ours/v1/info"
run "nginx (static file)" "https://127.0.0.1:$theirs/v1/info"
