# Run by CTest before the tests (the include file of lorq_add_test_executable): lists the
# cases of a GoogleTest executable and registers one CTest test a suite, "executable/Suite.*",
# which runs that suite's cases in one process. A process start of the larger test executables
# (a few hundred shared libraries to bind, the sanitizers' set-up) costs more than most of
# their cases, so one start a suite, not one a case. The list is made again only when the
# executable is newer than it.
#
# Two executables may hold suites of one name: the executable's name keeps their tests apart.
#
# A skipped case leaves its suite's exit status 0. With CI=true (a run that must leave nothing
# out) its "[  SKIPPED ]" line fails the suite, as a skip fails every other test there.
#
# Expects: NAME (the target), INCLUDE_FILE (the file that includes this one), EXE, EXECUTOR
# (the runner and its arguments, a list), WORKING_DIR, LIST_FILE (the file of add_test lines
# to write and include), PROPERTY_ARGS (the text of the further properties of every suite's
# test) and CASE_TIMEOUT (the seconds a case may take).

if(NOT EXISTS "${EXE}")
  add_test("${NAME}_NOT_BUILT" "${NAME}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${LIST_FILE}" OR NOT "${LIST_FILE}" IS_NEWER_THAN "${EXE}"
   OR NOT "${LIST_FILE}" IS_NEWER_THAN "${INCLUDE_FILE}" OR NOT "${LIST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(
    COMMAND ${EXECUTOR} "${EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_result)
  if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${EXE} failed (${listing_result}):\n${listing}\n${listing_errors}")
  endif()

  # A suite line ("Suite." or "Prefix/Suite/0."), then its cases, indented; the comments
  # that name a case's parameter or a suite's type go first.
  string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    elseif(suite AND line MATCHES "^  [^ ]")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()

  set(executor_args "")
  foreach(word IN LISTS EXECUTOR)
    string(APPEND executor_args " [==[${word}]==]")
  endforeach()
  set(content "set(suite_tests)\n")
  foreach(suite IN LISTS suites)
    set(test "${NAME}/${suite}.*")
    # Every case keeps the time it had as a test of its own, up to an hour a suite.
    math(EXPR timeout "${CASE_TIMEOUT} * ${cases_${suite}}")
    if(timeout GREATER 3600)
      set(timeout 3600)
    endif()
    string(APPEND content
      "add_test([==[${test}]==]${executor_args} --name [==[${NAME}.${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${cases_${suite}} ${PROPERTY_ARGS})\n"
      "list(APPEND suite_tests [==[${test}]==])\n")
    if(suite MATCHES "^DISABLED_")
      string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  file(WRITE "${LIST_FILE}" "${content}")
endif()
include("${LIST_FILE}")
if("$ENV{CI}" STREQUAL "true" AND suite_tests)
  set_tests_properties(${suite_tests} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
