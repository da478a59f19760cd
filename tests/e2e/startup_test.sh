#!/usr/bin/env bash
# The program's start-up and exit as a user sees them: with a fresh data folder it writes its
# start-up records, its router answers /health and /version, and SIGTERM ends it with 0;
# without any usable data folder and without a home folder it refuses to start.
# Usage: startup_test.sh PROGRAM XVFB_RUN
set -uo pipefail

program="$1"
xvfb_run="$2"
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

if [ "${3:-}" != "--inside-display" ]; then
  if port_in_use; then
    echo "SKIP: 127.0.0.1:$port is in use by another program"
    exit 77
  fi
  # -ac: the start without a home folder runs as a user id of its own.
  "$xvfb_run" -a -s "-screen 0 1280x800x24 -ac" "$0" "$program" "$xvfb_run" --inside-display
  exit $?
fi

work="$(mktemp -d /tmp/lorq-e2e-XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"

# ---- A normal start with a fresh data folder, ended by SIGTERM ----------------------------
mkdir -m 700 "$work/run"
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  "$program" >"$work/out" 2>&1 &
pid=$!
log="$work/data/lorq-router-logs/app.log"
for _ in $(seq 600); do
  grep -q '"event":"router.start_finished"' "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done

events="$(grep -o '"event":"[a-z_.]*"' "$log" 2>/dev/null | grep -v '"app.window_' | sed 's/"event":"\(.*\)"/\1/' | tr '\n' ' ')"
expected="app.starting app.ready router.start_requested router.start_finished "
[ "$events" = "$expected" ] || fail "start-up records: expected [$expected], got [$events]"
grep '"event":"router.start_finished"' "$log" 2>/dev/null | grep -q '"outcome":"success"' ||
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
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  fail "still running 30 s after SIGTERM"
  kill -KILL "$pid"
fi
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code after SIGTERM: expected 0, got $rc"
if grep -q 'terminate called\|AddressSanitizer\|runtime error' "$work/out"; then
  fail "unclean exit:"
  sed 's/^/  | /' "$work/out"
fi
port_in_use && fail "the router still listens after the exit"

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
