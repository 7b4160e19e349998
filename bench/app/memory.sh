#!/usr/bin/env bash
# The idle resident memory of `luram-server serve`: with an empty data
# folder, and with 50 accounts, 5,000 channels and a 200,000-programme guide
# (target: under 30 MB idle when empty).
#
#   bench/app/memory.sh [settle-seconds]   (run from the repository root)
set -euo pipefail

settle=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target luram-server app_seed >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts serve on a data folder, lets it settle, prints its RSS, stops it.
measure() {
  local name=$1 data=$2 tag=$3 port
  port=$(free_port)
  LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 LURAM_LISTEN_HOST=127.0.0.1 \
    "$build/luram-server" serve --data "$data" --recordings "$work/rec-$tag" --port "$port" \
    --udp-port -1 --no-discovery >"$work/$tag.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -sk "https://127.0.0.1:$port/v1/info" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep "$settle"
  local rss
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  printf '%-58s %8.1f MB\n' "$name" "$(echo "$rss / 1024" | bc -l)"
  kill -INT "$pid"
  wait "$pid" || true
  pid=
}

measure "idle, empty data folder" "$work/empty" empty
mkdir -p "$work/full"
"$build/bench/app/app_seed" "$work/full"
measure "idle, 50 accounts / 5,000 channels / 200,000 programmes" "$work/full" full
