# Debian packages velk-vexd and velk-vkc, made by CPack from the install
# components "vexd" and "vkc" (scripts/package). A plain `cmake --install`
# leaves these components out (EXCLUDE_FROM_ALL): they use Debian's fixed
# paths, whatever the prefix.
#
#   velk-vexd  /usr/lib/vexd/vexd                 the daemon, in a directory of its own
#              /usr/lib/vexd/vexdconf.json5 -> /etc/vexd/vexdconf.json5  (the operator writes it)
#              /usr/lib/vexd/vexd.log -> /var/log/vexd/vexd.log
#              /usr/sbin/vexd -> ../lib/vexd/vexd
#              /usr/share/vexd/vexdconf.json5.sample
#              /usr/share/vexd/prometheus/vexd-alerts.yml   alert rules
#              /lib/systemd/system/vexd.service, /etc/logrotate.d/vexd
#              /etc/default/vexd                  the daemon's options (VEXD_OPTS)
#              /usr/share/man/man8/vexd.8.gz, /usr/share/doc/velk-vexd/
#              /var/log/vexd and /var/lib/vexd are made by the postinst
#   velk-vkc   /usr/bin/vkc, /usr/share/man/man1/vkc.1.gz,
#              /usr/share/bash-completion/completions/vkc, /usr/share/doc/velk-vkc/
#
# The daemon reads vexdconf.json5 and writes vexd.log beside its executable
# (through /proc/self/exe, so /usr/sbin/vexd works too); the links put the
# real files where Debian keeps configuration and logs. debian/README.lintian
# explains the lintian tags that remain.

set(VELK_PACKAGE_MAINTAINER "Velk maintainers <velk-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(VELK_PACKAGE_COPYRIGHT "2026 the Velk authors" CACHE STRING
    "Copyright holder written into the packages' copyright files")
set(VELK_PACKAGE_LICENSE "no licence has been chosen yet; all rights reserved" CACHE STRING
    "Licence statement written into the packages' copyright files")
set(VELK_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the packages")

set(deb_version "${PROJECT_VERSION}-${VELK_PACKAGE_RELEASE}")
set(deb_dir "${CMAKE_CURRENT_BINARY_DIR}/deb")
set(deb_src "${CMAKE_CURRENT_SOURCE_DIR}/debian")

# The unit and the logrotate rule with the package's paths.
set(VEXD_DIR /usr/lib/vexd)
set(DOC_DIR /usr/share/doc/velk-vexd)
set(VEXD_CONFIG /etc/vexd/vexdconf.json5)
set(VEXD_LOG /var/log/vexd/vexd.log)
configure_file(vexd.service.in "${deb_dir}/vexd.service" @ONLY)
configure_file(vexd.logrotate.in "${deb_dir}/vexd.logrotate" @ONLY)

file(MAKE_DIRECTORY "${deb_dir}/links" "${deb_dir}/sbin")
file(CREATE_LINK "${VEXD_CONFIG}" "${deb_dir}/links/vexdconf.json5" SYMBOLIC)
file(CREATE_LINK "${VEXD_LOG}" "${deb_dir}/links/vexd.log" SYMBOLIC)
file(CREATE_LINK "../lib/vexd/vexd" "${deb_dir}/sbin/vexd" SYMBOLIC)

set(MAINTAINER "${VELK_PACKAGE_MAINTAINER}")
set(DEB_VERSION "${deb_version}")
foreach(package velk-vexd velk-vkc)
  set(PACKAGE ${package})
  configure_file("${deb_src}/changelog.in" "${deb_dir}/${package}/changelog.Debian" @ONLY)
  configure_file("${deb_src}/copyright.in" "${deb_dir}/${package}/copyright" @ONLY)
endforeach()

# Files that Debian wants compressed are gzipped while installing, so that
# CPack needs nothing built beyond the programs.
function(velk_install_gzipped component source destination name)
  set(out "${deb_dir}/gz/${component}/${name}")
  install(CODE "
file(MAKE_DIRECTORY [==[${deb_dir}/gz/${component}]==])
execute_process(COMMAND gzip -9n -c [==[${source}]==] OUTPUT_FILE [==[${out}]==]
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR \"gzip ${source} failed\")
endif()
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES [==[${out}]==])
" COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(doc_files OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# velk-vexd
install(TARGETS vexd RUNTIME DESTINATION lib/vexd COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/links/vexdconf.json5" "${deb_dir}/links/vexd.log"
        DESTINATION lib/vexd COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/sbin/vexd" DESTINATION sbin COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES vexdconf.json5.sample DESTINATION share/vexd PERMISSIONS ${doc_files}
        COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES prometheus/vexd-alerts.yml DESTINATION share/vexd/prometheus
        PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES vexd.default DESTINATION /etc/default RENAME vexd
        PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /etc/vexd COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/vexd.service" DESTINATION /lib/systemd/system
        PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/vexd.logrotate" DESTINATION /etc/logrotate.d RENAME vexd
        PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/OPERATIONS.md ${PROJECT_SOURCE_DIR}/docs/CONFIGURATION.md
              "${deb_dir}/velk-vexd/copyright"
        DESTINATION share/doc/velk-vexd PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
install(FILES "${deb_src}/velk-vexd.lintian-overrides" DESTINATION share/lintian/overrides
        RENAME velk-vexd PERMISSIONS ${doc_files} COMPONENT vexd EXCLUDE_FROM_ALL)
velk_install_gzipped(vexd "${deb_dir}/velk-vexd/changelog.Debian" share/doc/velk-vexd
                     changelog.Debian.gz)
velk_install_gzipped(vexd "${CMAKE_CURRENT_SOURCE_DIR}/man/vexd.8" share/man/man8 vexd.8.gz)

# velk-vkc
install(TARGETS vkc RUNTIME DESTINATION bin COMPONENT vkc EXCLUDE_FROM_ALL)
install(FILES vkc.bash-completion DESTINATION share/bash-completion/completions RENAME vkc
        PERMISSIONS ${doc_files} COMPONENT vkc EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/CLIENT.md ${PROJECT_SOURCE_DIR}/docs/CONFIGURATION.md
              "${deb_dir}/velk-vkc/copyright"
        DESTINATION share/doc/velk-vkc PERMISSIONS ${doc_files} COMPONENT vkc EXCLUDE_FROM_ALL)
install(FILES vkcrc.sample DESTINATION share/doc/velk-vkc/examples PERMISSIONS ${doc_files}
        COMPONENT vkc EXCLUDE_FROM_ALL)
install(FILES "${deb_src}/velk-vkc.lintian-overrides" DESTINATION share/lintian/overrides
        RENAME velk-vkc PERMISSIONS ${doc_files} COMPONENT vkc EXCLUDE_FROM_ALL)
velk_install_gzipped(vkc "${deb_dir}/velk-vkc/changelog.Debian" share/doc/velk-vkc
                     changelog.Debian.gz)
velk_install_gzipped(vkc "${CMAKE_CURRENT_SOURCE_DIR}/man/vkc.1" share/man/man1 vkc.1.gz)

# Maintainer scripts and conffiles of velk-vexd, under the names dpkg wants.
foreach(script postinst prerm postrm conffiles)
  configure_file("${deb_src}/velk-vexd.${script}" "${deb_dir}/control-vexd/${script}" COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "Velk")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vexd vkc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VELK_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VEXD_PACKAGE_NAME velk-vexd)
set(CPACK_DEBIAN_VEXD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_VEXD_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_VEXD_PACKAGE_SUGGESTS "velk-vkc")
# CPack puts the blank in front of each line of the long description.
set(CPACK_DEBIAN_VEXD_DESCRIPTION "Velk worker daemon
vexd runs on every compute machine of a Velk pool. It books simulation
jobs from the dispatcher whenever it has a free slot, runs the Orvix
simulator on each, and uploads the results. Simulators outlive the daemon.
.
The daemon is not started until /etc/vexd/vexdconf.json5 exists.")
set(CPACK_DEBIAN_VEXD_PACKAGE_CONTROL_EXTRA
    "${deb_dir}/control-vexd/postinst;${deb_dir}/control-vexd/prerm;${deb_dir}/control-vexd/postrm;${deb_dir}/control-vexd/conffiles")
set(CPACK_DEBIAN_VEXD_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_VKC_PACKAGE_NAME velk-vkc)
set(CPACK_DEBIAN_VKC_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VKC_DESCRIPTION "Velk queue client
vkc submits simulation files and packages to the dispatcher of a Velk
pool, lists its queues, shows, re-prioritises, deletes and re-runs jobs,
and steers the vexd daemon of its machine. It runs one command from its
options (with JSON output for scripts) or an interactive shell.")
include(CPack)
