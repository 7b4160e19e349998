#!/usr/bin/env bash
# The instructions one GET /v1/recordings costs, counted by callgrind: a
# figure that a loaded machine does not move, beside library.sh's wall-clock
# ratios. Seeds a store as library.sh does (--library N, or --recordings N
# with "small"), serves it under valgrind, sends two requests to warm up (the
# second after the device's first request has been noted as seen, a store
# write that the list's kept answer does not outlive), zeroes the counts,
# sends REQUESTS more over one kept-alive connection and
# prints the request task's instructions per request with the list's own
# steps, inclusive (the read with its encoding, the encoding alone, the
# write); callgrind_annotate on the kept profile shows the rest.
#
#   bench/app/list_callgrind.sh [library|small] [rows] [requests]   (from the repository root)
#   KEEP=DIR keeps the profile (callgrind.out) in DIR for callgrind_annotate.
set -euo pipefail

kind=${1:-small}
rows=${2:-$([ "$kind" = library ] && echo 5000 || echo 200)}
requests=${3:-$([ "$kind" = library ] && echo 3 || echo 20)}
source "$(dirname "$0")/common.sh"
build_targets luram-server app_seed
seed=$build/bench/app/app_seed

mkdir -p "$work/data"
if [ "$kind" = library ]; then
  "$seed" "$work/data" --library "$rows" "$work/rec" >/dev/null
else
  "$seed" "$work/data" --recordings "$rows" >/dev/null
fi

# Paired on a plain start, then served again under callgrind.
start_serve plain "$work/data"
token=$(pair "$port_plain" "$work/data")
kill -INT "$pid_plain"
wait "$pid_plain" 2>/dev/null || true

port=$(free_port)
out=$work/callgrind.out
LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 LURAM_LISTEN_HOST=127.0.0.1 \
  valgrind --tool=callgrind --callgrind-out-file="$out" \
  "$server_bin" serve --data "$work/data" --recordings "$work/rec" --port "$port" \
  --udp-port -1 --no-discovery >"$work/valgrind.log" 2>&1 &
vg=$!
pids+=("$vg")
for _ in $(seq 600); do
  curl -sk "https://127.0.0.1:$port/v1/info" >/dev/null 2>&1 && break
  sleep 0.2
done
url="https://127.0.0.1:$port/v1/recordings"
curl -s --cacert "$work/data/cert.pem" -H "Authorization: Bearer $token" "$url" -o "$work/body"
sleep 1
curl -s --cacert "$work/data/cert.pem" -H "Authorization: Bearer $token" "$url" -o /dev/null
sleep 0.5
callgrind_control -z "$vg" >/dev/null
args=()
for _ in $(seq "$requests"); do args+=("$url" -o /dev/null); done
curl -s --cacert "$work/data/cert.pem" -H "Authorization: Bearer $token" "${args[@]}"
sleep 0.5
callgrind_control -d "$vg" >/dev/null
kill -INT "$vg"
wait "$vg" 2>/dev/null || true

# The first dump holds the requests; the file without a number, the stop.
profile=$out.1
printf '%s rows, %s bytes an answer, %s requests\n' "$rows" "$(stat -c %s "$work/body")" "$requests"
callgrind_annotate --inclusive=yes "$profile" 2>/dev/null | awk -v n="$requests" '
  /Server::State::Exchange\(/ && !seen { gsub(",", "", $1); printf "instructions a request (the request task): %d\n", $1 / n; seen = 1 }'
echo "inclusive, a request:"
callgrind_annotate --inclusive=yes "$profile" 2>/dev/null |
  grep -E 'app::\(anonymous namespace\)::ListRecordings|EachCommittedRecording|AppendJSON|WriteEncodedJSON' |
  awk -v n="$requests" '{ c = $1; gsub(",", "", c); sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, ""); printf "  %12d %s\n", c / n, substr($0, 1, 110) }'
if [ -n "${KEEP:-}" ]; then cp "$profile" "$KEEP/callgrind.out"; fi
