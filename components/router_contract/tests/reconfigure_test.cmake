# cmake -DSOURCE=<tree> -DOUT=<folder> -DNINJA=<ninja> -P reconfigure_test.cmake
#
# A configure of the tree with nothing changed leaves every file it generated as it was, so
# the next build has nothing to do; and the build date says when the sources were made. The
# tree is configured in folders of this test's own (never the build folder running it), in
# three settings: a git checkout, SOURCE_DATE_EPOCH set, and no git at all.

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/expect-in-file.cmake")

set(header components/router_contract/generated/build_info_generated.hpp)
# The object that holds the build identity; it includes the header.
set(built components/router_contract/CMakeFiles/lorq_contract.dir/src/build_identity.cpp.o)
# CMake's and Ninja's own records, which every configure writes again.
set(bookkeeping CMakeCache.txt build.ninja rules.ninja compile_commands.json cmake.check_cache cmake.verify_globs
    TargetDirectories.txt .ninja_log .ninja_deps)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# `environment` is a list of cmake -E env arguments.
function(configure folder environment)
  run("configure of ${folder}" "${CMAKE_COMMAND}" -E env ${environment} "${CMAKE_COMMAND}" -S "${SOURCE}"
      -B "${folder}" -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}" -DCMAKE_BUILD_TYPE=Debug -DLORQ_PCH=OFF -DLORQ_UNITY=OFF)
endfunction()

# Every file of the folder that is not bookkeeping, each with its modification time.
function(file_times folder out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
  set(times)
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    if(NOT name IN_LIST bookkeeping)
      file(TIMESTAMP "${folder}/${file}" time "%s" UTC)
      list(APPEND times "${file}@${time}")
    endif()
  endforeach()
  set(${out} "${times}" PARENT_SCOPE)
endfunction()

function(build_date folder out)
  file(STRINGS "${folder}/${header}" line REGEX "^#define LORQ_BUILD_DATE ")
  if(NOT line MATCHES "\"([0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+Z)\"$")
    message(FATAL_ERROR "${header} holds no build date in RFC 3339 UTC form: ${line}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(build_commit folder out)
  file(STRINGS "${folder}/${header}" line REGEX "^#define LORQ_BUILD_COMMIT ")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The committer date of HEAD as git itself writes it in UTC.
run("git" "${CMAKE_COMMAND}" -E env TZ=UTC0 git -C "${SOURCE}" log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ
    --format=%cd HEAD)
string(STRIP "${output}" commit_date)

# Each case: the environment of its configures and the build date it must give ("" for any).
set(cases git source_date_epoch no_git)
set(env_git --unset=SOURCE_DATE_EPOCH)
set(date_git "${commit_date}")
set(env_source_date_epoch SOURCE_DATE_EPOCH=1700000000)
set(date_source_date_epoch 2023-11-14T22:13:20Z)
# A copy of the tree: git finds no repository.
set(env_no_git --unset=SOURCE_DATE_EPOCH "GIT_DIR=${OUT}/no-repository")
set(date_no_git "")

file(REMOVE_RECURSE "${OUT}")
foreach(case IN LISTS cases)
  configure("${OUT}/${case}" "${env_${case}}")
  build_date("${OUT}/${case}" date)
  if(NOT date_${case} STREQUAL "" AND NOT date STREQUAL date_${case})
    message(FATAL_ERROR "${case}: the build date is ${date}, not ${date_${case}}")
  endif()
  set(first_date_${case} "${date}")
  build_commit("${OUT}/${case}" first_commit_${case})
endforeach()
run("build" "${NINJA}" -C "${OUT}/git" ${built})
foreach(case IN LISTS cases)
  file_times("${OUT}/${case}" before_${case})
endforeach()

# A rewritten file then carries a later second.
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1)

foreach(case IN LISTS cases)
  configure("${OUT}/${case}" "${env_${case}}")
  build_commit("${OUT}/${case}" commit)
  if(NOT commit STREQUAL first_commit_${case})
    message(FATAL_ERROR "${case}: a commit was made while the test ran (${first_commit_${case}}, then ${commit}); "
                        "run it again")
  endif()
  build_date("${OUT}/${case}" date)
  if(NOT date STREQUAL first_date_${case})
    message(FATAL_ERROR "${case}: the build date moved from ${first_date_${case}} to ${date}")
  endif()
  file_times("${OUT}/${case}" after)
  if(NOT after STREQUAL before_${case})
    set(changed ${after})
    list(REMOVE_ITEM changed ${before_${case}})
    message(FATAL_ERROR "${case}: the configure wrote again: ${changed}")
  endif()
endforeach()
expect("${OUT}/no_git/${header}" "LORQ_BUILD_COMMIT \"0000000\"")

# Built, not a dry run: a dry run cannot check the globs, so it always reports CMake's re-run.
run("the build after the configure" "${NINJA}" -C "${OUT}/git" -d explain ${built})
if(NOT output MATCHES "ninja: no work to do")
  message(FATAL_ERROR "the build after a configure with nothing changed has work to do:\n${output}")
endif()
