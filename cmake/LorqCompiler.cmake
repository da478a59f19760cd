# Compiler settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # A file compiled with a precompiled header is cached only under these two sloppinesses
  # (ccache cannot hash the header's macros or a __TIME__ in it; no file of ours uses one);
  # without them every such file, most of the tests, compiles afresh on every build.
  set(lorq_compiler_launcher "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=pch_defines,time_macros"
    "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${lorq_compiler_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${lorq_compiler_launcher})
endif()

if(LORQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Executables of this build link at a fixed address. The sanitizers' data for every check
  # holds pointers, hundreds of megabytes of them in a test executable; in a position
  # independent executable each start rewrites them all (half a million relocations and a
  # copied page for each 4 KiB), which made every start of a test or of lorq-dev cost about
  # twice the CPU. Release builds stay position independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Line tables in place of full debug information: sanitizer reports and backtraces still name
# every function, file and line, and a test TU compiles in about a fifth less CPU time (its
# objects and links are smaller too). make test turns it on; a build to step through with a
# debugger leaves it off.
option(LORQ_LINE_TABLES_ONLY "Debug information of line tables only (-g1)" OFF)
if(LORQ_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()

# Relative relocations packed (binutils 2.38, glibc 2.36): a program's start reads and keeps
# a few kilobytes of them instead of a table the size of its pointers.
# The sanitizer build links with lld where it is installed (scripts/install-deps installs it):
# its executables are a few hundred megabytes each, which GNU ld links in about four times
# lld's CPU time. lld 14 cannot pack relocations, which executables linked at a fixed address
# (above) do not need.
find_program(LORQ_LLD ld.lld)
if(LORQ_SANITIZE AND LORQ_LLD)
  add_link_options(-fuse-ld=lld)
else()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" LORQ_LINKER_PACKS_RELOCS)
  if(LORQ_LINKER_PACKS_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# Boost.Asio with coroutines; no deprecated interfaces.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

# Warnings as errors for the project's own code; call on every target we write.
function(lorq_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  # g++ 12's flow-based warnings misfire at -O2 and above inside the standard library's
  # inlined code (std::expected, std::string copies, sized delete); they stay visible as
  # warnings but do not fail the optimised builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized
      -Wno-error=mismatched-new-delete -Wno-error=stringop-overflow -Wno-error=array-bounds)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_23)
endfunction()
