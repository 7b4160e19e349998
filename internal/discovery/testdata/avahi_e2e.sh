#!/usr/bin/env bash
# Runs as PID 1 of fresh PID, mount, UTS and network namespaces (unshare
# -fpnmu), so every process it starts dies with it and nothing reaches the
# host's network or system bus. Three namespaces:
#   srv   the server's host: its own D-Bus system bus and avahi-daemon
#         (host name luram-srv), the discovery helpers, a container bridge
#         docker0; eth0 10.77.0.2/24.
#   peer  this one, on the same link: another bus and avahi-daemon (host
#         name luram-peer) for avahi-browse; eth0 10.77.0.1/24; it routes
#         between the link and far.
#   far   a sender one router away (10.99.0.2/24), off the server's links.
# Prints tagged lines that the test checks.
set -euo pipefail
helper=$1
work=$2
# The helpers' logs, however the script ends.
trap 'for f in "$work"/server-*.log; do [ -f "$f" ] && sed "s/^/$(basename "$f" .log): /" "$f"; done' EXIT

mount -t tmpfs tmpfs /run
hostname luram-peer
ip link set lo up

unshare -nmu --propagation private sleep 300 &
srv=$!
unshare -n sleep 300 &
far=$!
for pid in $srv $far; do
  for _ in $(seq 1 100); do
    [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
done
# An array, not a function: started in the background, $! is then the
# process itself (nsenter and env exec it), which the script signals.
in_srv=(nsenter -t "$srv" -n -m -u env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus-srv")
in_srv() { "${in_srv[@]}" "$@"; }
in_far() { nsenter -t "$far" -n "$@"; }
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus-peer"

in_srv mount -t tmpfs tmpfs /run
in_srv hostname luram-srv
# link here-name here-address pid there-address: a veth pair to the
# namespace of pid, named eth0 there.
link() {
  ip link add "$1" type veth peer name "$1-x"
  ip link set "$1-x" netns "$3"
  nsenter -t "$3" -n ip link set "$1-x" name eth0
  nsenter -t "$3" -n ip link set lo up
  nsenter -t "$3" -n ip addr add "$4" dev eth0
  nsenter -t "$3" -n ip link set eth0 up
  ip addr add "$2" dev "$1"
  ip link set "$1" up
}
link eth0 10.77.0.1/24 "$srv" 10.77.0.2/24
link far0 10.99.0.1/24 "$far" 10.99.0.2/24
in_srv ip route add 10.99.0.0/24 via 10.77.0.1
in_far ip route add default via 10.99.0.1
in_srv ip link add docker0 type bridge
in_srv ip addr add 172.17.0.1/16 dev docker0
in_srv ip link set docker0 up
echo 1 > /proc/sys/net/ipv4/ip_forward

for side in srv peer; do
  cat > "$work/dbus-$side.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus-$side</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
done
cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[wide-area]
enable-wide-area=no
CONF
avahi=(avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf")

up() {  # until the daemon behind the command prefix answers
  for _ in $(seq 1 100); do
    "$@" avahi-browse -pt _none._tcp > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "AVAHI DID NOT START"; cat "$work"/avahi-*.log
  return 1
}
start_srv_avahi() {
  "${in_srv[@]}" "${avahi[@]}" >> "$work/avahi-srv.log" 2>&1 &
  srv_avahi=$!
  up in_srv
}

in_srv dbus-daemon --config-file="$work/dbus-srv.conf" --fork --print-pid > /dev/null
dbus-daemon --config-file="$work/dbus-peer.conf" --fork --print-pid > /dev/null
"${avahi[@]}" > "$work/avahi-peer.log" 2>&1 &
start_srv_avahi
up env

status() {  # file pattern: until the helper's status matches
  for _ in $(seq 1 150); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "STATUS NOT REACHED: $2 in $(cat "$1" 2>/dev/null)"
  return 1
}
browse() {  # tag pattern: until a resolved entry holds the pattern
  for _ in $(seq 1 40); do
    if avahi-browse -rpt _luram-server._tcp > "$work/browse.txt" 2>&1 &&
        grep '^=' "$work/browse.txt" | grep -qF "$2"; then
      grep '^=' "$work/browse.txt" | sed "s/^/$1: /"
      return 0
    fi
    sleep 0.25
  done
  echo "BROWSE FAILED: $2"; cat "$work/browse.txt" "$work"/avahi-*.log
  return 1
}

"${in_srv[@]}" "$helper" serve 47823 Den "$work/status-a" > "$work/server-a.log" 2>&1 &
server=$!
status "$work/status-a" '"mdns":true'
browse BROWSE '"pair=0"'
echo "TXT: $("$helper" query 10.77.0.2:5353 'Den (a1b2)._luram-server._tcp.local' TXT)"
echo "HOST: $("$helper" query 10.77.0.2:5353 luram-srv.local A)"
echo "PROBE: $("$helper" probe 10.77.0.2:47823)"
echo "FAR: $(in_far "$helper" probe 10.77.0.2:47823)"
# The far side reaches the server: a closed TCP port there answers it.
echo "FARROUTE: $(in_far timeout 3 bash -c 'exec 3<>/dev/tcp/10.77.0.2/47820' 2>&1 | grep -m1 -o refused || true)"

kill -USR1 "$server"
browse PAIRED '"pair=1"'

"${in_srv[@]}" "$helper" serve 47824 Den "$work/status-b" > "$work/server-b.log" 2>&1 &
second=$!
status "$work/status-b" '"mdns":true'
browse SECOND 'IPv4;Den\032\040a1b2\041\032\0352;'
kill -TERM "$second"
wait "$second" || true

kill -TERM "$srv_avahi"
wait "$srv_avahi" || true
status "$work/status-a" '"mdns":false'
echo "DOWN: $(cat "$work/status-a")"
echo "PROBEDOWN: $("$helper" probe 10.77.0.2:47823)"

start_srv_avahi
status "$work/status-a" '"mdns":true'
echo "UP: $(cat "$work/status-a")"
browse BACK 'IPv4;Den\032\040a1b2\041;'

kill -TERM "$server"
wait "$server" || true
# Withdrawn with a goodbye: the peer forgets both instances within seconds,
# not after the 75 minutes a browse record lives.
gone=no
for _ in $(seq 1 40); do
  avahi-browse -pt _luram-server._tcp > "$work/browse.txt" 2>&1 || true
  if ! grep -qF 'Den\032\040a1b2\041' "$work/browse.txt"; then gone=yes; break; fi
  sleep 0.25
done
echo "GONE: $gone"
echo DONE
