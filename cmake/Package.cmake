# What a distribution asks of an installed program beside the program itself, and the Debian
# package that `make package` makes of it (scripts/check-package then checks it).

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vostem)

# The licence goes with every copy, in the machine-readable form Debian reads.
install(FILES ${packaging}/copyright DESTINATION ${docdir})

# The changelog: Debian's format, compressed. The package has no separate Debian revision, so it
# is "changelog.gz", and its latest entry must name the project's version (make package fails
# when it does not; a plain build only says so).
file(STRINGS ${packaging}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vostem \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with an entry for version "
                  "${PROJECT_VERSION}; add one at its top before making a package.")
endif()
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${packaging}/changelog
          -DOUTPUT=${PROJECT_BINARY_DIR}/changelog.gz -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
  DEPENDS ${packaging}/changelog ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${docdir})

# Software centres list the program from this.
install(FILES ${packaging}/io.github.vostem.vostem.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# vostemd as a service: the unit, its user, and example files to start from: its configuration
# and a registry of boards.
install(FILES ${packaging}/vostemd.service DESTINATION lib/systemd/system)
install(FILES ${packaging}/vostemd.sysusers DESTINATION lib/sysusers.d
        RENAME vostemd.conf)
install(FILES ${packaging}/vostemd.toml ${packaging}/boards.toml DESTINATION ${docdir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostem)
set(CPACK_PACKAGE_VENDOR "Vostem developers")
set(CPACK_PACKAGE_CONTACT "Vostem developers <vostem-developers@users.noreply.github.com>")
# Each package's description, its own summary on the first line. CPack puts the package summary
# above every package's text unless it is CPack's own default, so it is left at that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
file(READ ${packaging}/description description)
set(CPACK_DEBIAN_VOSTEM_DESCRIPTION "${PROJECT_DESCRIPTION}\n${description}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package holds stripped programs and no debug symbols. (CPack's own -dbgsym package, in
# CMake 3.25, lists its files' md5 sums under the wrong paths and lacks a copyright file.)
set(CPACK_VOSTEM_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StripPackage.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VOSTEM_PACKAGE_SHLIBDEPS ON)
# Qt's library alone cannot open a window: the display plugins come in their own package.
# vostemd loads libmicrohttpd (and with it GnuTLS) only when it serves the web face, so the
# shared-library scan does not see them (service/http/Library.cpp names the same packages).
set(CPACK_DEBIAN_VOSTEM_PACKAGE_DEPENDS "qt6-qpa-plugins, libmicrohttpd12, libgnutls30")
# Wayland sessions need Qt's Wayland plugin to run natively (without it, Qt falls back to
# XWayland where that runs).
set(CPACK_DEBIAN_VOSTEM_PACKAGE_RECOMMENDS "qt6-wayland, fonts-liberation")
# pdudaemon's driver (integrations/pdudaemon) is a package of its own, vostem-pdudaemon: it needs
# Python and pdudaemon, which the programs do not. Every other file is the package vostem's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vostem pdudaemon)
set(CPACK_DEBIAN_VOSTEM_PACKAGE_NAME vostem)
set(CPACK_DEBIAN_VOSTEM_PACKAGE_SUGGESTS "vostem-pdudaemon")
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_NAME vostem-pdudaemon)
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_DEPENDS "pdudaemon, python3:any")
set(CPACK_DEBIAN_PDUDAEMON_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_PDUDAEMON_DESCRIPTION "pdudaemon driver for relay boards served by vostemd
pdudaemon, the power switch daemon that LAVA uses, loads this driver by the
name vostem: one entry of pdudaemon.conf is one relay board of a vostemd
board service, named by the service's address and the board's id, and
pdudaemon's port numbers are the board's outputs. Every switch is answered
once its frame has reached the board, and every failure is raised, so that
pdudaemon logs it and tries again.")
# At configuration the service's user is made, and the shared folder of the boards' remembered
# states (group dialout, mode 2770) rather than shipped: its group and mode are the system's,
# not the archive's.
set(CPACK_DEBIAN_VOSTEM_PACKAGE_CONTROL_EXTRA ${packaging}/postinst ${packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
