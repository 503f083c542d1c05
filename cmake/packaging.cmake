# Installation layout and the Debian package of the agent: the program, the library form and
# its header, the settings (example and an editable copy, both conffiles) and the systemd unit.
# The package has no maintainer scripts: installing it neither enables nor starts the service;
# the administrator does that once the settings are in place. Build it with scripts/package.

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
install(FILES ${CMAKE_SOURCE_DIR}/etc/vantad.ini.example DESTINATION /etc/vantad
        RENAME vantad.ini)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantad.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network agent of the security and video suite")
set(CPACK_PACKAGE_DESCRIPTION
    "Long-running agent that tells the suite's programs, over a local HTTP/JSON API, how a \
client's servers are reached from this machine, and discovers devices on the local networks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(VANTAD_PACKAGE_MAINTAINER "vantad maintainers <vantad@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTAD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the ELF files themselves (dpkg-shlibdeps, package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The connection cache is optional: the agent falls back to its SQLite file without Redis.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS redis-server)

# Every file under /etc is a conffile (Debian policy); CPack does not mark them on its own.
set(VANTAD_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${VANTAD_CONFFILES} "/etc/vantad/vantad.ini\n/etc/vantad/vantad.ini.example\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VANTAD_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
