#!/usr/bin/env bash
# The whole road as a user meets it, in the real program under Xvfb against the trial
# services: sign in, the router running, an API key saved, the three Agents configured from
# the Agents section (models from the relay's catalog, preview, write), the Agents' own
# programs answering through the router with the files the program wrote, and cleanup from
# the window returning the trial home to its state before the write.
# The page is driven through its own buttons by driver.js, served beside the built page; at
# each checkpoint it waits until the test has taken its screenshot (SHOTS_DIR) or done its
# part. Only loopback is reachable: the whole run happens in a network namespace of its own
# where the system allows one, otherwise with every proxy variable pointed at a refusing
# address.
#
#   window_road_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR PROGRAMS_DIR
set -uo pipefail

lorq_dev="$1"
program="$2"
dist="$3"
xvfb_run="$4"
shots="$5"
programs="$(realpath -m "$6")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
port=19099

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
case "${LORQ_ROAD_STAGE:-}" in
  "")
    # The install needs the registry, so it runs before the network goes away.
    source "$here/trial_common.sh"
    install_agent_programs "$here/../../scripts" "$programs" || exit 1
    if unshare -rn true 2>/dev/null; then
      export LORQ_ROAD_STAGE=isolated
      exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
    fi
    echo "no network namespace here: proxies point at a refusing address instead"
    if port_in_use; then
      echo "SKIP: 127.0.0.1:$port is in use by another program"
      # A CI run never passes without the window's road.
      [ "${CI:-}" = true ] && { echo "FAIL: a skip fails when CI=true"; exit 1; }
      exit 77
    fi
    export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9
    export http_proxy="$HTTP_PROXY" https_proxy="$HTTPS_PROXY" all_proxy="$ALL_PROXY"
    # Loopback only is spared: the trial services and the router are the addresses in use.
    export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
    export LORQ_ROAD_STAGE=isolated
    exec "$0" "$@"
    ;;
  isolated)
    export LORQ_ROAD_STAGE=display
    exec "$xvfb_run" -a -s "-screen 0 1280x860x24" "$0" "$@"
    ;;
esac

source "$here/trial_common.sh"
e2e_begin lorq-road
rm -rf "$shots"
mkdir -p "$shots"
shot_count=0
shot() {
  shot_count=$((shot_count + 1))
  import -window root "$shots/$(printf %02d "$shot_count")-$1.png" 2>/dev/null || echo "(no screenshot $1)"
}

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
  shot "failed-$(echo "$what" | tr " /'" '---')"
  return 1
}

# ---- trial services ------------------------------------------------------------------------
start_trial_services "$lorq_dev" "$work/services" || { echo "FAIL: no trial services"; exit 1; }
field() { trial_field "$1"; }

# ---- the page with its driver --------------------------------------------------------------
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
router="http://127.0.0.1:$port"
source "$here/driven_page.sh"
make_driven_page "$dist" "$work/page"
mkdir "$work/page/e2e-ack"
cp "$here/window_road/driver.js" "$work/page/e2e-driver.js"
steps='["signIn","saveKey","usage","detectAgents","modelsClaude","writeClaude","modelsOpenCode","writeOpenCode",'
steps+='"modelsCodex","writeCodex","agentsAnswered","cleanUpClaude","cleanUpOpenCode","cleanUpCodex"]'
printf 'window.__E2E_CONFIG = {"apiKey": "%s", "routerUrl": "%s", "steps": %s};\n' "$key" "$router" "$steps" \
  >"$work/page/e2e-config.js"
sed -i 's|<head>|<head><script src="/e2e-config.js"></script>|' "$work/page/index.html"

# ---- the program ---------------------------------------------------------------------------
home="$work/home"
mkdir -p "$home/.config" "$home/.claude" "$home/.codex"
# A setting of the user's own, which the write keeps and cleanup leaves as it was.
printf '{"theme":"dark"}\n' >"$home/.claude/settings.json"
chmod 600 "$home/.claude/settings.json"
mkdir -m 700 "$work/data" "$work/run"
agent_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" CLAUDE_CONFIG_DIR="$home/.claude" CODEX_HOME="$home/.codex"
  OPENCODE_CONFIG="$home/.config/opencode/opencode.json")
env "${agent_env[@]}" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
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

wait_for 60 "the router to start" has_event router.start_finished && shot started
wait_for 90 "the sign-in" signed_in && shot signed-in
wait_for 60 "the key to be saved" key_saved && shot key-saved
if key_saved && ! grep -qF -- "$key" "$(find "$work" -name credentials.json | head -n 1)"; then
  fail "credentials.json does not hold the key typed into the page"
fi

# Every file and folder below the trial home: type, mode, size and content digest.
snapshot() {
  (cd "$home" && find . -mindepth 1 -printf '%y %m %s %p\n' | sort -k4 | while read -r type mode size path; do
    digest=-
    [ "$type" = f ] && digest="$(sha256sum "$path" | cut -d' ' -f1)"
    # A folder's size is the file system's business.
    [ "$type" = d ] && size=-
    echo "$path $type $mode $size $digest"
  done)
}

# ---- what the write left in the trial home -------------------------------------------------
# check_file PATH TEXT...: PATH exists, owner-only, and holds each TEXT.
check_file() {
  local path="$home/$1"
  shift
  [ -f "$path" ] || { fail "${path#"$work"/} was not written"; return; }
  [ "$(stat -c %a "$path")" = 600 ] || fail "${path#"$work"/} is $(stat -c %a "$path"), not owner-only"
  for text in "$@"; do
    grep -qF -- "$text" "$path" || fail "${path#"$work"/} does not hold $text"
  done
}
check_written() {
  case "$1" in
    claude) check_file .claude/settings.json "$router" "$key" claude-sonnet-4-5 claude-haiku-4-5 '"theme": "dark"' ;;
    opencode) check_file .config/opencode/opencode.json "$router" "$key" '"gpt-5"' ;;
    codex)
      check_file .codex/config.toml "$router" gpt-5-codex
      check_file .codex/auth.json "$key"
      ;;
  esac
}

# ---- the driver's checkpoints --------------------------------------------------------------
# At each checkpoint the test takes its screenshot, does the checks that belong there, and
# then lets the driver go on.
checkpoint() {
  local name="$1"
  echo "$(date +%T) $name"
  case "$name" in
    agents-detected) snapshot >"$work/before-write" ;;
    agents-configured)
      snapshot >"$work/after-write"
      run_agents "$programs" "$home"
      snapshot >"$work/after-agents"
      ;;
  esac
  shot "$name"
  case "$name" in *-written) check_written "${name%-written}" ;; esac
  touch "$work/page/e2e-ack/$name"
}
driver_line() { grep -ao "E2E-[A-Z]* .*\|E2E-DONE" "$work/program.out" 2>/dev/null; }
handled=0
follow_driver() {
  local lines line
  lines="$(driver_line | grep '^E2E-CHECKPOINT ' | cut -d' ' -f2)"
  while [ "$handled" -lt "$(printf '%s' "$lines" | grep -c .)" ]; do
    handled=$((handled + 1))
    line="$(printf '%s\n' "$lines" | sed -n "${handled}p")"
    checkpoint "$line"
  done
  driver_line | grep '^E2E-DONE\|^E2E-FAILED ' >/dev/null
}
wait_for 900 "the driver to walk the road" follow_driver
if driver_line | grep '^E2E-FAILED ' >/dev/null; then
  shot driver-failed
  fail "the page driver: $(driver_line | grep '^E2E-FAILED ' | cut -d' ' -f2-)"
fi
driver_line | grep '^E2E-DONE' >/dev/null || fail "the page driver did not finish: $(driver_line | tail -n 1)"

if grep '"event":"command.failed"' "$log" | grep agent_detect >/dev/null; then fail "agent_detect failed"; fi

# ---- the trial home after cleanup ----------------------------------------------------------
# Every entry from before the write is back byte for byte with its mode; what the write
# created is gone. Left besides: what the Agents' own programs made while they ran, and the
# backups cleanup keeps on purpose (owner-only, as they may hold the key).
if [ -f "$work/before-write" ] && [ -f "$work/after-agents" ]; then
  snapshot >"$work/after-cleanup"
  python3 - "$work/before-write" "$work/after-write" "$work/after-agents" "$work/after-cleanup" <<'PY' || fail "cleanup did not return the trial home to its state before the write"
import re, sys
def read(path):
    entries = {}
    for line in open(path):
        name, rest = line.rstrip("\n").split(" ", 1)
        entries[name] = rest
    return entries
before, written, ran, cleaned = (read(p) for p in sys.argv[1:5])
bad = []
for name, state in before.items():
    if cleaned.get(name) != state:
        bad.append(f"{name}: was [{state}], now [{cleaned.get(name, 'gone')}]")
backup = re.compile(r"\.bak-[^/]+$")
for name in cleaned.keys() - before.keys():
    kind, mode = cleaned[name].split()[:2]
    if backup.search(name):
        if kind != "f" or mode != "600":
            bad.append(f"{name}: a backup that is not an owner-only file ({kind} {mode})")
    elif name in written and kind != "d":
        bad.append(f"{name}: written by the program and still there after cleanup")
    elif name not in written and name not in ran:
        bad.append(f"{name}: made by cleanup")
for line in bad:
    print("  " + line)
sys.exit(1 if bad else 0)
PY
fi

# ---- end -----------------------------------------------------------------------------------
kill -TERM "$program_pid"
for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid"
rc=$?
[ "$rc" -eq 0 ] || { fail "the program exited $rc"; tail -n 30 "$work/program.out"; }

# What the relay saw of the Agents' requests: the key as bearer token, the device certificate.
exec 7>&-
wait "$services_pid"
check_agent_requests "$work/services/relay-requests.jsonl" "$key"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  echo "commands that failed:"
  grep '"event":"command.failed"' "$log" | tail -n 10
  tail -n 20 "$work/program.out"
  exit 1
fi
echo "the road works"
