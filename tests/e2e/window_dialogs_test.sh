#!/usr/bin/env bash
# The file dialogs in the real trial program under Xvfb, answered as a user answers them:
# Save on a generated picture, Upload reference in Chat images, Export log bundle in the
# router section, Export canonical config in the OpenCode panel (the file then holds,
# byte for byte, the text the page got) and Import canonical config there, in English and
# in Chinese (a FIFO refused, the exported file taken into the draft); in both languages an
# import of a file with a syntax error says where reading stopped, and an export into a
# folder that went while the dialog asked whether to replace the file there names the file
# and why, as do an export and a log bundle into a folder below one that went (neither makes
# a folder) and into /proc/version (a folder that takes no new file). Each dialog is found by its title, shot, and then cancelled with Escape or
# answered by typing a path (Ctrl+L in the open dialog, the name field of a save dialog)
# with xdotool. In both languages, with a file where the Agent state folder belongs, the
# Agents section names that path and what to do; with the folder back it detects again. A download the page starts itself is refused: the
# window's notice is found, shot and closed, and the application log has its line. The page is driven by window_dialogs/driver.js, which waits for the
# test's acknowledgement of each dialog and reports what the page showed afterwards.
# GTK's own texts in each dialog ("Name:", "Home") follow the page's language, not the
# process's locale. Then the browser tests' layout check walks every section in this WebKit
# window: at its default size in English, after the Settings switch in Simplified Chinese
# (where the export dialog is in Chinese too), and with the window resized to its minimum
# size (xdotool) in both languages; each section is opened after the one before was scrolled
# to its end and must open at its top; each walk writes Codex and cleans it up again, so that
# the cleanup's result is checked too, and the user's own Codex settings are still there at
# the end. Screenshots go to SHOTS_DIR.
#
#   window_dialogs_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed (scripts/install-deps)"; exit 77; }
window_test_start lorq-dialogs "$@"

# ---- fixtures: a real PNG, a FIFO and a file of 21 MiB -------------------------------------
files="$work/files"
mkdir -p "$files/out"
python3 - "$files/reference.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
width, height = 40, 30
rows = b"".join(b"\x00" + bytes((200, 120, 40)) * width for _ in range(height))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
mkfifo "$files/pipe.png" "$files/pipe.json"
# A model configuration with a comma missing after the version, and two folders, each with
# a file for the export to replace, that go while the dialog asks.
printf '{\n  "version": 1\n  "opencode": {}\n}\n' >"$files/broken.json"
# A model whose limit has its output member alone.
printf '{"version":1,"opencode":{"default_model":"gpt-5","models":{"gpt-5":{"limit":{"output":4096}}}}}\n' >"$files/half-limit.json"
mkdir -p "$files/gone" "$files/gone-zh"
printf '{}\n' | tee "$files/gone/model-config.json" >"$files/gone-zh/model-config.json"
# The same a folder further up: the folder above the file's goes, the file's with it. For
# the export and the log bundle, in both languages.
for gone in model-gone-sub model-gone-sub-zh bundle-gone-sub bundle-gone-sub-zh; do
  mkdir -p "$files/$gone/sub"
  printf '{}\n' >"$files/$gone/sub/file"
done
cp "$files/reference.png" "$files/large.png"
truncate -s $((21 * 1024 * 1024)) "$files/large.png"

# ---- the page with its driver --------------------------------------------------------------
source "$here/driven_page.sh"
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
page="$work/page"
make_driven_page "$dist" "$page"
mkdir "$page/e2e-ack"
cp "$here/../../desktop/web/browser_tests/layout.mjs" "$page/e2e-layout.js"
{
  printf 'const CONFIG = {"apiKey": "%s", "message": "Draw an orange disc on a light ground"};\n' "$key"
  cat "$here/window_dialogs/driver.js"
} >"$page/e2e-driver.js"

# ---- the program ---------------------------------------------------------------------------
# Codex settings of the user's own, which each write keeps and each cleanup leaves.
mkdir -p "$work/home/.codex"
cat >"$work/home/.codex/config.toml" <<'TOML'
approval_policy = "on-request"

[history]
persistence = "none"
TOML
# No desktop portal runs here: GTK shows its own chooser, in this process.
start_trial_program "$program" "$page" XDG_DATA_HOME="$work/home/.local/share" GTK_USE_PORTAL=0

shot() { import -window root "$shots/$1.png" 2>/dev/null || echo "(no screenshot $1)"; }
dialogs_shown() { grep -c '^file-dialog-shown ' "$events" 2>/dev/null || true; }

# wait_closed NAME TITLE WHAT: waits up to ten seconds for the window titled TITLE to go; a
# failure (and a shot) when it stays.
wait_closed() {
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name "^$2\$" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  fail "$1: the $3 stayed open"
  shot "$1-stuck"
}

# answer_dialog NAME NUMBER TITLE ACTION [PATH]: waits for the NUMBER-th dialog, titled TITLE,
# shoots it and cancels it (ACTION "escape"), types PATH into its location field ("open")
# or its name field ("save"); "replace-gone" types an existing file's PATH into the name
# field, and while the chooser asks whether to replace it, removes PATH's folder and
# answers Replace ("replace-gone-above" removes the folder above PATH's; "replace" removes
# nothing); then acknowledges NAME to the driver.
answer_dialog() {
  local name="$1" number="$2" title="$3" action="$4" path="${5:-}" window=""
  for _ in $(seq 150); do
    [ "$(dialogs_shown)" -ge "$number" ] && window="$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)"
    [ -n "$window" ] && break
    sleep 0.2
  done
  if [ -z "$window" ]; then
    fail "$name: no dialog \"$title\" opened"
    shot "$name-missing"
  else
    grep '^file-dialog-shown ' "$events" | sed -n "${number}p" | grep 'transient=main' >/dev/null ||
      fail "$name: the dialog is not transient for the main window"
    grep '^file-dialog-texts' "$events" | sed -n "${number}p" >"$work/texts-$name"
    sleep 1
    shot "$name-dialog"
    # No window manager runs here: the test gives the dialog the keyboard itself.
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    sleep 0.3
    case "$action" in
      escape) xdotool key --clearmodifiers Escape ;;
      open)
        xdotool key --clearmodifiers ctrl+l
        sleep 0.5
        xdotool type --delay 20 "$path"
        sleep 0.5
        xdotool key --clearmodifiers Return
        ;;
      save)
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 20 "$path"
        sleep 0.5
        xdotool key --clearmodifiers Return
        ;;
      replace | replace-gone | replace-gone-above)
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 20 "$path"
        sleep 0.5
        case "$action" in
          replace) replace_after_removing "$name" "$path" "" ;;
          replace-gone) replace_after_removing "$name" "$path" "$(dirname "$path")" ;;
          *) replace_after_removing "$name" "$path" "$(dirname "$(dirname "$path")")" ;;
        esac
        ;;
    esac
    wait_closed "$name" "$title" dialog
  fi
  touch "$page/e2e-ack/$name"
}

# program_windows: the program's visible windows, one id a line, sorted.
program_windows() { xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | sort; }

# replace_after_removing NAME PATH FOLDER: presses Return in a save dialog whose name field
# holds PATH, an existing file; the chooser's question whether to replace it is the
# program's window that was not there before. While it asks, FOLDER (when given) is
# removed; then the question is answered with its default, Replace.
replace_after_removing() {
  local name="$1" path="$2" folder="$3" before question=""
  before="$(program_windows)"
  xdotool key --clearmodifiers Return
  for _ in $(seq 50); do
    question="$(comm -13 <(printf '%s\n' "$before") <(program_windows) | head -n 1)"
    [ -n "$question" ] && break
    sleep 0.2
  done
  if [ -z "$question" ]; then
    fail "$name: the chooser did not ask whether to replace $path"
    shot "$name-no-question"
    return
  fi
  sleep 1
  shot "$name-question"
  [ -z "$folder" ] || rm -rf "$folder"
  timeout 5 xdotool windowfocus --sync "$question" 2>/dev/null || xdotool windowfocus "$question"
  sleep 0.3
  xdotool key --clearmodifiers Return
}

# place WHAT: the data folder as the driver asks: a file where the Agent state folder
# belongs (the folder set aside), or the folder back.
place() {
  local folder="$data/agent-transactions" aside="$work/agent-transactions.aside"
  case "$1" in
    state-file-*)
      [ ! -e "$folder" ] || mv "$folder" "$aside"
      printf 'not a folder\n' >"$folder"
      ;;
    state-folder-*)
      rm -f "$folder"
      [ ! -e "$aside" ] || mv "$aside" "$folder"
      ;;
    *) fail "unknown place $1" ;;
  esac
}

# resize_window WIDTHxHEIGHT: the main window (the program's one large visible window) to that
# size, as a window manager would on a user's drag.
resize_window() {
  local window="" candidate width
  for candidate in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
    width="$(xdotool getwindowgeometry --shell "$candidate" | sed -n 's/^WIDTH=//p')"
    [ "${width:-0}" -ge 300 ] && { window="$candidate"; break; }
  done
  if [ -z "$window" ]; then
    fail "no main window to resize"
    return
  fi
  xdotool windowsize --sync "$window" "${1%x*}" "${1#*x}" 2>/dev/null || xdotool windowsize "$window" "${1%x*}" "${1#*x}"
}

step() { driver_steps "$events" | grep "^$1 " | cut -d' ' -f2-; }
seen() { step seen | grep "^$1|" | head -n 1 | cut -d'|' -f2-; }

# close_notice NAME TITLE: waits for the window's notice titled TITLE, shoots it and closes it
# with Return; then acknowledges NAME to the driver.
close_notice() {
  local name="$1" title="$2" window=""
  for _ in $(seq 100); do
    window="$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)"
    [ -n "$window" ] && break
    sleep 0.2
  done
  if [ -z "$window" ]; then
    fail "$name: no notice \"$title\""
    shot "$name-missing"
  else
    grep -q "^message-dialog-shown title=$title transient=main\$" "$events" || fail "$name: the notice is not over the main window"
    sleep 1
    shot "$name-notice"
    timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    sleep 0.3
    xdotool key --clearmodifiers Return
    wait_closed "$name" "$title" notice
  fi
  touch "$page/e2e-ack/$name"
}

# ---- the dialogs, in the driver's order ----------------------------------------------------
saved="$files/out/saved.png"
bundle="$files/out/bundle.zip"
model_config="$files/out/model-config.json"
answered=0
noticed=0
taken=0
resized=0
placed=0
for _ in $(seq 4000); do
  kill -0 "$program_pid" 2>/dev/null || { fail "the program ended early"; break; }
  steps="$(driver_steps "$events")"
  while read -r name; do
    [ -n "$name" ] || continue
    answered=$((answered + 1))
    echo "$(date +%T) dialog $name"
    case "$name" in
      save-cancel) answer_dialog "$name" "$answered" "Save image" escape ;;
      save) answer_dialog "$name" "$answered" "Save image" save "$saved" ;;
      upload-cancel) answer_dialog "$name" "$answered" "Choose a reference image" escape ;;
      upload-fifo) answer_dialog "$name" "$answered" "Choose a reference image" open "$files/pipe.png" ;;
      upload-large) answer_dialog "$name" "$answered" "Choose a reference image" open "$files/large.png" ;;
      upload) answer_dialog "$name" "$answered" "Choose a reference image" open "$files/reference.png" ;;
      export-cancel) answer_dialog "$name" "$answered" "Export log bundle" escape ;;
      export) answer_dialog "$name" "$answered" "Export log bundle" save "$bundle" ;;
      export-zh-cancel) answer_dialog "$name" "$answered" "导出日志包" escape ;;
      model-export) answer_dialog "$name" "$answered" "Export canonical config" save "$model_config" ;;
      model-export-cancel) answer_dialog "$name" "$answered" "Export canonical config" escape ;;
      model-import-cancel) answer_dialog "$name" "$answered" "Import canonical config" escape ;;
      model-import-fifo) answer_dialog "$name" "$answered" "Import canonical config" open "$files/pipe.json" ;;
      model-import) answer_dialog "$name" "$answered" "Import canonical config" open "$model_config" ;;
      model-import-zh) answer_dialog "$name" "$answered" "导入规范配置" open "$model_config" ;;
      model-import-broken) answer_dialog "$name" "$answered" "Import canonical config" open "$files/broken.json" ;;
      model-import-broken-zh) answer_dialog "$name" "$answered" "导入规范配置" open "$files/broken.json" ;;
      model-import-half) answer_dialog "$name" "$answered" "Import canonical config" open "$files/half-limit.json" ;;
      model-import-half-zh) answer_dialog "$name" "$answered" "导入规范配置" open "$files/half-limit.json" ;;
      model-export-gone) answer_dialog "$name" "$answered" "Export canonical config" replace-gone "$files/gone/model-config.json" ;;
      model-export-gone-zh) answer_dialog "$name" "$answered" "导出规范配置" replace-gone "$files/gone-zh/model-config.json" ;;
      model-export-gone-sub) answer_dialog "$name" "$answered" "Export canonical config" replace-gone-above "$files/model-gone-sub/sub/file" ;;
      model-export-gone-sub-zh) answer_dialog "$name" "$answered" "导出规范配置" replace-gone-above "$files/model-gone-sub-zh/sub/file" ;;
      model-export-proc) answer_dialog "$name" "$answered" "Export canonical config" replace /proc/version ;;
      model-export-proc-zh) answer_dialog "$name" "$answered" "导出规范配置" replace /proc/version ;;
      export-proc) answer_dialog "$name" "$answered" "Export log bundle" replace /proc/version ;;
      export-proc-zh) answer_dialog "$name" "$answered" "导出日志包" replace /proc/version ;;
      export-gone-sub) answer_dialog "$name" "$answered" "Export log bundle" replace-gone-above "$files/bundle-gone-sub/sub/file" ;;
      export-gone-sub-zh) answer_dialog "$name" "$answered" "导出日志包" replace-gone-above "$files/bundle-gone-sub-zh/sub/file" ;;
      *) fail "unknown dialog $name" ;;
    esac
  done < <(printf '%s\n' "$steps" | grep '^dialog ' | tail -n +$((answered + 1)) | cut -d' ' -f2)
  while read -r name; do
    [ -n "$name" ] || continue
    noticed=$((noticed + 1))
    echo "$(date +%T) notice $name"
    close_notice "$name" "Download refused"
  done < <(printf '%s\n' "$steps" | grep '^notice ' | tail -n +$((noticed + 1)) | cut -d' ' -f2)
  while read -r name; do
    [ -n "$name" ] || continue
    taken=$((taken + 1))
    shot "$name"
    touch "$page/e2e-ack/shot-$name"
  done < <(printf '%s\n' "$steps" | grep '^shot ' | tail -n +$((taken + 1)) | cut -d' ' -f2)
  while read -r size; do
    [ -n "$size" ] || continue
    resized=$((resized + 1))
    resize_window "$size"
    touch "$page/e2e-ack/resize-$size"
  done < <(printf '%s\n' "$steps" | grep '^resize ' | tail -n +$((resized + 1)) | cut -d' ' -f2)
  while read -r what; do
    [ -n "$what" ] || continue
    placed=$((placed + 1))
    echo "$(date +%T) place $what"
    place "$what"
    touch "$page/e2e-ack/place-$what"
  done < <(printf '%s\n' "$steps" | grep '^place ' | tail -n +$((placed + 1)) | cut -d' ' -f2)
  grep -q '^\(done\|failed\) ' <<<"$steps" && break
  sleep 0.2
done
steps="$(driver_steps "$events")"
printf '%s\n' "$steps" | grep '^\(picture\|seen\|layout\|failed\) ' | sed 's/^/driver: /'
grep -q '^done ' <<<"$steps" || fail "the driver did not finish: $(printf '%s' "$steps" | tail -n 3 | tr '\n' ';')"

# ---- what each answer did ------------------------------------------------------------------
# Save: cancelled quietly; then the file holds the asset's bytes and the page says where.
picture="$(step picture | sed -n 's#.*/\([0-9a-f]\{64\}\)$#\1#p')"
[ "$(seen save-cancel)" = "|" ] || fail "a cancelled save showed [$(seen save-cancel)]"
if [ -z "$picture" ]; then
  fail "no generated picture to save"
elif ! cmp -s "$saved" "$data/image-workbench/assets/$picture.png"; then
  fail "the saved file does not hold the asset's bytes"
fi
case "$(seen save)" in "|Image saved to $saved") ;; *) fail "the page did not say where the image went: [$(seen save)]" ;; esac
[ -z "$(find "$files/out" -name '.workbench-save-*')" ] || fail "a save left its temporary file"

# Upload: cancelled quietly; a FIFO and a 21 MiB file refused with their texts; the PNG is the chip.
[ "$(seen upload-cancel)" = "|0" ] || fail "a cancelled upload showed [$(seen upload-cancel)]"
[ "$(seen upload-fifo)" = "Only static PNG, JPEG, or WebP images are accepted.|0" ] ||
  fail "a FIFO was not refused as an invalid image: [$(seen upload-fifo)]"
[ "$(seen upload-large)" = "The image exceeds the size or pixel limit and was not imported.|0" ] ||
  fail "a 21 MiB file was not refused as too large: [$(seen upload-large)]"
digest="$(sha256sum "$files/reference.png" | cut -d' ' -f1)"
case "$(seen upload)" in
  "|"*"/$digest") ;;
  *) fail "the chip does not show the picked file's asset $digest: [$(seen upload)]" ;;
esac
cmp -s "$files/reference.png" "$data/image-workbench/assets/$digest.png" || fail "the workbench holds no asset of the picked file"
python3 - "$data/image-workbench/index.json" "$digest" <<'PY' || fail "index.json has no uploaded asset of the picked file"
import json, sys
index = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(0 if any(a.get("id") == sys.argv[2] and a.get("source") == "upload" for a in index.get("assets", [])) else 1)
PY

# Export: cancelled with its status and no alert; then a zip of the redacted logs, and the
# page says where it went.
[ "$(seen export-cancel)" = "status:Export cancelled." ] || fail "a cancelled export showed [$(seen export-cancel)]"
[ "$(seen export)" = "status:Log bundle exported to $bundle" ] || fail "the export showed [$(seen export)]"
# With the page in Simplified Chinese, the dialog is titled in it too (answer_dialog found it).
[ "$(seen export-zh-cancel)" = "status:已取消导出。" ] || fail "a cancelled export in Chinese showed [$(seen export-zh-cancel)]"
python3 - "$bundle" "$key" <<'PY' || fail "the exported bundle is not a zip of the redacted files"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as bundle:
    names = bundle.namelist()
    assert "last-diagnostics.json" in names, names
    assert any(name.endswith(".log") or "app.log" in name for name in names), names
    for name in names:
        assert sys.argv[2].encode() not in bundle.read(name), f"{name} holds the API key"
PY
# Export canonical config: the chosen file holds the text the page got from the export,
# byte for byte, readable like the window's other saves, and the page says where, in view;
# dismissed, it said nothing.
[ "$(seen model-export)" = "Canonical config exported to $model_config|in view" ] ||
  fail "the model configuration's export showed [$(seen model-export)]"
[ "$(seen model-export-cancel)" = "" ] || fail "a dismissed export showed [$(seen model-export-cancel)]"
python3 - "$events" "$model_config" <<'PY' || fail "the exported file does not hold the page's text"
import json, os, stat, sys
events, exported = sys.argv[1:3]
texts = []
for line in open(events, encoding="utf-8", errors="replace"):
    if not line.startswith("bridge-reply "):
        continue
    reply = json.loads(line[len("bridge-reply "):])
    value = reply.get("value")
    if reply.get("ok") and isinstance(value, str) and value.startswith("{") and '"opencode"' in value:
        texts.append(value)
# Four exports before the refused ones into a folder above the file's that went and into
# /proc, two in each language.
assert len(texts) == 8, f"{len(texts)} export answers"
with open(exported, "rb") as file:
    held = file.read()
assert held == texts[0].encode("utf-8"), (held, texts[0])
assert json.loads(held)["opencode"]["default_model"] == "gpt-5", held
assert stat.S_IMODE(os.stat(exported).st_mode) == 0o644, oct(os.stat(exported).st_mode)
PY
[ -z "$(find "$files/out" -name '.model-config-*')" ] || fail "the export left its temporary file"
# Import canonical config, through the native open dialog: dismissed, nothing changed; a
# FIFO refused unread (the dialog answered at all: the read did not wait for a writer); the
# exported file taken into the draft, in either language.
[ "$(seen model-import-cancel)" = "unchanged" ] || fail "a dismissed import changed the panel: [$(seen model-import-cancel)]"
[ "$(seen model-import-fifo)" = "Import failed: $files/pipe.json is not a regular file (it is a folder, a FIFO or a device). Choose a regular file." ] ||
  fail "a FIFO was not refused as no regular file: [$(seen model-import-fifo)]"
# The import names the file it read into the draft, under its button.
[ "$(seen model-import)" = "Canonical config imported from model-config.json into the draft; no file changes until you preview and write it.|OpenCode initialized from imported configuration" ] ||
  fail "the exported file was not imported: [$(seen model-import)]"
[ "$(seen model-import-zh)" = "已从 model-config.json 导入规范配置，作为草稿载入编辑器；在生成预览并写入之前，不会更改任何文件。|OpenCode 初始化来源：已导入配置" ] ||
  fail "the exported file was not imported in Chinese: [$(seen model-import-zh)]"
# An import of a file with a syntax error says where reading stopped, in the page's language:
# at the end of the member name that follows the version without a comma.
[ "$(seen model-import-broken)" = "Import failed: The file is not a model configuration that can be read: reading stopped at line 3, column 12." ] ||
  fail "the broken file's import showed [$(seen model-import-broken)]"
[ "$(seen model-import-broken-zh)" = "导入失败：该文件不是可读取的模型配置：读取在第 3 行第 12 列处停止。" ] ||
  fail "the broken file's import in Chinese showed [$(seen model-import-broken-zh)]"
# A limit with its context member missing is named, with its model, in the page's language.
[ "$(seen model-import-half)" = "Import failed: The limit of model gpt-5 lacks its context limit (/opencode/models/gpt-5/limit/context): OpenCode takes the context and output limits only together." ] ||
  fail "the import of a limit without its context showed [$(seen model-import-half)]"
[ "$(seen model-import-half-zh)" = "导入失败：模型 gpt-5 的上限缺少上下文上限（/opencode/models/gpt-5/limit/context）：OpenCode 只接受上下文上限和输出上限同时设置。" ] ||
  fail "the import of a limit without its context in Chinese showed [$(seen model-import-half-zh)]"
# An export into a folder that went meanwhile names the file and why, in the page's language.
[ "$(seen model-export-gone)" = "Export failed: Could not save $files/gone/model-config.json: its folder no longer exists. Choose another folder." ] ||
  fail "the export into a folder gone showed [$(seen model-export-gone)]"
[ "$(seen model-export-gone-zh)" = "导出失败：无法保存 $files/gone-zh/model-config.json：所在的文件夹已不存在。请选择其他文件夹。" ] ||
  fail "the export into a folder gone in Chinese showed [$(seen model-export-gone-zh)]"
# A folder above the file's gone: named the same way, by the export and the log bundle
# alike, and neither makes a folder; a file in /proc, whose folder takes no new file: named
# as such, not as a folder that is gone.
gone_en="Could not save %s: its folder no longer exists. Choose another folder."
gone_zh="无法保存 %s：所在的文件夹已不存在。请选择其他文件夹。"
proc_en="Could not save /proc/version: its folder exists, but no new file can be made in it (a system folder such as /proc). Choose another folder."
proc_zh="无法保存 /proc/version：所在的文件夹存在，但不能在其中新建文件（例如 /proc 这样的系统文件夹）。请选择其他文件夹。"
expect_seen() {  # name, expected
  [ "$(seen "$1")" = "$2" ] || fail "$1 showed [$(seen "$1")], not [$2]"
}
expect_seen model-export-gone-sub "Export failed: $(printf "$gone_en" "$files/model-gone-sub/sub/file")"
expect_seen model-export-gone-sub-zh "导出失败：$(printf "$gone_zh" "$files/model-gone-sub-zh/sub/file")"
expect_seen model-export-proc "Export failed: $proc_en"
expect_seen model-export-proc-zh "导出失败：$proc_zh"
expect_seen export-gone-sub "alert:$(printf "$gone_en" "$files/bundle-gone-sub/sub/file")"
expect_seen export-gone-sub-zh "alert:$(printf "$gone_zh" "$files/bundle-gone-sub-zh/sub/file")"
expect_seen export-proc "alert:$proc_en"
expect_seen export-proc-zh "alert:$proc_zh"
for gone in model-gone-sub model-gone-sub-zh bundle-gone-sub bundle-gone-sub-zh; do
  [ ! -e "$files/$gone" ] || fail "a refused write made $files/$gone again"
done
if [ -e "$files/gone" ] || [ -e "$files/gone-zh" ]; then fail "an export into a folder gone made it again"; fi
# A file where the Agent state folder belongs: the Agents section names it and what to do
# in the page's language, not the manager; with the folder back, it detects the Agents.
state_folder="$data/agent-transactions"
[ "$(seen state-file-en)" = "A file stands where the Agent state folder $state_folder belongs. Move it aside (rename or remove it), then retry; VornelithRouter creates the folder again (CONFIG_INVALID)." ] ||
  fail "a file at the state folder's place showed [$(seen state-file-en)]"
[ "$(seen state-file-zh-CN)" = "Agent 状态文件夹 $state_folder 的位置上是一个文件，而不是文件夹。请将它移到别处（改名或删除），再重试；VornelithRouter 会重新创建该文件夹（CONFIG_INVALID）。" ] ||
  fail "a file at the state folder's place in Chinese showed [$(seen state-file-zh-CN)]"
for language in en zh-CN; do
  [ "$(seen "state-folder-$language")" = "3 Agents" ] || fail "with the state folder back ($language) the section showed [$(seen "state-folder-$language")]"
done
if [ ! -d "$state_folder" ] || [ -L "$state_folder" ]; then fail "the state folder is not back"; fi
# A download the page started itself: refused with the notice (closed above), the page
# still there, and the refusal in the application log; nothing written where a browser
# would save it.
[ "$(seen download-refused)" = "lorq://localhost/" ] || fail "the page left after its download: [$(seen download-refused)]"
# (The log's members are in name order.)
grep -q '"event":"app.download_refused".*"stage":"navigation_blob"' "$data/lorq-router-logs/app.log" ||
  fail "app.log has no line of the refused download"
[ -z "$(find "$work" -name 'page-made.json*' 2>/dev/null)" ] || fail "the page's download reached the disk"

# The layout check of the browser tests holds in this WebKit window too, at the default and
# the minimum size, in both languages.
for walk in "default-en|1120x760" "default-zh-CN|1120x760" "minimum-zh-CN|360x580" "minimum-en|360x580"; do
  layout="$(step layout | grep "^${walk%|*}|" | head -n 1)"
  case "$layout" in
    "$walk|") ;;
    "") fail "no layout check ${walk%|*} in the window" ;;
    *) fail "the layout check ${walk%|*} in the window found: ${layout#"$walk"|}" ;;
  esac
done
[ "$(find "$files/out" -type f | wc -l)" = 3 ] || fail "the dialogs left other files: $(ls -A "$files/out")"

# GTK's own texts in the chooser are in the page's language: its name field and the place
# of the home folder (this process's locale is not Chinese).
for expected in "export-cancel|Name:|Home" "export-zh-cancel|名称(N)：|主目录" "model-import-cancel|Open|Home" \
  "model-import-zh|打开(O)|主目录"; do
  IFS='|' read -r name label place <<<"$expected"
  texts="$(cat "$work/texts-$name" 2>/dev/null)"
  case "$texts" in
    *"$label"*"$place"* | *"$place"*"$label"*) ;;
    *) fail "the $name dialog does not show \"$label\" and \"$place\": [$texts]" ;;
  esac
done
# Nothing of the import's dialog is in English on the Chinese page.
case "$(cat "$work/texts-model-import-zh" 2>/dev/null)" in
  *Open* | *Cancel* | *Recent* | *Home*) fail "the Chinese import dialog shows English: [$(cat "$work/texts-model-import-zh")]" ;;
esac

# After four writes and cleanups, Codex's files hold the user's own settings and nothing of
# ours: no managed key, no API key.
python3 - "$home/.codex" "$key" <<'PY' || fail "cleanup did not leave the user's own Codex settings alone"
import json, os, sys, tomllib
codex, key = sys.argv[1:3]
with open(os.path.join(codex, "config.toml"), "rb") as file:
    config = tomllib.load(file)
assert config == {"approval_policy": "on-request", "history": {"persistence": "none"}}, config
for name in ("config.toml", "auth.json"):
    path = os.path.join(codex, name)
    if os.path.exists(path):
        assert key not in open(path, encoding="utf-8").read(), f"{name} holds the API key"
auth = os.path.join(codex, "auth.json")
if os.path.exists(auth):
    held = json.load(open(auth, encoding="utf-8"))
    assert "OPENAI_API_KEY" not in held and "auth_mode" not in held, held
PY
log="$data/lorq-router-logs/app.log"

# ---- end -----------------------------------------------------------------------------------
stop_trial_program
# The toolkit's own complaints (a critical, as when a dialog's widgets go while an event that
# answered it is still being handled).
if grep -q -- '-CRITICAL \*\*' "$work/program.out"; then
  fail "the toolkit reported criticals: $(grep -- '-CRITICAL \*\*' "$work/program.out" | sort | uniq -c | head -n 5)"
fi
exec 7>&-
wait "$services_pid"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  grep '"event":"command.failed"' "$log" 2>/dev/null | tail -n 10
  tail -n 30 "$work/program.out"
  exit 1
fi
echo "the file dialogs open, answer and cancel in the window, and a page's own download is refused with its notice"
