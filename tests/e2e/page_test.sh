#!/usr/bin/env bash
# The built page in the real program's window under Xvfb, with a fresh data folder each run:
# the Router section shows the running embedded router with its address, Stop and Start work
# from the page, the Settings section shows the program's version; a port held by another
# process shows the occupant panel; an API key saved from the page reaches the real
# credential store and the Chat images section opens on the real workbench store; an image
# pasted into its composer is imported and shown as the reference chip.
#
# The page is this build's own dist/ folder, served by the test builds' page-folder hook with
# a driver script added (tests/e2e/page/driver.js); the driver reports each step as a command
# name, which the shell's test events record. Screenshots go to OUTPUT.
# Usage: page_test.sh PROGRAM XVFB_RUN DIST OUTPUT
set -uo pipefail

program="$1"
xvfb_run="$2"
dist="$3"
output="$4"
here="$(cd "$(dirname "$0")" && pwd)"
port=19099
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if [ "${5:-}" != "--inside-display" ]; then
  if port_in_use; then
    echo "SKIP: 127.0.0.1:$port is in use by another program"
    exit 77
  fi
  [ -f "$dist/index.html" ] || { echo "FAIL: no built page in $dist"; exit 1; }
  "$xvfb_run" -a -s "-screen 0 1280x860x24" "$0" "$program" "$xvfb_run" "$dist" "$output" --inside-display
  exit $?
fi

work="$(mktemp -d /tmp/lorq-page-e2e-XXXXXX)"
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$output"
mkdir -m 700 "$work/run"

source "$here/driven_page.sh"

# The page folder of one scenario: the built page with the driver, its scenario in front.
make_page() {
  local page="$work/page-$1"
  make_driven_page "$dist" "$page"
  { printf 'const SCENARIO = "%s";\n' "$1"; cat "$here/page/driver.js"; } >"$page/e2e-driver.js"
  printf '%s' "$page"
}

# Runs the program on SCENARIO until the driver is done or failed (at most 180 s), taking a
# screenshot whenever the driver asks for one; the steps end up in $work/steps-SCENARIO.
run_scenario() {
  local scenario="$1" data="$work/data-$1" events="$work/events-$1" page shots=0
  page="$(make_page "$scenario")"
  LORQ_ROUTER_DESKTOP_DATA_DIR="$data" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state-$1" \
    LORQ_SHELL_TEST_EVENTS="$events" LORQ_SHELL_TEST_PAGE_DIR="$page" "$program" >"$work/out-$1" 2>&1 &
  local pid=$!
  for _ in $(seq 1800); do
    kill -0 "$pid" 2>/dev/null || break
    local steps asked name
    steps="$(driver_steps "$events")"
    asked="$(printf '%s\n' "$steps" | grep -c '^shot ')"
    while [ "$shots" -lt "$asked" ]; do
      shots=$((shots + 1))
      name="$(printf '%s\n' "$steps" | grep '^shot ' | sed -n "${shots}p" | cut -d' ' -f2)"
      import -window root "$output/$name.png" 2>/dev/null || fail "no screenshot $name"
    done
    grep -q '^\(done\|failed\) ' <<<"$steps" && break
    sleep 0.1
  done
  driver_steps "$events" >"$work/steps-$scenario"
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if grep -q 'AddressSanitizer\|runtime error\|terminate called' "$work/out-$1"; then
    fail "$scenario: unclean run"
    sed 's/^/  | /' "$work/out-$1" | head -40
  fi
  grep -q '^failed ' "$work/steps-$scenario" && fail "$scenario: $(grep '^failed ' "$work/steps-$scenario")"
  grep -q '^done ' "$work/steps-$scenario" || fail "$scenario: the driver did not finish: $(tr '\n' ';' <"$work/steps-$scenario")"
}

step() { grep "^$2 " "$work/steps-$1" | head -1 | cut -d' ' -f2-; }

# ---- The embedded router: running with its address, stopped and started from the page --------
run_scenario router
running="$(step router running)"
echo "router: running: $running"
case "$running" in
  "Router is stopped|"* | "Starting router|"* | "Router failed to start|"*) fail "router: the running router showed [$running]" ;;
  *"|127.0.0.1:$port") ;;
  *) fail "router: the running router showed [$running]" ;;
esac
[ "$(step router stopped)" = "Router is stopped" ] || fail "router: after Stop the heading read [$(step router stopped)]"
case "$(step router restarted)" in
  *"|127.0.0.1:$port") ;;
  *) fail "router: after Start the section showed [$(step router restarted)]" ;;
esac
[ "$(step router version)" = "0.6.1" ] || fail "router: no version 0.6.1 in the Settings section"
log="$work/data-router/lorq-router-logs/app.log"
grep -o '"event":"router\.[a-z_]*"' "$log" | tr '\n' ' ' | grep 'stop_requested.*stop_finished.*start_requested.*start_finished' >/dev/null ||
  fail "router: the app log has no stop and start from the page: $(grep -o '"event":"router\.[a-z_]*"' "$log" | tr '\n' ' ')"

# ---- A port held by another process: the occupant panel ------------------------------------
python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do port_in_use && break; sleep 0.1; done
run_scenario occupant
case "$(step occupant occupant)" in
  "Port is occupied|"*) ;;
  *) fail "occupant: the section showed [$(step occupant occupant)]" ;;
esac
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=""

# ---- An API key saved from the page; the Chat images section on the real store -------------
run_scenario images
case "$(step images keysaved)" in
  ...????) ;;
  *) fail "images: the saved key showed [$(step images keysaved)]" ;;
esac
credentials="$work/data-images/credentials.json"
[ "$(stat -c %a "$credentials" 2>/dev/null)" = 600 ] || fail "images: no owner-only credentials.json"
grep -q 'sk-e2e-key' "$credentials" 2>/dev/null || fail "images: the saved key is not in the credential store"
index="$work/data-images/image-workbench/index.json"
[ "$(grep -o '"id": *"c_[0-9a-f-]*"' "$index" 2>/dev/null | sort -u | wc -l)" = 1 ] ||
  fail "images: the store does not hold exactly one conversation: $(cat "$index" 2>/dev/null)"
echo "images: $(step images workbench)"
case "$(step images workbench)" in
  "Not ready|"?*) ;;
  *) fail "images: without a relay the section showed [$(step images workbench)]" ;;
esac

# ---- An image pasted into the composer: the imported asset, shown as its reference chip ------
run_scenario paste
index="$work/data-paste/image-workbench/index.json"
imported="$(python3 - "$index" <<'PY'
import json, sys
try:
    assets = json.load(open(sys.argv[1], encoding="utf-8")).get("assets", [])
except (OSError, ValueError):
    assets = []
print(" ".join(a.get("id", "") for a in assets if a.get("source") == "import" and a.get("width") == 512))
PY
)"
case "$imported" in
  "" | *" "*) fail "paste: the store does not hold exactly one imported 512x512 asset: [$imported]" ;;
  *) [ "$(step paste pasted)" = "image-asset://localhost/$imported" ] ||
    fail "paste: the chip showed [$(step paste pasted)], not the imported asset $imported" ;;
esac

[ "$failures" -eq 0 ] && echo "page e2e: all checks passed"
exit "$failures"
