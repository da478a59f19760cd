# libFuzzer targets, built only in the "fuzz" preset (clang++-16 against GCC's libstdc++:
# libc++ 16 has no floating-point from_chars, which the JSON reader needs). Their seed
# corpora are replayed by the ordinary test executables, so g++ builds run them too.
option(LORQ_FUZZ "Build the libFuzzer targets (clang with libstdc++, see CMakePresets.json)" OFF)

# lorq_add_fuzz_target(name SOURCES ... LIBS ...)
function(lorq_add_fuzz_target name)
  if(NOT LORQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  lorq_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
