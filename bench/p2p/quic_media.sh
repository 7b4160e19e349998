#!/usr/bin/env bash
# Direct access's speed: one 256 MiB media file fetched over one QUIC stream
# (by the independent quic-go peer) and over HTTPS on TCP (by curl), from the
# same server and handler in the same run, on loopback. Prints both rates.
#
#   bench/p2p/quic_media.sh [MiB] [runs]   (run from the repository root)
set -euo pipefail

mib=${1:-256}
runs=${2:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target p2p_media_server luram_quicpeer >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/media.ts"
bytes=$(stat -c %s "$work/media.ts")
mkdir -p "$work/data"
peer_port=$(free_udp_port)
mkfifo "$work/ready"
"$build/bench/p2p/p2p_media_server" "$work/data" "$work/media.ts" "$peer_port" >"$work/ready" 2>"$work/server.log" &
server_pid=$!
read -r _ https quic pin <"$work/ready"
https=${https#https=}
quic=${quic#quic=}
pin=${pin#pin=}

rate() { python3 -c "import sys; print(f'{$bytes / float(sys.argv[1]) / 1e6:.1f}')" "$1"; }

for run in $(seq "$runs"); do
  t=$(curl -sk -o /dev/null -w '%{time_total}' "https://127.0.0.1:$https/media")
  echo "run $run https-tcp: $(rate "$t") MB/s"
  line=$("$build/internal/p2p/quicpeer" -local "127.0.0.1:$peer_port" -quic-port "$quic" -pin "$pin" \
    "get,/media" 2>/dev/null | grep '"step":"get"')
  got=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(j["len"], j["seconds"])' "$line")
  read -r len secs <<<"$got"
  [ "$len" = "$bytes" ] || { echo "quic: got $len of $bytes bytes" >&2; exit 1; }
  echo "run $run quic-stream: $(rate "$secs") MB/s"
done
