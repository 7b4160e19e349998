#!/usr/bin/env bash
# HTTPS serving: our server's one authenticated JSON route against nginx
# serving a static JSON file over TLS with the same certificate, both driven
# by wrk in the same run; then a new TLS connection per request; then the
# resident memory of our server holding 1,000 idle keep-alive connections.
#
#   bench/httpx/https.sh [seconds]   (run from the repository root)
set -euo pipefail

secs=${1:-5}
source "$(dirname "$0")/../app/common.sh"
build_targets httpx_https_server

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
token=$(head -c 32 /dev/urandom | base64 | tr -d '/+=' | head -c 43)
body='{"name":"Luram Server","version":"0.1.0","api":1,"paired":true,"pairingOpen":false}'
mkdir -p "$work/www/v1" && printf '%s\n' "$body" >"$work/www/v1/info"

ours=$(free_port)
"$build/bench/httpx/httpx_https_server" "$ours" "$work/cert.pem" "$work/key.pem" "$token" \
  >"$work/ours.log" 2>&1 &
pids+=($!)
ours_pid=$!

start_nginx "$work/www" "$work"
theirs=$nginx_port

for _ in $(seq 100); do
  grep -q ready "$work/ours.log" 2>/dev/null && break
  sleep 0.1
done
check=$(curl -s --cacert "$work/cert.pem" -H "Authorization: Bearer $token" "https://127.0.0.1:$ours/v1/info")
[ "$check" = "$body" ] || { echo "our route answered: $check"; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/cert.pem" "https://127.0.0.1:$ours/v1/info")" = 401 ]

# wrk's summary: requests per second and the 99th percentile.
run() {
  local name=$1 url=$2; shift 2
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --latency "$@" "$url")
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' || true)
  printf '%-34s %12s req/s   p99 %8s  %s\n' "$name" "$rps" "$p99" "$errors" >&2
  echo "$rps"
}

auth=(-H "Authorization: Bearer $token")
echo "keep-alive, 64 connections, ${secs}s each:"
ours_ka=$(run "luram (JSON route, bearer check)" "https://127.0.0.1:$ours/v1/info" "${auth[@]}")
nginx_ka=$(run "nginx (static JSON file)" "https://127.0.0.1:$theirs/v1/info")
echo "new TLS connection per request, 64 connections:"
run "luram" "https://127.0.0.1:$ours/v1/info" "${auth[@]}" -H "Connection: close" >/dev/null
run "nginx" "https://127.0.0.1:$theirs/v1/info" -H "Connection: close" >/dev/null
python3 - "$ours_ka" "$nginx_ka" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print(f"keep-alive ratio luram/nginx: {ours / theirs:.2f} (target at least 0.50)")
PY

before=$(rss "$ours_pid")
python3 - "$ours" "$token" "$work/cert.pem" >"$work/holder.out" <<'PY' &
import socket, ssl, sys, time
port, token, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
conns = []
req = f"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
# From 64 loopback addresses: the server holds each address to a share of
# its connections.
for i in range(1000):
    raw = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.2.{i % 64 + 1}", 0))
    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    s.sendall(req)
    got = b""
    while not got.endswith(b"}\n"):
        got += s.recv(4096)
    conns.append(s)
print("open", flush=True)
time.sleep(30)
PY
holder=$!
pids+=($holder)
for _ in $(seq 600); do
  grep -q open "$work/holder.out" 2>/dev/null && break
  sleep 0.1
done
grep -q open "$work/holder.out" || { echo "the 1,000 connections did not all open"; exit 1; }
sleep 1
after=$(rss "$ours_pid")
threads=$(ls /proc/$ours_pid/task | wc -l)
kill "$holder" 2>/dev/null || true
printf '1,000 idle keep-alive connections: resident %d MB (%d MB before, %d threads; limit 64 MB)\n' \
  $((after / 1024)) $((before / 1024)) "$threads"
[ "$after" -lt $((64 * 1024)) ] || { echo "over the limit"; exit 1; }
