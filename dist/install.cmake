# Installation and packaging, included from the top-level CMakeLists.txt.
#
#   cmake --install build/default --strip --prefix DIR   the two programs, their manual pages
#                                                  (gzipped), the copyright, the changelog
#                                                  (gzipped) and a sample systemd unit
#   (cd build/default && cpack -G DEB)             the same files as a Debian package, its
#                                                  programs stripped
#
# VOSTREL_PACKAGE_CONTACT names the package's maintainer (in the control file and the
# changelog); a packager sets it, and a package made without it says so in its Maintainer.

set(VOSTREL_PACKAGE_CONTACT_PLACEHOLDER
    "Unnamed Maintainer <set-VOSTREL_PACKAGE_CONTACT@example.org>")
set(VOSTREL_PACKAGE_CONTACT "${VOSTREL_PACKAGE_CONTACT_PLACEHOLDER}"
    CACHE STRING "Maintainer named in the packages, as \"Name <address>\"")
# The maintainer that builds before this one cached (an address on localhost, which no mail
# reaches) gives way to the placeholder.
if(VOSTREL_PACKAGE_CONTACT STREQUAL "Vostrel maintainers <vostrel@localhost>")
  set_property(CACHE VOSTREL_PACKAGE_CONTACT PROPERTY VALUE
               "${VOSTREL_PACKAGE_CONTACT_PLACEHOLDER}")
endif()
if(VOSTREL_PACKAGE_CONTACT STREQUAL VOSTREL_PACKAGE_CONTACT_PLACEHOLDER)
  message(STATUS "Packages name a placeholder maintainer: set VOSTREL_PACKAGE_CONTACT")
endif()

find_program(VOSTREL_GZIP gzip REQUIRED)

install(TARGETS vostrel_hub vostrel_term RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual pages and the changelog are installed gzipped, as Debian has them: gzip -9n, so
# that the same sources give the same bytes (no name or time stamp inside).
set(vostrel_dist ${PROJECT_BINARY_DIR}/dist)
configure_file(${PROJECT_SOURCE_DIR}/dist/changelog.in ${vostrel_dist}/changelog @ONLY)
install(CODE "
  file(MAKE_DIRECTORY \"${vostrel_dist}/gz\")
  foreach(source \"${PROJECT_SOURCE_DIR}/man/vostrel_hub.1\" \"${PROJECT_SOURCE_DIR}/man/vostrel_term.1\"
                 \"${vostrel_dist}/changelog\")
    get_filename_component(name \"\${source}\" NAME)
    set(target \"${vostrel_dist}/gz/\${name}.gz\")
    execute_process(COMMAND \"${VOSTREL_GZIP}\" -9n -c \"\${source}\" OUTPUT_FILE \"\${target}\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"gzip \${source} failed\")
    endif()
  endforeach()
")
install(FILES ${vostrel_dist}/gz/vostrel_hub.1.gz ${vostrel_dist}/gz/vostrel_term.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${vostrel_dist}/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the hub where this installation puts it. The prefix is known only when
# installing (--prefix, or /usr inside a package), so the unit is written then.
set(vostrel_unit ${PROJECT_BINARY_DIR}/dist/vostrel_hub.service)
install(CODE "
  set(VOSTREL_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${VOSTREL_UNIT_BINDIR}\")
    set(VOSTREL_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${VOSTREL_UNIT_BINDIR}\")
  endif()
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/vostrel_hub.service.in\" \"${vostrel_unit}\" @ONLY)
")
install(FILES ${vostrel_unit} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "Vostrel")
set(CPACK_PACKAGE_CONTACT "${VOSTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as the control file wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "vostrel_hub admits 2 to 50 clients under unique nicks and relays every line
to all the others; vostrel_term joins a hub and sends every line its user
types. Both can simulate a poor network (loss and delay) and still deliver
every line once and in order.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_LICENSE Apache-2.0)
# The library dependencies (libc, libstdc++, libgcc) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/" "/build-" "/out/")
include(CPack)
