# The build identity's commit and date, taken once at configure time.
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  OUTPUT_VARIABLE LORQ_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE lorq_git_result)
if(NOT lorq_git_result EQUAL 0 OR LORQ_GIT_COMMIT STREQUAL "")
  set(LORQ_GIT_COMMIT "0000000")
endif()
string(TIMESTAMP LORQ_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
