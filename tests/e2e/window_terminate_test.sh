#!/usr/bin/env bash
# A logout while a file chooser is open: in the real trial program under Xvfb the user signs
# in (the program starts its router on 127.0.0.1:19099) and presses Export log bundle; while
# GTK's save dialog is shown, and in a second run while that dialog asks whether to replace
# a file that is there (a question GTK runs in a loop of its own), the program gets SIGTERM,
# as the session's end sends it; in a third run, with the chooser open, SIGHUP, as a
# terminal or session that hangs up sends it. It must end as it does without a dialog:
# within ten seconds, with code 0 and no sanitizer's or runtime's complaint, the quit's
# record and a successful stop of its router in the application log, the router's port
# free, its desktop-state.json gone and the file asked about untouched. The page is driven
# by window_terminate/driver.js. Screenshots go to SHOTS_DIR.
#
#   window_terminate_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed (scripts/install-deps)"; exit 77; }
window_test_start lorq-terminate "$@"

source "$here/driven_page.sh"
page="$work/page"
make_driven_page "$dist" "$page"
mkdir "$page/e2e-ack"
{
  printf 'const CONFIG = {};\n'
  cat "$here/window_terminate/driver.js"
} >"$page/e2e-driver.js"

shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "(no screenshot $1)"; }
step() { driver_steps "$events" | grep "^$1\( \|$\)"; }
router_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
dialog_window() { xdotool search --onlyvisible --name '^Export log bundle$' 2>/dev/null | head -n 1; }
program_windows() { xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | sort; }

# wait_for WHAT SECONDS COMMAND...: polls COMMAND every 0.1 s; a failure (and a shot) when it
# gives nothing within SECONDS, or when the program or its driver ended meanwhile.
wait_for() {
  local what="$1" tenths=$(($2 * 10))
  shift 2
  for _ in $(seq "$tenths"); do
    [ -n "$("$@")" ] && return 0
    kill -0 "$program_pid" 2>/dev/null || { fail "$case: the program ended before $what"; return 1; }
    [ -n "$(step failed)" ] && { fail "$case: the driver failed before $what: $(step failed)"; return 1; }
    sleep 0.1
  done
  fail "$case: no $what within $2 s"
  shot "$case-no-$(tr ' ' - <<<"$what")"
  return 1
}
answered() { router_answers && echo yes; }

# ask_to_replace: in the open save dialog, the name of a file that is there, and Return; the
# chooser's question whether to replace it is the program's window that was not there.
existing="$work/existing.zip"
printf 'kept\n' >"$existing"
ask_to_replace() {
  local window before
  window="$(dialog_window)"
  timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  sleep 0.3
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$existing"
  sleep 0.5
  before="$(program_windows)"
  xdotool key --clearmodifiers Return
  new_window() { comm -13 <(printf '%s\n' "$before") <(program_windows) | head -n 1; }
  wait_for "question whether to replace" 10 new_window
}

# terminate SIGNAL: the program asked to end (SIGTERM, as a logout does, or SIGHUP, as a
# hang-up does) with the case's dialogs open; it must end within 10 s, as it does without them.
terminate() {
  local signal="$1" ended="" rc
  shot "$case-open"
  [ -n "$(find "$work" -name desktop-state.json 2>/dev/null)" ] || fail "$case: no desktop-state.json while the router runs"
  kill "-$signal" "$program_pid"
  for _ in $(seq 100); do
    kill -0 "$program_pid" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
  done
  if [ -z "$ended" ]; then
    fail "$case: the program still runs 10 s after SIG$signal"
    shot "$case-still-running"
    kill -KILL "$program_pid" 2>/dev/null
  fi
  wait "$program_pid"
  rc=$?
  [ -n "$ended" ] || return
  [ "$rc" -eq 0 ] || fail "$case: the program exited $rc after SIG$signal"
  grep -q 'AddressSanitizer\|runtime error\|terminate called' "$work/program.out" && fail "$case: unclean run"
  router_answers && fail "$case: 127.0.0.1:$port still answers after the program ended"
  # The quit's own course: its record, then the stop of the router this program started.
  local log
  log="$(find "$work" -name 'app.log*' -type f -exec cat {} + 2>/dev/null)"
  grep -qF '"event":"app.quit"' <<<"$log" || fail "$case: the application log has no app.quit record"
  grep -F '"event":"router.stop_finished"' <<<"$log" | grep -qF '"outcome":"success"' ||
    fail "$case: the application log has no successful router stop: $(grep -F router.stop <<<"$log" | tail -n 2)"
  # The stopped router's state record goes with it.
  [ -z "$(find "$work" -name desktop-state.json 2>/dev/null)" ] || fail "$case: desktop-state.json is left"
  [ "$(cat "$existing")" = kept ] || fail "$case: the file the chooser asked about was replaced"
}

# Each case in a home and data folder of its own: its name, the signal that ends the program
# and the dialog open then: the file chooser, or the chooser's question whether to replace a
# file (a dialog the toolkit runs in a loop of its own).
base="$work"
cases=("chooser TERM chooser" "question TERM question" "hangup HUP chooser")
for row in "${cases[@]}"; do
  read -r case signal dialog <<<"$row"
  work="$base/$case"
  mkdir -p "$work"
  rm -rf "$page/e2e-ack"
  mkdir "$page/e2e-ack"
  # No desktop portal runs here: GTK shows its own chooser, in this process.
  start_trial_program "$program" "$page" GTK_USE_PORTAL=0
  if wait_for "sign-in" 180 step signedin && wait_for "router on port $port" 60 answered; then
    touch "$page/e2e-ack/router"
    if wait_for "export dialog" 60 dialog_window; then
      if [ "$dialog" = chooser ] || ask_to_replace; then
        sleep 0.5
        terminate "$signal"
      fi
    fi
  fi
  [ "$failures" -eq 0 ] || tail -n 40 "$work/program.out"
  kill -KILL "$program_pid" 2>/dev/null
done
work="$base"

[ "$failures" -eq 0 ] || exit 1
echo "ok: the program ended on SIGTERM with the file chooser open and with its question open, and on SIGHUP"
