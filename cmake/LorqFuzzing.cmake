# libFuzzer targets, built only in the "fuzz" preset (clang++-16 with libc++). Their seed
# corpora are replayed by the ordinary test executables, so g++ builds run them too.
option(LORQ_FUZZ "Build the libFuzzer targets (clang with libc++, see CMakePresets.json)" OFF)

if(LORQ_FUZZ)
  # The fuzzer runtime of Debian's clang was built against GCC's libstdc++, which must
  # follow it on the link line.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE lorq_fuzzer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${lorq_fuzzer_runtime}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
      OUTPUT_VARIABLE lorq_clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(lorq_fuzzer_runtime "${lorq_clang_resources}/lib/linux/libclang_rt.fuzzer-x86_64.a")
  endif()
  find_file(LORQ_GCC_LIBSTDCXX libstdc++.so PATHS /usr/lib/gcc/x86_64-linux-gnu/12 NO_DEFAULT_PATH REQUIRED)
  set(LORQ_FUZZER_RUNTIME "${lorq_fuzzer_runtime}" CACHE FILEPATH "libFuzzer runtime archive")
endif()

# lorq_add_fuzz_target(name SOURCES ... LIBS ...)
function(lorq_add_fuzz_target name)
  if(NOT LORQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  lorq_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} "${LORQ_FUZZER_RUNTIME}" "${LORQ_GCC_LIBSTDCXX}")
endfunction()
