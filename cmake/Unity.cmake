# Unity builds: each program's and library's own source files compiled as one file, so that the
# headers they share (GoogleTest, Qt, nlohmann/json) are read and instantiated once instead of
# once per file. For a test program of three Qt test files that halves its compile time.
#
# CMake's own unity build includes the sources by their full paths, so its files differ between
# clones and the compiler cache could no longer serve a fresh clone. These include them relative
# to the sources' top, found through the include path: the same file in every clone.
#
# A target whose files cannot share one translation unit (two files with the same name in an
# anonymous namespace) says so with the target property VOSTEM_NO_UNITY.

option(VOSTEM_UNITY "Compile each target's own sources as one file" OFF)

function(vostem_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
    return()
  endif()
  get_target_property(skip ${target} VOSTEM_NO_UNITY)
  if(skip)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(own)
  set(rest)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    string(FIND "${path}" "${PROJECT_BINARY_DIR}/" in_build)
    if(source MATCHES "\\.cpp$" AND NOT relative MATCHES "^\\.\\./" AND in_build EQUAL -1
       AND NOT source MATCHES "\\$<")
      list(APPEND own "${relative}")
    else()
      list(APPEND rest "${source}")
    endif()
  endforeach()
  list(LENGTH own count)
  if(count LESS 2)
    return()
  endif()
  set(text "// Generated: ${target}'s own sources as one translation unit (cmake/Unity.cmake).\n")
  foreach(relative IN LISTS own)
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity "${binary_dir}/${target}.unity.cpp")
  file(CONFIGURE OUTPUT "${unity}" CONTENT "${text}" @ONLY)
  set_property(TARGET ${target} PROPERTY SOURCES ${rest} "${unity}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # GCC takes an included file for a header and warns of a type of its own anonymous namespace
  # held by a class defined there; in a source file that is what the anonymous namespace is for.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Every target defined under `dir` and its subfolders.
function(vostem_unity_all dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    vostem_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vostem_unity_all("${subdir}")
  endforeach()
endfunction()
