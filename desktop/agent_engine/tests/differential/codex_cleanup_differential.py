#!/usr/bin/env python3
"""Codex's config.toml through our write and cleanup, read with Python's tomllib.

Every accepted-*.toml of the corpus folder is a user's ~/.codex/config.toml. `lorq-dev agent`
writes the Codex settings into a home of its own and then cleans them up again. tomllib must
read the cleaned file as the same data as the user's (an absent file reads as no data): every
owned key that still held our value has the user's earlier value back. Once more for the
Codex-shaped file with the model edited after the write: that edit stays, nothing else changes.

    codex_cleanup_differential.py LORQ_DEV CORPUS_DIR
"""
import json
import pathlib
import subprocess
import sys
import tempfile
import tomllib

sys.dont_write_bytecode = True  # no cache folder beside the sources
from agent_session import Session  # noqa: E402
from toml_differential import tagged  # noqa: E402

MODEL_CONFIG = {"version": 1, "codex": {"model": "m1"}}
EDITED_FILE = "accepted-codex-config.toml"
EDITED_MODEL = "edited/later"


class Home:
    def __init__(self, session, folder):
        self.session = session
        self.home = folder / "home"
        self.state = folder / "state"
        self.config = self.home / ".codex" / "config.toml"
        self.config.parent.mkdir(parents=True)

    def run(self, op, args, service=True):
        where = {"home": str(self.home), "state_dir": str(self.state)} if service else {"state_dir": str(self.state)}
        return self.session.ask(op, {**where, **args})

    def write(self):
        request = {"agents": ["codex"], "model_config": MODEL_CONFIG}
        catalog = self.run("models", {"agents": ["codex"], "models": ["m1"]})["catalog_token"]
        shown = self.run("preview", {**request, "catalog_token": catalog})
        self.run("write", {**request, "catalog_token": catalog, "revision_token": shown["revision_token"],
                           "approve_managed_overwrite": shown["managed_config_drift"],
                           "approve_codex_auth_change": shown["requires_codex_auth_approval"],
                           "api_key": "sk-live-1"})

    def clean(self):
        shown = self.run("cleanup-preview", {"agent": "codex"}, service=False)
        self.run("cleanup-write", {"agent": "codex", "revision_token": shown["revision_token"],
                                   "approve_managed_overwrite": shown["managed_config_drift"]}, service=False)
        return shown

    def data(self):
        return tagged(tomllib.loads(self.config.read_text("utf-8"))) if self.config.exists() else tagged({})


def edit_top_level_model(text):
    """The text with the model of its top-level pairs (before the first header) replaced."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.lstrip().startswith("["):
            return None
        if line.startswith("model = "):
            lines[i] = f'model = "{EDITED_MODEL}"'
            return "\n".join(lines)
    return None


def round_trip(session, path, edited):
    """Why the cleaned file is not the user's, or None."""
    user = path.read_bytes()
    expected = tomllib.loads(user.decode("utf-8"))
    # What the preview must say of the model, a key we own.
    wanted = "kept" if edited else "restored" if "model" in expected else "removed"
    with tempfile.TemporaryDirectory() as folder:
        home = Home(session, pathlib.Path(folder))
        home.config.write_bytes(user)
        home.write()
        written = home.config.read_text("utf-8")
        if "lorq-router" not in written:
            return f"the write left no provider of ours\n{written}"
        if edited:
            edited_text = edit_top_level_model(written)
            if edited_text is None:
                return f"no model line to edit\n{written}"
            home.config.write_text(edited_text, "utf-8")
            expected["model"] = EDITED_MODEL
        shown = home.clean()
        restored, removed = shown.get("restored_paths") or [], shown.get("removed_paths") or []
        said = "restored" if "model" in restored else "removed" if "model" in removed else "kept"
        if said != wanted:
            return f"the preview has the model {said}, not {wanted}: restored {restored}, removed {removed}"
        got = home.data()
        if got != tagged(expected):
            text = home.config.read_text("utf-8") if home.config.exists() else "<no file>"
            return f"the cleaned file is not the user's\n--- cleaned\n{text}"
    return None


def main():
    lorq_dev, corpus = sys.argv[1], pathlib.Path(sys.argv[2])
    files = sorted(corpus.glob("accepted-*.toml"))
    if not any(path.name == EDITED_FILE for path in files):
        sys.exit(f"no {EDITED_FILE} in {corpus}")
    runs = [(path, False) for path in files] + [(corpus / EDITED_FILE, True)]
    failures = []
    session = Session(lorq_dev)
    for path, edited in runs:
        name = path.name + (" (model edited after the write)" if edited else "")
        try:
            failure = round_trip(session, path, edited)
        except (RuntimeError, tomllib.TOMLDecodeError) as error:
            failure = str(error)
        if failure:
            failures.append(f"{name}: {failure}")
    if session.close() != 0:
        failures.append("lorq-dev agent did not end cleanly")
    for failure in failures:
        print(failure)
    print(f"{len(runs) - len(failures)} of {len(runs)} homes hold the user's data after cleanup")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
