# Runs at install time, after the variables set just before it; CMAKE_INSTALL_PREFIX is the prefix
# of this install (given to `cmake --install --prefix` or configured), DESTDIR is added by file().
if(IS_ABSOLUTE "${NORVANE_SBINDIR}")
  set(NORVANE_DAEMON_PATH "${NORVANE_SBINDIR}/norvane-daemon")
else()
  set(NORVANE_DAEMON_PATH "${CMAKE_INSTALL_PREFIX}/${NORVANE_SBINDIR}/norvane-daemon")
endif()
configure_file("${NORVANE_UNIT_TEMPLATE}" "${NORVANE_UNIT_STAGING}/norvane-daemon.service" @ONLY)
file(INSTALL "${NORVANE_UNIT_STAGING}/norvane-daemon.service" DESTINATION "${NORVANE_UNIT_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
