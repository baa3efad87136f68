# Installation and the Debian package.
#
# One build serves `cmake --install` and CPack alike: where the configured
# files go is decided at install time, from the prefix given then. With the
# prefix /usr (the package's, or `cmake --install build --prefix /usr`) the
# layout is Debian's:
#   /usr/sbin/quorvel
#   /etc/quorvel/quorvel.ini             the demo configuration (a conffile)
#   /lib/systemd/system/quorvel.service
#   /etc/logrotate.d/quorvel             (a conffile)
#   /usr/share/doc/quorvel/              README, docs, examples
#   /usr/share/quorvel/demo.db           copied to /var/lib/quorvel by the postinst
# Under any other prefix P the same lands below P (P/etc/quorvel, ...); the
# state and log directories stay /var/lib/quorvel and /var/log/quorvel.

find_program(QUORVEL_SQLITE3 sqlite3 REQUIRED)
set(QUORVEL_DEMO_DB ${CMAKE_BINARY_DIR}/demo.db)
add_custom_command(OUTPUT ${QUORVEL_DEMO_DB}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QUORVEL_DEMO_DB}
  COMMAND ${QUORVEL_SQLITE3} ${QUORVEL_DEMO_DB} ".read ${PROJECT_SOURCE_DIR}/examples/demo.sql"
  DEPENDS ${PROJECT_SOURCE_DIR}/examples/demo.sql
  COMMENT "Building the demo database")
add_custom_target(quorvel_demo_db ALL DEPENDS ${QUORVEL_DEMO_DB})

install(TARGETS quorvel RUNTIME DESTINATION sbin)
install(FILES ${QUORVEL_DEMO_DB} DESTINATION share/quorvel)
install(FILES README.md docs/configuration.md docs/operations.md docs/performance.md docs/quorvel.wsdl
  DESTINATION share/doc/quorvel)
install(DIRECTORY examples/ DESTINATION share/doc/quorvel/examples)
install(CODE "
  set(QUORVEL_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
  set(QUORVEL_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_configured.cmake\")
")

# The Debian package: `cpack -G DEB` in a build configured as above.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel")
set(CPACK_PACKAGE_CONTACT "quorvel maintainers <maintainers@quorvel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SOAP 1.1 web service in front of a relational database")
set(CPACK_PACKAGE_DESCRIPTION "quorvel puts one relational database (PostgreSQL, MariaDB/MySQL,
SQL Server, Oracle, any ODBC source, or SQLite) behind a SOAP 1.1 web service
over HTTP/1.1 and HTTPS with HTTP/2. Clients log in, keep a session with its
own database connection, run SQL, and keep cursors and transactions open
across requests. The package runs it as a systemd service serving a demo
SQLite database on 127.0.0.1:8080.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries are found by dpkg-shlibdeps; only what the maintainer scripts
# run is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3, haproxy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_GENERATOR DEB)
include(CPack)
