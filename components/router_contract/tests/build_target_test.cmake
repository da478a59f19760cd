# cmake -DOUT=<folder> -P build_target_test.cmake: each processor CMake may configure for gets
# the handshake's, the triple's and the log's names of that processor, never a fixed one.
include("${CMAKE_CURRENT_LIST_DIR}/../build_target.cmake")

include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/expect-in-file.cmake")

# system;processor;target;triple;arch
set(cases
    "Linux|x86_64|linux/amd64|x86_64-unknown-linux-gnu|x86_64"
    "Linux|AMD64|linux/amd64|x86_64-unknown-linux-gnu|x86_64"
    "Linux|aarch64|linux/arm64|aarch64-unknown-linux-gnu|aarch64"
    "Linux|arm64|linux/arm64|aarch64-unknown-linux-gnu|aarch64"
    "Linux|i686|linux/386|i686-unknown-linux-gnu|i686"
    "Linux|armv7l|linux/arm|armv7l-unknown-linux-gnu|armv7l"
    "Linux|riscv64|linux/riscv64|riscv64-unknown-linux-gnu|riscv64")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" f "${case}")
  list(GET f 0 system)
  list(GET f 1 processor)
  list(GET f 2 target)
  list(GET f 3 triple)
  list(GET f 4 arch)
  math(EXPR n "${n} + 1")
  set(header "${OUT}/target-${n}.hpp")
  lorq_write_build_target("${header}" "${system}" "${processor}")
  expect("${header}" "kTarget = \"${target}\"")
  expect("${header}" "kPlatformTriple = \"${triple}\"")
  expect("${header}" "kOs = \"linux\"")
  expect("${header}" "kArch = \"${arch}\"")
endforeach()
