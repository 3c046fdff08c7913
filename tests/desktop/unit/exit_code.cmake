# Runs CMD with ARGS and fails unless it exits with WANT and writes a usage line on stderr.
execute_process(COMMAND ${CMD} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL WANT)
  message(FATAL_ERROR "exit code ${rc}, wanted ${WANT}\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT err MATCHES "usage:")
  message(FATAL_ERROR "no usage message on stderr: ${err}")
endif()
