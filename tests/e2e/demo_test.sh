#!/usr/bin/env bash
# `make demo` keeps to its folder: the demo script, run on the test build's programs in a
# shell whose every XDG folder and TMPDIR point at watched folders outside the trial folder,
# leaves those folders as they were, after the tray's Quit and after Ctrl-C. Its banner's
# Agent lines name only the trial home. Port 19099 is the program's own: the test runs in a
# network namespace of its own.
#   demo_test.sh BUILD_DIR XVFB_RUN
set -uo pipefail

build="$1"
xvfb_run="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${3:-}" != "--isolated" ]; then
  exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$xvfb_run" --isolated
fi
if [ "${3:-}" != "--inside-display" ] && [ "${4:-}" != "--inside-display" ]; then
  exec "$xvfb_run" -a -s "-screen 0 1280x800x24" "$0" "$build" "$xvfb_run" --isolated --inside-display
fi

source "$here/tests/e2e/trial_common.sh"
e2e_begin lorq-demo
trial="$build/trial"

outside="$work/outside"
mkdir -p "$outside"/{config,data,state,cache,tmp}
mkdir -m 700 "$outside/run"
# What a user's shell may point elsewhere; the demo must not write through any of them.
watched_env=(XDG_CONFIG_HOME="$outside/config" XDG_DATA_HOME="$outside/data" XDG_STATE_HOME="$outside/state"
  XDG_CACHE_HOME="$outside/cache" XDG_RUNTIME_DIR="$outside/run" TMPDIR="$outside/tmp")

# run_demo HOW: starts the demo, waits for its router, ends it by HOW (quit or interrupt).
run_demo() {
  local how="$1" log="$work/demo-$1.out" program="" app_log="$trial/data/lorq-router-logs/app.log"
  # The demo starts from a fresh folder itself; removing it here keeps the last run's log
  # from being read as this one's.
  rm -rf "$trial"
  env "${watched_env[@]}" DEMO_BUILD="$build" DEMO_SKIP_BUILD=1 setsid "$here/scripts/demo" </dev/null >"$log" 2>&1 &
  local demo=$!
  pids+=("$demo")
  for _ in $(seq 900); do
    program="$(pgrep -P "$demo" -f lorq-router-trial | head -n 1)"
    [ -n "$program" ] && grep -q '"event":"router.start_finished"' "$app_log" 2>/dev/null && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$program" ] || ! grep -q '"event":"router.start_finished"' "$app_log" 2>/dev/null; then
    fail "the demo did not start its program ($how)"
    tail -n 30 "$log"
    kill -TERM -- "-$demo" 2>/dev/null
    wait "$demo" 2>/dev/null
    return
  fi
  # The page has loaded and drawn before the demo ends.
  sleep 3
  case "$how" in
    quit) kill -USR2 "$program" ;;
    interrupt) kill -INT -- "-$demo" ;;
  esac
  for _ in $(seq 300); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$demo" 2>/dev/null; then
    fail "the demo did not end after $how"
    kill -KILL -- "-$demo" 2>/dev/null
  fi
  wait "$demo" 2>/dev/null
  grep -q '"event":"app.quit"' "$app_log" || fail "the program did not go through its quit after $how"

  local left
  left="$(find "$outside" -mindepth 2 2>/dev/null | head -n 10)"
  [ -z "$left" ] || fail "after $how the demo wrote outside its folder: $(echo "$left" | tr '\n' ' ')"
  left="$(find "$trial/run" -name 'lorq-tray-*' 2>/dev/null)"
  [ -z "$left" ] || fail "after $how the tray's icon folder is left: $left"

  # The banner's Agent lines name the trial home and nothing of the calling shell's.
  local lines
  lines="$(grep -E '^  env HOME=' "$log")"
  [ "$(printf '%s\n' "$lines" | grep -c .)" = 3 ] || fail "the banner does not hold three Agent lines: $lines"
  if grep -qF "$outside" <<<"$lines"; then fail "a banner line names a folder outside the trial: $lines"; fi
  for variable in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME TMPDIR XDG_RUNTIME_DIR; do
    [ "$(printf '%s\n' "$lines" | grep -c " $variable=$trial/home")" = 3 ] ||
      fail "not every banner line sets $variable into the trial home"
  done
  [ "$(stat -c %a "$trial/home/run")" = 700 ] || fail "the banner lines' runtime folder is not owner-only"
}

run_demo quit
run_demo interrupt

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the demo kept to its folder"
