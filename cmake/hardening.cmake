# Debian's hardening flags (those dpkg-buildflags gives a package) for the optimised builds,
# the package's among them: fortified string and memory functions, the stack protector, a
# read-only relocation table bound at start, and a position-independent program. Sanitizer
# builds keep their own instrumentation instead.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT VANTAD_SANITIZE
   AND NOT VANTAD_TSAN)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
                      -Wformat -Werror=format-security)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
