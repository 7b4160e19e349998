#!/usr/bin/env bash
# The API over TLS against nginx serving the same bytes with the server's
# own certificate, both driven by wrk in the same run, in alternating rounds
# (medians reported): GET /v1/info (open) and an authenticated
# GET /v1/recordings listing 200 recordings. Then the server's resident
# memory while it holds 1,000 idle kept-alive TLS connections (spread over
# loopback source addresses: the server takes at most 64 from one peer).
#
#   bench/app/info.sh [seconds] [rounds]   (run from the repository root)
set -euo pipefail

secs=${1:-5}
rounds=${2:-3}
idle=${IDLE_CONNECTIONS:-1000}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target luram-server app_seed >/dev/null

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

# A thousand idle connections need as many descriptors, on both sides.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The recordings exist before the server starts; the first start opens the
# pairing window, in which the benchmark pairs a device for its token.
mkdir -p "$work/data"
"$build/bench/app/app_seed" "$work/data" --recordings 200

ours=$(free_port)
LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 LURAM_LISTEN_HOST=127.0.0.1 \
  "$build/luram-server" serve --data "$work/data" --recordings "$work/rec" --port "$ours" \
  --udp-port -1 --no-discovery >"$work/ours.log" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 100); do
  curl -sk "https://127.0.0.1:$ours/v1/info" >/dev/null 2>&1 && break
  sleep 0.1
done
ca=(--cacert "$work/data/cert.pem")
token=$(curl -s "${ca[@]}" -H 'Content-Type: application/json' \
  -d '{"deviceId":"bench","deviceName":"bench","platform":"android"}' \
  "https://127.0.0.1:$ours/v1/pair" | python3 -c 'import json,sys; print(json.load(sys.stdin)["deviceToken"])')
auth="Authorization: Bearer $token"
mkdir -p "$work/www/v1"
curl -s "${ca[@]}" "https://127.0.0.1:$ours/v1/info" >"$work/www/v1/info"
curl -s "${ca[@]}" -H "$auth" "https://127.0.0.1:$ours/v1/recordings" >"$work/www/v1/recordings"
listed=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d if isinstance(d, list) else d.get("recordings", [])))' \
  "$work/www/v1/recordings")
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

# Requests per second of one wrk run.
rate() {
  local url=$1
  shift
  wrk -t2 -c64 -d"${secs}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {
  local name=$1 path=$2
  shift 2
  local o=() t=()
  for _ in $(seq "$rounds"); do
    o+=("$(rate "https://127.0.0.1:$ours$path" "$@")")
    t+=("$(rate "https://127.0.0.1:$theirs$path")")
  done
  local mo mt
  mo=$(median "${o[@]}")
  mt=$(median "${t[@]}")
  printf '%-34s luram-server %10s req/s   nginx %10s req/s   ratio %s\n' "$name" "$mo" "$mt" \
    "$(python3 -c "print(f'{$mo / $mt:.2f}')")"
  printf '%-34s   rounds: ours %s; nginx %s\n' "" "${o[*]}" "${t[*]}"
}

echo "keep-alive, 64 connections, ${secs}s a run, ${rounds} alternating rounds (medians):"
compare "GET /v1/info" /v1/info
compare "GET /v1/recordings ($listed rows)" /v1/recordings -H "$auth"

# Idle connections: each made, handshaken and used once, then held open.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
before=$(rss)
python3 - "$ours" "$idle" "$work/data/cert.pem" "$work/held" <<'PY' &
import os, socket, ssl, sys, time
port, n, ca, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
held = []
for _ in range(n):
    # Spread over loopback addresses: the server holds at most 64 a peer.
    src = ("127.0.%d.%d" % (1 + len(held) // 50 // 250, 2 + len(held) // 50 % 250), 0)
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), source_address=src),
                            server_hostname="127.0.0.1")
        s.sendall(b"GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            more = s.recv(65536)
            if not more:
                raise OSError("closed")
            got += more
    except OSError:
        break  # refused: over a cap
    held.append(s)
open(mark, "w").write(str(len(held)))
time.sleep(3600)
PY
holder=$!
pids+=($holder)
for _ in $(seq 600); do
  [ -s "$work/held" ] && break
  sleep 0.1
done
sleep 1
after=$(rss)
held=$(cat "$work/held" 2>/dev/null || echo 0)
each=$(((after - before) / (held > 0 ? held : 1)))
printf 'resident memory: %d MB before, %d MB with %s of %s idle kept-alive TLS connections (%d KB each)\n' \
  $((before / 1024)) $((after / 1024)) "$held" "$idle" "$each"
# The holder ignores SIGINT, as a background job does.
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
