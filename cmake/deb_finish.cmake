# Run by CPack after the Debian package is built (CPACK_POST_BUILD_SCRIPTS): takes out the
# postinst and postrm that CPack writes for a package holding a shared library (they only
# call ldconfig, which the package's ldconfig trigger does instead), puts the project's own
# maintainer scripts in their place, sets Installed-Size from the files as dpkg-gencontrol
# counts it (CPack's figure is about twice the real one), and builds the package again from the
# same files, owned by root, every time in it set to one date (SOURCE_DATE_EPOCH), so that two
# builds of one tree give the same bytes.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(VANTAD_TOUCH touch REQUIRED)
find_program(VANTAD_FIND find REQUIRED)
set(epoch "${CPACK_VANTAD_SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source date for the package (CPACK_VANTAD_SOURCE_DATE_EPOCH)")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      # What CPack writes: a shebang, set -e, and ldconfig for one action.
      file(READ "${path}" text)
      string(REGEX REPLACE "#![^\n]*|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]"
             "" rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE "${path}")
    endif()
  endforeach()
  foreach(script IN LISTS CPACK_VANTAD_MAINTAINER_SCRIPTS)
    get_filename_component(name "${script}" NAME)
    file(COPY_FILE "${script}" "${tree}/DEBIAN/${name}")
    file(CHMOD "${tree}/DEBIAN/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()

  # dpkg-gencontrol's count: each regular file in KiB rounded up, one for anything else.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${tree}/${entry}" OR IS_DIRECTORY "${tree}/${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${entry}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
         "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  execute_process(COMMAND ${VANTAD_FIND} "${tree}" -exec ${VANTAD_TOUCH} -h -d "@${epoch}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  # One compressor thread: the output does not depend on the machine's processors.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                          ${DPKG_DEB} --root-owner-group --threads-max=1 -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
