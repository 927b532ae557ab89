# Installing Bildora: the programs, the desktop entry, the icon in the
# hicolor theme, the manual pages, the licence and the changelog, and a
# Debian package built with CPack.
#
#   cmake --install BUILD --prefix PREFIX
#   cd BUILD && cpack -G DEB
include(GNUInstallDirs)

install(TARGETS bildora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET bildora-record)
  install(TARGETS bildora-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/bildora.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TARGET bildora_icon_png)
  install(FILES ${BILDORA_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
endif()

set(man_pages bildora)
if(TARGET bildora-record)
  list(APPEND man_pages bildora-record)
endif()
foreach(page ${man_pages})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1 ${CMAKE_BINARY_DIR}/packaging/${page}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# ---------------------------------------------------------------- Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bildora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Bildora maintainers <maintainers@users.noreply.c-seed-1bcca488.example>"
    CACHE STRING "Maintainer of the Debian package")

# The licence and the changelog, where Debian looks for them
# (PREFIX/share/doc/bildora): the licence as a machine-readable copyright
# file made from LICENSE, the changelog compressed with gzip -9n (no name or
# time stamp inside, so the package is reproducible).
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${license_text}" ${terms_start} -1 LICENSE_TERMS)
string(STRIP "${LICENSE_TERMS}" LICENSE_TERMS)
string(REPLACE "\n\n" "\n.\n" LICENSE_TERMS "${LICENSE_TERMS}")
string(REPLACE "\n" "\n " LICENSE_TERMS " ${LICENSE_TERMS}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9nkf changelog
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
                   VERBATIM)
add_custom_target(bildora_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast GIF viewer")
set(CPACK_PACKAGE_DESCRIPTION
    "Bildora shows one GIF file (GIF87a or GIF89a) in a window of exactly the\n"
    "picture's size, centred on the screen. Animated files play without end,\n"
    "interlaced images appear while they decode, and every colour is shown\n"
    "exactly. It only reads the file and draws.\n"
    "\n"
    "Also contains bildora-record, which runs the viewer on an in-memory desktop\n"
    "and records every picture it shows, for tests and automation.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the linked shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2 is loaded at run time, for the displays other than X11 (Wayland), so
# shlibdeps cannot see it; on X11 the viewer does without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsdl2-2.0-0 (>= 2.0.22)")
# The desktop database follows /usr/share/applications through the trigger of
# desktop-file-utils; the icon cache is refreshed by these scripts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian/compress-manpages.cmake)
include(CPack)
