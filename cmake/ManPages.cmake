# Man pages: every docs/man/<name>.<section>.scd becomes <name>.<section>.gz, compressed as
# Debian wants them, and is installed to the man folder of its section. A new page needs no
# change here; CMake looks again when the folder changes.
if(VOSTEM_MAN_PAGES STREQUAL "OFF")
  return()
endif()

find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  if(VOSTEM_MAN_PAGES STREQUAL "ON")
    message(FATAL_ERROR "The man pages need scdoc (the Debian package scdoc), "
                        "or configure with -DVOSTEM_MAN_PAGES=OFF.")
  endif()
  message(STATUS "scdoc not found: the man pages are not built")
  return()
endif()

file(GLOB man_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.scd")
set(man_pages)
foreach(source IN LISTS man_sources)
  get_filename_component(page "${source}" NAME_WLE)  # vostem.1
  if(NOT page MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "${source}: name it <program>.<section>.scd, for example vostem.1.scd")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(output "${PROJECT_BINARY_DIR}/man/${page}.gz")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DGZIP=${GZIP_EXECUTABLE}
            -DINPUT=${source} -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/Scdoc.cmake
    DEPENDS "${source}" ${PROJECT_SOURCE_DIR}/cmake/Scdoc.cmake ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
    COMMENT "Making the man page ${page}"
    VERBATIM)
  list(APPEND man_pages "${output}")
  install(FILES "${output}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
