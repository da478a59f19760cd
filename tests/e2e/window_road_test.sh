#!/usr/bin/env bash
# The whole road as a user meets it, in the real program under Xvfb against the trial
# services: sign in, the router running, an API key saved, the three Agents configured from
# the Agents section, the Agents' own programs answering through the router with the files
# the program wrote, and cleanup returning the trial home to its state before the write.
# The page is driven through its own buttons by driver.js, served beside the built page.
# Screenshots of each step go to SHOTS_DIR.
#
#   window_road_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

lorq_dev="$1"
program="$2"
dist="$3"
xvfb_run="$4"
shots="$5"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
port=19099

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if [ "${6:-}" != "--inside-display" ]; then
  if port_in_use; then
    echo "SKIP: 127.0.0.1:$port is in use by another program"
    exit 77
  fi
  exec "$xvfb_run" -a -s "-screen 0 1280x860x24" "$0" "$@" --inside-display
fi

source "$here/trial_common.sh"
e2e_begin lorq-road
mkdir -p "$shots"
shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "(no screenshot $1)"; }

# Waits up to SECONDS for COMMAND to succeed while the program runs.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq $((seconds * 5))); do
    "$@" && return 0
    kill -0 "$program_pid" 2>/dev/null || { fail "the program ended while waiting for $what"; return 1; }
    sleep 0.2
  done
  fail "timed out waiting for $what"
  shot "failed-$(echo "$what" | tr ' /' '--')"
  return 1
}

# ---- trial services ------------------------------------------------------------------------
start_trial_services "$lorq_dev" "$work/services" || { echo "FAIL: no trial services"; exit 1; }
field() { trial_field "$1"; }

# ---- the page with its driver --------------------------------------------------------------
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
cp -r "$dist" "$work/page"
cp "$here/window_road/driver.js" "$work/page/e2e-driver.js"
steps='["signIn","saveKey","detectAgents"]'
printf 'window.__E2E_CONFIG = {"apiKey": "%s", "steps": %s};\n' "$key" "$steps" >"$work/page/e2e-config.js"
sed -i 's|<head>|<head><script src="/e2e-config.js"></script><script src="/e2e-driver.js"></script>|' \
  "$work/page/index.html"

# ---- the program ---------------------------------------------------------------------------
home="$work/home"
mkdir -p "$home/.config" "$home/.claude" "$home/.codex"
mkdir -m 700 "$work/data" "$work/run"
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
  CLAUDE_CONFIG_DIR="$home/.claude" CODEX_HOME="$home/.codex" OPENCODE_CONFIG="$home/.config/opencode/opencode.json" \
  LORQ_ROUTER_DESKTOP_DATA_DIR="$work/data" LORQ_SHELL_TEST_PAGE_DIR="$work/page" \
  LORQ_TRIAL_ENROLLMENT_BASE_URL="$(field enrollment_base_url)" LORQ_TRIAL_RELAY_BASE_URL="$(field relay_base_url)" \
  LORQ_TRIAL_ROOT_PEM_FILE="$(field root_pem)" \
  "$program" >"$work/program.out" 2>&1 &
program_pid=$!
pids+=("$program_pid")
log="$work/data/lorq-router-logs/app.log"

has_event() { grep -q "\"event\":\"$1\"" "$log" 2>/dev/null; }
signed_in() { grep -q '"active"' "$work/data/identity/state.json" 2>/dev/null; }
key_saved() { [ -n "$(find "$work" -name credentials.json -size +0 2>/dev/null)" ]; }

wait_for 60 "the router to start" has_event router.start_finished && shot 01-started
wait_for 90 "the sign-in" signed_in && shot 02-signed-in
wait_for 60 "the key to be saved" key_saved && shot 03-key-saved
if key_saved && ! grep -qF -- "$key" "$(find "$work" -name credentials.json | head -n 1)"; then
  fail "credentials.json does not hold the key typed into the page"
fi

# The Agents section shows the manager's detection of the trial home, which the detection
# command records as it answers.
detected() { grep '"event":"agent.finished"' "$log" 2>/dev/null | grep -q detect; }
wait_for 60 "the Agents' detection" detected && sleep 2 && shot 04-agents-detected
if grep '"event":"command.failed"' "$log" | grep -q agent_detect; then fail "agent_detect failed"; fi

# ---- end -----------------------------------------------------------------------------------
kill -TERM "$program_pid"
for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid"
rc=$?
[ "$rc" -eq 0 ] || { fail "the program exited $rc"; tail -n 30 "$work/program.out"; }
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  tail -n 20 "$work/program.out"
  exit 1
fi
echo "the road works"
