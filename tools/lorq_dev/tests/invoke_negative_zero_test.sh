#!/usr/bin/env bash
# `lorq-dev invoke` reads a command's arguments as the window's bridge does: "-0" stays apart
# from 0, so the model configuration's reader refuses it with its own message, as a command
# line argument and on a --session line alike; 0 itself passes that reader.
# Usage: invoke_negative_zero_test.sh LORQ_DEV
set -uo pipefail
lorq_dev="$1"
refusal='invalid type: floating point `-0.0`, expected u8'
args() { printf '{"modelConfig":{"version":%s},"agents":["claude"],"flowId":"x"}' "$1"; }
failed=0

out="$(timeout 60 "$lorq_dev" invoke agent_model_config_export "$(args -0)" 2>&1)"
[[ "$out" == *"$refusal"* ]] || { echo "FAIL: -0 as an argument: $out"; failed=1; }

out="$(printf 'agent_model_config_export %s\n' "$(args -0)" | timeout 60 "$lorq_dev" invoke --session 2>&1)"
[[ "$out" == *"$refusal"* ]] || { echo "FAIL: -0 on a session line: $out"; failed=1; }

out="$(timeout 60 "$lorq_dev" invoke agent_model_config_export "$(args 0)" 2>&1)"
[[ "$out" != *"floating point"* && "$out" == *MODEL_FLOW_EXPIRED* ]] || { echo "FAIL: 0: $out"; failed=1; }

[[ $failed == 0 ]] && echo "PASS"
exit $failed
