# Installation and packaging, included from the top-level CMakeLists.txt.
#
#   cmake --install build/default --prefix DIR     the two programs, their manual pages and
#                                                 a sample systemd unit for the hub
#   (cd build/default && cpack -G DEB)            the same files as a Debian package

install(TARGETS vostrel_hub vostrel_term RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/vostrel_hub.1 ${PROJECT_SOURCE_DIR}/man/vostrel_term.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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

set(VOSTREL_PACKAGE_CONTACT "Vostrel maintainers <vostrel@localhost>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "Vostrel")
set(CPACK_PACKAGE_CONTACT "${VOSTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "vostrel_hub admits 2 to 50 clients under unique nicks and relays every line to all the
others; vostrel_term joins a hub and sends every line its user types. Both can simulate a
poor network (loss and delay) and still deliver every line once and in order.")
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
