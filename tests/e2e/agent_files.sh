# write_agent_files LORQ_DEV HOME ROUTER_URL API_KEY: the three Agents' files in HOME as the
# engine renders them (`lorq-dev agent` op "render"), each new, for the models of the trial
# relay's catalog. Files are owner-only, as the engine writes every file holding the key.
write_agent_files() {
  local lorq_dev="$1" home="$2" router="$3" key="$4"
  mkdir -p "$home/.claude" "$home/.codex" "$home/.config/opencode"
  python3 - "$lorq_dev" "$home" "$router" "$key" "${BASH_SOURCE[0]}" <<'PY'
import json, os, subprocess, sys
lorq_dev, home, router, key, script = sys.argv[1:6]
with open(os.path.join(os.path.dirname(os.path.abspath(script)), "trial_model_config.json")) as f:
    config = json.load(f)
files = [
    ("claude", "claude_new", ".claude/settings.json"),
    ("opencode", "opencode_new", ".config/opencode/opencode.json"),
    ("codex", "codex_config_new", ".codex/config.toml"),
    ("codex", "codex_auth_new", ".codex/auth.json"),
]
lines = "".join(json.dumps({"op": "render", "args": {"agent": agent, "kind": kind, "model_config": config,
                                                      "router": router, "api_key": key}}) + "\n"
                for agent, kind, _ in files)
run = subprocess.run([lorq_dev, "agent"], input=lines, capture_output=True, text=True)
answers = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
if run.returncode != 0 or len(answers) != len(files):
    sys.exit("render failed: " + run.stdout + run.stderr)
for (agent, kind, path), answer in zip(files, answers):
    if "result" not in answer:
        sys.exit(f"render of {kind} failed: {answer}")
    target = os.path.join(home, path)
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(answer["result"]["content"])
PY
}
