# vostem_embed_resource(<target> <file> <name>): compiles <file> into <target> as resource <name>.
function(vostem_embed_resource target file name)
  get_filename_component(input "${file}" ABSOLUTE)
  get_filename_component(base "${file}" NAME)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/resource_${base}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
    DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
            ${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake
    COMMENT "Embedding ${base} as ${name}")
  target_sources(${target} PRIVATE "${output}")
endfunction()
