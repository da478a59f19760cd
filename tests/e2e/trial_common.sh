# What the trial runs share (sourced by the end-to-end tests and scripts/demo): a working
# folder with its background processes ended and removed on exit, failure counting, and the
# trial services started in the background.

# e2e_begin PREFIX: sets `work` (a fresh folder), `pids`, `failures`, fail() and the exit trap.
e2e_begin() {
  failures=0
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  pids=()
  trap e2e_end EXIT
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
e2e_end() {
  local pid
  exec 7>&- 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${work:-}" ] && rm -rf "$work"
}

# window_test_start PREFIX ARGS...: the start of a real-window test that is called as
#   TEST LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
# with its own arguments as ARGS. Outside the display it skips (77) when 127.0.0.1:19099
# already answers, fails without a built page in WEB_DIST and runs the test again under
# Xvfb. Inside it sets lorq_dev, program, dist, xvfb_run, shots and port, begins the
# working folder (e2e_begin PREFIX), empties SHOTS_DIR and starts the trial services.
window_test_start() {
  local prefix="$1"
  shift
  lorq_dev="$1"
  program="$2"
  dist="$3"
  xvfb_run="$4"
  shots="$5"
  port=19099
  if [ "${6:-}" != "--inside-display" ]; then
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "SKIP: 127.0.0.1:$port is in use by another program"
      exit 77
    fi
    [ -f "$dist/index.html" ] || { echo "FAIL: no built page in $dist"; exit 1; }
    exec "$xvfb_run" -a -s "-screen 0 1280x860x24" "$0" "$@" --inside-display
  fi
  e2e_begin "$prefix"
  rm -rf "$shots"
  mkdir -p "$shots"
  start_trial_services "$lorq_dev" "$work/services" || { echo "FAIL: no trial services"; exit 1; }
}

# start_trial_services LORQ_DEV DIR [--device-data DATA_DIR]: starts `lorq-dev trial-services`
# with its standard input on descriptor 7 (closing it stops the services and writes
# DIR/relay-requests.jsonl), waits up to 10 s for its line and keeps it in `trial_line`;
# sets `services_pid`. Fails when the services do not start.
start_trial_services() {
  local lorq_dev="$1" dir="$2"
  shift 2
  mkdir -p "$dir.run"
  mkfifo "$dir.run/in"
  "$lorq_dev" trial-services "$dir" "$@" <"$dir.run/in" >"$dir.run/out" 2>"$dir.run/err" &
  services_pid=$!
  pids+=("$services_pid")
  exec 7>"$dir.run/in"
  for _ in $(seq 100); do
    [ -s "$dir.run/out" ] && break
    sleep 0.1
  done
  trial_line="$(head -n 1 "$dir.run/out")"
  if [ -z "$trial_line" ]; then
    cat "$dir.run/err" >&2
    echo "the trial services did not start" >&2
    return 1
  fi
}

# install_agent_programs SCRIPTS_DIR DIR: the Agents' own programs into DIR with
# SCRIPTS_DIR/install-agent-programs; the registry fails now and then, so three tries.
# Needs the network: run it before the test leaves it.
install_agent_programs() {
  local attempt
  for attempt in 1 2 3; do
    "$1/install-agent-programs" "$2" && return 0
    echo "install of the Agents' programs failed (attempt $attempt)"
    sleep 5
  done
  echo "FAIL: cannot install the Agents' programs"
  return 1
}

# trial_field NAME: a member of the trial services' line.
trial_field() { printf '%s' "$trial_line" | sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

# trial_program_env HOME STATE RUNTIME: the program's environment in a trial, as NAME=VALUE
# lines: every folder it or GTK, Mesa and WebKit write to (the XDG ones) and every place the
# Agents' files are found (CLAUDE_CONFIG_DIR, CODEX_HOME, OPENCODE_CONFIG) inside HOME, STATE
# and RUNTIME, whatever the calling shell sets.
trial_program_env() {
  local home="$1"
  printf '%s\n' "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" \
    "XDG_CACHE_HOME=$home/.cache" "XDG_STATE_HOME=$2" "XDG_RUNTIME_DIR=$3" \
    "CLAUDE_CONFIG_DIR=$home/.claude" "CODEX_HOME=$home/.codex" "OPENCODE_CONFIG=$home/.config/opencode/opencode.json"
}

# trial_agent_lines HOME: the three command lines that run Claude Code, Codex and opencode
# against a trial home, as the demo prints them. Each sets every variable its Agent reads
# for its places (TMPDIR too: Claude Code probes file watching in a folder of its own there;
# and XDG_RUNTIME_DIR, where it keeps its cc-socks/), so that it works in any shell and
# touches only HOME. Makes the temporary and runtime folders they name, the runtime folder
# owner-only as programs require of it.
trial_agent_lines() {
  local home="$1" places
  mkdir -p "$home/tmp" "$home/run"
  chmod 700 "$home/run"
  places="$(printf 'HOME=%q XDG_CONFIG_HOME=%q XDG_DATA_HOME=%q XDG_STATE_HOME=%q XDG_CACHE_HOME=%q TMPDIR=%q XDG_RUNTIME_DIR=%q' \
    "$home" "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$home/tmp" "$home/run")"
  printf 'env %s CLAUDE_CONFIG_DIR=%q claude -p "Say hello"\n' "$places" "$home/.claude"
  printf 'env %s CODEX_HOME=%q codex exec --skip-git-repo-check "Say hello"\n' "$places" "$home/.codex"
  printf 'env %s OPENCODE_CONFIG=%q opencode run "Say hello"\n' "$places" "$home/.config/opencode/opencode.json"
}

# run_agents PROGRAMS_DIR HOME: the demo's three Agent lines, exactly as it prints them, each
# run once without a terminal (at most 120 s) with Claude Code, Codex and opencode from
# PROGRAMS_DIR first on the PATH, in a shell whose own XDG folders (the runtime folder too)
# and TMPDIR are elsewhere; each must exit 0 and print the trial relay's reply, and those
# folders must stay as they were. Their output goes to $work/<name>.out and .err.
run_agents() {
  local bin="$1/node_modules/.bin" home="$2" line name rc outside="$work/outside-agents"
  mkdir -p "$outside"/{config,data,state,cache,tmp}
  mkdir -p -m 700 "$outside/run"
  while IFS= read -r line; do
    case "$line" in
      *" claude "*) name=claude ;;
      *" codex "*) name=codex ;;
      *) name=opencode ;;
    esac
    (cd "$home" && env PATH="$bin:$PATH" XDG_CONFIG_HOME="$outside/config" XDG_DATA_HOME="$outside/data" \
      XDG_STATE_HOME="$outside/state" XDG_CACHE_HOME="$outside/cache" TMPDIR="$outside/tmp" \
      XDG_RUNTIME_DIR="$outside/run" timeout 120 bash -c "$line" </dev/null >"$work/$name.out" 2>"$work/$name.err")
    rc=$?
    if [ "$rc" -ne 0 ]; then
      fail "$name exited $rc"
      tail -n 20 "$work/$name.out" "$work/$name.err"
    elif ! grep -qF "Hello from the trial relay." "$work/$name.out"; then
      fail "$name did not print the relay's reply"
      tail -n 20 "$work/$name.out" "$work/$name.err"
    else
      echo "ok: $name answered through the router"
    fi
  done < <(trial_agent_lines "$home")
  if [ -n "$(find "$outside" -mindepth 2 -print -quit)" ]; then
    fail "the Agents wrote outside the trial home: $(find "$outside" -mindepth 2 | head -n 5 | tr '\n' ' ')"
  fi
}

# check_agent_requests LOG KEY: the trial relay's request log holds the Agents' model
# requests, each with KEY as bearer token and the device certificate.
check_agent_requests() {
  local log="$1" key="$2" path seen
  for path in /v1/messages /v1/responses /v1/chat/completions; do
    seen="$(grep -F "\"target\":\"$path" "$log")"
    [ -n "$seen" ] || { fail "the relay saw no request to $path"; continue; }
    if grep -vqF "\"authorization\":\"Bearer $key\"" <<<"$seen"; then fail "a request to $path came without the key"; fi
    if grep -vqF '"client_certificate":true' <<<"$seen"; then fail "a request to $path came without the device certificate"; fi
  done
}

# start_trial_program PROGRAM PAGE [NAME=VALUE ...]: starts the trial program against the
# trial services, in a home, state, runtime and data folder of its own under `work`, showing
# PAGE and recording the shell's test events; NAME=VALUE pairs are added to its environment.
# The Agents' folders are named inside that home too: the Agents' files are found through the
# account's home, not HOME, so without them a write would reach the real home.
# Sets `home`, `data`, `events` and `program_pid`; its output goes to $work/program.out.
start_trial_program() {
  local program="$1" page="$2"
  shift 2
  home="$work/home"
  data="$work/data"
  events="$work/events"
  mkdir -p "$home/.config" "$home/.claude" "$home/.codex"
  mkdir -p -m 700 "$data" "$work/run"
  local -a places
  mapfile -t places < <(trial_program_env "$home" "$work/state" "$work/run")
  env "${places[@]}" LORQ_ROUTER_DESKTOP_DATA_DIR="$data" LORQ_SHELL_TEST_PAGE_DIR="$page" LORQ_SHELL_TEST_EVENTS="$events" \
    LORQ_TRIAL_ENROLLMENT_BASE_URL="$(trial_field enrollment_base_url)" \
    LORQ_TRIAL_RELAY_BASE_URL="$(trial_field relay_base_url)" LORQ_TRIAL_ROOT_PEM_FILE="$(trial_field root_pem)" \
    "$@" "$program" >"$work/program.out" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}

# stop_trial_program [WHAT]: asks the trial program to end (SIGTERM, as a logout does), waits
# for it, and fails unless it exited 0 with no sanitizer's or runtime's complaint in its
# output. WHAT names the run in the failures.
stop_trial_program() {
  local what="${1:+$1: }" rc
  kill -TERM "$program_pid"
  for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$program_pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "${what}the program exited $rc"
  if grep -q 'AddressSanitizer\|runtime error\|terminate called' "$work/program.out"; then
    fail "${what}unclean run"
  fi
}
