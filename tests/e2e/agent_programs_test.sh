#!/usr/bin/env bash
# The Agents' own programs read the files we write: Claude Code, Codex and opencode, installed
# at pinned versions, each run once without a terminal against the router, which forwards to
# a trial relay over mutual TLS. Each must exit 0 with the relay's reply, and the relay must
# see the API key as a bearer token and the device certificate on every model request.
# Only loopback is reachable: inside a network namespace of its own where the system allows
# one, otherwise with every proxy variable pointed at a refusing address.
#
#   agent_programs_test.sh LORQ_DEV PROGRAMS_DIR [--isolated]
set -uo pipefail

lorq_dev="$1"
programs="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${3:-}" != "--isolated" ]; then
  # The install needs the registry, so it runs before the network goes away.
  source "$here/tests/e2e/trial_common.sh"
  install_agent_programs "$here/scripts" "$programs" || exit 1
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$lorq_dev" "$programs" --isolated
  fi
  echo "no network namespace here: proxies point at a refusing address instead"
  export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9
  export http_proxy="$HTTP_PROXY" https_proxy="$HTTPS_PROXY" all_proxy="$ALL_PROXY"
  # Loopback only is spared: the router is the one address the Agents may reach.
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
fi

source "$here/tests/e2e/trial_common.sh"
e2e_begin lorq-agents

# Waits up to 30 s for FILE to hold a line.
wait_line() {
  for _ in $(seq 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# ---- the trial relay and the router ------------------------------------------------------
mkdir -m 700 "$work/data"
start_trial_services "$lorq_dev" "$work/trial" --device-data "$work/data" || { echo "FAIL: no trial services"; exit 1; }
relay_url="$(trial_field relay_base_url)"

mkfifo "$work/router.in"
"$lorq_dev" router --listen 127.0.0.1:0 --relay "$relay_url" --anchor "$work/trial/root.pem" --data-dir "$work/data" \
  <"$work/router.in" >"$work/router.out" 2>"$work/router.err" &
pids+=($!)
exec 8>"$work/router.in"
wait_line "$work/router.out" || { cat "$work/router.err"; echo "FAIL: the router did not start"; exit 1; }
router="http://$(head -n 1 "$work/router.out")"
echo "router at $router, relay at $relay_url"

# ---- the Agents' files, written by the engine --------------------------------------------
home="$work/home"
mkdir -p "$home"
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
source "$here/tests/e2e/agent_files.sh"
write_agent_files "$lorq_dev" "$home" "$router" "$key" || { echo "FAIL: cannot write the Agents' files"; exit 1; }

for f in "$home/.claude/settings.json" "$home/.codex/config.toml" "$home/.codex/auth.json" \
  "$home/.config/opencode/opencode.json"; do
  [ -f "$f" ] || { fail "$f was not written"; continue; }
  if grep -q -- "$key" "$f" && [ "$(stat -c %a "$f")" != 600 ]; then fail "$f holds the key but is $(stat -c %a "$f")"; fi
done

# opencode's model carries its two token limits exactly as configured, nothing made up.
python3 - "$home/.config/opencode/opencode.json" <<'PY' || fail "opencode.json does not hold the two limits as configured"
import json, sys
models = json.load(open(sys.argv[1]))["provider"]["lorq-router"]["models"]
assert models["gpt-5"]["limit"] == {"context": 200000, "output": 32000}, models
PY

# ---- each Agent once, without a terminal ------------------------------------------------
run_agents "$programs" "$home"

# ---- what the relay saw -------------------------------------------------------------------
exec 7>&- 8>&-
wait "$services_pid"
check_agent_requests "$work/trial/relay-requests.jsonl" "$key"
# A model whose limits opencode takes answers once and ends: no run of requests that
# goes on until the time-out (as an output limit of one token makes it do).
chats="$(grep -cF '"target":"/v1/chat/completions' "$work/trial/relay-requests.jsonl")"
[ "$chats" -le 4 ] || fail "opencode sent $chats model requests for one prompt"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all Agents accept their files"
