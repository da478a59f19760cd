#!/usr/bin/env bash
# The workbench's window commands through lorq-dev invoke on an empty data folder: the
# store commands end to end, send (its events printed) and regenerate against the fake
# router, the failure answers with their one command.failed record each, and the cancel
# record.
# Usage: commands_test.sh LORQ_DEV
set -uo pipefail

lorq_dev="$1"
failures=0
work="$(mktemp -d /tmp/lorq-workbench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" XDG_STATE_HOME="$work/state"
export ASAN_OPTIONS="detect_leaks=0"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

run() {  # command, [json]: sets out and rc
  out="$(timeout 60 "$lorq_dev" invoke "$@" 2>"$work/err")"
  rc=$?
}

expect() {  # label, expected exit code, expected output, command, [json]
  local label="$1" code="$2" expected="$3"
  shift 3
  run "$@"
  [ "$rc" -eq "$code" ] && [ "$out" = "$expected" ] || fail "$label: expected [$code $expected], got [$rc $out]"
}

expect "list of an empty store" 0 '{"assets":[],"conversations":[],"jobs":[],"messages":[],"selected_conversation_id":null}' \
  workbench_list
[ -d "$work/data/image-workbench/assets" ] && [ ! -e "$work/data/image-workbench/index.json" ] ||
  fail "an empty store writes no index"

run workbench_create
[ "$rc" -eq 0 ] || fail "create: $out"
id="$(printf '%s' "$out" | sed -n 's/.*"id":"\(c_[0-9a-f-]*\)".*/\1/p')"
[ "${#id}" -eq 38 ] || fail "create answered no conversation id: $out"
case "$out" in *'"selected_chat_model":null,"selected_image_model":null,"selected_size":"1024x1024","title":"新对话"'*) ;;
  *) fail "create answer: $out" ;; esac

expect "select" 0 "\"$id\"" workbench_select "{\"request\":{\"conversation_id\":\"$id\"}}"
expect "select of an unknown id" 1 '{"code":"WORKBENCH_FAILED","message":"the workbench operation failed"}' \
  workbench_select '{"request":{"conversation_id":"c_missing"}}'
expect "set options" 0 'null' workbench_set_options "{\"request\":{\"conversation_id\":\"$id\",\"size\":\"1792x1024\"}}"
expect "undeclared request key" 1 \
  '"invalid args `request` for command `workbench_set_options`: unknown field `model`, expected one of `conversation_id`, `chat_model`, `image_model`, `size`"' \
  workbench_set_options "{\"request\":{\"conversation_id\":\"$id\",\"model\":\"x\"}}"

# A 1x1 PNG header, imported twice: one record, one file.
png='[137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,1,0,0,0,1,8,6,0,0,0,31,21,196,137,0,0,0,1,73,69,78,68,174,66,96,130]'
run workbench_import_bytes "{\"request\":{\"bytes\":$png}}"
asset="$(printf '%s' "$out" | sed -n 's/.*"id":"\([0-9a-f]\{64\}\)".*/\1/p')"
[ "$rc" -eq 0 ] && [ -n "$asset" ] || fail "import: $out"
run workbench_import_bytes "{\"request\":{\"bytes\":$png}}"
[ "$(ls "$work/data/image-workbench/assets" | wc -l)" -eq 1 ] || fail "a second import made a second file"
expect "quote" 0 "{\"byte_len\":45,\"format\":\"png\",\"height\":1,\"id\":\"$asset\",\"source\":\"import\",\"width\":1}" \
  workbench_quote_asset "{\"request\":{\"asset_id\":\"$asset\"}}"
# The key is read before the router is looked for: with neither, the missing key is named.
expect "send without a key or a router" 1 '{"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"}' \
  workbench_send "{\"request\":{\"conversation_id\":\"$id\",\"text\":\"hi\",\"force_image\":false}}"
# Send and regenerate against the fake router, which runs inside the harness process.
fake="$work/fake"
mkdir -p "$fake"
printf 'Sure, drawing it.\n```image\n{"action":"generate","prompt":"a red fox","size":"1024x1024"}\n```' >"$fake/chat.txt"
python3 -c "import sys; sys.stdout.buffer.write(bytes($png))" >"$fake/image.png"
run save_credential '{"apiKey":"sk-wb-harness-key"}'
[ "$rc" -eq 0 ] || fail "save_credential: $out"
expect "the router's models" 0 'null' workbench_set_options \
  "{\"request\":{\"conversation_id\":\"$id\",\"chat_model\":\"gemini-3.8-flash\",\"image_model\":\"ag/gemini-3.1-flash-image\"}}"
run --fake-router "$fake" --print-events workbench_send \
  "{\"request\":{\"conversation_id\":\"$id\",\"text\":\" draw a fox \u00e9\",\"force_image\":false}}"
[ "$rc" -eq 0 ] || fail "send: $out"
events="$(printf '%s\n' "$out" | sed '$d' | sed -n 's/^{"event":"\([a-z-]*\)".*/\1/p' | uniq | tr '\n' ' ')"
[ "$events" = "workbench-phase workbench-chat-delta workbench-phase workbench-image-status workbench-operation-done " ] ||
  fail "send events: $events"
grep -q '"event":"workbench-chat-delta","payload":{.*"visible_text":"Sure, drawing it."' <<<"$out" ||
  fail "the chat delta is not the answer's visible text: $out"
list="$(printf '%s\n' "$out" | tail -n 1)"
job="$(printf '%s' "$list" | sed -n 's/.*"id":"\(j_[0-9a-f-]*\)".*/\1/p')"
[ -n "$job" ] || fail "send answered no job: $list"
case "$list" in *'"status":"succeeded"'*'"visible_text":"draw a fox é"'*) ;; *) fail "send answer: $list" ;; esac
[ "$(ls "$work/data/image-workbench/assets" | wc -l)" -eq 1 ] || fail "the generated image is not the one stored asset"
run --fake-router "$fake" workbench_regenerate "{\"request\":{\"conversation_id\":\"$id\",\"job_id\":\"$job\"}}"
[ "$rc" -eq 0 ] || fail "regenerate: $out"
[ "$(printf '%s' "$out" | sed -n 's/^{"assets":\[.*\],"jobs":\[.*\],"messages":\[.*\]}$/ok/p')" = ok ] ||
  fail "regenerate answer keys: $out"
rm "$fake/image.png"
expect "regenerate with a failing image request" 1 \
  '{"code":"WORKBENCH_IMAGE_FAILED","message":"the image request failed"}' \
  --fake-router "$fake" workbench_regenerate "{\"request\":{\"conversation_id\":\"$id\",\"job_id\":\"$job\"}}"

expect "cancel" 0 'null' workbench_cancel
expect "delete" 0 '{"conversations":[],"selected_conversation_id":null}' \
  workbench_delete "{\"request\":{\"conversation_id\":\"$id\"}}"
[ -z "$(ls "$work/data/image-workbench/assets")" ] || fail "delete kept an image nothing names"
expect "rebuild" 0 '{"version":1}' workbench_rebuild

log="$("$lorq_dev" log-read 200 2>/dev/null | grep -v '"component":"lifecycle"')"
expected_log='{"level":"error","event":"command.failed","component":"command","code":"WORKBENCH_FAILED","outcome":"failure"}
{"level":"error","event":"command.failed","component":"command","code":"CREDENTIAL_NOT_FOUND","outcome":"failure"}
{"level":"info","event":"credential.changed","component":"credential","stage":"save","outcome":"success","detail":{"result":"saved"}}
{"level":"info","event":"workbench.finished","component":"workbench","stage":"send","outcome":"success","detail":{"bytes":"14","result":"send"}}
{"level":"error","event":"command.failed","component":"command","code":"WORKBENCH_IMAGE_FAILED","outcome":"failure"}
{"level":"info","event":"workbench.finished","component":"workbench","stage":"cancel","outcome":"cancelled","detail":{"result":"cancel"}}'
[ "$(printf '%s\n' "$log" | sed 's/^{"ts":"[^"]*",/{/')" = "$expected_log" ] || fail "app.log records: $log"

for command in workbench_readiness workbench_refresh_catalogs workbench_list workbench_create workbench_select \
  workbench_delete workbench_set_options workbench_pick_reference workbench_import_bytes workbench_quote_asset \
  workbench_send workbench_regenerate workbench_cancel workbench_save_asset workbench_rebuild; do
  run "$command" '{}'
  case "$out" in *"not found"*) fail "$command has no body: $out" ;; esac
done

[ "$failures" -eq 0 ] && echo "workbench commands test passed"
exit $((failures > 0))
