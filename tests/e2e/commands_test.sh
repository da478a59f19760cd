#!/usr/bin/env bash
# The window's commands through lorq-dev invoke on a temporary data folder: the argument
# refusal texts, the credential commands and file (start-up removal of an unparseable
# file, a newer file kept and refused, the lock's time-out with its one audit record), the
# router, listen-address and occupant commands against the in-process manager, and the
# window and shell commands.
# Usage: commands_test.sh LORQ_DEV
set -uo pipefail

lorq_dev="$1"
failures=0
work="$(mktemp -d /tmp/lorq-commands-XXXXXX)"
trap 'rm -rf "$work"' EXIT
data="$work/data"
export LORQ_ROUTER_DESKTOP_DATA_DIR="$data" XDG_STATE_HOME="$work/state"
export ASAN_OPTIONS="detect_leaks=0"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

run() {  # [options...] command [json]: sets out and rc, stderr in $work/err
  out="$(timeout 60 "$lorq_dev" invoke "$@" 2>"$work/err")"; rc=$?
}

check() {  # label, expected exit code, expected line, invoke arguments...
  local label="$1" code="$2" expected="$3"
  shift 3
  run "$@"
  if [ "$rc" -ne "$code" ] || [ "$out" != "$expected" ]; then
    fail "$label: expected [$code $expected], got [$rc $out]"
    sed 's/^/  | /' "$work/err"
  fi
}

# A start of lorq-dev costs more than most commands, so the commands that need no start of
# their own go to one process: `ask` queues a command with what `check` would expect of it,
# and the function `session` sends the queued ones to one `lorq-dev invoke --session` and
# checks each answer; a last one that restarts (75) gives no answer and ends that process
# with 75.
asked=()
ask() {  # label, expected exit code, expected line, command, [json]
  asked+=("$1" "$2" "$3" "$4${5:+ $5}")
}
session() {  # [invoke options...]
  local i label code expected resolved answer ends=0 answers=()
  for ((i = 3; i < ${#asked[@]}; i += 4)); do printf '%s\n' "${asked[i]}"; done |
    timeout 120 "$lorq_dev" invoke "$@" --session >"$work/answers" 2>"$work/err"
  rc=$?
  mapfile -t answers <"$work/answers"
  for ((i = 0; i < ${#asked[@]}; i += 4)); do
    label="${asked[i]}" code="${asked[i + 1]}" expected="${asked[i + 2]}"
    answer="${answers[i / 4]:-}"
    if [ "$code" -eq 75 ]; then
      ends=75
      [ -z "$answer" ] || fail "$label: expected no answer, got [$answer]"
      continue
    fi
    resolved=false
    [ "$code" -eq 0 ] && resolved=true
    if [ "$answer" != "{\"resolved\":$resolved,\"value\":$expected}" ]; then
      fail "$label: expected [$code $expected], got [$answer]"
      sed 's/^/  | /' "$work/err"
    fi
  done
  [ "$rc" -eq "$ends" ] || { fail "session of ${asked[0]}: exit $rc"; sed 's/^/  | /' "$work/err"; }
  asked=()
}

refused() {  # command, key, json, reason
  ask "refusal $1 $3" 1 "\"invalid args \`$2\` for command \`$1\`: $4\"" "$1" "$3"
}

# ---- Argument refusals (no body runs, nothing is audited) ----
refused router_start owner '{}' 'command router_start missing required key owner'
refused router_start owner '{"owner":null}' 'invalid type: unit value, expected a string'
refused router_logs limit '{"limit":70000}' 'invalid value: integer `70000`, expected u16'
refused router_logs limit '{"limit":-1}' 'invalid value: integer `-1`, expected u16'
refused router_logs limit '{"limit":"5"}' 'invalid type: string \"5\", expected u16'
refused save_credential apiKey '{}' 'command save_credential missing required key apiKey'
refused save_credential apiKey '{"apiKey":["k"]}' 'invalid type: sequence, expected a string'
refused set_agent_draft_dirty request '{"request":{"dirty":null}}' 'invalid type: unit value, expected a boolean'
refused set_agent_draft_dirty request '{"request":[true,false]}' 'invalid length 2, expected fewer elements in array'
refused set_agent_draft_dirty request '{"request":[]}' 'invalid length 0, expected struct SetAgentDraftDirtyRequest with 1 element'
refused resolve_app_quit request '{"request":"yes"}' 'invalid type: string \"yes\", expected struct ResolveAppQuitRequest'
refused resolve_app_quit request '{"request":{}}' 'missing field `confirmed`'
refused resolve_app_quit request '{"request":{"confirmed":true,"why":1}}' 'unknown field `why`, expected `confirmed`'
refused window_visibility visible '{"visible":1}' 'invalid type: integer `1`, expected a boolean'
refused app_logs limit '{"limit":65536}' 'invalid value: integer `65536`, expected u16'
refused agent_cleanup_preview request '{"request":{}}' 'missing field `agent`'
refused agent_cleanup_write request '{"request":{"agent":"codex","revision_token":"t"}}' 'missing field `approve_managed_overwrite`'
refused agent_cleanup_write request '{"request":{"agent":"codex","x":1}}' 'unknown field `x`, expected one of `agent`, `revision_token`, `approve_managed_overwrite`'
refused set_native_language language '{"language":false}' 'invalid type: boolean `false`, expected a string'
ask "no argument needed" 0 '{"present":false,"fingerprint":"","saved_at":null}' get_credential '{"extra":1}'
session
if grep -q '"command.failed"' "$data/lorq-router-logs/app.log" 2>/dev/null; then
  fail "a refusal was audited"
fi

# ---- Credentials ----
run save_credential '{"apiKey":"  sk-test\n"}'
saved_at="$(printf '%s' "$out" | sed -n 's/^{"present":true,"fingerprint":"ZHQA","saved_at":"\([^"]*\)"}$/\1/p')"
if [ "$rc" -ne 0 ] || [ -z "$saved_at" ]; then fail "save_credential: [$rc $out]"; fi
expected_file="$(printf '{\n  "version": 1,\n  "saved_at": "%s",\n  "key": "sk-test"\n}' "$saved_at")"
[ "$(cat "$data/credentials.json")" = "$expected_file" ] || fail "credentials.json: $(cat "$data/credentials.json")"
[ "$(stat -c '%a' "$data" "$data/credentials.json" | tr '\n' ' ')" = "700 600 " ] || fail "credential modes"
check "get after save" 0 "$out" get_credential

# An unparseable file is removed at start-up with one notice; the command then finds none.
printf '{"version":1,"saved_at":' >"$data/credentials.json"
check "malformed file removed" 0 '{"present":false,"fingerprint":"","saved_at":null}' get_credential
[ "$(cat "$work/err")" = "VornelithRouter: removing malformed credential file" ] || fail "notice: $(cat "$work/err")"
[ -e "$data/credentials.json" ] && fail "malformed file still there"

# A newer file is kept and refused.
newer='{"version":2,"saved_at":"2027-01-15T08:00:00Z","key":"sk-next","scope":"all"}'
printf '%s' "$newer" >"$data/credentials.json"
invalid='{"code":"CREDENTIAL_INVALID","message":"credential file is malformed; save the credential again"}'
ask "newer file refused" 1 "$invalid" get_credential
ask "blank key refused" 1 "$invalid" save_credential '{"apiKey":" \t "}'
for control in '\u0000' '\n' '\r' '\t' '\u001b' '\u007f' '\u0085'; do
  ask "key holding $control refused" 1 "$invalid" save_credential "{\"apiKey\":\"sk-a${control}b\"}"
done
session
[ "$(cat "$data/credentials.json")" = "$newer" ] || fail "newer file, blank or control character save changed the file"
[ -s "$work/err" ] && fail "notice for a newer file: $(cat "$work/err")"

# A key saved with a control character before the store refused one reads as invalid and is kept.
earlier='{"version":1,"saved_at":"2027-01-15T08:00:00Z","key":"sk-a\nb"}'
printf '%s' "$earlier" >"$data/credentials.json"
check "earlier key holding LF refused" 1 "$invalid" get_credential
[ "$(cat "$data/credentials.json")" = "$earlier" ] || fail "earlier key holding LF: the file changed"
[ -s "$work/err" ] && fail "notice for an earlier key holding LF: $(cat "$work/err")"
printf '%s' "$newer" >"$data/credentials.json"

# The store's lock held for 3 s: the command gives up after 2 s, touching nothing.
before="$(grep -c '"code":"CREDENTIAL_LOCK_TIMEOUT"' "$data/lorq-router-logs/app.log")"
check "lock time-out" 1 '{"code":"CREDENTIAL_LOCK_TIMEOUT","message":"another credential operation is in progress"}' \
  --hold-credential-lock 3000 get_credential
after="$(grep -c '"code":"CREDENTIAL_LOCK_TIMEOUT"' "$data/lorq-router-logs/app.log")"
[ $((after - before)) -eq 1 ] || fail "lock time-out audit records: $((after - before))"
grep '"code":"CREDENTIAL_LOCK_TIMEOUT"' "$data/lorq-router-logs/app.log" | grep '"event":"command.failed"' >/dev/null ||
  fail "lock time-out is not a command.failed record"

check "delete" 0 '{"present":false,"fingerprint":"","saved_at":null}' delete_credential
[ -e "$data/credentials.json" ] && fail "file left after delete"
grep -q '"event":"credential.changed"' "$data/lorq-router-logs/app.log" || fail "no credential.changed record"
grep -q 'sk-test\|sk-next' "$data/lorq-router-logs/app.log" && fail "a key reached the log"

# ---- Router commands against the in-process manager ----
# The status scheduler's first pass starts with the application, so the snapshot is either
# the one before any poll or the one after that pass found the factory port free (this test
# has a network of its own).
run poll_snapshot
tail='"health":null,"health_stale":false,"status_error":null,"health_error":null,"release_observation":null}'
case "$rc $out" in
  "0 {\"revision\":0,\"status\":null,$tail" | \
    "0 {\"revision\":1,\"status\":{\"state\":\"absent\",\"listen_addr\":\"127.0.0.1:19099\"},$tail") ;;
  *) fail "snapshot at start: [$rc $out]" ;;
esac
ask "owner refused" 1 '{"code":"INVALID_PARAMS","message":"owner must be desktop"}' router_start '{"owner":"Desktop"}'
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
run --listen "127.0.0.1:$port" router_start '{"owner":"desktop"}'
case "$out" in
  "{\"state\":\"desktop_owned\",\"owner\":\"desktop\",\"listen_addr\":\"127.0.0.1:$port\",\"pid\":"*) ;;
  *) fail "router_start: [$rc $out]" ;;
esac
ask "versions" 0 '{"version":"0.6.1","management_protocol":"4"}' component_versions
ask "log limit 0" 1 '{"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"}' router_logs '{"limit":0}'
ask "log limit 201" 1 '{"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"}' router_logs '{"limit":201}'
ask "log limit 200" 0 '{"lines":[]}' router_logs '{"limit":200}'
session

# ---- Listen address and port occupant (the router is not running) ----
check "listen config without a file" 0 \
  '{"listen_addr":"127.0.0.1:19099","factory_default":"127.0.0.1:19099","overridden":false}' router_listen_config
printf '{"schema_version":1,"listen_addr":"127.0.0.1:19100"}' >"$data/listen-override.json"
ask "listen config of a stored override" 0 \
  '{"listen_addr":"127.0.0.1:19100","factory_default":"127.0.0.1:19099","overridden":true}' router_listen_config
# Only a reserved-port listen failure opens another port; the factory port always passes.
ask "override without a refused start" 1 \
  '{"code":"LISTEN_OVERRIDE_UNAVAILABLE","message":"listen override is only available after a reserved-port listen failure"}' \
  router_set_listen_override "{\"port\":$port}"
ask "override to the factory port restarts" 75 '' router_set_listen_override '{"port":19099}'
session
[ -e "$data/listen-override.json" ] && fail "the factory port left the override in place"
check "clear restarts" 75 '' router_clear_listen_override
[ "$(grep -c '"detail":{"result":"set"},"event":"settings.changed"' "$data/lorq-router-logs/app.log")" -eq 1 ] &&
  [ "$(grep -c '"detail":{"result":"clear"},"event":"settings.changed"' "$data/lorq-router-logs/app.log")" -eq 1 ] ||
  fail "listen override records: $(grep settings.changed "$data/lorq-router-logs/app.log")"
ask "port 0" 1 '{"code":"INVALID_PARAMS","message":"listen port must be between 1 and 65535"}' \
  router_set_listen_override '{"port":0}'
refused router_set_listen_override port '{"port":65536}' 'invalid value: integer `65536`, expected u16'
ask "terminate without an inspection" 1 \
  '{"code":"INVALID_PARAMS","message":"confirmation token does not match the inspected occupant"}' \
  router_force_terminate_occupant '{"request":{"confirmation_token":"tok"}}'

# ---- Window and shell ----
ask "paths" 0 "{\"data_dir\":\"$data\",\"log_directory\":\"$data/lorq-router-logs\",\"credentials_path\":\"$data/credentials.json\",\"can_prepare_for_uninstall\":false}" desktop_paths
ask "language refused" 1 '{"code":"INVALID_PARAMS","message":"language must be zh-CN or en"}' set_native_language '{"language":"EN"}'
ask "language" 0 'null' set_native_language '{"language":"en"}'
ask "app logs 0" 1 '{"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"}' app_logs '{"limit":0}'
ask "visibility" 0 'null' window_visibility '{"visible":false}'
session
grep -q '"detail":{"language":"en"},"event":"settings.changed"' "$data/lorq-router-logs/app.log" || fail "no language record"
run app_logs '{"limit":1}'
case "$out" in
  '{"records":[{"ts":"'*'","level":"info","event":"app.ready",'*) ;;
  *) fail "app_logs 1: [$rc $out]" ;;
esac

# ---- Diagnostics and the support bundle ----
run diagnostics_collect
case "$out" in
  '{"summary":"manager version=0.6.1 '*'"router_state":"absent"}') ;;
  *) fail "diagnostics_collect: [$rc $out]" ;;
esac
run diagnostics_snapshot
[ "$rc" -eq 0 ] && printf '%s' "$out" | python3 -c '
import json, sys
value = json.load(sys.stdin)
assert list(value) == sorted(value) and "summary" in value, value' || fail "diagnostics_snapshot: [$rc $out]"
rm -f "$data/last-diagnostics.json"
before="$(grep -c '"code":"DIALOG_CANCELLED"' "$data/lorq-router-logs/app.log")"
check "export cancelled" 1 '{"code":"DIALOG_CANCELLED","message":"export cancelled"}' export_support_bundle
[ "$(grep -c '"code":"DIALOG_CANCELLED"' "$data/lorq-router-logs/app.log")" -eq $((before + 1)) ] ||
  fail "cancelled export not audited once"
[ -s "$data/last-diagnostics.json" ] || fail "last-diagnostics.json not rewritten"
# A session log holding the fixture's key and token: the bundle carries it redacted.
secret_key="sk-live-0123456789abcdefghijklmnop"
secret_token="eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJlc2lnbmF0dXJl"
run save_credential "{\"apiKey\":\"$secret_key\"}"
printf 'request Authorization: Bearer %s\napi_key=%s token=%s\n' "$secret_key" "$secret_key" "$secret_token" \
  >"$data/lorq-router-logs/router-session.log"
check "export written" 0 "\"$work/bundle.zip\"" --save-to "$work/bundle.zip" export_support_bundle
python3 - "$work/bundle.zip" "$secret_key" "$secret_token" <<'PY' || fail "support bundle"
import sys, zipfile
bundle, key, token = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
with zipfile.ZipFile(bundle) as z:
    assert z.testzip() is None
    names = z.namelist()
    assert "last-diagnostics.json" in names, names
    assert any(name.endswith("router-session.log") for name in names), names
    for name in names:
        data = z.read(name)
        assert key not in data and token not in data, name
        assert b"credentials" not in name.encode(), name
PY

[ "$failures" -eq 0 ] && echo "commands test passed"
exit $((failures > 0))
