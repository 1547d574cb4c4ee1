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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
file(READ ${packaging}/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package holds stripped programs and no debug symbols. (CPack's own -dbgsym package, in
# CMake 3.25, lists its files' md5 sums under the wrong paths and lacks a copyright file.)
set(CPACK_VOSTEM_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StripPackage.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's library alone cannot open a window: the display plugins come in their own package.
# vostemd loads libmicrohttpd (and with it GnuTLS) only when it serves the web face, so the
# shared-library scan does not see them (service/http/Library.cpp names the same packages).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libmicrohttpd12, libgnutls30")
# Wayland sessions need Qt's Wayland plugin to run natively (without it, Qt falls back to
# XWayland where that runs).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, fonts-liberation")
# pdudaemon's driver (integrations/pdudaemon) comes in this package rather than one of its own:
# it is one small Python file and its entry point, read only by pdudaemon, and a second binary
# package would need CPack's component packaging for every file of this one. pdudaemon is
# suggested, never required: a machine without it never loads the file.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pdudaemon")
# At configuration the service's user is made, and the shared folder of the boards' remembered
# states (group dialout, mode 2770) rather than shipped: its group and mode are the system's,
# not the archive's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/postinst ${packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
