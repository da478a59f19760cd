# Runs `lorq-dev manager` on INPUT and compares its standard output byte for byte with
# EXPECTED, after putting placeholders in place of the build's date and commit. The run
# must end by itself when the input ends, with exit status 0.
file(REMOVE_RECURSE "${DATA_DIR}")
file(MAKE_DIRECTORY "${DATA_DIR}")
set(listen_args)
if(DEFINED LISTEN)
  set(listen_args --listen "${LISTEN}")
endif()
execute_process(
  COMMAND "${LORQ_DEV}" manager --data-dir "${DATA_DIR}" ${listen_args}
  INPUT_FILE "${INPUT}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lorq-dev manager exited with ${status}: ${errors}")
endif()
string(REGEX REPLACE "\"build_date\":\"[0-9T:Z-]+\",\"commit\":\"[0-9a-f]+\"" "\"build_date\":\"@DATE@\",\"commit\":\"@COMMIT@\"" output "${output}")
file(READ "${EXPECTED}" expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "answers differ\n--- expected\n${expected}--- got\n${output}")
endif()
