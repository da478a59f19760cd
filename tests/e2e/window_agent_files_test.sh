#!/usr/bin/env bash
# The Agents' files as users keep them, in the real trial program under Xvfb, driven as a
# user drives the page (window_agent_files/driver.js). First start: Claude Code's
# settings.json is a link into a dotfiles folder, OpenCode's file is read-only (0444) and
# Codex's config.toml is a FIFO; each card says why it cannot be written, the link's
# planned content is shown masked with where the link points, and nothing is written.
# Second start: a write of Claude Code's file was killed after the file was replaced
# (a real journal, made by the engine's own apply with this data folder's key), and the
# file changed since; the Agents section shows the stuck write, "Keep the files as they are
# now and re-enable writes" (after its confirmation) turns writes back on, and a write of
# Claude Code then succeeds. The files' bytes, modes and link targets are checked
# unchanged where nothing was to be written. Third start: OpenCode's two token limits in
# both languages (one alone is marked and previews nothing; both are written as typed).
# Fourth start: OpenCode's cleanup preview in both languages after the user put their own
# key into our provider and the page wrote again, then the cleanup.
# Then the page's own words and layout in both languages, on a first write into the user's
# own opencode.json, a limit the file holds with a member missing, and a port held by
# another listener.
# Screenshots go to SHOTS_DIR.
#
#   window_agent_files_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
window_test_start lorq-agent-files "$@"

# ---- the page with its driver --------------------------------------------------------------
source "$here/driven_page.sh"
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
page="$work/page"
make_driven_page "$dist" "$page"
mkdir "$page/e2e-ack"
driver_for() {
  {
    printf 'const CONFIG = {"apiKey": "%s", "phase": "%s"};\n' "$key" "$1"
    cat "$here/window_agent_files/driver.js"
  } >"$page/e2e-driver.js"
}

# ---- the user's files ----------------------------------------------------------------------
# The paths the trial program is given (start_trial_program): CLAUDE_CONFIG_DIR, CODEX_HOME
# and OPENCODE_CONFIG inside the test's home.
files_home="$work/home"
claude="$files_home/.claude/settings.json"
opencode="$files_home/.config/opencode/opencode.json"
codex="$files_home/.codex/config.toml"
dotfile="$files_home/dotfiles/claude-settings.json"
mkdir -p "$files_home/.claude" "$files_home/.config/opencode" "$files_home/.codex" "$files_home/dotfiles"
printf '{"theme":"dark"}\n' >"$dotfile"
chmod 644 "$dotfile"
ln -s "$dotfile" "$claude"
printf '{"$schema":"https://opencode.ai/config.json","theme":"system"}\n' >"$opencode"
chmod 444 "$opencode"
mkfifo -m 600 "$codex"

# What each path is: its kind, mode and size, a link's target, a regular file's digest (a
# FIFO is never opened); and what each folder holds.
fingerprint() {
  local path
  for path in "$claude" "$dotfile" "$opencode" "$codex"; do
    stat -c '%n %F %a %s' "$path"
    if [ -L "$path" ]; then
      readlink "$path"
    elif [ -f "$path" ]; then
      sha256sum <"$path"
    fi
  done
  for path in .claude .config/opencode .codex dotfiles; do
    echo "$path: $(ls -A "$files_home/$path" | tr '\n' ' ')"
  done
}

shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "(no screenshot $1)"; }
step() { printf '%s\n' "$steps" | grep "^$1 " | cut -d' ' -f2-; }
seen() { step seen | grep -F "$1|" | grep "^$1|" | head -n 1 | cut -d'|' -f2-; }
# expect NAME PATTERN: what the driver saw of NAME matches the shell PATTERN.
expect() {
  local got
  got="$(seen "$1")"
  # shellcheck disable=SC2053
  [[ "$got" == $2 ]] || fail "$1 showed [$got]"
}

# run_phase PHASE: the program started on the page's PHASE until the driver is done (at most
# 400 s), its screenshots taken; then ended. Leaves the driver's steps in `steps`.
run_phase() {
  local taken=0 rc
  driver_for "$1"
  rm -f "$work/events"
  start_trial_program "$program" "$page" XDG_DATA_HOME="$files_home/.local/share"
  steps=""
  for _ in $(seq 2000); do
    kill -0 "$program_pid" 2>/dev/null || { fail "$1: the program ended early"; break; }
    steps="$(driver_steps "$events")"
    while read -r name; do
      [ -n "$name" ] || continue
      taken=$((taken + 1))
      shot "$1-$name"
      touch "$page/e2e-ack/shot-$name"
    done < <(printf '%s\n' "$steps" | grep '^shot ' | tail -n +$((taken + 1)) | cut -d' ' -f2)
    grep -q '^\(done\|failed\) ' <<<"$steps" && break
    sleep 0.2
  done
  steps="$(driver_steps "$events")"
  printf '%s\n' "$steps" | grep '^\(seen\|failed\) ' | sed "s/^/driver $1: /"
  grep -q '^done ' <<<"$steps" || fail "$1: the driver did not finish: $(printf '%s' "$steps" | tail -n 3 | tr '\n' ';')"
  rm -f "$page"/e2e-ack/shot-*
  stop_trial_program "$1"
  cp "$work/program.out" "$work/program-$1.out"
}

# ---- first start: a link, a read-only file and a FIFO ---------------------------------------
before="$(fingerprint)"
run_phase files
link_note="This path is a link to $dotfile. VornelithRouter does not write through links: replace the link with a regular file, or merge the planned content into your file by hand."
expect card-linked "Not writable|A linked file cannot be rebuilt automatically.|$link_note|Show the planned content for Claude Code|enabled"
expect card-read-only "Not writable|The configuration file is not writable by the current user.||*|disabled"
expect card-fifo "Invalid configuration|The configuration path is not a regular file.||*|disabled"
expect linked-planned "Show the planned content|$link_note|$claude|*ANTHROPIC_AUTH_TOKEN*|no-write"
case "$(seen linked-planned)" in
  *'[REDACTED]'* | *'<redacted-api-key>'*) ;;
  *) fail "the planned content does not show where the key goes: [$(seen linked-planned)]" ;;
esac
case "$(seen linked-planned)" in *"$key"*) fail "the planned content shows the API key" ;; esac
after="$(fingerprint)"
[ "$before" = "$after" ] || fail "the files changed: before [$before] after [$after]"

# ---- second start: a write killed after it replaced Claude Code's file, changed since -----
# The user replaces the link with a regular file; the engine's own apply (lorq-dev agent
# "apply", keyed with this data folder's signing key) writes it and is killed at its commit
# step, after the file's progress was recorded; then someone else edits the file.
rm "$claude"
printf '{"theme":"dark"}\n' >"$claude"
chmod 644 "$claude"
state="$data/agent-transactions"
journal="$state/agent-write-journal.json"
python3 - "$lorq_dev" "$state" "$claude" <<'PY' || fail "no stuck journal could be made"
import json, subprocess, sys
lorq_dev, state, claude = sys.argv[1:4]
def agent(op, args):
    run = subprocess.run([lorq_dev, "agent"], input=json.dumps({"op": op, "args": args}) + "\n",
                         capture_output=True, text=True)
    return run.returncode, run.stdout
rc, out = agent("key-load", {"dir": state, "create": True})
assert rc == 0 and "result" in json.loads(out), out
written = '{"theme":"dark","env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099"}}\n'
# Steps of one file that exists: backup, journal, change, verify, progress, commit.
rc, out = agent("apply", {"state_dir": state, "state_key": True, "kill_at_step": 6,
                          "files": [{"path": claude, "content": written}]})
assert rc == -9, (rc, out)
journal = json.load(open(state + "/agent-write-journal.json"))
entry = journal["entries"][0]
assert not journal.get("committed", False) and entry["progress"] == "replaced", journal
assert entry["target_path"] == claude and open(claude).read() == written, journal
print(entry["backup_path"])
PY
backup="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["entries"][0]["backup_path"])' "$journal" 2>/dev/null)"
[ -n "$backup" ] && [ -f "$backup" ] || fail "the killed write left no backup [$backup]"
printf '{"theme":"light"}\n' >"$claude"
opencode_before="$(stat -c '%a %s' "$opencode") $(sha256sum <"$opencode")"

run_phase journal
expect stuck "Agent writes are disabled because transaction recovery failed|*Claude Code: meant to replace this file*$claude*Backup: $backup*|Not writable|*Agent configuration writes are disabled in this environment.*||*|disabled"
expect stuck-confirm "*every backup stays where it is*"
expect stuck-kept "Ready to configure|||Configure Claude Code|enabled"
expect written "ok"
[ -e "$journal" ] && fail "the journal is still there"
[ -f "$backup" ] || fail "the backup of the killed write is gone"
python3 - "$claude" <<'PY' || fail "the write after the way out did not keep the user's edit: $(cat "$claude")"
import json, sys
settings = json.load(open(sys.argv[1]))
assert settings["theme"] == "light" and "ANTHROPIC_BASE_URL" in settings["env"], settings
PY
grep -q '"recovery_keep"' "$data/lorq-router-logs/app.log" || fail "app.log has no record of keeping the files"
[ "$(stat -c '%a %s' "$opencode") $(sha256sum <"$opencode")" = "$opencode_before" ] || fail "the read-only file changed"
[ -p "$codex" ] || fail "the FIFO is gone"
[ -L "$dotfile" ] && fail "the dotfile became a link"
[ "$(cat "$dotfile")" = '{"theme":"dark"}' ] || fail "the link's target changed"

# ---- third start: OpenCode's token limits, in English and in Chinese ----------------------
# The user makes the OpenCode file writable. Each language: typing only the output limit
# marks the context limit and makes no preview, then only the context limit marks the output
# limit; both typed make the preview and the write, whose file holds exactly those numbers.
chmod 644 "$opencode"
run_phase limits
expect limit-only-output-en 'true:Required: “Output limit” is set, and OpenCode takes both limits or neither.;false:|*enter the context limit*|editing|no-preview'
expect limit-only-context-en 'false:;true:Required: “Context limit” is set, and OpenCode takes both limits or neither.|*enter the output limit*|editing|no-preview'
expect limit-both-en '"limit":{"context":200000,"output":32000}'
expect limit-written-en ok
expect limit-only-output-zh-CN 'true:必填：已填写“输出上限”*;false:|*请填写上下文上限*|editing|no-preview'
expect limit-only-context-zh-CN 'false:;true:必填：已填写“上下文上限”*|*请填写输出上限*|editing|no-preview'
expect limit-both-zh-CN '"limit":{"context":128000,"output":16000}'
expect limit-written-zh-CN ok
# The file of the second write holds the second pair, and the backup it made the first.
python3 - "$opencode" <<'PY' || fail "opencode.json does not hold the limits typed: $(cat "$opencode")"
import glob, json, sys
def limits(path):
    models = json.load(open(path))["provider"]["lorq-router"]["models"]
    return [model.get("limit") for model in models.values()]
assert limits(sys.argv[1]) == [{"context": 128000, "output": 16000}], limits(sys.argv[1])
backups = [path for path in glob.glob(sys.argv[1] + ".bak-*") if "lorq-router" in open(path).read()]
assert [limits(path) for path in backups] == [[{"context": 200000, "output": 32000}]], backups
PY

# ---- fourth start: OpenCode's cleanup preview, in English and in Chinese --------------------
# The user puts their own key into our provider in place; the page writes again, then shows
# the cleanup preview in each language: every heading with its settings under it, our
# address named among what goes, the box's sentences true of it; the cleanup runs in Chinese
# and leaves the user's key, without our address or key.
python3 - "$opencode" <<'PY' || fail "opencode.json could not be edited"
import json, os, sys
path = sys.argv[1]
document = json.load(open(path))
document["provider"]["lorq-router"]["options"]["apiKey"] = "ocsec-mine"
mode = os.stat(path).st_mode & 0o777
with open(path, "w") as out:
    json.dump(document, out, indent=2)
os.chmod(path, mode)
PY
run_phase cleanup
expect cleanup-rewritten ok
expect cleanup-preview-en '*Managed settings to remove*|*provider.lorq-router.options.baseURL*|*|Your own settings in the Agent files stay as they are*|no-empty-heading'
expect cleanup-preview-zh-CN '*将移除的托管设置*|*provider.lorq-router.options.baseURL*|*|您在 Agent 文件中自己的设置保持不变*|no-empty-heading'
for language in en zh-CN; do
  case "$(seen "cleanup-preview-$language")" in
    *'will be removed.'* | *'given back your earlier value'* | *'认证设置会删除。'*) fail "the $language cleanup box says what the cleanup does not do: [$(seen "cleanup-preview-$language")]" ;;
  esac
done
expect cleanup-done ok
python3 - "$opencode" "$key" <<'PY' || fail "the cleanup did not leave the user's key alone: $(cat "$opencode")"
import json, sys
path, key = sys.argv[1:3]
text = open(path).read()
assert key not in text and "sk-live" not in text and "127.0.0.1" not in text, text
document = json.load(open(path))
assert document["provider"]["lorq-router"]["options"] == {"apiKey": "ocsec-mine"}, document
assert document.get("theme") == "system" and "model" not in document, document
PY
# ---- fifth to seventh starts: the page's own words and layout, in English and in Chinese ----
# No write of ours yet (the state folder gone, so no record of one) into the user's own
# opencode.json, which picks its own model. From the scrolled overview the OpenCode panel
# opens at its top; "abc" in a limit field is no whole number; the Format JSON buttons keep
# one line at the window's default width; the approval box names the member the write
# replaces; what it keeps and the sensitive backup are in the page's language; the key card
# speaks of Linux. In each language the number fields of Claude Code and Codex mark text that
# is no whole number ("abc", "1e"), the line under the buttons says so and no preview is made;
# whole numbers clear the marks and go into the planned content. At 1120 px the cards'
# buttons break only between words, in Chinese too. Then the file's limit loses its output
# member: the editor names it.
# Last, with the router's port held by another listener, its detail speaks of Linux.
rm -rf "$state"
printf '{"theme":"dark","model":"first/a"}\n' >"$opencode"
# Codex's FIFO goes, so that its editor opens.
rm -f "$codex"
run_phase page
expect key-note-en "The file's permissions are fixed at 0600: only your account can read or write it."
expect key-note-zh-CN '该文件的权限固定为 0600：只有你的账户可以读写它。'
for language in en zh-CN; do
  expect "panel-top-$language" 'scrolled|0'
  expect "format-json-$language" '1120|*'
  case "$(seen "format-json-$language")" in *:[02-9]* | *:1[0-9]*) fail "a Format JSON button does not keep one line: [$(seen "format-json-$language")]" ;; esac
done
expect limit-text-en 'true:Enter a whole number from 1 to *;false:'
expect limit-texts-en 'true:Enter a whole number from 1 to *;true:Enter a whole number from 1 to *|*: Context limit is not a whole number from 1 to 9007199254740991; enter one.|no-preview'
expect limit-text-zh-CN 'true:请输入 1 到 * 之间的整数。;false:'
expect limit-texts-zh-CN 'true:请输入 1 到 * 之间的整数。;true:请输入 1 到 * 之间的整数。|*：上下文上限不是 1 到 9007199254740991 之间的整数，请改填这样的整数。|no-preview'
for language in en zh-CN; do
  case "$(seen "limit-texts-$language")" in
    *'enter the context limit'* | *'empty the output limit'* | *'请填写上下文上限'* | *'清空输出上限'*) fail "the $language hint asks for a limit that is there: [$(seen "limit-texts-$language")]" ;;
  esac
done
# The number fields of Claude Code and Codex: marked, named under the buttons, no preview.
whole_en='Enter a whole number from 1 to 9007199254740991.'
whole_zh='请输入 1 到 9007199254740991 之间的整数。'
expect numbers-claude-en "Claude context window=true:$whole_en;Claude max output tokens=true:$whole_en|abc;1e|Claude context window is not a whole number from 1 to 9007199254740991; enter one, or empty the field.|no-preview"
expect numbers-codex-en "Context window=true:$whole_en;Auto compact token limit=true:$whole_en|abc;1e|Context window is not a whole number from 1 to 9007199254740991; enter one, or empty the field.|no-preview"
expect numbers-claude-zh-CN "Claude 上下文窗口=true:$whole_zh;Claude 最大输出 Token=true:$whole_zh|abc;1e|Claude 上下文窗口不是 1 到 9007199254740991 之间的整数，请改填这样的整数，或清空该字段。|no-preview"
expect numbers-codex-zh-CN "上下文窗口=true:$whole_zh;自动压缩 token 上限=true:$whole_zh|abc;1e|上下文窗口不是 1 到 9007199254740991 之间的整数，请改填这样的整数，或清空该字段。|no-preview"
for language in en zh-CN; do
  for agent in claude codex; do
    case "$(seen "numbers-whole-$agent-$language")" in
      *'=true'* | '') fail "$agent's whole numbers in $language are still marked: [$(seen "numbers-whole-$agent-$language")]" ;;
    esac
    expect "numbers-whole-$agent-$language" '*=false:;*=false:|200000:true;8000:true'
  done
done
# The cards' buttons at 1120 px: each line ends between words (配置 stays whole).
for language in zh-CN en; do
  expect "card-buttons-$language" '1120|*'
done
case "$(seen card-buttons-zh-CN)" in
  *'清理 OpenCode 托管配置'* | *'托管配置'*) ;;
  *) fail "the Chinese cleanup button breaks inside a word: [$(seen card-buttons-zh-CN)]" ;;
esac
case "$(seen card-buttons-zh-CN)" in *'配 / 置'* | *'托 / 管'* | *'清 / 理'* | *'编 / 辑'*) fail "a Chinese button breaks inside a word: [$(seen card-buttons-zh-CN)]" ;; esac
expect approval-en 'Review change scope|Approve replacing drifted managed namespaces|Your own value in OpenCode that this write replaces: /model'
expect approval-zh-CN '确认变更范围|批准覆盖已漂移的托管命名空间|OpenCode 中您自己设置、将被本次写入替换的值： /model'
# The write replaces the user's /model: what it keeps leaves the model out, in each language's comma.
expect effect-en 'SENSITIVE BACKUP|Preserves: all root fields other than provider.lorq-router and model, all other providers'
expect effect-zh-CN '敏感备份|保留： 除 provider.lorq-router 和 model 之外的所有根字段，其他所有服务提供方'
case "$(seen object-labels-zh-CN)" in *extra*) fail "the Chinese editor still says extra: [$(seen object-labels-zh-CN)]" ;; esac
expect page-written-zh-CN ok

python3 - "$opencode" <<'PY' || fail "the limit could not be cut to one member: $(cat "$opencode")"
import json, sys
document = json.load(open(sys.argv[1]))
models = document["provider"]["lorq-router"]["models"]
assert len(models) == 1 and document["theme"] == "dark", document
for model in models.values():
    model["limit"] = {"context": 200000}
json.dump(document, open(sys.argv[1], "w"))
PY
run_phase half
expect half-limit-en '1 ticked|200000;|false:;true:Required: “Context limit” is set*|*enter the output limit*|no-preview'
expect half-limit-zh-CN '1 ticked|200000;|false:;true:必填：已填写“上下文上限”*|*请填写输出上限*|no-preview'

python3 -c '
import signal, socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 19099)); s.listen(8); print("held", flush=True)
signal.pause()
' >"$work/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
for _ in $(seq 100); do grep -q held "$work/holder.out" && break; sleep 0.1; done
grep -q held "$work/holder.out" || fail "127.0.0.1:19099 could not be held"
run_phase occupied
kill "$holder" 2>/dev/null
expect occupied-en "An unknown process owns the local port. It can be force-terminated only once the process's identity is completely verified."
expect occupied-zh-CN '本地端口由未知进程占用。只有在完整验证该进程的身份之后，才能强制终止它。'

# ---- end -----------------------------------------------------------------------------------
exec 7>&-
wait "$services_pid"
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  grep '"event":"command.failed"' "$data/lorq-router-logs/app.log" 2>/dev/null | tail -n 10
  tail -n 30 "$work"/program-*.out
  exit 1
fi
echo "linked, read-only and FIFO files and a stuck write are explained and refused safely in the window"
