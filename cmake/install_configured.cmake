# Runs at install time (see packaging.cmake): the configuration, the systemd
# unit and the logrotate snippet, filled in with the directories of the
# prefix being installed to. Reads QUORVEL_PACKAGING_DIR (the templates) and
# QUORVEL_STAGING_DIR (a scratch directory of the build).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
  set(unitDir /lib/systemd/system)
else()
  set(etc ${CMAKE_INSTALL_PREFIX}/etc)
  set(unitDir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(QUORVEL_CONFIG_DIR ${etc}/quorvel)
set(QUORVEL_SBIN_DIR ${CMAKE_INSTALL_PREFIX}/sbin)
set(QUORVEL_DOC_DIR ${CMAKE_INSTALL_PREFIX}/share/doc/quorvel)
set(QUORVEL_STATE_DIR /var/lib/quorvel)
set(QUORVEL_LOG_DIR /var/log/quorvel)

set(files
  "quorvel.ini.in|${QUORVEL_CONFIG_DIR}|quorvel.ini"
  "quorvel.service.in|${unitDir}|quorvel.service"
  "quorvel.logrotate.in|${etc}/logrotate.d|quorvel")
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 template)
  list(GET parts 1 dir)
  list(GET parts 2 name)
  configure_file(${QUORVEL_PACKAGING_DIR}/${template} ${QUORVEL_STAGING_DIR}/${name} @ONLY)
  file(INSTALL ${QUORVEL_STAGING_DIR}/${name} DESTINATION ${dir}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
