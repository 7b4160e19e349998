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
source "$(dirname "$0")/common.sh"
build_targets luram-server app_seed

# A thousand idle connections need as many descriptors, on both sides.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The recordings exist before the server starts; the first start opens the
# pairing window, in which the benchmark pairs a device for its token.
mkdir -p "$work/data"
"$build/bench/app/app_seed" "$work/data" --recordings 200

start_serve ours "$work/data"
ours=$port_ours
server=$pid_ours
ca=(--cacert "$work/data/cert.pem")
auth="Authorization: Bearer $(pair "$ours" "$work/data")"
mkdir -p "$work/www/v1"
curl -s "${ca[@]}" "https://127.0.0.1:$ours/v1/info" >"$work/www/v1/info"
curl -s "${ca[@]}" -H "$auth" "https://127.0.0.1:$ours/v1/recordings" >"$work/www/v1/recordings"
listed=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d if isinstance(d, list) else d.get("recordings", [])))' \
  "$work/www/v1/recordings")
start_nginx "$work/www" "$work/data"

echo "keep-alive, 64 connections, ${secs}s a run, ${rounds} alternating rounds (medians):"
compare "GET /v1/info" "https://127.0.0.1:$ours/v1/info" "https://127.0.0.1:$nginx_port/v1/info"
compare "GET /v1/recordings ($listed rows)" "https://127.0.0.1:$ours/v1/recordings" \
  "https://127.0.0.1:$nginx_port/v1/recordings" -H "$auth"

# Idle connections: each made, handshaken and used once, then held open.
before=$(rss "$server")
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
after=$(rss "$server")
held=$(cat "$work/held" 2>/dev/null || echo 0)
each=$(((after - before) / (held > 0 ? held : 1)))
printf 'resident memory: %d MB before, %d MB with %s of %s idle kept-alive TLS connections (%d KB each)\n' \
  $((before / 1024)) $((after / 1024)) "$held" "$idle" "$each"
# The holder ignores SIGINT, as a background job does.
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
