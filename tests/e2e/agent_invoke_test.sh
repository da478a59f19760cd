#!/usr/bin/env bash
# The Agents through the window's commands (lorq-dev invoke --session: one application, one
# command after the other) against the real in-process manager, its router signed in to the
# trial relay, and a fixture home named by the Agents' variables: detection, a model flow
# for the three Agents, render, preview and write, each Agent's files pointing at the
# router with the stored key (after a stale write refused and the preview made again), then
# cleanup of each Agent returning the home byte for byte.
# The request lines the commands sent to the manager are checked for their member order.
# Usage: agent_invoke_test.sh LORQ_DEV
set -uo pipefail

lorq_dev="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/trial_common.sh"
e2e_begin lorq-agent-invoke

data="$work/data"
home="$work/home"
mkdir -m 700 "$data" "$work/run"
start_trial_services "$lorq_dev" "$work/services" --device-data "$data" || { echo "FAIL: no trial services"; exit 1; }

# The fixture home: a Claude settings file and a Codex configuration of the user's own, each
# in the form cleanup writes back (compact JSON; Codex's TOML without comments, as the
# preview says); opencode has no file yet.
mkdir -p "$home/.claude" "$home/.codex" "$home/.config"
printf '{"env":{"KEEP":"1"},"theme":"dark"}\n' >"$home/.claude/settings.json"
printf "[profiles.fast]\nmodel = 'gpt-5'\n" >"$home/.codex/config.toml"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
  CLAUDE_CONFIG_DIR="$home/.claude" CODEX_HOME="$home/.codex" OPENCODE_CONFIG="$home/.config/opencode/opencode.json" \
  LORQ_ROUTER_DESKTOP_DATA_DIR="$data" \
  python3 - "$lorq_dev" "$home" "$port" "$(trial_field relay_base_url)" "$(trial_field root_pem)" "$work" "$here" <<'PY' ||
import json, os, subprocess, sys

lorq_dev, home, port, relay, root, work, here = sys.argv[1:8]
router = f"http://127.0.0.1:{port}"
key = "sk-invoke-" + os.urandom(8).hex()
record = os.path.join(work, "manager-requests.jsonl")
failures = []


def fail(what):
    print("FAIL:", what)
    failures.append(what)


def snapshot(skip=()):
    """Every file below the home but the backups in `skip`, with its text."""
    files = {}
    for folder, _, names in os.walk(home):
        for name in names:
            path = os.path.join(folder, name)
            if path in skip:
                continue
            with open(path, "rb") as f:
                files[os.path.relpath(path, home)] = f.read().decode(errors="replace")
    return files


def read(path):
    with open(os.path.join(home, path)) as f:
        return f.read()


before = snapshot()
app = subprocess.Popen(
    [lorq_dev, "invoke", "--listen", f"127.0.0.1:{port}", "--relay", relay, "--anchor", root,
     "--record-requests", record, "--session"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "invoke.err"), "w"), text=True)


def call(command, args=None):
    app.stdin.write(command + " " + json.dumps(args or {}) + "\n")
    app.stdin.flush()
    line = app.stdout.readline()
    if not line:
        sys.exit(f"no answer to {command}: " + open(os.path.join(work, "invoke.err")).read()[-2000:])
    return json.loads(line)


def ok(command, args=None):
    answer = call(command, args)
    if not answer["resolved"]:
        sys.exit(f"{command} refused: {json.dumps(answer['value'])}")
    return answer["value"]


agents = ["claude", "opencode", "codex"]
with open(os.path.join(here, "trial_model_config.json")) as f:
    config = json.load(f)

ok("save_credential", {"apiKey": key})
ok("router_start", {"owner": "desktop"})
detected = ok("agent_detect")
if [state["agent"] for state in detected["agents"]] != agents:
    fail(f"detection: {detected}")
for state in detected["agents"]:
    if state["cleanup"]["reason"] != "not_managed":
        fail(f"{state['agent']} managed before any write: {state['cleanup']}")

flow = ok("agent_models", {"request": {"agents": agents}})
if flow["router_base_url"] != router or flow["api_base_url"] != router + "/v1":
    fail(f"catalog router: {flow['router_base_url']} {flow['api_base_url']}")
if flow["models"] != ["claude-haiku-4-5", "claude-sonnet-4-5", "gemini-3.8-flash", "gpt-5", "gpt-5-codex"]:
    fail(f"catalog models: {flow['models']}")
request = {"agents": agents, "flow_id": flow["flow_id"], "catalog_token": flow["catalog_token"],
           "model_config": config}

rendered = ok("agent_render", {"request": request})
if key in json.dumps(rendered) or "<redacted-api-key>" not in json.dumps(rendered["fragments"]):
    fail("render shows the key or no placeholder")

# The model configuration leaves the flow as text and comes back as the same document; one
# naming a model the catalog lacks is refused.
text = ok("agent_model_config_export", {"modelConfig": config, "agents": agents, "flowId": flow["flow_id"]})
imported = ok("agent_model_config_import", {"content": text, "agents": agents, "flowId": flow["flow_id"]})
if imported != config:
    fail(f"import of the export: {imported}")
foreign = json.loads(text)
foreign["codex"]["model"] = "gpt-4-turbo"
refused = call("agent_model_config_import", {"content": json.dumps(foreign), "agents": agents,
                                             "flowId": flow["flow_id"]})
if refused["resolved"] or refused["value"]["code"] != "MODEL_CONFIG_INVALID":
    fail(f"import of a model outside the catalog: {refused}")

modes = {"codex": "merge", "claude": "merge", "opencode": "merge"}
preview = ok("agent_preview", {"request": dict(request, modes=modes)})
if key in json.dumps(preview):
    fail("the preview shows the key")
if [(f["agent"], f["mode"]) for f in preview["files"]][:1] != [("claude", "merge")]:
    fail(f"preview files: {preview['files']}")
if snapshot() != before:
    fail("the preview changed the home")


def write_of(preview):
    return {"request": dict(request, revision_token=preview["revision_token"], approve_managed_overwrite=False,
                            approve_codex_auth_change=preview["requires_codex_auth_approval"], approve_rebuild=[])}


# The user edits a file after the preview: the write is stale and changes nothing, the flow
# stays for a new preview, whose write then goes through.
with open(os.path.join(home, ".claude/settings.json"), "w") as f:
    f.write('{"env":{"KEEP":"1"},"theme":"light"}\n')
before = snapshot()
stale = call("agent_write", write_of(preview))
if stale["resolved"] or stale["value"]["code"] != "PREVIEW_STALE":
    fail(f"write after an edit: {stale}")
if snapshot() != before:
    fail("the stale write changed the home")
preview = ok("agent_preview", {"request": dict(request, modes=modes)})
written = ok("agent_write", write_of(preview))
if [(s["agent"], s["success"], s["error_code"]) for s in written["agents"]] != [(a, True, "") for a in agents]:
    fail(f"write statuses: {written['agents']}")
if key in json.dumps(written):
    fail("the write result shows the key")
# The backups of the two files that were there stay beside them.
backups = {backup for status in written["agents"] for backup in status["backups"]}
if len(backups) != 2:
    fail(f"write backups: {backups}")
# The flow ends with the write.
again = call("agent_preview", {"request": dict(request, modes=modes)})
if again["resolved"] or again["value"]["code"] != "MODEL_FLOW_EXPIRED":
    fail(f"preview after the write: {again}")

expired = call("agent_model_config_export", {"modelConfig": config, "agents": agents, "flowId": flow["flow_id"]})
if expired["resolved"] or expired["value"]["code"] != "MODEL_FLOW_EXPIRED":
    fail(f"export after the write: {expired}")

# Each Agent's files point at the router with the stored key; the user's own entries stay.
claude = json.loads(read(".claude/settings.json"))
if claude.get("theme") != "light" or claude["env"].get("KEEP") != "1" or claude["env"].get(
        "ANTHROPIC_BASE_URL") != router or key not in json.dumps(claude["env"]):
    fail(f"Claude settings: {claude}")
opencode = read(".config/opencode/opencode.json")
if router + "/v1" not in opencode or key not in opencode:
    fail(f"opencode file: {opencode}")
codex = read(".codex/config.toml")
if router + "/v1" not in codex or 'gpt-5-codex' not in codex or "[profiles.fast]" not in codex:
    fail(f"Codex config: {codex}")
if key not in read(".codex/auth.json"):
    fail("Codex auth.json lacks the key")
for path in (".claude/settings.json", ".config/opencode/opencode.json", ".codex/auth.json"):
    if os.stat(os.path.join(home, path)).st_mode & 0o777 != 0o600:
        fail(f"{path} is not owner-only")

managed = ok("agent_detect")
for state in managed["agents"]:
    if not state["cleanup"]["available"]:
        fail(f"{state['agent']} cannot be cleaned after the write: {state['cleanup']}")

for agent in agents:
    plan = ok("agent_cleanup_preview", {"request": {"agent": agent}})
    if plan["agent"] != agent or plan["managed_config_drift"]:
        fail(f"cleanup preview of {agent}: {plan}")
    cleaned = ok("agent_cleanup_write", {"request": {"agent": agent, "revision_token": plan["revision_token"],
                                                     "approve_managed_overwrite": False}})
    backups |= {backup for status in cleaned["agents"] for backup in status["backups"]}

if not all(os.path.isfile(backup) for backup in backups):
    fail(f"a backup is missing: {backups}")
after = snapshot(backups)
if after != before:
    fail("the home after cleanup differs: " + json.dumps(
        {path: [before.get(path), after.get(path)] for path in set(before) | set(after)
         if before.get(path) != after.get(path)}))
gone = call("agent_cleanup_preview", {"request": {"agent": "codex"}})
if gone["resolved"] or gone["value"]["code"] != "AGENT_NOT_MANAGED":
    fail(f"cleanup preview after cleanup: {gone}")

app.stdin.close()
if app.wait(timeout=60) != 0:
    fail(f"invoke exited {app.returncode}")

# What the commands asked of the manager: member order as the commands build them, the key
# only in the write and the cleanup (as the recorder's stand-in), nowhere else.
lines = [json.loads(line) for line in open(record)]
by_method = {}
for line in lines:
    by_method.setdefault(line["method"], []).append(line["params"])
if [list(p) for p in by_method.get("agent.preview", [])] != [["agents", "catalog_token", "model_config", "modes"]] * 2:
    fail(f"agent.preview params: {by_method.get('agent.preview')}")
write_params = by_method.get("agent.write", [])
expected = ["agents", "api_key", "approve_codex_auth_change", "approve_managed_overwrite", "approve_rebuild",
            "catalog_token", "model_config", "modes", "revision_token"]
if [list(p) for p in write_params] != [expected] * 2 or {p["api_key"] for p in write_params} != {"<api-key>"}:
    fail(f"agent.write params: {write_params}")
elif any(list(p["modes"]) != ["claude", "codex", "opencode"] or p["agents"] != agents for p in write_params):
    fail(f"agent.write modes or agents: {write_params}")
cleanup_params = by_method.get("agent.cleanup.write", [])
if [list(p) for p in cleanup_params] != [["agent", "api_key", "approve_managed_overwrite", "revision_token"]] * 3 \
        or {p["api_key"] for p in cleanup_params} != {"<api-key>"}:
    fail(f"agent.cleanup.write params: {by_method.get('agent.cleanup.write')}")
if key in open(record).read():
    fail("the key reached the recorded requests")
log = open(os.path.join(os.environ["LORQ_ROUTER_DESKTOP_DATA_DIR"], "lorq-router-logs", "app.log")).read()
if key in log:
    fail("the key reached app.log")
finished = [json.loads(line)["detail"] for line in log.splitlines() if '"event":"agent.finished"' in line]
if [d["result"] for d in finished] != ["detect", "preview", "preview", "write", "detect"] + ["cleanup"] * 3:
    fail(f"agent.finished records: {finished}")
sys.exit(1 if failures else 0)
PY
  fail "the road through the commands"

[ "$failures" -eq 0 ] && echo "agent invoke test passed"
exit $((failures > 0))
