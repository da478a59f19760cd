#!/usr/bin/env bash
# A manager session through `lorq-dev manager`, as its callers meet it: a key holding a
# control character (a NUL, a line break, ESC, DEL, a C1 character) is refused where a key
# enters (agent.models, agent.write, agent.cleanup.preview, agent.cleanup.write,
# apikey.usage) before anything is asked of the relay; and with a read-only state folder that holds no lock file
# (made read-only by a mount of its own, where this system lets a test make one), the
# operations that would make the lock and the cleanup preview, which makes none, each name
# the lock and why; and with the lock file there but the folder or lock open to others or
# without its owner's rights, which no chmod mends there, each names what is wrong; and with
# a read-only data folder that holds no state folder yet, each names the folder it cannot make.
# Usage: manager_refusals_test.sh LORQ_DEV
set -uo pipefail
lorq_dev="$1"
work="$(mktemp -d /tmp/lorq-manager-refusals-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The Agents' files in the scratch folder, never the account's own.
mkdir -p "$work/claude" "$work/codex" "$work/opencode"
export CLAUDE_CONFIG_DIR="$work/claude" CODEX_HOME="$work/codex" OPENCODE_CONFIG="$work/opencode/opencode.json"
export ASAN_OPTIONS="detect_leaks=0"
data="$work/data"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

session() { timeout 60 "$lorq_dev" manager --data-dir "$data" 2>>"$work/err"; }
# expect ANSWERS ID LINE: the answer of request ID is LINE.
expect() { grep -qxF "$3" <<<"$1" || fail "$2: expected [$3], got [$(grep "\"id\":\"$2\"" <<<"$1")]"; }

write_params='"agents":["claude"],"catalog_token":"c","model_config":{},"revision_token":"r","approve_managed_overwrite":false,"approve_codex_auth_change":false'
refused='"error":{"code":"INVALID_PARAMS","message":"api_key holds a control character"}}'
# Each key as its JSON text; the LF one also at the key's start and end.
keys=('sk-a\u0000b' 'sk-a\nb' '\nsk' 'sk\n' 'sk-a\r\nb' 'sk-a\tb' 'sk-a\u001bb' 'sk-a\u007fb' 'sk-a\u0085b')
: >"$work/keys"
ids=()
for n in "${!keys[@]}"; do
  key="\"api_key\":\"${keys[n]}\""
  {
    printf '%s\n' "{\"id\":\"models$n\",\"method\":\"agent.models\",\"params\":{\"owner\":\"cli\",\"agents\":[\"claude\"],$key}}"
    printf '%s\n' "{\"id\":\"write$n\",\"method\":\"agent.write\",\"params\":{$write_params,$key}}"
    printf '%s\n' "{\"id\":\"cleanup$n\",\"method\":\"agent.cleanup.preview\",\"params\":{\"agent\":\"claude\",$key}}"
    printf '%s\n' "{\"id\":\"cleanupwrite$n\",\"method\":\"agent.cleanup.write\",\"params\":{\"agent\":\"claude\",\"revision_token\":\"t\",\"approve_managed_overwrite\":true,$key}}"
    printf '%s\n' "{\"id\":\"usage$n\",\"method\":\"apikey.usage\",\"params\":{\"owner\":\"cli\",\"period\":\"7d\",$key}}"
  } >>"$work/keys"
  ids+=("models$n" "write$n" "cleanup$n" "cleanupwrite$n" "usage$n")
done
answers="$(session <"$work/keys")"
for id in "${ids[@]}"; do expect "$answers" "$id" "{\"id\":\"$id\",$refused"; done
# The same key without the character is no such refusal.
answer="$(echo '{"id":"models","method":"agent.models","params":{"owner":"cli","agents":["claude"],"api_key":"sk a b"}}' | session)"
grep -qF 'control character' <<<"$answer" && fail "a key with spaces refused: $answer"

# The state folder, made by a manager run that detects, then read-only without its lock file; a record
# in it, so that the cleanup preview gets as far as its lock.
state="$data/agent-transactions"
lock="$state/agent-operation.lock"
echo '{"id":"d","method":"agent.detect","params":{}}' | session >/dev/null
[ -f "$lock" ] || fail "no lock file after a detection"
rm -f "$lock"
echo '{}' >"$state/last-applied-model-config.json"
{
  printf '%s\n' '{"id":"detect","method":"agent.detect","params":{}}'
  printf '%s\n' "{\"id\":\"write\",\"method\":\"agent.write\",\"params\":{$write_params,\"api_key\":\"sk\"}}"
  printf '%s\n' '{"id":"cleanup","method":"agent.cleanup.preview","params":{"agent":"claude"}}'
} >"$work/requests"
if unshare -m true 2>/dev/null; then
  answers="$(unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" manager --data-dir "$3" <"$4"' \
    sh "$state" "$lorq_dev" "$data" "$work/requests" 2>>"$work/err")"
  details="\"details\":{\"path\":\"$lock\",\"rule\":"
  expect "$answers" detect "{\"id\":\"detect\",\"error\":{\"code\":\"CONFIG_INVALID\",\"message\":\"Agent detection failed\",${details}\"operation_lock_unopenable\"}}}"
  expect "$answers" write "{\"id\":\"write\",\"error\":{\"code\":\"WRITE_FAILED\",\"message\":\"Agent configuration write failed: Agent operation lock $lock cannot be opened\",${details}\"operation_lock_unopenable\"}}}"
  expect "$answers" cleanup "{\"id\":\"cleanup\",\"error\":{\"code\":\"MODEL_STATE_INVALID\",\"message\":\"Agent model state is invalid\",${details}\"operation_lock_missing\"}}}"
  [ ! -e "$lock" ] || fail "a lock file was made in the read-only folder"

  # The same read-only folder holding its lock file: a lock or folder that is not owner-only
  # cannot be made so there, and is named (mode, lock mode, the named path, detect's and the
  # write's rule, the cleanup preview's rule).
  : >"$lock"
  while read -r folder_mode lock_mode named rule cleanup_rule; do
    chmod "$lock_mode" "$lock"
    chmod "$folder_mode" "$state"
    answers="$(unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" manager --data-dir "$3" <"$4"' \
      sh "$state" "$lorq_dev" "$data" "$work/requests" 2>>"$work/err")"
    [ "$named" = folder ] && path="$state" || path="$lock"
    details="\"details\":{\"path\":\"$path\",\"rule\":"
    what="Agent operation lock $lock cannot be opened"
    [ "$named" = folder ] && what="Agent state folder $state cannot be made owner-only"
    expect "$answers" detect "{\"id\":\"detect\",\"error\":{\"code\":\"CONFIG_INVALID\",\"message\":\"Agent detection failed\",${details}\"$rule\"}}}"
    expect "$answers" write "{\"id\":\"write\",\"error\":{\"code\":\"WRITE_FAILED\",\"message\":\"Agent configuration write failed: $what\",${details}\"$rule\"}}}"
    [ "$cleanup_rule" = "${cleanup_rule#state_folder_}" ] && path="$lock" || path="$state"
    details="\"details\":{\"path\":\"$path\",\"rule\":"
    expect "$answers" cleanup "{\"id\":\"cleanup\",\"error\":{\"code\":\"MODEL_STATE_INVALID\",\"message\":\"Agent model state is invalid\",${details}\"$cleanup_rule\"}}}"
    [ "$(stat -c %04a "$state" "$lock" | tr '\n' ' ')" = "$folder_mode $lock_mode " ] ||
      fail "the modes changed in the read-only folder"
  done <<'ROWS'
0755 0600 folder state_folder_not_private state_folder_not_private
0700 0644 lock operation_lock_unopenable operation_lock_not_private
0700 0000 lock operation_lock_unopenable operation_lock_not_private
ROWS

  # A read-only data folder before the first Agent operation: the rest of its data there, no
  # state folder in it yet, and none can be made. Each operation that makes one names it
  # and why; a cleanup has nothing of ours to take back.
  fresh="$work/fresh-data"
  echo '{"id":"d","method":"agent.detect","params":{}}' | timeout 60 "$lorq_dev" manager --data-dir "$fresh" >/dev/null 2>>"$work/err"
  rm -rf "$fresh/agent-transactions"
  fresh_state="$fresh/agent-transactions"
  {
    printf '%s\n' '{"id":"detect","method":"agent.detect","params":{}}'
    printf '%s\n' "{\"id\":\"write\",\"method\":\"agent.write\",\"params\":{$write_params,\"api_key\":\"sk\"}}"
    printf '%s\n' '{"id":"render","method":"agent.render","params":{"agents":["claude"],"catalog_token":"t","model_config":{}}}'
    printf '%s\n' '{"id":"keep","method":"agent.recovery.keep","params":{}}'
    printf '%s\n' '{"id":"cleanup","method":"agent.cleanup.preview","params":{"agent":"claude"}}'
  } >"$work/fresh-requests"
  answers="$(unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" manager --data-dir "$1" <"$3"' \
    sh "$fresh" "$lorq_dev" "$work/fresh-requests" 2>>"$work/err")"
  details="\"details\":{\"path\":\"$fresh_state\",\"rule\":\"state_folder_uncreatable\"}"
  made="Agent configuration write failed: Agent state folder $fresh_state cannot be created"
  expect "$answers" detect "{\"id\":\"detect\",\"error\":{\"code\":\"CONFIG_INVALID\",\"message\":\"Agent detection failed\",$details}}"
  for id in write render keep; do
    expect "$answers" "$id" "{\"id\":\"$id\",\"error\":{\"code\":\"WRITE_FAILED\",\"message\":\"$made\",$details}}"
  done
  expect "$answers" cleanup '{"id":"cleanup","error":{"code":"AGENT_NOT_MANAGED","message":"Agent is not managed by VornelithRouter"}}'
  [ ! -e "$fresh_state" ] || fail "a state folder was made in the read-only data folder"
else
  echo "note: no mount namespace here; the read-only state folder is left to the engine's own tests"
fi

[ "$failed" = 0 ] && echo "PASS"
[ "$failed" = 0 ] || sed 's/^/  | /' "$work/err"
exit "$failed"
