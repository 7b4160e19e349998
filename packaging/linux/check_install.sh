#!/bin/sh
# Stages the install under the README's prefix (/usr/local) and checks what
# lands there: the layout (the autostart entry in /etc/xdg/autostart, where
# desktops read it, whatever the prefix), the unit with systemd-analyze
# (which also needs the ExecStart program) and its exposure rating, the
# autostart entry with desktop-file-validate.
set -eu
cmake="$1"
build="$2"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr/local >/dev/null
unit="$stage/usr/local/lib/systemd/system/luram-server.service"
entry="$stage/etc/xdg/autostart/luram-server-tray.desktop"
for f in "$stage/usr/local/bin/luram-server" "$stage/usr/local/bin/luram-tray-gtk.so" "$unit" "$entry" \
         "$stage/usr/local/lib/sysusers.d/luram-server.conf"; do
  [ -e "$f" ] || { echo "missing $f"; exit 1; }
done
[ ! -e "$stage/usr/local/etc" ] || { echo "something was installed to /usr/local/etc, which no desktop reads"; exit 1; }
grep -qx "ExecStart=/usr/local/bin/luram-server serve --data /var/lib/luram-server --recordings /var/lib/luram-server/recordings --no-tray" "$unit" \
  || { echo "ExecStart does not name the installed program"; exit 1; }
grep -qx "Exec=/usr/local/bin/luram-server tray --data /var/lib/luram-server" "$entry" \
  || { echo "Exec does not name the installed program"; exit 1; }
desktop-file-validate "$entry"

# The rating of what the unit lets the server do (0 is the tightest, 10
# the loosest); it must stay below 5.
rating="$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
[ -n "$rating" ] || { echo "systemd-analyze gave no exposure rating"; exit 1; }
awk -v r="$rating" 'BEGIN { exit !(r < 5) }' || { echo "exposure rating $rating is not below 5"; exit 1; }

# systemd-analyze verify looks for the program where ExecStart names it: a
# copy of the unit names the staged one.
staged_unit="$stage/luram-server.service"
sed "s|^ExecStart=/usr/local/bin/|ExecStart=$stage/usr/local/bin/|" "$unit" > "$staged_unit"
systemd-analyze verify "$staged_unit"
# Without the program the unit must fail the check, or the check proves nothing.
rm "$stage/usr/local/bin/luram-server"
if systemd-analyze verify "$staged_unit" >/dev/null 2>&1; then
  echo "systemd-analyze accepted a unit whose program is missing"
  exit 1
fi
echo "ok (exposure $rating)"
