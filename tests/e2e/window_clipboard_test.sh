#!/usr/bin/env bash
# Every copy button of the page in the real trial program under Xvfb, pressed as a user
# presses it, and the X clipboard read after each press (xclip): the stop command of a
# service that holds the router's port (a python server in a cgroup named like a systemd
# unit), the Router section's diagnostic snapshot, the Logs section's diagnostic summary
# and the planned content of Claude Code's settings kept as a link. Each must hold exactly
# the text the page copied: the command shown, the summary the native side answered, the
# planned content shown (masked); none holds the API key. The command's notice is drawn in
# its item inside the window, and the planned content says its members are merged by hand.
# The last copy is still served after the page has moved on. A copy of a text holding a lone
# surrogate (which the shell cannot read from the bridge's JSON) is answered with the
# shell's refusal and leaves the clipboard as it was. The page is driven by
# window_clipboard/driver.js.
# Screenshots go to SHOTS_DIR.
#
#   window_clipboard_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
command -v xclip >/dev/null || { echo "SKIP: xclip is not installed (scripts/install-deps)"; exit 77; }
window_test_start lorq-clipboard "$@"

# ---- the occupant: a server on the router's port, run as a system service would be ---------
# The occupant probe names the unit from the process's cgroup; a cgroup of ours named
# "*.service" stands in for one. Making it needs root (CI runs as root).
unit="lorq-e2e-$$.service"
cgroup=""
occupant=false
root="$(findmnt -n -t cgroup2 -o TARGET 2>/dev/null | head -n 1)"
own="$(sed -n 's/^0:://p' /proc/self/cgroup)"
if [ -n "$root" ] && mkdir "$root${own%/}/$unit" 2>/dev/null; then
  cgroup="$root${own%/}/$unit"
  trap 'e2e_end; rmdir "$cgroup" 2>/dev/null' EXIT
  sh -c 'echo $$ >"$1/cgroup.procs" && exec python3 -m http.server "$2" --bind 127.0.0.1' holder "$cgroup" "$port" \
    >/dev/null 2>&1 &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { occupant=true; break; }
    sleep 0.1
  done
  $occupant || fail "the service did not take the port"
elif [ "${CI:-}" = true ]; then
  fail "no cgroup of our own for the service on the port"
else
  echo "SKIP (part): the occupant's command, no cgroup of our own (not root?)"
fi

# ---- the page with its driver, and Claude Code's settings kept as a link -------------------
source "$here/driven_page.sh"
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
page="$work/page"
make_driven_page "$dist" "$page"
mkdir "$page/e2e-ack"
{
  printf 'const CONFIG = {"apiKey": "%s", "occupant": %s};\n' "$key" "$occupant"
  cat "$here/window_clipboard/driver.js"
} >"$page/e2e-driver.js"
mkdir -p "$work/home/.claude" "$work/home/dotfiles"
printf '{"theme":"dark"}\n' >"$work/home/dotfiles/claude-settings.json"
ln -s "$work/home/dotfiles/claude-settings.json" "$work/home/.claude/settings.json"

start_trial_program "$program" "$page"

shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "(no screenshot $1)"; }
clips="$work/clips"
mkdir "$clips"
# read_clipboard FILE: the CLIPBOARD selection's text, as another program asks for it.
read_clipboard() { timeout 10 xclip -o -selection clipboard -t UTF8_STRING >"$1" 2>"$1.err" || fail "no clipboard text for $(basename "$1"): $(cat "$1.err")"; }

# ---- the copies, in the driver's order -----------------------------------------------------
copied=0
taken=0
freed=0
for _ in $(seq 2500); do
  kill -0 "$program_pid" 2>/dev/null || { fail "the program ended early"; break; }
  steps="$(driver_steps "$events")"
  while read -r name; do
    [ -n "$name" ] || continue
    copied=$((copied + 1))
    echo "$(date +%T) copied $name"
    read_clipboard "$clips/$name"
    touch "$page/e2e-ack/$name"
  done < <(printf '%s\n' "$steps" | grep '^copied ' | tail -n +$((copied + 1)) | cut -d' ' -f2 | cut -d'|' -f1)
  while read -r name; do
    [ -n "$name" ] || continue
    taken=$((taken + 1))
    shot "$name"
    touch "$page/e2e-ack/shot-$name"
  done < <(printf '%s\n' "$steps" | grep '^shot ' | tail -n +$((taken + 1)) | cut -d' ' -f2)
  if [ "$freed" = 0 ] && grep -q '^release' <<<"$steps"; then
    freed=1
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    touch "$page/e2e-ack/release"
  fi
  grep -q '^\(done\|failed\) ' <<<"$steps" && break
  sleep 0.2
done
steps="$(driver_steps "$events")"
printf '%s\n' "$steps" | grep '^\(copied\|seen\|failed\) ' | cut -c1-300 | sed 's/^/driver: /'
grep -q '^done ' <<<"$steps" || fail "the driver did not finish: $(printf '%s' "$steps" | tail -n 3 | tr '\n' ';')"
# The last copy stays on the clipboard after the page has left its panel.
read_clipboard "$clips/after"

# ---- what each copy put on the clipboard ---------------------------------------------------
python3 - "$events" "$clips" "$key" "$occupant" "sudo systemctl stop -- '$unit'" <<'PY' || fail "the clipboard did not hold what the page copied"
import json, os, re, sys
events, clips, key, occupant, command = sys.argv[1:6]
# What the driver reported (its texts may hold line feeds), and the summary each copy got
# from the native side: the last answer holding one before the driver said what the page
# showed.
said, seen, summaries, latest = {}, {}, {}, None
for line in open(events, encoding="utf-8", errors="replace"):
    report = re.search(r"Command e2e_(copied|seen)_([0-9a-f]*) not found", line)
    if report:
        name, _, text = bytes.fromhex(report.group(2)).decode().partition("|")
        if report.group(1) == "copied":
            said[name] = text
            summaries[name] = latest
        else:
            seen[name] = text
    elif line.startswith("bridge-reply "):
        value = json.loads(line[len("bridge-reply "):]).get("value")
        if isinstance(value, dict) and isinstance(value.get("summary"), str):
            latest = value["summary"]

def clip(name):
    try:
        with open(os.path.join(clips, name), "rb") as file:
            return file.read().decode("utf-8")
    except OSError:
        return ""

problems = []
def expect(name, text, page_said):
    got = clip(name)
    if got != text:
        problems.append(f"{name}: the clipboard holds {got[:200]!r}, the page copied {text[:200]!r}")
    if key in got:
        problems.append(f"{name}: the clipboard holds the API key")
    if said.get(name) != page_said:
        problems.append(f"{name}: the page said {said.get(name)!r}")

if occupant == "true":
    if seen.get("occupant-command") != command:
        problems.append(f"the occupant panel shows {seen.get('occupant-command')!r}, not {command!r}")
    expect("occupant", command, "status:Command copied")
    if seen.get("occupant-copied") != f"in view|{command}":
        problems.append(f"the copy's notice is {seen.get('occupant-copied')!r}, not in view in the item of {command!r}")
for name, page_said in (("snapshot", "status:Diagnostic snapshot copied."),
                        ("summary", "Safely filtered diagnostic summary copied.")):
    if not summaries.get(name):
        problems.append(f"{name}: no summary answered before the copy")
    else:
        expect(name, summaries[name], page_said)
# The summary's router line gives each of its fields a value or leaves it out.
router_line = next((line for line in clip("summary").splitlines() if line.startswith("router ")), "")
if not router_line.startswith("router state=") or re.search(r"=(\s|$)", router_line):
    problems.append(f"the summary's router line is {router_line!r}")
planned = seen.get("planned", "")
if "ANTHROPIC" not in planned:
    problems.append(f"the planned content shown is {planned[:200]!r}")
expect("planned", planned, "button:Copied")
if not seen.get("planned-merge", "").startswith("These are only the members VornelithRouter adds"):
    problems.append(f"beside the planned content: {seen.get('planned-merge')!r}")
if clip("after") != planned:
    problems.append(f"after leaving the panel and a refused copy the clipboard holds {clip('after')[:200]!r}")
# A text with a lone surrogate: the shell cannot read the message, and answers its own call.
refused = seen.get("lone-surrogate", "")
if not refused.startswith("rejected:invalid invoke message: not valid JSON at /args/text: lone leading surrogate"):
    problems.append(f"the copy of a lone surrogate settled as {refused[:200]!r}")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
PY

# ---- end -----------------------------------------------------------------------------------
stop_trial_program
exec 7>&-
wait "$services_pid"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  grep '"event":"command.failed"' "$data/lorq-router-logs/app.log" 2>/dev/null | tail -n 10
  tail -n 30 "$work/program.out"
  exit 1
fi
echo "every copy button of the page puts its text on the X clipboard"
