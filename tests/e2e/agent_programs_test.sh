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
  ok=0
  for attempt in 1 2 3; do
    if "$here/scripts/install-agent-programs" "$programs"; then ok=1; break; fi
    echo "install of the Agents' programs failed (attempt $attempt)"
    sleep 5
  done
  [ "$ok" -eq 1 ] || { echo "FAIL: cannot install the Agents' programs"; exit 1; }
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

# ---- each Agent once, without a terminal ------------------------------------------------
bin="$programs/node_modules/.bin"
reply="Hello from the trial relay."
run_agent() {
  local name="$1"
  shift
  (cd "$home" && env HOME="$home" XDG_CONFIG_HOME="$home/.config" CODEX_HOME="$home/.codex" \
    CLAUDE_CONFIG_DIR="$home/.claude" timeout 120 "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err")
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$name exited $rc"
    tail -n 20 "$work/$name.out" "$work/$name.err"
  elif ! grep -qF "$reply" "$work/$name.out"; then
    fail "$name did not print the relay's reply"
    tail -n 20 "$work/$name.out" "$work/$name.err"
  else
    echo "ok: $name answered through the router"
  fi
}
run_agent claude "$bin/claude" -p "Say hello"
run_agent codex "$bin/codex" exec --skip-git-repo-check "Say hello"
run_agent opencode "$bin/opencode" run "Say hello"

# ---- what the relay saw -------------------------------------------------------------------
exec 7>&- 8>&-
wait "$services_pid"
log="$work/trial/relay-requests.jsonl"
for path in /v1/messages /v1/responses /v1/chat/completions; do
  seen="$(grep -F "\"target\":\"$path" "$log")"
  [ -n "$seen" ] || { fail "the relay saw no request to $path"; continue; }
  if echo "$seen" | grep -vqF "\"authorization\":\"Bearer $key\""; then fail "a request to $path came without the key"; fi
  if echo "$seen" | grep -vqF '"client_certificate":true'; then fail "a request to $path came without the device certificate"; fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all Agents accept their files"
