#!/usr/bin/env bash
# The window's own calls in the real program under Xvfb: a page in place of the built one
# invokes the router, listen-address, occupant, version, log, credential, usage and Agent
# commands through the script bridge, and every one is answered by its body (no "Command …
# not found"), with the answers the running program gives. An XEmbed tray runs on the display,
# as on a desktop with one: the tray icon docks there once, and GTK and GDK report nothing
# critical all the while.
# Usage: window_commands_test.sh PROGRAM XVFB_RUN TRAY_HOST
set -uo pipefail

program="$1"
xvfb_run="$2"
tray_host="$3"
port=19099
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if [ "${4:-}" != "--inside-display" ]; then
  if port_in_use; then
    echo "SKIP: 127.0.0.1:$port is in use by another program"
    exit 77
  fi
  "$xvfb_run" -a -s "-screen 0 1280x800x24" "$0" "$program" "$xvfb_run" "$tray_host" --inside-display
  exit $?
fi

work="$(mktemp -d /tmp/lorq-window-commands-XXXXXX)"
tray_pid=""
trap '[ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$tray_host" >"$work/tray" 2>&1 &
tray_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$work/tray" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$work/tray" || fail "the tray host did not start: $(cat "$work/tray")"
export ASAN_OPTIONS="detect_leaks=0"
mkdir -m 700 "$work/run" "$work/page"
cat >"$work/page/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__LORQ_SHELL__;
const calls = [
  ['router_status', {}], ['router_health', {}], ['poll_snapshot', {}], ['router_listen_config', {}],
  ['router_inspect_occupant', {}], ['router_force_terminate_occupant', { request: { confirmation_token: 'tok' } }],
  ['router_cancel_release_observation', {}], ['component_versions', {}], ['router_logs', { limit: 5 }],
  ['get_credential', {}], ['apikey_usage', { request: { period: '1h' } }], ['agent_detect', {}],
  ['agent_models', { request: { agents: ['claude'] } }], ['agent_model_flow_destroy', { flowId: 'flow' }],
  ['page_ready', {}],
];
calls.reduce((done, [command, args]) => done.then(() => shell.invoke(command, args).catch(() => {})), Promise.resolve());
</script></body></html>
HTML
LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" \
  XDG_CONFIG_HOME="$work/config" LORQ_SHELL_TEST_EVENTS="$work/events" LORQ_SHELL_TEST_PAGE_DIR="$work/page" \
  "$program" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -qF 'Command page_ready not found' "$work/events" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -qF 'Command page_ready not found' "$work/events" 2>/dev/null || fail "the page's calls did not all finish"
replies="$(grep '^bridge-reply ' "$work/events" 2>/dev/null)"
[ "$(printf '%s\n' "$replies" | grep -c 'not found')" -eq 1 ] ||
  fail "commands without a body: $(printf '%s\n' "$replies" | grep 'not found')"
expect_reply() {  # label, text of the answer
  grep -qF -- "$2" <<<"$replies" || fail "$1: no reply holding $2"
}
expect_reply "listen config" '"listen_addr":"127.0.0.1:19099","factory_default":"127.0.0.1:19099","overridden":false'
expect_reply "occupant of the router's own port" 'OCCUPANT'
expect_reply "termination without an inspection" 'confirmation token does not match the inspected occupant'
expect_reply "versions" '"version":"0.6.1","management_protocol":"4"'
expect_reply "usage without a key" 'credential is not configured'
expect_reply "flow id" 'model flow is invalid'

kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { fail "still running after SIGTERM"; kill -KILL "$pid"; }
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || { fail "exit code $rc"; tail -n 20 "$work/out"; }
docks="$(grep -c '^dock ' "$work/tray")"
[ "$docks" -eq 1 ] || fail "the tray icon docked $docks times, not once"
if grep -E '(Gdk|Gtk)-CRITICAL' "$work/out"; then fail "GTK reported a critical fault"; fi
if [ "$failures" -eq 0 ]; then
  echo "window commands test passed"
else
  echo "the page's replies:"
  cut -c1-400 <<<"$replies"
fi
exit $((failures > 0))
