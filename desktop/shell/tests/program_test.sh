#!/usr/bin/env bash
# The program as a user starts it: its self-checks without a display, then under Xvfb its
# window, the bridge's refusal of an unknown command, a refused navigation, a second start and
# the signals that end it.
# The window's steps watch the shell's test events, so they run HOOKED, the same program with
# the shell's test hooks.
# Usage: program_test.sh PROGRAM HOOKED XVFB_RUN
set -uo pipefail

program="$1"
hooked="$2"
xvfb_run="$3"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect_eq() {  # what, expected, actual
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}

# Waits up to 30 seconds for a line of FILE that equals (or, with -p, starts with) TEXT.
wait_line() {
  local mode="-x" file text
  if [ "$1" = "-p" ]; then mode=""; shift; fi
  file="$1" text="$2"
  for _ in $(seq 300); do
    if [ -f "$file" ] && grep -qF $mode -- "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  fail "no line [$text] in $file"
  [ -f "$file" ] && sed 's/^/  | /' "$file"
  return 1
}

work="$(mktemp -d /tmp/lorq-program-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The program writes its start-at-login entry and its settings under the user's folders:
# each of them is inside the work folder, never the home of whoever runs the test.
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/xdg-data"
export XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

if [ "${4:-}" != "--inside-display" ]; then
  # ---- Self-checks, with no display at all ------------------------------------------
  export LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data"
  export TMPDIR="$work/tmp"
  mkdir -p "$TMPDIR"

  out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --verify-app-startup 2>"$work/err")"; rc=$?
  expect_eq "startup check exit code" 0 "$rc"
  expect_eq "startup check line" "verified application startup initialization" "$out"
  expect_eq "startup check stderr" "" "$(cat "$work/err")"
  [ -e "$work/data" ] && fail "the startup check touched the data folder"

  out="$(env -u DISPLAY "$program" --verify-manager-handshake 2>"$work/err")"; rc=$?
  expect_eq "handshake exit code" 0 "$rc"
  expect_eq "handshake line" \
    "verified manager handshake version=0.6.1 deployment_id=vornelith-production protocol=4 target=linux/amd64 triple=x86_64-unknown-linux-gnu" \
    "$out"
  expect_eq "handshake leaves no folder" "" "$(ls "$TMPDIR")"

  for flag in --verify-app-startup --verify-manager-handshake; do
    out="$(env -u DISPLAY "$program" "$flag" extra 2>"$work/err")"; rc=$?
    expect_eq "$flag with an argument: exit code" 2 "$rc"
    expect_eq "$flag with an argument: stdout" "" "$out"
    expect_eq "$flag with an argument: stderr" "$flag accepts no arguments" "$(cat "$work/err")"
  done

  out="$(TMPDIR="$work/missing" env -u DISPLAY "$program" --verify-manager-handshake 2>"$work/err")"; rc=$?
  expect_eq "handshake without a temporary folder: exit code" 1 "$rc"
  expect_eq "handshake without a temporary folder: stderr" \
    "manager handshake verification failed: cannot create verification directory" "$(cat "$work/err")"

  # ---- The window, in an X server of its own -------------------------------------------
  "$xvfb_run" -a -s "-screen 0 1400x900x24" "$0" "$program" "$hooked" "$xvfb_run" --inside-display; rc=$?
  [ "$rc" -eq 0 ] || failures=$((failures + 1))
  [ "$failures" -eq 0 ] && echo "program test passed"
  exit $((failures > 0))
fi

export LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data"
export XDG_RUNTIME_DIR="$work/run"
# The router started at start-up records itself in the state folder.
export XDG_STATE_HOME="$work/state"
mkdir -m 700 "$XDG_RUNTIME_DIR"
title="VornelithRouter 控制台"

# First start: the embedded web interface in window "main"; a second start brings it forward.
LORQ_SHELL_TEST_EVENTS="$work/first" "$hooked" >"$work/first.out" 2>&1 &
first=$!
wait_line "$work/first" "window-shown label=main width=1120 height=760 title=$title"
wait_line "$work/first" "page-loaded uri=lorq://localhost/"
# Its scripts ran under the document's policy: the page's first call reached the bridge.
wait_line -p "$work/first" 'bridge-reply {"id":1,'
# A hang-up asks the end as SIGTERM does: the loop takes both (signal n is bit n-1 of the
# masks in /proc: SIGHUP 1, SIGTERM 1 << 14).
caught="$((16#$(sed -n 's/^SigCgt:\s*//p' "/proc/$first/status")))"
expect_eq "SIGHUP and SIGTERM taken by the loop" "1 16384" "$((caught & 1)) $((caught & 16384))"

LORQ_SHELL_TEST_EVENTS="$work/second" timeout 30 "$hooked" >"$work/second.out" 2>&1; rc=$?
expect_eq "second start exit code" 0 "$rc"
wait_line "$work/second" "second-instance-handed-over"
wait_line "$work/first" "second-instance"
wait_line "$work/first" "window-op label=main op=focus"
grep -q "window-shown" "$work/second" && fail "the second start opened a window"

kill -TERM "$first"
wait "$first"; rc=$?
expect_eq "first start exit code after SIGTERM" 0 "$rc"
wait_line "$work/first" "exit code=0"
# The exit request was held once for the quit, which then ended the loop.
wait_line "$work/first" "exit-held"
# The setup's records, in order, before anything the window caused.
log="$work/data/lorq-router-logs/app.log"
expect_eq "first records of the application log" "app.starting app.ready" \
  "$(head -n 2 "$log" 2>/dev/null | sed -n 's/.*"event":"\([^"]*\)".*/\1/p' | tr '\n' ' ' | sed 's/ $//')"
[ -e "$XDG_RUNTIME_DIR/com.lorq-router.desktop.sock" ] && fail "the instance socket was left behind"

# Started to outlive a hang-up (nohup leaves SIGHUP ignored), it stays ignored: only SIGTERM
# ends the program.
(trap '' HUP && LORQ_SHELL_TEST_EVENTS="$work/nohup" exec "$hooked" >"$work/nohup.out" 2>&1) &
kept=$!
wait_line "$work/nohup" "page-loaded uri=lorq://localhost/"
status="$(cat "/proc/$kept/status")"
ignored="$((16#$(sed -n 's/^SigIgn:\s*//p' <<<"$status")))"
caught="$((16#$(sed -n 's/^SigCgt:\s*//p' <<<"$status")))"
expect_eq "SIGHUP left ignored, SIGTERM taken" "1 0 16384" "$((ignored & 1)) $((caught & 1)) $((caught & 16384))"
kill -TERM "$kept"
wait "$kept"; rc=$?
expect_eq "exit code after SIGTERM under nohup" 0 "$rc"

# A test page in place of the app's content: an unknown command and a navigation away.
mkdir "$work/page"
cat >"$work/page/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.__LORQ_SHELL__.invoke('no_such_command', {}).catch(() => {
  location.href = 'https://example.invalid/elsewhere';
});
</script></body></html>
HTML
LORQ_SHELL_TEST_EVENTS="$work/page-events" LORQ_SHELL_TEST_PAGE_DIR="$work/page" "$hooked" >"$work/page.out" 2>&1 &
paged=$!
wait_line "$work/page-events" 'bridge-reply {"id":1,"ok":false,"value":"Command no_such_command not found"}'
wait_line "$work/page-events" "navigation-refused uri=https://example.invalid/elsewhere"
kill -TERM "$paged"
wait "$paged"; rc=$?
expect_eq "test page start exit code after SIGTERM" 0 "$rc"

if [ "$failures" -gt 0 ]; then
  for f in first.out second.out page.out; do echo "--- $f"; grep -v '^CONSOLE' "$work/$f" | tail -20; done
fi
exit $((failures > 0))
