# Runs inside `cmake --install`: writes vexd.service and the logrotate rule
# with the daemon's path under the prefix in effect, and installs them.
# The caller sets VELK_VEXD_INSTALL_DIR, VELK_SYSTEMD_UNIT_DIR,
# VELK_LOGROTATE_DIR, VELK_DOC_DIR, VELK_PACKAGING_SOURCE_DIR and
# VELK_PACKAGING_BINARY_DIR.

# An absolute setting stands as it is; a relative one goes under the prefix.
# Repeated slashes are folded, so that the prefix "/" gives "/lib/vexd".
function(velk_installed_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(path "${dir}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(REGEX REPLACE "/+" "/" path "${path}")
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

velk_installed_path(VEXD_DIR "${VELK_VEXD_INSTALL_DIR}")
velk_installed_path(DOC_DIR "${VELK_DOC_DIR}")
velk_installed_path(UNIT_DIR "${VELK_SYSTEMD_UNIT_DIR}")
velk_installed_path(LOGROTATE_DIR "${VELK_LOGROTATE_DIR}")
# The daemon reads its configuration and writes its log beside itself.
set(VEXD_CONFIG "${VEXD_DIR}/vexdconf.json5")
set(VEXD_LOG "${VEXD_DIR}/vexd.log")

configure_file("${VELK_PACKAGING_SOURCE_DIR}/vexd.service.in"
               "${VELK_PACKAGING_BINARY_DIR}/vexd.service" @ONLY)
configure_file("${VELK_PACKAGING_SOURCE_DIR}/vexd.logrotate.in"
               "${VELK_PACKAGING_BINARY_DIR}/vexd.logrotate" @ONLY)

# file(INSTALL) puts DESTDIR in front of these destinations and records the
# files in install_manifest.txt, like the generated rules do.
file(INSTALL DESTINATION "${UNIT_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${VELK_PACKAGING_BINARY_DIR}/vexd.service")
file(INSTALL DESTINATION "${LOGROTATE_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     RENAME vexd
     FILES "${VELK_PACKAGING_BINARY_DIR}/vexd.logrotate")
