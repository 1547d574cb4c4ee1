# Run by CPack on the files it is about to package: strips every ELF file as Debian's dh_strip
# does, dropping the debug symbols and the compiler's ident notes (.comment, .note) that a
# plain strip leaves behind.
if(NOT CPACK_VOSTEM_STRIP)
  message(FATAL_ERROR "The package needs strip (the Debian package binutils); none was found.")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(
    COMMAND "${CPACK_VOSTEM_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip failed on ${file}")
  endif()
endforeach()
