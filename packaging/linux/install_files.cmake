# Runs at install time: the unit and the autostart entry name the program
# under the prefix given then (cmake --install --prefix).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(LURAM_BINARY "${prefix}/bin/luram-server")
set(out "${LURAM_PACKAGING_BUILD}")
configure_file("${LURAM_PACKAGING_SRC}/luram-server.service.in" "${out}/luram-server.service" @ONLY)
configure_file("${LURAM_PACKAGING_SRC}/luram-server-tray.desktop.in" "${out}/luram-server-tray.desktop" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${out}/luram-server.service")
# Desktops read autostart entries from /etc/xdg/autostart (and the folders
# of XDG_CONFIG_DIRS, which nothing points below another prefix), so the
# entry goes there whatever the prefix; DESTDIR still stages it.
file(INSTALL DESTINATION "/etc/xdg/autostart" TYPE FILE FILES "${out}/luram-server-tray.desktop")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
     FILES "${LURAM_PACKAGING_SRC}/luram-server.sysusers" RENAME luram-server.conf)
