#!/usr/bin/env bash
# A chat message that produces an image, in the real trial program under Xvfb against the
# trial services: the user signs in, saves and deletes the API key three times (each change
# answered at once, Chat images showing the key as it is), saves it, opens Chat images, picks
# a chat model and sends a message; the picture the relay made is shown in the conversation
# (through the image-asset scheme, decoded by the web view) and kept in the data folder. With
# the section shown, the router is stopped and started again, and the section follows.
# The page is driven by window_images/driver.js, served beside the built page; it reports
# its steps as unknown commands that the shell's test events record. Screenshots go to
# SHOTS_DIR.
#
#   window_images_test.sh LORQ_DEV TRIAL_PROGRAM WEB_DIST XVFB_RUN SHOTS_DIR [--inside-display]
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
window_test_start lorq-images "$@"

# ---- the page with its driver --------------------------------------------------------------
source "$here/driven_page.sh"
key="sk-trial-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
message="Draw an orange disc on a light ground"
page="$work/page"
make_driven_page "$dist" "$page"
{
  printf 'const CONFIG = {"apiKey": "%s", "message": "%s"};\n' "$key" "$message"
  cat "$here/window_images/driver.js"
} >"$page/e2e-driver.js"

# ---- the program ---------------------------------------------------------------------------
start_trial_program "$program" "$page"

step() { printf '%s\n' "$steps" | grep "^$1 " | head -n 1 | cut -d' ' -f2-; }

# Until the driver is done or failed (at most 450 s), taking the screenshots it asks for.
taken=0
steps=""
for _ in $(seq 4500); do
  kill -0 "$program_pid" 2>/dev/null || { fail "the program ended early"; break; }
  steps="$(driver_steps "$events")"
  while read -r name; do
    [ -n "$name" ] || continue
    import -window root "$shots/$name.png" 2>/dev/null || echo "(no screenshot $name)"
    taken=$((taken + 1))
  done < <(printf '%s\n' "$steps" | grep '^shot ' | tail -n +$((taken + 1)) | cut -d' ' -f2)
  grep -q '^\(done\|failed\) ' <<<"$steps" && break
  sleep 0.1
done
steps="$(driver_steps "$events")"
printf '%s\n' "$steps" | grep '^\(key[a-z]*\|ready\|image\|answer\|router[a-z]*\|failed\) ' | sed 's/^/driver: /'
grep -q '^done ' <<<"$steps" || fail "the driver did not finish: $(printf '%s' "$steps" | tr '\n' ';')"

# ---- what the user saw ---------------------------------------------------------------------
shown="$(step image)"
asset="$(printf '%s' "$shown" | sed -n 's#^image-asset://localhost/\([0-9a-f]\{64\}\)|48x48$#\1#p')"
[ -n "$asset" ] || fail "the conversation showed no decoded 48x48 picture from the image-asset scheme: [$shown]"
case "$(step answer)" in
  *"Hello from the trial relay."*) ;;
  *) fail "the assistant's answer was not shown: [$(step answer)]" ;;
esac

# The key saved and deleted three times: each answered within 2 s, and Chat images, opened
# after each, showed the key as it then was. The new conversation has the default models (the
# trial catalogs list them), so with a key it is ready, with no line about its models.
rounds=0
while read -r kind text; do
  rounds=$((rounds + 1))
  ms="${text%%|*}"
  shown="${text#*|}"
  [[ "$ms" =~ ^[0-9]+$ ]] && [ "$ms" -le 2000 ] || fail "$kind $rounds answered after $ms ms"
  case "$kind:$shown" in
    "keysave:Connected|") ;;
    "keydelete:Not ready|No API key is saved"*) ;;
    *) fail "Chat images after $kind $rounds showed [$shown]" ;;
  esac
done < <(printf '%s\n' "$steps" | grep '^key\(save\|delete\) ')
[ "$rounds" -eq 6 ] || fail "the driver reported $rounds of the 6 key changes"

# The router stopped and started under the shown section.
case "$(step routerstopped)" in
  "Not ready|The local router is not ready"*) ;;
  *) fail "Chat images with the router stopped showed [$(step routerstopped)]" ;;
esac
[ "$(step routerstarted)" = "Connected|" ] || fail "Chat images with the router started again showed [$(step routerstarted)]"

# ---- what the program kept -----------------------------------------------------------------
if [ -n "$asset" ]; then
  file="$data/image-workbench/assets/$asset.png"
  if [ ! -f "$file" ]; then
    fail "no asset file $asset.png in the data folder: $(ls "$data/image-workbench/assets" 2>&1)"
  elif [ "$(sha256sum "$file" | cut -d' ' -f1)" != "$asset" ]; then
    fail "the asset file's digest is not its id"
  fi
  python3 - "$data/image-workbench/index.json" "$asset" <<'PY' || fail "index.json has no succeeded job for the picture"
import json, sys
index = json.load(open(sys.argv[1], encoding="utf-8"))
jobs = [j for j in index.get("jobs", []) if j.get("status") == "succeeded" and j.get("output_asset_id") == sys.argv[2]]
sys.exit(0 if len(jobs) == 1 and any(a.get("id") == sys.argv[2] for a in index.get("assets", [])) else 1)
PY
fi
log="$data/lorq-router-logs/app.log"
grep -q '"event":"workbench.finished"' "$log" 2>/dev/null || fail "app.log has no workbench.finished record"
if grep '"event":"command.failed"' "$log" 2>/dev/null | grep workbench_ >/dev/null; then
  fail "a workbench command failed: $(grep '"event":"command.failed"' "$log" | grep workbench_ | head -n 3)"
fi

# ---- end: the program, then the services with their request log ---------------------------
stop_trial_program
exec 7>&-
wait "$services_pid"
requests="$work/services/relay-requests.jsonl"
for target in /v1/chat/completions "/v1/images/generations?response_format=binary"; do
  seen="$(grep -F "\"method\":\"POST\",\"target\":\"$target\"" "$requests" 2>/dev/null)"
  [ -n "$seen" ] || { fail "the relay saw no POST $target"; continue; }
  grep -vqF "\"authorization\":\"Bearer $key\"" <<<"$seen" && fail "POST $target came without the key"
  grep -vqF '"client_certificate":true' <<<"$seen" && fail "POST $target came without the device certificate"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  tail -n 30 "$work/program.out"
  exit 1
fi
echo "a chat message produced an image in the window"
