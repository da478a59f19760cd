#!/usr/bin/env bash
# The build's compile-time figures: the sum of CPU seconds (user + system) over every
# compiler run of a clean build (each translation unit and precompiled header) and the
# largest peak memory of one, with the flags of make test (Debug, AddressSanitizer and
# UndefinedBehaviorSanitizer) and no ccache.
#   bench/compile_figures.sh [BUILD_DIR]     JOBS sets the parallelism (default 2)
# Each compiler run goes through /usr/bin/time, given to the build as its compiler launcher
# in place of ccache. The build folder (a fresh temporary one by default) is removed at the
# end unless it was given; the per-run lines stay in its time.log meanwhile.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
given="${1:-}"
build="${given:-$(mktemp -d "${TMPDIR:-/tmp}/compile-figures.XXXXXX")}"
[ -n "$given" ] || trap 'rm -rf "$build"' EXIT
mkdir -p "$build"
log="$build/time.log"
: >"$log"

launcher="$build/timed-compiler"
cat >"$launcher" <<EOF
#!/bin/sh
# user seconds, system seconds, peak resident KiB, then the object written
out=""; prev=""
for a in "\$@"; do [ "\$prev" = "-o" ] && out="\$a"; prev="\$a"; done
exec /usr/bin/time -a -o "$log" -f "%U %S %M \$out" "\$@"
EOF
chmod +x "$launcher"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORQ_SANITIZE=ON \
  -DCCACHE_PROGRAM="$launcher" >/dev/null
start=$(date +%s)
cmake --build "$build" -j "${JOBS:-2}" >"$build/build.log" 2>&1 || {
  tail -30 "$build/build.log"
  exit 1
}
end=$(date +%s)

awk -v wall=$((end - start)) '
  { cpu += $1 + $2; n += 1; if ($3 > peak) { peak = $3; file = $4 }
    if ($4 ~ /\.gch$|cmake_pch/) pch += 1 }
  END {
    printf "compiler runs: %d (%d precompiled headers)\n", n, pch
    printf "CPU seconds, sum over runs: %.0f\n", cpu
    printf "largest peak memory of one: %.2f GB (%s)\n", peak / 1024 / 1024, file
    printf "wall time of the build: %d s\n", wall
  }' "$log"
