#!/usr/bin/env python3
"""The whole cycle over random homes: models, preview, write and cleanup of all three Agents.

Each home holds the three Agents' files in the shapes users keep them (comments, trailing
commas, a byte-order mark, CRLF, big and odd numbers, `$schema`, an own provider and model,
an API-key or a ChatGPT auth.json, missing and empty files, modes 0644/0600/0640), made by a
seeded generator, and beside them the few homes of HAND_MADE, files that hold little or
nothing of their own, of BETWEEN_WRITES, files the user deletes or makes anew between two
writes, and of MEMBER_ROWS, members of ours the user changes after the last write or between
two writes. `lorq-dev agent` runs the cycle in that home. The files are read with the
rules of the Agents' own readers: Python's tomllib for config.toml, strict JSON (numbers
kept as their text) for settings.json, auth.json and opencode.json, and jsonc-parser (the
page's own package, the reader opencode uses) for everything opencode reads.

After the write, every member of the user's that is not ours holds its value exactly, and
every written file is one its Agent reads. After the cleanup, every file the user had is
back: byte for byte, or with the same data where a row of ALLOWED says why the bytes
differ; nothing is left that the user did not have, but the backups.

    cleanup_cycle.py LORQ_DEV WEB_DIR [HOMES]   (HOMES random homes, 100 unless told)

LORQ_CYCLE_SEED picks the run's seed (a fresh one otherwise); a failure prints it, the home's
own seed and the home's files. The homes are shared out among LORQ_CYCLE_WORKERS workers
(3 unless told), each with its own `lorq-dev agent` and reader; a home's seed alone fixes it.
"""
import concurrent.futures
import json
import os
import pathlib
import random
import re
import stat
import subprocess
import sys
import tempfile
import time
import tomllib

sys.dont_write_bytecode = True  # no cache folder beside the sources
from agent_session import Ended, Session  # noqa: E402
from toml_differential import tagged  # noqa: E402

# The only ways a file the user had may come back other than byte for byte. Each row: the
# condition of the home that allows it, the file kinds it covers, the difference, and why.
# Its data is never among them: that always comes back whole.
ALLOWED = [
    {
        "when": "edited",
        "files": {"json", "jsonc", "toml"},
        "difference": "bytes",
        "why": "the user changed the file after our write, so cleanup gives it back member by member "
               "(Codex config.toml comments dropped, JSON re-encoded without its comments, layout, "
               "byte-order mark or CRLF)",
    },
]

MODEL_CONFIG = {
    "version": 1,
    "claude": {"primary": {"model": "m1"}, "haiku": {"inherit_primary": True},
               "sonnet": {"inherit_primary": True}, "opus": {"model": "m1"}},
    "opencode": {"default_model": "m1", "models": {"m1": {}}},
    "codex": {"model": "m1"},
}
AGENTS = ["claude", "opencode", "codex"]
API_KEY = "sk-cycle-test-key"
CLAUDE_OWNED_ENV = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_CUSTOM_MODEL_OPTION",
                    "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "ENABLE_TOOL_SEARCH", "DISABLE_AUTOUPDATER"}
CODEX_OWNED = {"model", "model_provider", "cli_auth_credentials_store"}
# auth.json keys the write takes: ours, and the competing logins it replaces with approval.
AUTH_TAKEN = {"OPENAI_API_KEY", "auth_mode", "tokens", "last_refresh", "agent_identity", "personal_access_token",
              "bedrock_api_key"}
BACKUP = re.compile(r"\.bak-\d{8}-\d{6}\.\d{9}-")

# ---- JSON with numbers as their text ----


class Num:
    """A JSON number as written."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Num) and other.text == self.text

    def __repr__(self):
        return self.text


def no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("duplicate member")
    return dict(pairs)


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def strict_json(data):
    """The value of strict JSON bytes (UTF-8, no byte-order mark), or raise."""
    return json.loads(data.decode("utf-8"), parse_int=Num, parse_float=Num, parse_constant=refuse_constant,
                      object_pairs_hook=no_duplicates)


# ---- the generator ----

NUMBERS = ["0", "-0", "1", "-1", "1.0", "1.50", "1E2", "1e-2", "2.5E+3", "5e-324", "1.7976931348623157e308",
           "98765432109876543210", "-98765432109876543210", "9223372036854775807", "-9223372036854775809",
           "18446744073709551616", "0.1", "123456789.123456789"]
TEXTS = ["dark", "", "é", "😀", "a\"b", "back\\slash", "line\nfeed", "tab\t", "// not a comment", "/* nor */",
         "\u2028", "http://x//y", "'''", "}", ","]


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def chance(self, p):
        return self.r.random() < p

    def pick(self, items):
        return self.r.choice(items)

    def json_value(self, depth=0):
        kind = self.r.randrange(4 if depth > 1 else 6)
        if kind == 0:
            return self.pick(TEXTS)
        if kind == 1:
            return Num(self.pick(NUMBERS))
        if kind == 2:
            return self.pick([True, False, None])
        if kind == 3:
            return Num(self.pick(NUMBERS))
        if kind == 4:
            return [self.json_value(depth + 1) for _ in range(self.r.randrange(4))]
        return {f"k{i}": self.json_value(depth + 1) for i in range(self.r.randrange(4))}

    def claude(self):
        doc = {}
        env_kind = self.r.randrange(4)
        if env_kind == 1:
            doc["env"] = None
        elif env_kind >= 2:
            env = {"USER_VAR": self.pick(TEXTS)}
            if self.chance(0.4):
                env["ANTHROPIC_MODEL"] = "user/own"
            if self.chance(0.3):
                env["ANTHROPIC_BASE_URL"] = "https://api.example.test"
            doc["env"] = env
        if self.chance(0.6):
            doc["permissions"] = {"allow": ["Bash(ls:*)"], "deny": []}
        if self.chance(0.5):
            doc["numbers"] = [Num(n) for n in self.r.sample(NUMBERS, 4)]
        if self.chance(0.5):
            doc["model"] = "opus"
        for i in range(self.r.randrange(3)):
            doc[f"user{i}"] = self.json_value()
        return doc

    def opencode(self):
        doc = {}
        if self.chance(0.4):
            doc["$schema"] = "https://opencode.ai/config.json"
        if self.chance(0.5):
            doc["theme"] = self.pick(TEXTS)
        if self.chance(0.5):
            doc["model"] = "other/x"
        provider_kind = self.r.randrange(4)
        if provider_kind == 1:
            doc["provider"] = None
        elif provider_kind == 2:
            doc["provider"] = {}
        elif provider_kind == 3:
            doc["provider"] = {"mine": {"npm": "@ai-sdk/openai-compatible",
                                        "options": {"baseURL": "https://mine.example.test/v1",
                                                    "timeout": Num(self.pick(NUMBERS))},
                                        "models": {"x": {"name": "X", "limit": {"context": Num("200000"),
                                                                                "output": Num("1E4")}}}}}
        for i in range(self.r.randrange(3)):
            doc[f"user{i}"] = self.json_value()
        return doc

    def auth(self):
        kind = self.r.randrange(3)
        if kind == 0:
            doc = {"OPENAI_API_KEY": "sk-user-own", "auth_mode": "apikey"}
        elif kind == 1:
            doc = {"OPENAI_API_KEY": None,
                   "tokens": {"id_token": "eyJ.id", "access_token": "eyJ.access", "refresh_token": "rt-1",
                              "account_id": "acct-1"},
                   "last_refresh": "2025-01-02T03:04:05.678Z"}
            if self.chance(0.5):
                doc["auth_mode"] = "chatgpt"
        else:
            doc = {}
        if self.chance(0.3):
            doc["user_note"] = Num(self.pick(NUMBERS))
        return doc

    def json_text(self, doc, jsonc):
        """The document written as a user's editor or own hand would, and the shapes used."""
        style = {
            "indent": self.pick([None, 2, 4, "\t"]),
            "crlf": self.chance(0.25),
            "bom": self.chance(0.15),
            "comments": jsonc and self.chance(0.7),
            "trailing": jsonc and self.chance(0.5),
            "ascii": self.chance(0.3),
        }
        text = JsonWriter(style, self.r).write(doc)
        if style["comments"] and self.chance(0.5):
            text = "// my settings\n" + text
        if style["crlf"]:
            text = text.replace("\n", "\r\n")
        data = text.encode("utf-8")
        if style["bom"]:
            data = b"\xef\xbb\xbf" + data
        return data, [name for name, on in style.items() if on and name != "indent"]

    def toml_text(self):
        lines = []
        shapes = []
        if self.chance(0.4):
            lines.append("# my Codex settings")
            shapes.append("comments")
        if self.chance(0.6):
            lines.append('model = "gpt-5"')
        if self.chance(0.4):
            lines.append("model_provider = 'mine'")
        if self.chance(0.3):
            lines.append('cli_auth_credentials_store = "keyring"')
        if self.chance(0.5):
            lines.append('approval_policy = "never"  # ask me never')
        if self.chance(0.5):
            lines.append(f"big = {self.pick(['9223372036854775807', '-9223372036854775808', '0x7FFF', '1_000_000'])}")
        if self.chance(0.5):
            lines.append(f"odd = {self.pick(['1.50', '5e-324', '-0.0', '1.7976931348623157e308', 'inf', '6.02e23'])}")
        if self.chance(0.3):
            lines.append('notes = """two\nlines"""')
        if self.chance(0.3):
            lines.append("list = [1, 2, 3,]  # trailing comma")
        if self.chance(0.5):
            lines += ["", "[model_providers.mine]", 'name = "Mine"', 'base_url = "https://mine.example.test/v1"',
                      'wire_api = "responses"']
        if self.chance(0.3):
            lines += ["", "[profiles.fast]", 'model = "o4-mini"', "# a profile of mine"]
        if self.chance(0.3):
            lines += ["", "[mcp_servers.docs]", 'command = "npx"', 'args = ["-y", "docs-server"]',
                      "env = { TOKEN_LIMIT = 4000 }"]
        text = "\n".join(lines) + ("\n" if lines and self.chance(0.8) else "")
        if self.chance(0.2):
            text = text.replace("\n", "\r\n")
            shapes.append("crlf")
        return text.encode("utf-8"), shapes


class JsonWriter:
    def __init__(self, style, r):
        self.style = style
        self.r = r

    def scalar(self, value):
        if isinstance(value, Num):
            return value.text
        return json.dumps(value, ensure_ascii=self.style["ascii"])

    def write(self, value, depth=0):
        indent = self.style["indent"]
        pad = "" if indent is None else ("\t" if indent == "\t" else " " * indent)
        inner = "" if indent is None else "\n" + pad * (depth + 1)
        outer = "" if indent is None else "\n" + pad * depth
        colon = ":" if indent is None else ": "
        if isinstance(value, dict):
            parts = [f"{self.scalar(key)}{colon}{self.write(item, depth + 1)}" for key, item in value.items()]
        elif isinstance(value, list):
            parts = [self.write(item, depth + 1) for item in value]
        else:
            return self.scalar(value)
        opening, closing = ("{", "}") if isinstance(value, dict) else ("[", "]")
        if not parts:
            return opening + closing
        if self.style["comments"]:
            parts = [part + (" /* c */" if self.r.random() < 0.3 else "") for part in parts]
            if indent is not None and self.r.random() < 0.3:
                parts[0] = "// first\n" + pad * (depth + 1) + parts[0]
        body = ("," + inner).join(parts)
        if self.style["trailing"] and self.r.random() < 0.5:
            body += ","
        return opening + inner + body + outer + closing


# ---- a home ----


class JsoncReader:
    """jsonc-parser as opencode calls it: one text a line in, its verdict a line out."""

    SOURCE = r"""
const { createRequire } = require('node:module');
const path = require('node:path');
const readline = require('node:readline');
const jsonc = createRequire(path.join(path.resolve(process.argv[1]), 'package.json'))('jsonc-parser');
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const errors = [];
  const value = jsonc.parse(JSON.parse(line), errors, { allowTrailingComma: true, disallowComments: false });
  const ok = errors.length === 0 && value !== undefined && value !== null && typeof value === 'object' &&
    !Array.isArray(value);
  process.stdout.write(JSON.stringify({ ok }) + '\n');
});
"""

    def __init__(self, web_dir):
        self.process = subprocess.Popen(["node", "-e", self.SOURCE, web_dir], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)

    def accepts(self, data):
        self.process.stdin.write(json.dumps(data.decode("utf-8", "replace")) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())["ok"]

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=60)


class UserFile:
    def __init__(self, role, path, kind, data, mode, doc, shapes):
        self.role = role          # "claude", "opencode", "codex-config", "codex-auth"
        self.path = path
        self.kind = kind          # "json", "jsonc" or "toml"
        self.data = data          # the bytes as the user left them
        self.mode = mode
        self.doc = doc            # its data (tomllib's for TOML), None for an empty file
        self.shapes = shapes
        self.edited = False


# Homes made by hand, run beside the random ones every time: files that hold little or
# nothing of their own, which cleanup must still give back. Each: role, path, bytes.
HAND_MADE = [
    [("claude", ".claude/settings.json", b"{}", {})],
    [("claude", ".claude/settings.json", b'{"env": null, "a": 1}', {"env": None, "a": Num("1")})],
    [("opencode", ".config/opencode/opencode.json", b"{}\n", {})],
    [("opencode", ".config/opencode/opencode.json", b'{"$schema": "https://opencode.ai/config.json"}',
      {"$schema": "https://opencode.ai/config.json"})],
    [("opencode", ".config/opencode/opencode.jsonc", b"{}", {})],
    [("opencode", ".config/opencode/opencode.jsonc", b'// mine\n{"theme": "dark", /* c */ "model": "other/x",}',
      {"theme": "dark", "model": "other/x"})],
    [("codex-config", ".codex/config.toml", b"", None), ("codex-auth", ".codex/auth.json", b"{}", {})],
    [("codex-config", ".codex/config.toml", b"# only a comment\n", None)],
]


# What the user does to an Agent's files between two writes: deletes one, or deletes it and
# makes one of their own in its place. A file the write made anew is deleted by the cleanup
# (our write made it: no backup promised or left); a file the user made anew is given back
# byte for byte, as a file the user had before the first write. Each row: the Agent, the
# user's files before the first write (role to bytes), the changes between the writes in
# order (role to None for a delete, or to the new bytes), the warning the first write's
# preview must give of a file (role to a text it holds) and the collisions it must name. After
# the cleanup every file is as the user last left it.
CLAUDE_FIRST = b'{"env":{"U":"1"}}'
CLAUDE_MINE = b'{\n    "mine": "recreated"\n}\n'
OPENCODE_FIRST = b'{"theme":"dark"}'
OPENCODE_MINE = b'{ "mine": "recreated" }\n'
CODEX_FIRST = b'# before\napproval_policy = "never"\n'
CODEX_MINE = b'# remade by hand\nmodel = "gpt-5"  # mine\n'
AUTH_FIRST = b'{"OPENAI_API_KEY": "sk-first", "auth_mode": "apikey"}'
AUTH_MINE = b'{"OPENAI_API_KEY": "sk-mine", "auth_mode": "apikey"}'


def between_writes_rows():
    rows = []
    for agent, role, first, mine in [("claude", "claude", CLAUDE_FIRST, CLAUDE_MINE),
                                     ("opencode", "opencode", OPENCODE_FIRST, OPENCODE_MINE),
                                     ("codex", "codex-config", CODEX_FIRST, CODEX_MINE)]:
        for before in ({}, {role: first}):
            rows.append((agent, before, [(role, None)], {}, []))
            rows.append((agent, before, [(role, None), (role, mine)], {}, []))
    # Codex: both files deleted, then an auth.json of the user's own saved.
    for before in ({}, {"codex-auth": AUTH_FIRST}):
        rows.append(("codex", before, [("codex-config", None), ("codex-auth", None), ("codex-auth", AUTH_MINE)], {},
                     []))
    # Values of the user's of another type than the table the write puts there: it replaces
    # them, and says so.
    rows.append(("codex", {"codex-config": b'model_providers = "x"\n'}, [], {"codex-config": "model_providers"}, []))
    rows.append(("codex", {"codex-config": b'[model_providers]\nlorq-router = "x"  # mine\n'}, [], {},
                 ["model_providers.lorq-router"]))
    # A file the user made anew that does not read as the Agent's: theirs, whatever it
    # holds. Only a rebuild writes over it, and the cleanup gives it back.
    for agent, role, broken in [("claude", "claude", b'{"env": {"U": "1",\n'),
                                ("codex", "codex-config", b'model = \n# half typed\n')]:
        for before in ({}, {role: CLAUDE_FIRST if agent == "claude" else CODEX_FIRST}):
            modes = {name: "rebuild" if name == agent else "merge" for name in AGENTS}
            rows.append((agent, before, [(role, None), (role, broken)], {}, [], modes))
    return rows


BETWEEN_WRITES = between_writes_rows()


# What the user changes in our members: after our last write, or between two writes. A
# member that still holds what our last write put there is taken back even when its
# neighbours changed, so our key is never left behind; one the user changed stays theirs.
# Each row: the Agent, whether the user had files before the first write, when the change
# comes ("after" the last write, or "between" two writes), and the members changed, each
# (role, path in the file, new value). The cleanup's result is compared byte for byte with
# the user's data: their values where they changed ours, what they had before elsewhere.
MEMBERS_BEFORE = {
    "claude": {"claude": {"env": {"ANTHROPIC_AUTH_TOKEN": "tok-first", "ANTHROPIC_MODEL": "model-first", "U": "1"}}},
    "opencode": {"opencode": {"theme": "dark"}},
    "codex": {"codex-config": b'# before\napproval_policy = "never"\nmodel = "gpt-first"\n',
              "codex-auth": {"OPENAI_API_KEY": "sk-first", "auth_mode": "apikey"}},
}
MEMBER_CHANGES = {
    "claude": {"key": ("claude", ("env", "ANTHROPIC_AUTH_TOKEN"), "tok-mine"),
               "url": ("claude", ("env", "ANTHROPIC_BASE_URL"), "https://mine.example.test"),
               "model": ("claude", ("env", "ANTHROPIC_MODEL"), "model-mine")},
    "opencode": {"key": ("opencode", ("provider", "lorq-router", "options", "apiKey"), "sk-mine"),
                 "url": ("opencode", ("provider", "lorq-router", "options", "baseURL"), "https://mine.example.test/v1"),
                 "model": ("opencode", ("model",), "other/x")},
    "codex": {"key": ("codex-auth", ("OPENAI_API_KEY",), "sk-mine"),
              "url": ("codex-config", ("model_providers", "lorq-router", "base_url"), "https://mine.example.test/v1"),
              "model": ("codex-config", ("model",), "gpt-mine")},
}
# Our members of each file, by their place in it.
OUR_MEMBERS = {
    "claude": [("env", key) for key in sorted(CLAUDE_OWNED_ENV)],
    "opencode": [("model",), ("provider", "lorq-router")],
    "codex-config": [("cli_auth_credentials_store",), ("model",), ("model_provider",),
                     ("model_providers", "lorq-router")],
    "codex-auth": [("OPENAI_API_KEY",), ("auth_mode",)],
}
OWNED_PATH = {("model_providers", "lorq-router"): "model_providers.lorq-router",
              ("provider", "lorq-router"): "provider.lorq-router"}
# Members an Agent reads together: one the user changed keeps the other from getting its
# earlier value back; ours beside it goes instead.
PAIRED = {("claude", ("env", "ANTHROPIC_BASE_URL")): ("env", "ANTHROPIC_AUTH_TOKEN"),
          ("claude", ("env", "ANTHROPIC_AUTH_TOKEN")): ("env", "ANTHROPIC_BASE_URL"),
          ("codex-auth", ("OPENAI_API_KEY",)): ("auth_mode",),
          ("codex-auth", ("auth_mode",)): ("OPENAI_API_KEY",)}


def secrets_of(role, doc):
    """The members of a file's document that hold an API key or a token, anyone's, by path."""
    found = {}
    if not isinstance(doc, dict):
        return found
    if role == "claude" and isinstance(doc.get("env"), dict):
        for name, value in doc["env"].items():
            if name.upper().endswith(("KEY", "TOKEN", "SECRET", "PASSWORD")) or name == "ANTHROPIC_CUSTOM_HEADERS":
                found[("env", name)] = value
    if role == "opencode" and isinstance(doc.get("provider"), dict):
        for name, entry in doc["provider"].items():
            options = entry.get("options") if isinstance(entry, dict) else None
            for key in ("apiKey", "headers"):
                if isinstance(options, dict) and key in options:
                    found[("provider", name, "options", key)] = options[key]
    if role == "codex-auth":
        for key in ("OPENAI_API_KEY", "tokens", "agent_identity", "personal_access_token", "bedrock_api_key"):
            if key in doc:
                found[(key,)] = doc[key]
    return found


def member_rows():
    rows = []
    for agent in AGENTS:
        for before in (False, True):
            for when in ("after", "between"):
                for names in (["key"], ["url"], ["model"], ["key", "url"], ["url", "model"]):
                    rows.append((agent, before, when, [MEMBER_CHANGES[agent][name] for name in names]))
    return rows


MEMBER_ROWS = member_rows()


def compact(doc):
    """A JSON object with no white space, members in byte order, as these rows' users write one."""
    return (json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n").encode("utf-8")


def pretty(doc):
    """A JSON object as our write lays one out: two-space indentation, members in byte order."""
    return (json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode("utf-8")


def get_in(doc, path):
    for step in path:
        if not isinstance(doc, dict) or step not in doc:
            return None
        doc = doc[step]
    return doc


def set_in(doc, path, value):
    for step in path[:-1]:
        doc = doc.setdefault(step, {})
    if value is None:
        doc.pop(path[-1], None)
    else:
        doc[path[-1]] = value


def toml_text(doc):
    """The few shapes of config.toml these rows leave, as our TOML writer spells them."""
    def scalar(value):
        return "true" if value is True else "'" + value + "'"
    lines = [f"{key} = {scalar(value)}" for key, value in sorted(doc.items()) if not isinstance(value, dict)]
    for name, table in sorted((doc.get("model_providers") or {}).items()):
        lines += ([""] if lines else []) + [f"[model_providers.{name}]"]
        lines += [f"{key} = {scalar(value)}" for key, value in sorted(table.items())]
    return ("\n".join(lines) + "\n").encode("utf-8") if lines else b""


def expected_after_cleanup(role, edited, before, changed, layout):
    """The bytes the cleanup leaves of one file (None: no file), from the file as the user
    changed it and as it was before our first write (None: none). What the cleanup rewrites
    keeps the file's layout: `layout` gives a document in it."""
    if not any(r == role for r, _, _ in changed):
        # Untouched by the user since our write: the user's bytes back, or ours gone.
        if before is None:
            return None
        return before if isinstance(before, bytes) else compact(before)
    before_doc = tomllib.loads(before.decode("utf-8")) if isinstance(before, bytes) else (before or {})
    edited_paths = [path for r, path, _ in changed if r == role]
    left = json.loads(json.dumps(edited))
    for member in OUR_MEMBERS[role]:
        if any(path[:len(member)] == member for path in edited_paths):
            continue  # the user's now
        if role == "codex-auth" and member == ("auth_mode",) and ("OPENAI_API_KEY",) in edited_paths:
            continue  # the login mode of the user's own key
        if PAIRED.get((role, member)) in edited_paths:
            set_in(left, member, None)  # beside the user's own partner: ours goes
            continue
        set_in(left, member, get_in(before_doc, member))
    if role == "opencode" and get_in(left, ("provider", "lorq-router")) is not None and \
            ("provider", "lorq-router", "options", "apiKey") not in edited_paths:
        del left["provider"]["lorq-router"]["options"]["apiKey"]  # our key inside the user's provider
    if role == "opencode" and ("provider", "lorq-router", "options", "apiKey") in edited_paths:
        # The user's key stays, or comes back where a later write took it as it stood, never
        # with our address: the two are read as a pair.
        options = get_in(left, ("provider", "lorq-router", "options")) or {}
        if "baseURL" in options and ("provider", "lorq-router", "options", "baseURL") not in edited_paths:
            del options["baseURL"]
    for parent in ("env", "provider", "model_providers"):
        if left.get(parent) == {} and parent not in before_doc:
            del left[parent]
    if role == "codex-config":
        return toml_text(left)
    return layout(left)


def key_left_in(home):
    """Every file of the home but the backups that holds the API key's bytes."""
    return sorted(str(path.relative_to(home)) for path in home.rglob("*")
                  if path.is_file() and not BACKUP.search(path.name) and API_KEY.encode() in path.read_bytes())


def run_member_row(session, folder, row):
    """The failures of one MEMBER_ROWS row, its description, and whether lorq-dev has ended."""
    agent, had_files, when, changed = row
    home = folder / "home"
    where = {"home": str(home), "state_dir": str(folder / "state")}
    home.mkdir()
    before = MEMBERS_BEFORE[agent] if had_files else {}
    for role, data in before.items():
        path = home / PATHS[role]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else compact(data))
        os.chmod(path, 0o644)
    description = f"home {home}: {agent}, files before {sorted(before)}, changed {when} the last write: {changed}"
    failures = []
    roles = [role for role in PATHS if role.startswith(agent)]
    try:
        write_agents(session, where)
        edited = {}
        for role in roles:
            data = (home / PATHS[role]).read_bytes()
            edited[role] = tomllib.loads(data.decode("utf-8")) if role == "codex-config" else json.loads(data)
        for role, member, value in changed:
            set_in(edited[role], member, value)
        # The user's editor: JSON written back whole; config.toml edited line by line.
        for role in {role for role, _, _ in changed}:
            path = home / PATHS[role]
            if role == "codex-config":
                text = path.read_text()
                for _, member, value in (c for c in changed if c[0] == role):
                    key = member[-1]
                    text = re.sub(rf"^{key} = .*$", f"{key} = '{value}'", text, count=1, flags=re.M)
                path.write_text(text)
            else:
                path.write_bytes(compact(edited[role]))
        if when == "between":
            write_agents(session, where)
        # The other Agents first: their files hold our key as well.
        for other in [name for name in AGENTS if name != agent]:
            shown = session.ask("cleanup-preview", {"state_dir": where["state_dir"], "agent": other})
            session.ask("cleanup-write", {"state_dir": where["state_dir"], "agent": other,
                                          "revision_token": shown["revision_token"],
                                          "approve_managed_overwrite": shown["managed_config_drift"]})
        preview = session.ask("cleanup-preview", {"state_dir": where["state_dir"], "agent": agent})
        want_kept = set()
        want_restored = set()
        for role, member, _ in changed:
            owner = next(m for m in OUR_MEMBERS[role] if member[:len(m)] == m)
            prefix = "auth." if role == "codex-auth" else ""
            want_kept.add(prefix + OWNED_PATH.get(owner, ".".join(owner)))
            # Our provider given back holding nothing of the user's but what they set in it
            # is named by those members.
            inside = role == "opencode" and owner == ("provider", "lorq-router") and member != owner
            want_restored.add(".".join(member) if inside else prefix + OWNED_PATH.get(owner, ".".join(owner)))
            if role == "codex-auth":
                want_kept.add("auth.auth_mode")
                want_restored.add("auth.auth_mode")
        # After the last write the user's members stay, and the preview says so; between two
        # writes the later one took them over, and the cleanup gives them back.
        kept = sorted(preview.get("kept_paths") or [])
        if when == "after" and kept != sorted(want_kept):
            failures.append(f"the cleanup preview keeps {kept}, not {sorted(want_kept)}")
        restored = set(preview.get("restored_paths") or [])
        if when == "between" and (kept or not want_restored <= restored):
            failures.append(f"the cleanup preview keeps {kept} and gives back {sorted(restored)}, "
                            f"not {sorted(want_restored)}")
        session.ask("cleanup-write", {"state_dir": where["state_dir"], "agent": agent,
                                      "revision_token": preview["revision_token"],
                                      "approve_managed_overwrite": preview["managed_config_drift"]})
    except (RuntimeError, ValueError) as error:
        return [f"the cycle stopped: {error}"], description, isinstance(error, Ended)
    for role in roles:
        path = home / PATHS[role]
        # The user's editor wrote the file last when they changed it after our last write; a
        # file they took over whole before our last write comes back as they wrote it.
        edited_here = any(r == role for r, _, _ in changed)
        users_last = edited_here and (when == "after" or role == "codex-auth")
        want = expected_after_cleanup(role, edited[role], before.get(role), changed, compact if users_last else pretty)
        got = path.read_bytes() if path.exists() else None
        if got != want:
            failures.append(f"{PATHS[role]}: the cleanup left {got!r}, the user's data is {want!r}")
            continue
        # The mode the user gave the file, once our key is out of it, even where the cleanup
        # changes nothing else; a file our write made stays owner-only. A file in which the
        # user changed every member of ours, leaving our mode, cannot be told from one the
        # user made anew at that mode: it keeps the narrower, ours. A file left holding a
        # secret the file did not hold at the user's mode keeps ours, the narrower; so does one
        # the user edited since our write (the edit may have followed a chmod to our mode).
        mode = stat.S_IMODE(path.stat().st_mode) if got is not None else None
        taken_whole = role == "codex-auth" and any(c[0] == role for c in changed)
        before_doc = before.get(role) if isinstance(before.get(role), dict) else {}
        left_doc = json.loads(want) if want is not None and role != "codex-config" else {}
        held = secrets_of(role, before_doc)
        foreign = any(held.get(path) != value for path, value in secrets_of(role, left_doc).items())
        secret_left = bool(secrets_of(role, left_doc))
        proven = not foreign and not (secret_left and edited_here)
        want_mode = None if want is None else 0o644 if role in before and not taken_whole and proven else 0o600
        if mode != want_mode:
            failures.append(f"{PATHS[role]}: mode {mode:o}, not {want_mode:o}")
    for left in key_left_in(home):
        failures.append(f"{left}: holds our API key after the cleanup")
    return failures, description, False


def make_hand_made_home(root, g, made):
    """A home of the files of one HAND_MADE row, each at a mode picked by `g`."""
    home = root / "home"
    home.mkdir()
    files = {}
    for role, rel, data, doc in made:
        path = home / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        mode = g.pick([0o644, 0o600, 0o640])
        os.chmod(path, mode)
        if path.suffix == ".toml":
            kind, doc = "toml", tomllib.loads(data.decode("utf-8"))
        else:
            kind = "jsonc" if path.suffix == ".jsonc" else "json"
        files[role] = UserFile(role, path, kind, data, mode, doc, ["hand-made"])
    return home, files


def make_home(root, g):
    """A home of random user files; the files, by role."""
    home = root / "home"
    home.mkdir()
    files = {}
    modes = [0o644, 0o600, 0o640]

    def put(role, path, kind, data, doc, shapes):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        mode = g.pick(modes)
        os.chmod(path, mode)
        files[role] = UserFile(role, path, kind, data, mode, doc, shapes)

    # The Agents refuse an empty JSON file, and so does the write; Codex reads an empty
    # config.toml as no settings.
    def empty_or(role, path, kind, make):
        doc = make()
        data, shapes = g.json_text(doc, kind == "jsonc")
        put(role, path, kind, data, doc, shapes)

    # Each Agent: absent, a folder alone, or its files.
    if g.chance(0.75):
        claude = home / ".claude"
        claude.mkdir()
        if g.chance(0.85):
            empty_or("claude", claude / "settings.json", "json", g.claude)
    if g.chance(0.75):
        folder = home / ".config" / "opencode"
        folder.mkdir(parents=True)
        if g.chance(0.85):
            jsonc = g.chance(0.35)
            name = "opencode.jsonc" if jsonc else "opencode.json"
            empty_or("opencode", folder / name, "jsonc" if jsonc else "json", g.opencode)
    elif g.chance(0.3):
        (home / ".config").mkdir()
    if g.chance(0.75):
        codex = home / ".codex"
        codex.mkdir()
        if g.chance(0.1):
            put("codex-config", codex / "config.toml", "toml", b"", {}, ["empty"])
        elif g.chance(0.8):
            data, shapes = g.toml_text()
            put("codex-config", codex / "config.toml", "toml", data, tomllib.loads(data.decode("utf-8")), shapes)
        if g.chance(0.7):
            empty_or("codex-auth", codex / "auth.json", "json", g.auth)
    return home, files


def snapshot(home):
    """Every path under the home, folders with a slash."""
    out = set()
    for folder, dirs, names in os.walk(home):
        rel = pathlib.Path(folder).relative_to(home)
        for name in dirs:
            out.add(str(rel / name) + "/")
        for name in names:
            out.add(str(rel / name))
    return out


def describe(home, files, before):
    lines = [f"home {home}, before the write:"]
    for path in sorted(before):
        lines.append(f"  {path}")
    for user in files.values():
        lines.append(f"--- {user.path.relative_to(home)} mode {user.mode:o} shapes {user.shapes}")
        lines.append(repr(user.data))
    return "\n".join(lines)


# ---- the checks ----


def without(doc, keys):
    return {key: value for key, value in doc.items() if key not in keys}


def user_part(role, doc):
    """The members of the user's that the write must keep exactly."""
    if role == "claude":
        env = doc.get("env")
        rest = without(doc, {"env"})
        if isinstance(env, dict):
            rest["env"] = without(env, CLAUDE_OWNED_ENV)
        return rest
    if role == "opencode":
        rest = without(doc, {"model", "provider"})
        if isinstance(doc.get("provider"), dict):
            rest["provider"] = without(doc["provider"], {"lorq-router"})
        return rest
    if role == "codex-auth":
        return without(doc, AUTH_TAKEN)
    rest = without(doc, CODEX_OWNED | {"model_providers"})
    if isinstance(doc.get("model_providers"), dict):
        rest["model_providers"] = without(doc["model_providers"], {"lorq-router"})
    return rest


def compare_user_part(role, before, after):
    want = user_part(role, before or {})
    got = user_part(role, after)
    # A null or absent object of ours is written as the object: compare what is inside.
    for parent in ("env", "provider", "model_providers"):
        if want.get(parent) is None and parent in want and got.get(parent) == {}:
            del want[parent], got[parent]
        if parent not in want and got.get(parent) == {}:
            del got[parent]
    if role == "codex-config":
        return tagged(want) == tagged(got)
    return want == got


def read_written(user_role, path, jsonc_reader):
    """The written file's data by its Agent's rules, or the reason it is refused."""
    data = path.read_bytes()
    if user_role == "codex-config":
        try:
            return tomllib.loads(data.decode("utf-8")), None
        except (UnicodeDecodeError, tomllib.TOMLDecodeError) as error:
            return None, f"tomllib refuses it: {error}"
    try:
        doc = strict_json(data)
    except ValueError as error:
        return None, f"not strict JSON: {error}"
    if not isinstance(doc, dict):
        return None, "not a JSON object"
    if user_role == "opencode" and not jsonc_reader.accepts(data):
        return None, "jsonc-parser refuses it"
    return doc, None


def cleaned_data(user):
    """The cleaned file's data, read as the write's own output would be."""
    data = user.path.read_bytes()
    if user.kind == "toml":
        return tomllib.loads(data.decode("utf-8"))
    if not data:
        return None
    return strict_json(data)


def expected_after_edit(user):
    if user.kind == "toml":
        return {**(user.doc or {}), "user_added": 1}
    return {**(user.doc or {}), "user_added": Num("1")}


def same_data(user, got, want):
    if user.kind == "toml":
        return tagged(got) == tagged(want)
    return got == want


def allowed(user, difference, kind=None):
    condition = "edited" if user.edited else "unedited"
    return next((row for row in ALLOWED if row["when"] == condition and (kind or user.kind) in row["files"]
                 and row["difference"] == difference), None)


PATHS = {
    "claude": pathlib.Path(".claude/settings.json"),
    "opencode": pathlib.Path(".config/opencode/opencode.json"),
    "codex-config": pathlib.Path(".codex/config.toml"),
    "codex-auth": pathlib.Path(".codex/auth.json"),
}


def run_home(session, jsonc_reader, folder, g, made=None):
    """The failures of one home (random, or the HAND_MADE row `made`), its description, and
    whether lorq-dev has ended."""
    home, files = make_hand_made_home(folder, g, made) if made else make_home(folder, g)
    before = snapshot(home)
    description = describe(home, files, before)
    try:
        return cycle(session, jsonc_reader, home, folder / "state", files, before, g), description, False
    except (RuntimeError, ValueError, tomllib.TOMLDecodeError) as error:
        return [f"the cycle stopped: {error}"], description, isinstance(error, Ended)


def write_agents(session, where, modes=None):
    """Models, preview and write of the three Agents (merged, unless `modes` says), every
    approval the preview asks for given; the preview."""
    request = {"agents": AGENTS, "model_config": MODEL_CONFIG, **({"modes": modes} if modes else {})}
    catalog = session.ask("models", {**where, "agents": AGENTS, "models": ["m1"]})["catalog_token"]
    shown = session.ask("preview", {**where, **request, "catalog_token": catalog})
    rebuilt = [name for name, mode in (modes or {}).items() if mode == "rebuild"]
    if rebuilt:
        request["approve_rebuild"] = rebuilt
    session.ask("write", {**where, **request, "catalog_token": catalog, "revision_token": shown["revision_token"],
                          "approve_managed_overwrite": shown["managed_config_drift"],
                          "approve_codex_auth_change": shown["requires_codex_auth_approval"], "api_key": API_KEY})
    return shown


def broken_backup_promises(preview, result):
    """Where a cleanup's result and its preview differ on the backups that stay: each file
    the preview plans a backup of has one named in the result, one planned without has
    none, and every backup the result names is there."""
    named = [backup for status in result.get("agents", []) for backup in status.get("backups", [])]
    failures = [f"{backup}: named by the cleanup's result, and not there" for backup in named
                if not os.path.isfile(backup)]
    for effect in preview.get("files", []):
        path = effect.get("path", "")
        taken = [backup for backup in named if backup.startswith(path + ".bak-")]
        if effect.get("backup_required") and len(taken) != 1:
            failures.append(f"{path}: the cleanup preview plans a backup, and its result names {taken}")
        if not effect.get("backup_required") and taken:
            failures.append(f"{path}: the cleanup preview plans no backup, and its result names {taken}")
    return failures


def run_between_writes(session, folder, row):
    """The failures of one BETWEEN_WRITES row, its description, and whether lorq-dev has
    ended."""
    agent, first, changes, warnings, collisions = row[:5]
    modes = row[5] if len(row) > 5 else None
    home = folder / "home"
    where = {"home": str(home), "state_dir": str(folder / "state")}
    home.mkdir()
    for role, data in first.items():
        (home / PATHS[role]).parent.mkdir(parents=True, exist_ok=True)
        (home / PATHS[role]).write_bytes(data)
    before = snapshot(home)
    last = dict(first)
    for role, data in changes:
        last[role] = data
    description = f"home {home}: the user's files {first!r}, then between the writes {changes!r}"
    failures = []
    try:
        shown = write_agents(session, where)
        for role, text in warnings.items():
            said = [effect.get("warning", "") for effect in shown.get("files", [])
                    if effect.get("path") == str(home / PATHS[role])]
            if not said or text not in said[0]:
                failures.append(f"{PATHS[role]}: the first write's preview warns {said}, not of {text}")
        named = [collision.get("path") for collision in shown.get("managed_collisions", [])]
        if named != collisions:
            failures.append(f"the first write's preview names the collisions {named}, not {collisions}")
        for role, data in changes:
            path = home / PATHS[role]
            if data is None:
                path.unlink()
            else:
                path.write_bytes(data)
                os.chmod(path, 0o644)
        shown = write_agents(session, where, modes)
        for role in {role for role, _ in changes}:
            path = home / PATHS[role]
            planned = [effect.get("operation") for effect in shown.get("files", []) if effect.get("path") == str(path)]
            want = "create" if last[role] is None else "replace"
            if planned != [want]:
                failures.append(f"{PATHS[role]}: the second write's preview plans {planned}, not {want}")
        for name in AGENTS:
            preview = session.ask("cleanup-preview", {"state_dir": where["state_dir"], "agent": name})
            for effect in preview.get("files", []):
                role = next((role for role, rel in PATHS.items() if str(home / rel) == effect.get("path")), None)
                if role not in last:
                    continue
                ours = "our write created this file" in effect.get("warning", "")
                if last[role] is None and name == agent and effect.get("operation") == "delete" and \
                        (effect.get("backup_required") or not ours):
                    failures.append(f"{PATHS[role]}: the cleanup preview plans {effect}, not a delete without a "
                                    "backup and the reason")
                # The user's own file is never deleted as ours; the backup the cleanup takes of it
                # goes with the cleanup only when it holds nothing of the user's (what the user
                # had comes back from the backup of the write that took it), and the result
                # keeps what the preview promised (broken_backup_promises).
                if last[role] is not None and (ours or effect.get("operation") == "delete"):
                    failures.append(f"{PATHS[role]}: the cleanup preview says {effect} of the user's own file")
            result = session.ask("cleanup-write", {"state_dir": where["state_dir"], "agent": name,
                                                   "revision_token": preview["revision_token"],
                                                   "approve_managed_overwrite": preview["managed_config_drift"]})
            failures += broken_backup_promises(preview, result)
    except (RuntimeError, ValueError) as error:
        return [f"the cycle stopped: {error}"], description, isinstance(error, Ended)
    for role, data in last.items():
        path = home / PATHS[role]
        if data is None and path.exists():
            failures.append(f"{PATHS[role]}: left by the cleanup as {path.read_bytes()!r}, where the user had none")
        elif data is not None and not path.exists():
            failures.append(f"{PATHS[role]}: the user's file is gone")
        elif data is not None and path.read_bytes() != data:
            failures.append(f"{PATHS[role]}: the cleanup left {path.read_bytes()!r}, the user's bytes are {data!r}")
        elif data is not None and role in dict(changes) and stat.S_IMODE(path.stat().st_mode) != 0o644:
            failures.append(f"{PATHS[role]}: mode {stat.S_IMODE(path.stat().st_mode):o}, the user's was 644")
        if data is None:
            # Of a file our write made anew, only the first write's backup of the user's bytes is left.
            kept = sorted(other for other in path.parent.glob("*") if other.name.startswith(path.name + ".bak-"))
            if [other.read_bytes() for other in kept] != ([first[role]] if role in first else []):
                failures.append(f"{PATHS[role]}: backups {[other.name for other in kept]} left, not the user's one")
    # A folder a write made stays when it keeps the backups a later write took there, or a
    # file the user made there.
    left = snapshot(home) - before
    users = {str(PATHS[role]) for role, data in last.items() if data is not None}
    for extra in sorted(left):
        if extra in users:
            continue
        if not BACKUP.search(extra) and not any((BACKUP.search(other) or other in users) and other.startswith(extra)
                                                for other in left):
            failures.append(f"{extra}: left by the cycle, and the user had no such thing")
    return failures, description, False


def cycle(session, jsonc_reader, home, state, files, before, g):
    """The failures of the cycle in one home."""
    failures = []
    where = {"home": str(home), "state_dir": str(state)}
    write_agents(session, where)

    # After the write: the user's members exactly, and every file readable by its Agent.
    for role, rel in PATHS.items():
        path = home / rel
        if not path.exists():
            failures.append(f"{rel}: the write left no file")
            continue
        doc, refused = read_written(role, path, jsonc_reader)
        if refused:
            failures.append(f"{rel}: {refused}\n{path.read_bytes()!r}")
            continue
        user = files.get(role)
        if user is not None and user.kind == "jsonc":
            continue  # migrated: the user's data went into opencode.json, checked below
        if user is not None and not compare_user_part(role, user.doc, doc):
            failures.append(f"{rel}: a member of the user's changed in the write\n{path.read_bytes()!r}")
    migrated = files.get("opencode")
    if migrated is not None and migrated.kind == "jsonc":
        doc, _ = read_written("opencode", home / PATHS["opencode"], jsonc_reader)
        if doc is not None and not compare_user_part("opencode", migrated.doc, doc):
            failures.append("opencode.json: a member of the migrated opencode.jsonc changed in the write")

    # The user goes on using some files: a member of their own, written by their editor.
    for user in files.values():
        if not user.path.exists() or not g.chance(0.25):
            continue
        user.edited = True
        text = user.path.read_bytes()
        if user.kind == "toml":
            user.path.write_bytes(b"user_added = 1\n" + text)
        else:
            doc = strict_json(text)
            doc["user_added"] = Num("1")
            user.path.write_bytes(JsonWriter({"indent": 2, "comments": False, "trailing": False, "ascii": False},
                                             g.r).write(doc).encode("utf-8") + b"\n")

    for agent in AGENTS:
        preview = session.ask("cleanup-preview", {"state_dir": str(state), "agent": agent})
        result = session.ask("cleanup-write", {"state_dir": str(state), "agent": agent,
                                               "revision_token": preview["revision_token"],
                                               "approve_managed_overwrite": preview["managed_config_drift"]})
        failures += broken_backup_promises(preview, result)

    # After the cleanup: the user's files back, nothing else left but backups.
    for user in files.values():
        rel = user.path.relative_to(home)
        if not user.path.exists():
            failures.append(f"{rel}: the user's file is gone")
            continue
        want = expected_after_edit(user) if user.edited else user.doc
        # A file the user edited since our write may have been chmodded to our mode before:
        # one left holding a secret keeps the narrower.
        want_mode = user.mode & 0o600 if user.edited and secrets_of(user.role, want) else user.mode
        mode = stat.S_IMODE(user.path.stat().st_mode)
        if mode != want_mode:
            failures.append(f"{rel}: mode {mode:o}, not {want_mode:o} (the user's was {user.mode:o})")
        data = user.path.read_bytes()
        if data == user.data and not user.edited:
            continue
        try:
            got = cleaned_data(user)
        except (ValueError, tomllib.TOMLDecodeError) as error:
            failures.append(f"{rel}: the cleaned file does not read: {error}\n{data!r}")
            continue
        if not same_data(user, got, want):
            failures.append(f"{rel}: the cleaned file's data is not the user's\n{data!r}")
        elif data != user.data and allowed(user, "bytes") is None:
            failures.append(f"{rel}: the cleaned file differs from the user's bytes in no allowed way\n{data!r}")
    for path in sorted(snapshot(home) - before):
        if not BACKUP.search(path):
            failures.append(f"{path}: left by the cycle, and the user had no such thing")
    return failures


def run_homes(lorq_dev, web_dir, seed, homes, indices):
    """One worker: its homes in one `lorq-dev agent` and one jsonc-parser reader; the report
    of each failed home, by index, and whether both programs ended cleanly."""
    session = Session(lorq_dev)
    jsonc_reader = JsoncReader(web_dir)
    reports = {}
    for index in indices:
        home_seed = seed * 1000 + index
        made = HAND_MADE[index - homes] if homes <= index < homes + len(HAND_MADE) else None
        with tempfile.TemporaryDirectory() as folder:
            if index >= homes + len(HAND_MADE) + len(BETWEEN_WRITES):
                row = MEMBER_ROWS[index - homes - len(HAND_MADE) - len(BETWEEN_WRITES)]
                failures, description, ended = run_member_row(session, pathlib.Path(folder), row)
            elif index >= homes + len(HAND_MADE):
                row = BETWEEN_WRITES[index - homes - len(HAND_MADE)]
                failures, description, ended = run_between_writes(session, pathlib.Path(folder), row)
            else:
                failures, description, ended = run_home(session, jsonc_reader, pathlib.Path(folder),
                                                        Generator(home_seed), made)
        if failures:
            lines = [f"=== home seed {home_seed} (run seed {seed}, LORQ_CYCLE_SEED={seed}): {len(failures)} failures"]
            reports[index] = "\n".join(lines + failures + [description])
        if ended:
            for later in indices[indices.index(index) + 1:]:
                reports[later] = f"=== home seed {seed * 1000 + later} (run seed {seed}): not run, lorq-dev had ended"
            break
    clean = session.close() == 0
    clean = jsonc_reader.close() == 0 and clean
    return reports, clean


def main():
    lorq_dev, web_dir = sys.argv[1], sys.argv[2]
    homes = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    seed = int(os.environ.get("LORQ_CYCLE_SEED") or time.time_ns() % 1_000_000_007)
    # Homes are independent: a few workers, each with its own programs, share them out.
    workers = max(1, min(homes, int(os.environ.get("LORQ_CYCLE_WORKERS") or 3)))
    print(f"seed {seed}, {homes} random homes, {len(HAND_MADE)} made by hand, {len(BETWEEN_WRITES)} "
          f"with files deleted or made anew between two writes and {len(MEMBER_ROWS)} with our members changed, "
          f"{workers} workers", flush=True)
    started = time.monotonic()
    reports = {}
    unclean = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        every = homes + len(HAND_MADE) + len(BETWEEN_WRITES) + len(MEMBER_ROWS)
        jobs = [pool.submit(run_homes, lorq_dev, web_dir, seed, homes, list(range(worker, every, workers)))
                for worker in range(workers)]
        for job in jobs:
            found, clean = job.result()
            reports.update(found)
            if not clean:
                unclean += 1
    for index in sorted(reports):
        print(reports[index])
    failed = len(reports)
    if unclean:
        print("lorq-dev agent or the jsonc-parser reader did not end cleanly")
        failed += 1
    print(f"{every - len(reports)} of {every} homes came back as the user had them "
          f"({time.monotonic() - started:.1f} s, seed {seed})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
