#!/usr/bin/env bash
# The window's command dispatcher through lorq-dev invoke: its exact refusal texts (an
# unknown command, a missing key, a wrongly typed argument, an undeclared key in a request
# record, a facility outside the page's grant) with exit code 1, and a command that succeeds
# with 0.
# Usage: invoke_test.sh LORQ_DEV
set -uo pipefail

lorq_dev="$1"
failures=0
work="$(mktemp -d /tmp/lorq-invoke-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" XDG_STATE_HOME="$work/state"
export ASAN_OPTIONS="detect_leaks=0"

check() {  # label, expected exit code, expected line, command, [json]
  local label="$1" code="$2" expected="$3" out rc
  shift 3
  out="$(timeout 60 "$lorq_dev" invoke "$@" 2>"$work/err")"; rc=$?
  if [ "$rc" -ne "$code" ] || [ "$out" != "$expected" ]; then
    echo "FAIL: $label: expected [$code $expected], got [$rc $out]"
    sed 's/^/  | /' "$work/err"
    failures=$((failures + 1))
  fi
}

check "unknown command" 1 '"Command Set_Agent_Draft_Dirty not found"' Set_Agent_Draft_Dirty '{}'
check "missing key" 1 \
  '"invalid args `request` for command `set_agent_draft_dirty`: command set_agent_draft_dirty missing required key request"' \
  set_agent_draft_dirty '{}'
check "wrongly typed argument" 1 \
  '"invalid args `request` for command `set_agent_draft_dirty`: invalid type: string \"yes\", expected a boolean"' \
  set_agent_draft_dirty '{"request":{"dirty":"yes"}}'
check "undeclared key in a request record" 1 \
  '"invalid args `request` for command `set_agent_draft_dirty`: unknown field `extra`, expected `dirty`"' \
  set_agent_draft_dirty '{"request":{"dirty":true,"extra":1}}'
check "success" 0 'null' set_agent_draft_dirty '{"request":{"dirty":true},"ignored":[]}'
# The page's grant stands in front of the dispatcher, as in the window: a subscription stays
# in the page and a facility outside the grant never reaches the desktop.
check "event subscription" 0 'null' event:listen '{"event":"router-status","handler":1}'
check "facility outside the grant" 1 '"window:set_title not allowed"' window:set_title '{"title":"x"}'
check "facility granted but not served" 1 '"window:inner_size not allowed"' window:inner_size '{}'

# Identity commands on an empty data folder: the disconnected status creates the identity
# folder and its lock but no state; signing out then writes generation 1.
disconnected='"phase":"disconnected","user_id":null,"device_id":null,"expires_at":null,"revocation_pending":false,"error_code":null}'
check "identity status on an empty folder" 0 "{\"generation\":0,$disconnected" identity_status
modes="$(stat -c '%a' "$work/data/identity" "$work/data/identity/identity.lock" 2>&1 | tr '\n' ' ')"
if [ "$modes" != "700 600 " ] || [ -e "$work/data/identity/state.json" ]; then
  echo "FAIL: identity folder after status: modes [$modes], state.json present: $([ -e "$work/data/identity/state.json" ] && echo yes || echo no)"
  failures=$((failures + 1))
fi
check "identity sign-out" 0 "{\"generation\":1,$disconnected" identity_disconnect
state='{"schema_version":1,"generation":1,"active":null,"pending":null,"renewal":null,"revocations":[],"cancellations":[],"last_error":null}'
if [ "$(cat "$work/data/identity/state.json" 2>&1)" != "$state" ]; then
  echo "FAIL: state after sign-out: $(cat "$work/data/identity/state.json" 2>&1)"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "invoke test passed"
exit $((failures > 0))
