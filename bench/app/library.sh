#!/usr/bin/env bash
# A library of years, seeded through the store's own code (app_seed): 5,000
# finished recordings over three years with their part files (60 of them
# within the last 30 days), 300 scheduled and 50 conflicting ones, 200
# rules, 5,000 channels and 200,000 programmes. In one run, with medians of
# alternating rounds:
#   - GET /v1/recordings, what the app lists, beside nginx serving the same
#     bytes from a file with the server's certificate: over that library and
#     over a store of 200 recordings;
#   - the page's GET /api/state through the tunnel (app_page_poll, over the
#     server's /web/ws), over that library beside a store holding only its
#     60 recent finished ones (and the same plans, rules and guide);
#   - a rule push's replanning: POST /v1/rules of a series that airs on 20
#     channels, then its DELETE with its recordings;
#   - serve's resident memory with the library, idle and while five pages
#     poll the state.
#
#   bench/app/library.sh [seconds] [rounds]   (run from the repository root)
set -euo pipefail

secs=${1:-5}
rounds=${2:-5}
polls=${POLLS:-100}
source "$(dirname "$0")/common.sh"
build_targets luram-server app_seed app_page_poll
seed=$build/bench/app/app_seed
poll=$build/bench/app/app_page_poll

# A thousand descriptors at most are held; wrk and five pages need fewer.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/lib" "$work/recent" "$work/small"
"$seed" "$work/lib" --library 5000 "$work/rec-lib" >/dev/null
"$seed" "$work/recent" --library 60 "$work/rec-recent" >/dev/null
"$seed" "$work/small" --recordings 200

start_serve lib "$work/lib"
start_serve recent "$work/recent"
start_serve small "$work/small"
token_lib=$(pair "$port_lib" "$work/lib")
token_small=$(pair "$port_small" "$work/small")

# nginx serves the answers as the server gave them, with the library's
# certificate; the small store's server is asked with its own.
mkdir -p "$work/www/lib/v1" "$work/www/small/v1"
curl -s --cacert "$work/lib/cert.pem" -H "Authorization: Bearer $token_lib" \
  "https://127.0.0.1:$port_lib/v1/recordings" >"$work/www/lib/v1/recordings"
curl -s --cacert "$work/small/cert.pem" -H "Authorization: Bearer $token_small" \
  "https://127.0.0.1:$port_small/v1/recordings" >"$work/www/small/v1/recordings"
rows() { python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$1"; }
rows_lib=$(rows "$work/www/lib/v1/recordings")
rows_small=$(rows "$work/www/small/v1/recordings")
start_nginx "$work/www" "$work/lib"

# Both servers share the machine with whatever else runs: the load says how
# far the ratios can be trusted.
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "keep-alive, 64 connections, ${secs}s a run, ${rounds} alternating rounds (medians); load $(load):"
compare "GET /v1/recordings ($rows_small rows)" "https://127.0.0.1:$port_small/v1/recordings" \
  "https://127.0.0.1:$nginx_port/small/v1/recordings" -H "Authorization: Bearer $token_small"
printf '%-34s   %s bytes\n' "" "$(stat -c %s "$work/www/small/v1/recordings")"
compare "GET /v1/recordings ($rows_lib rows)" "https://127.0.0.1:$port_lib/v1/recordings" \
  "https://127.0.0.1:$nginx_port/lib/v1/recordings" -H "Authorization: Bearer $token_lib"
printf '%-34s   %s bytes\n' "" "$(stat -c %s "$work/www/lib/v1/recordings")"
echo "load after the lists: $(load)"

# The state through the tunnel, one page asking $polls times a round.
ml=() mr=()
for _ in $(seq "$rounds"); do
  read -r med _ listed_lib bytes_lib < <("$poll" "$port_lib" "$work/lib/cert.pem" 1 "$polls")
  ml+=("$med")
  read -r med _ listed_recent bytes_recent < <("$poll" "$port_recent" "$work/recent/cert.pem" 1 "$polls")
  mr+=("$med")
done
lib_ms=$(median "${ml[@]}")
recent_ms=$(median "${mr[@]}")
echo "GET /api/state through the tunnel, one page, ${polls} requests a round (median of one answer):"
printf '  5,000 finished (%s listed, %s bytes)  %8s ms\n' "$listed_lib" "$bytes_lib" "$lib_ms"
printf '  60 finished    (%s listed, %s bytes)  %8s ms\n' "$listed_recent" "$bytes_recent" "$recent_ms"
printf '  ratio %s;   rounds: %s; %s\n' "$(python3 -c "print(f'{$lib_ms / $recent_ms:.2f}')")" "${ml[*]}" "${mr[*]}"

# A rule push and its removal, each timed from request to answer.
add=() del=()
for i in $(seq "$rounds"); do
  out=$(curl -s --cacert "$work/lib/cert.pem" -H "Authorization: Bearer $token_lib" \
    -H "Idempotency-Key: bench-rule-$i" -H 'Content-Type: application/json' \
    -d '{"kind":"series","title":"Evening News","newOnly":false}' -w '\n%{time_total}' \
    "https://127.0.0.1:$port_lib/v1/rules")
  add+=("$(tail -n1 <<<"$out")")
  id=$(head -n1 <<<"$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["rule"]["id"])')
  del+=("$(curl -s -o /dev/null --cacert "$work/lib/cert.pem" -H "Authorization: Bearer $token_lib" -X DELETE \
    -w '%{time_total}' "https://127.0.0.1:$port_lib/v1/rules/$id?keepRecordings=false")")
done
ms() { python3 -c "print(f'{$1 * 1000:.1f}')"; }
echo "rule push over the library (series airing on 20 channels):"
printf '  POST /v1/rules %8s ms   DELETE with its recordings %8s ms   (rounds: %s; %s)\n' \
  "$(ms "$(median "${add[@]}")")" "$(ms "$(median "${del[@]}")")" "${add[*]}" "${del[*]}"

# Memory: idle, then the peak while five pages poll without pause.
sleep 2
idle=$(rss "$pid_lib")
peak=$idle
"$poll" "$port_lib" "$work/lib/cert.pem" 5 "$polls" >/dev/null &
poller=$!
while kill -0 "$poller" 2>/dev/null; do
  now=$(rss "$pid_lib")
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
wait "$poller"
sleep 2
after=$(rss "$pid_lib")
printf 'serve with the library: resident %d MB idle, %d MB at most while five pages poll, %d MB after\n' \
  $((idle / 1024)) $((peak / 1024)) $((after / 1024))
