#!/usr/bin/env bash
# The program's start-up and exit as a user sees them: with a fresh data folder it writes its
# start-up records, registers itself to start at login, its router answers /health and
# /version, and SIGTERM ends it through the quit flow (its router stopped, exit code 0); the
# tray's "Quit" with an unsaved draft asks the page first; a start at login switched off
# stays off; without any usable data folder and without a home folder it refuses to start.
# The tray's "Quit" is picked through the shell's test hooks, so that start runs HOOKED, the
# same program with the hooks.
# Usage: startup_test.sh PROGRAM HOOKED XVFB_RUN
set -uo pipefail

program="$1"
hooked="$2"
xvfb_run="$3"
port=19099
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# One GET on the router's loopback port; prints the answer's body.
http_get() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" "$port" >&3
  answer="$(timeout 10 cat <&3)"
  exec 3>&-
  printf '%s' "${answer#*$'\r\n\r\n'}"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if [ "${4:-}" != "--inside-display" ]; then
  if port_in_use; then
    echo "SKIP: 127.0.0.1:$port is in use by another program"
    exit 77
  fi
  # -ac: the start without a home folder runs as a user id of its own.
  "$xvfb_run" -a -s "-screen 0 1280x800x24 -ac" "$0" "$program" "$hooked" "$xvfb_run" --inside-display
  exit $?
fi

work="$(mktemp -d /tmp/lorq-e2e-XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"

# Start at login goes to a configuration folder of the test's own.
export XDG_CONFIG_HOME="$work/config"
entry="$XDG_CONFIG_HOME/autostart/com.lorq-router.desktop.desktop"
marker="$XDG_CONFIG_HOME/com.lorq-router.desktop/autostart-initialized"

# The records of an app.log, without the window's, on one line.
events_of() { grep -o '"event":"[a-z_.]*"' "$1" 2>/dev/null | grep -v '"app.window_' | sed 's/"event":"\(.*\)"/\1/' | tr '\n' ' '; }

# Waits up to 60 s for a record of EVENT in LOG while PID runs.
wait_event() {
  for _ in $(seq 600); do
    grep -q "\"event\":\"$3\"" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits up to 30 s for PID to end; its exit code goes to rc.
wait_exit() {
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    fail "still running 30 s after it was asked to end"
    kill -KILL "$1"
  fi
  wait "$1"
  rc=$?
}

# ---- A first start with a fresh data folder, ended by SIGTERM -----------------------------
mkdir -m 700 "$work/run"
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  "$program" >"$work/out" 2>&1 &
pid=$!
log="$work/data/lorq-router-logs/app.log"
wait_event "$pid" "$log" router.start_finished

events="$(events_of "$log")"
expected="app.starting app.ready router.start_requested router.start_finished "
[ "$events" = "$expected" ] || fail "start-up records: expected [$expected], got [$events]"

# The first start registered the program to start at login.
grep -qxF "[Desktop Entry]" "$entry" 2>/dev/null || fail "no autostart entry at $entry"
grep -qxF "Type=Application" "$entry" 2>/dev/null || fail "the autostart entry is no application entry"
grep -qxF "Exec=\"$(readlink -f "$program")\"" "$entry" 2>/dev/null ||
  fail "the autostart entry does not start the program: $(grep Exec "$entry" 2>/dev/null)"
[ "$(od -An -c "$marker" 2>/dev/null | tr -d ' ')" = '1\n' ] || fail "the marker does not hold 1 and a line feed"
grep '"event":"router.start_finished"' "$log" 2>/dev/null | grep '"outcome":"success"' >/dev/null ||
  fail "the router did not start: $(grep router.start_finished "$log" 2>/dev/null)"

health="$(http_get /health)"
case "$health" in
  *'"status":'*) ;;
  *) fail "/health answered [$health]" ;;
esac
version="$(http_get /version)"
case "$version" in
  *'"version":"0.6.1"'*) ;;
  *) fail "/version answered [$version]" ;;
esac

kill -TERM "$pid"
wait_exit "$pid"
[ "$rc" = 0 ] || fail "exit code after SIGTERM: expected 0, got $rc"
if grep -q 'terminate called\|AddressSanitizer\|runtime error' "$work/out"; then
  fail "unclean exit:"
  sed 's/^/  | /' "$work/out"
fi
port_in_use && fail "the router still listens after the exit"
# The signal went through the quit flow, which stopped the router this desktop ran.
events="$(events_of "$log")"
expected="app.starting app.ready router.start_requested router.start_finished app.quit router.stop_requested router.stop_finished "
[ "$events" = "$expected" ] || fail "records after SIGTERM: expected [$expected], got [$events]"

# ---- The tray's "Quit" with an unsaved draft; start at login switched off by the page -----
# The page switches start at login off, marks a draft unsaved and confirms the quit question.
mkdir "$work/page"
cat >"$work/page/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__LORQ_SHELL__;
shell.listen('agent-draft-quit-requested', () => {
  shell.invoke('draft_question_seen', {}).catch(() => shell.invoke('resolve_app_quit', { request: { confirmed: true } }));
})
  .then(() => shell.invoke('autostart_set', { enabled: false }))
  .then(() => shell.invoke('set_agent_draft_dirty', { request: { dirty: true } }))
  .then(() => shell.invoke('page_ready', {}))
  .catch(() => {});
</script></body></html>
HTML
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data2" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  LORQ_SHELL_TEST_EVENTS="$work/events2" LORQ_SHELL_TEST_PAGE_DIR="$work/page" "$hooked" >"$work/out2" 2>&1 &
pid=$!
log2="$work/data2/lorq-router-logs/app.log"
wait_event "$pid" "$log2" router.start_finished || fail "the second start did not start its router"
for _ in $(seq 300); do grep -qF 'Command page_ready not found' "$work/events2" 2>/dev/null && break; sleep 0.1; done
grep -qF '"value":false' "$work/events2" 2>/dev/null || fail "autostart_set false did not answer false"
[ -e "$entry" ] && fail "autostart_set false left the entry"
kill -USR2 "$pid"
wait_exit "$pid"
[ "$rc" = 0 ] || fail "exit code after the tray's Quit: expected 0, got $rc"
grep -qF 'Command draft_question_seen not found' "$work/events2" 2>/dev/null || fail "the page was not asked about its draft"
events="$(events_of "$log2" | sed 's/.*router.start_finished //')"
expected="settings.changed app.quit_requested app.quit router.stop_requested router.stop_finished "
[ "$events" = "$expected" ] || fail "records of the tray's Quit: expected [$expected], got [$events]"
port_in_use && fail "the router still listens after the tray's Quit"

# ---- A later start leaves start at login off --------------------------------------------
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data3" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  "$program" >"$work/out3" 2>&1 &
pid=$!
wait_event "$pid" "$work/data3/lorq-router-logs/app.log" router.start_finished
[ -e "$entry" ] && fail "a later start registered start at login again"
kill -TERM "$pid"
wait_exit "$pid"
[ "$rc" = 0 ] || fail "exit code of the later start: expected 0, got $rc"

# ---- A termination request at once, before the main loop runs: an orderly exit ---------
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/early" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  "$program" >"$work/out3" 2>&1 &
pid=$!
# The data folder appears once the program runs its own code, long before its main loop.
for _ in $(seq 2000); do [ -d "$work/early" ] && break; sleep 0.005; done
kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code after an early SIGTERM: expected 0, got $rc"

# ---- A FIFO in place of the application log: the program starts without its log --------
mkdir -p -m 700 "$work/fifo/lorq-router-logs"
mkfifo "$work/fifo/lorq-router-logs/app.log"
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/fifo" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  "$program" >"$work/out4" 2>&1 &
pid=$!
answered=""
for _ in $(seq 600); do
  port_in_use && answered="$(http_get /version)"
  case "$answered" in *'"version":"0.6.1"'*) break ;; esac
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
case "$answered" in
  *'"version":"0.6.1"'*) ;;
  *) fail "with a FIFO for app.log the router never answered /version" ;;
esac
kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
wait "$pid"

# ---- No data folder at all: no variable usable, no home, no password entry -------------
mkdir -m 700 "$work/run2"
chown 54321:54321 "$work/run2"
env -i PATH="$PATH" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$work/run2" ASAN_OPTIONS="$ASAN_OPTIONS" \
  LORQ_ROUTER_DESKTOP_DATA_DIR= APPDATA=relative XDG_DATA_HOME= \
  setpriv --reuid=54321 --regid=54321 --clear-groups "$program" >"$work/out2" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "a start without a data folder exited with 0"
grep -qxF "Failed to setup app: INVALID_PATH: user data directory is unavailable (no_data_folder)" "$work/out2" || {
  fail "no setup failure line:"
  sed 's/^/  | /' "$work/out2"
}

[ "$failures" -eq 0 ] && echo "start-up test passed"
exit $((failures > 0))
