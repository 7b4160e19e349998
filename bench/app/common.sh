# Shared by the API benchmarks beside it and bench/httpx/https.sh (sourced,
# not run): the release build, a work folder removed on exit, luram-server
# and nginx started on loopback, a paired device's token, and wrk rounds
# against both servers.
#
# After sourcing: $root, $build, $work, $pids (stopped on exit);
# build_targets, free_port, start_serve, pair, start_nginx, rate, median,
# compare, rss.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build/release
# LURAM_SERVER= measures another build of the server (an earlier one, say).
server_bin=${LURAM_SERVER:-$build/luram-server}
secs=${secs:-5}
rounds=${rounds:-3}

# Builds the named targets in the release tree.
build_targets() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target "$@" >/dev/null
}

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

wait_up() {
  for _ in $(seq 300); do
    curl -sk "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "not answering: $1" >&2
  return 1
}

# start_serve NAME DATA: serve on a free loopback port with discovery, the
# relay, direct access and updates off; sets port_NAME and pid_NAME.
start_serve() {
  local name=$1 data=$2 port
  port=$(free_port)
  LURAM_DVR_URL=off LURAM_P2P_DISABLE=1 LURAM_UPDATE_DISABLE=1 LURAM_LISTEN_HOST=127.0.0.1 \
    "$server_bin" serve --data "$data" --recordings "$work/rec-$name" --port "$port" \
    --udp-port -1 --no-discovery >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" %s "$!"
  printf -v "port_$name" %s "$port"
  wait_up "https://127.0.0.1:$port/v1/info"
}

# pair PORT DATA: a device token from the pairing window that the first
# start opens.
pair() {
  curl -s --cacert "$2/cert.pem" -H 'Content-Type: application/json' \
    -d '{"deviceId":"bench","deviceName":"bench","platform":"android"}' \
    "https://127.0.0.1:$1/v1/pair" | python3 -c 'import json,sys; print(json.load(sys.stdin)["deviceToken"])'
}

# start_nginx ROOT DATA: nginx serving the files under ROOT over TLS with
# the certificate of the server's data folder DATA; sets nginx_port.
start_nginx() {
  local www=$1 data=$2
  nginx_port=$(free_port)
  chmod -R a+rX "$work"
  chmod a+r "$data/key.pem"
  mkdir -p "$work/nginx-tmp"
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $data/cert.pem;
    ssl_certificate_key $data/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 1000000;
    root $www;
    default_type application/json;
  }
}
CONF
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_up "https://127.0.0.1:$nginx_port/"
}

# Requests per second of one wrk run.
rate() {
  local url=$1
  shift
  wrk -t2 -c64 -d"${secs}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# compare NAME OURS_URL NGINX_URL [wrk options for ours]: alternating
# rounds, medians and their ratio.
compare() {
  local name=$1 ours=$2 theirs=$3
  shift 3
  local o=() t=()
  for _ in $(seq "$rounds"); do
    o+=("$(rate "$ours" "$@")")
    t+=("$(rate "$theirs")")
  done
  local mo mt
  mo=$(median "${o[@]}")
  mt=$(median "${t[@]}")
  printf '%-34s luram-server %10s req/s   nginx %10s req/s   ratio %s\n' "$name" "$mo" "$mt" \
    "$(python3 -c "print(f'{$mo / $mt:.2f}')")"
  printf '%-34s   rounds: ours %s; nginx %s\n' "" "${o[*]}" "${t[*]}"
}

# Resident memory of a process, in KB.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
