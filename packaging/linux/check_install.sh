#!/bin/sh
# Installs the build into a temporary prefix and checks what lands there:
# the unit with systemd-analyze (which also needs the ExecStart program),
# the autostart entry with desktop-file-validate.
set -eu
cmake="$1"
build="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/system/luram-server.service"
entry="$prefix/etc/xdg/autostart/luram-server-tray.desktop"
for f in "$prefix/bin/luram-server" "$prefix/bin/luram-tray-gtk.so" "$unit" "$entry" "$prefix/lib/sysusers.d/luram-server.conf"; do
  [ -e "$f" ] || { echo "missing $f"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/luram-server serve --data /var/lib/luram-server --recordings /var/lib/luram-server/recordings --no-tray" "$unit" \
  || { echo "ExecStart does not name the installed program"; exit 1; }
grep -qx "Exec=$prefix/bin/luram-server tray --data /var/lib/luram-server" "$entry" \
  || { echo "Exec does not name the installed program"; exit 1; }
desktop-file-validate "$entry"
systemd-analyze verify "$unit"
# Without the program the unit must fail the check, or the check proves nothing.
rm "$prefix/bin/luram-server"
if systemd-analyze verify "$unit" >/dev/null 2>&1; then
  echo "systemd-analyze accepted a unit whose program is missing"
  exit 1
fi
echo ok
