# Tests and benchmarks run this build's programs and read files of the build and of the sources.
# Their places go into the test's object files relative to the build folder, and the test finds
# them again from where it runs (every test and benchmark program sits one folder below the
# build folder's top; tests/support/BuildFiles.h turns NAME_IN_BUILD back into NAME). An object
# file that carries no path of the clone it was compiled in is the same in every clone, so the
# compiler cache serves a fresh clone with what another clone compiled.

# NAME is the program `program` of this build.
function(vostem_program_path target name program)
  get_target_property(dir ${program} BINARY_DIR)
  file(RELATIVE_PATH place ${PROJECT_BINARY_DIR} ${dir})
  target_compile_definitions(${target} PRIVATE
    ${name}_IN_BUILD="${place}/$<TARGET_FILE_NAME:${program}>")
  add_dependencies(${target} ${program})
endfunction()

# NAME is the file or folder at `path`, in the build folder or in the sources.
function(vostem_file_path target name path)
  file(RELATIVE_PATH place ${PROJECT_BINARY_DIR} ${path})
  target_compile_definitions(${target} PRIVATE ${name}_IN_BUILD="${place}")
endfunction()
