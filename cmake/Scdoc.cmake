# Turns one scdoc source into a compressed man page. scdoc dates the page from
# SOURCE_DATE_EPOCH when that is set, as reproducible builds do.
# Run as: cmake -DSCDOC=scdoc -DGZIP=gzip -DINPUT=page.1.scd -DOUTPUT=page.1.gz -P Scdoc.cmake
set(page "${OUTPUT}.roff")
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${page}"
                RESULT_VARIABLE result ERROR_VARIABLE message)
if(NOT result EQUAL 0)
  file(REMOVE "${page}")
  message(FATAL_ERROR "scdoc could not make a man page of ${INPUT} (${result}): ${message}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP} -DINPUT=${page} -DOUTPUT=${OUTPUT}
                        -P ${CMAKE_CURRENT_LIST_DIR}/Gzip.cmake
                RESULT_VARIABLE result)
file(REMOVE "${page}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The man page made from ${INPUT} could not be compressed")
endif()
