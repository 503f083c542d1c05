# Installation layout and the Debian package of the agent: the program, the library form and
# its header, the settings (example and an editable copy, both conffiles), the systemd unit,
# the log rotation, the suite's data tree /var/qort/, the manual page, the package's
# documentation, and a Grafana dashboard and Prometheus alert rules in /usr/share/vantad/. The maintainer scripts (packaging/postinst, prerm, postrm) make the service's
# system user and do systemd's part as dh_installsystemd --no-enable --no-start writes it:
# installing neither enables nor starts the service; the administrator does that once the
# settings are in place. The library cache is refreshed by dpkg's ldconfig trigger. Two builds
# of one tree give the same package, byte for byte (cmake/deb_finish.cmake). Build it with
# scripts/package.

# Debian keeps shared libraries in the multiarch directory (/usr/lib/x86_64-linux-gnu).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VANTAD_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VANTAD_INSTALL_LIBDIR lib)
endif()

install(TARGETS vantad RUNTIME DESTINATION bin)
install(TARGETS vantad_shared LIBRARY DESTINATION ${VANTAD_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vantad.h DESTINATION include)
# The agent reads /etc/vantad/vantad.ini (the unit names it): the package ships the example
# under that name too, so a fresh installation starts from the documented defaults and dpkg
# keeps the administrator's edits across upgrades.
install(FILES ${CMAKE_SOURCE_DIR}/etc/vantad.ini.example DESTINATION /etc/vantad)
# The installation's own file holds no key or host of its own (the example tells what goes
# there), and is readable by root and (through the postinst) the service's group only: the
# operator puts the installation's sealing key in it.
install(FILES ${CMAKE_SOURCE_DIR}/etc/vantad.ini DESTINATION /etc/vantad
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantad.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantad.logrotate DESTINATION /etc/logrotate.d
        RENAME vantad)
# The suite's data tree: the postinst makes log/ and .data/ below it, writable by the service's
# group.
install(DIRECTORY DESTINATION /var/qort)

# Documentation: the manual page and the changelog compressed as Debian wants them (gzip -9n:
# no name or time stamp inside, so the package builds the same twice).
find_program(VANTAD_GZIP gzip REQUIRED)
set(VANTAD_PACKAGE_MAINTAINER "vantad maintainers <maintainers@vantad.invalid>"
    CACHE STRING "Maintainer field of the Debian package (name <address>)")
# Build trees configured before keep the old placeholder, an address Debian refuses.
if(VANTAD_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  set(VANTAD_PACKAGE_MAINTAINER "vantad maintainers <maintainers@vantad.invalid>"
      CACHE STRING "Maintainer field of the Debian package (name <address>)" FORCE)
endif()
set(VANTAD_DOC_DIR ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vantad.8 ${VANTAD_DOC_DIR}/vantad.8 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${VANTAD_DOC_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${VANTAD_DOC_DIR}/vantad.8.gz ${VANTAD_DOC_DIR}/changelog.gz
  COMMAND ${VANTAD_GZIP} -9nkf ${VANTAD_DOC_DIR}/vantad.8 ${VANTAD_DOC_DIR}/changelog
  DEPENDS ${VANTAD_DOC_DIR}/vantad.8 ${VANTAD_DOC_DIR}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(vantad_docs ALL DEPENDS ${VANTAD_DOC_DIR}/vantad.8.gz
                                          ${VANTAD_DOC_DIR}/changelog.gz)
install(FILES ${VANTAD_DOC_DIR}/vantad.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VANTAD_DOC_DIR}/changelog.gz
        DESTINATION share/doc/vantad)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME vantad)
# For the operator's monitoring, beside the agent's /metrics: a Grafana dashboard to import and
# Prometheus alert rules to name under rule_files.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantad-grafana-dashboard.json
        DESTINATION share/vantad RENAME grafana-dashboard.json)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantad-alerts.yml DESTINATION share/vantad
        RENAME prometheus-alerts.yml)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network agent of the security and video suite")
# Lines of the extended description stay within 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Long-running agent that tells the suite's programs, over a local HTTP/JSON\n\
API, how a client's servers are reached from this machine (cloud configuration\n\
fetch, races of candidate addresses, records in memory, Redis and SQLite), and\n\
discovers the devices on the local networks; also a library for C programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTAD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the ELF files themselves (dpkg-shlibdeps, package dpkg-dev); the
# shlibs file tells other packages' builds which package provides libvantad.so.0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The connection cache is optional: the agent falls back to its SQLite file without Redis.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, logrotate")
# The postinst makes the system user (adduser); the unit's reload sends SIGHUP with /bin/kill
# (procps, absent from a minimal root); deb-systemd-helper and deb-systemd-invoke must be there
# before the maintainer scripts run.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")

# Every file under /etc is a conffile (Debian policy); CPack does not mark them on its own.
set(VANTAD_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${VANTAD_CONFFILES}
     "/etc/logrotate.d/vantad\n/etc/vantad/vantad.ini\n/etc/vantad/vantad.ini.example\n")
# The library's cache is refreshed by dpkg's ldconfig trigger. CPack adds maintainer scripts
# that call ldconfig instead; the package is finished with the project's own in their place.
set(VANTAD_TRIGGERS ${CMAKE_BINARY_DIR}/packaging/triggers)
file(WRITE ${VANTAD_TRIGGERS} "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VANTAD_CONFFILES} ${VANTAD_TRIGGERS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_finish.cmake)
set(CPACK_VANTAD_MAINTAINER_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
# Every time in the package (files, archive members) is this one: SOURCE_DATE_EPOCH when the
# build sets it, else the date of the changelog's entry, as Debian's tools take it.
set(CPACK_VANTAD_SOURCE_DATE_EPOCH "${VANTAD_SOURCE_DATE_EPOCH}")

include(CPack)
