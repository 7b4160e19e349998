# Runs at install time: the unit and the autostart entry name the program
# under the prefix given then (cmake --install --prefix).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(LURAM_BINARY "${prefix}/bin/luram-server")
# /usr keeps its configuration in /etc, every other prefix below itself.
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
set(out "${LURAM_PACKAGING_BUILD}")
configure_file("${LURAM_PACKAGING_SRC}/luram-server.service.in" "${out}/luram-server.service" @ONLY)
configure_file("${LURAM_PACKAGING_SRC}/luram-server-tray.desktop.in" "${out}/luram-server-tray.desktop" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE FILES "${out}/luram-server.service")
file(INSTALL DESTINATION "${sysconf}/xdg/autostart" TYPE FILE FILES "${out}/luram-server-tray.desktop")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE
     FILES "${LURAM_PACKAGING_SRC}/luram-server.sysusers" RENAME luram-server.conf)
