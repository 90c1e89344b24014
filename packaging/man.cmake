# Writes the manual page OUTPUT.gz from what PROGRAM prints for --help (see help-to-man.awk),
# followed by the hand-written sections in TAIL.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()
file(WRITE ${OUTPUT}.help "${help}")
execute_process(COMMAND awk -v command=${COMMAND} -v version=${VERSION} -f ${SCRIPT} ${OUTPUT}.help
                OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help-to-man.awk failed (${status})")
endif()
file(READ ${TAIL} tail)
file(WRITE ${OUTPUT} "${page}${tail}")
execute_process(COMMAND gzip -9nf ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed (${status})")
endif()
