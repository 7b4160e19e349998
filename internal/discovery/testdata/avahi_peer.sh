#!/usr/bin/env bash
# Runs as PID 1 of fresh PID, mount and network namespaces (unshare -fpnm):
# the server's helper in a namespace of its own behind a veth pair named
# eth0 on both sides, with a container bridge docker0 beside it; on the
# peer's side a D-Bus system bus and avahi-daemon of their own, which
# browse for the service, and a UDP probe. Every process dies with this
# script, as PID 1 of its namespace.
set -euo pipefail
helper=$1
work=$2

mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus
ip link set lo up

unshare -n sleep 300 &
srv=$!
for _ in $(seq 1 100); do
  [ "$(readlink /proc/$srv/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
in_srv() { nsenter -t "$srv" -n "$@"; }

ip link add eth0 type veth peer name peer0
ip link set peer0 netns "$srv"
in_srv ip link set peer0 name eth0
in_srv ip link set lo up
in_srv ip addr add 10.77.0.2/24 dev eth0
in_srv ip link set eth0 up
in_srv ip link add docker0 type bridge
in_srv ip addr add 172.17.0.1/16 dev docker0
in_srv ip link set docker0 up
ip addr add 10.77.0.1/24 dev eth0
ip link set eth0 up

cat > "$work/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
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
cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=0
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[wide-area]
enable-wide-area=no
CONF
dbus-daemon --config-file="$work/dbus.conf" --fork --print-pid > /dev/null
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi.conf" > "$work/avahi.log" 2>&1 &

nsenter -t "$srv" -n "$helper" serve 47823 > "$work/server.log" 2>&1 &
server=$!

browse() {  # until a resolved entry matches $1
  for _ in $(seq 1 30); do
    if avahi-browse -rpt _luram-server._tcp > "$work/browse.txt" 2>&1 && grep -q "^=.*$1" "$work/browse.txt"; then
      grep '^=' "$work/browse.txt" | sed 's/^/BROWSE: /'
      return 0
    fi
    sleep 0.25
  done
  echo "BROWSE FAILED"; cat "$work/browse.txt"; cat "$work/avahi.log"
  return 1
}

browse '"pair=0"'
echo "PROBE: $("$helper" probe 10.77.0.2:47823)"
kill -USR1 "$server"
browse '"pair=1"'
kill -TERM "$server"
wait "$server" || true
sed 's/^/SERVER: /' "$work/server.log"
echo DONE
