#!/usr/bin/env python3
"""Our TOML read and write against Python's tomllib, the reader Codex's own rules match.

For every accepted-*.toml of the corpus folder: tomllib reads the file; `lorq-dev agent`
reads it and writes it back (the engine's reader and writer); tomllib reads what we wrote.
Both readings must hold the same data, floats bit for bit.

    toml_differential.py LORQ_DEV CORPUS_DIR
"""
import datetime
import json
import math
import pathlib
import struct
import subprocess
import sys
import tomllib

if sys.version_info < (3, 11):
    sys.exit("tomllib needs Python 3.11 or later")


def tagged(value):
    """The data with its types spelled out: 1, 1.0 and True differ, as do 0.0 and -0.0."""
    if isinstance(value, dict):
        return {"table": {key: tagged(item) for key, item in value.items()}}
    if isinstance(value, list):
        return {"array": [tagged(item) for item in value]}
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, int):
        return {"int": str(value)}
    if isinstance(value, float):
        return {"float": "nan" if math.isnan(value) else struct.pack(">d", value).hex()}
    if isinstance(value, str):
        return {"string": value}
    if isinstance(value, datetime.datetime):
        offset = value.utcoffset()
        return {"datetime": value.replace(tzinfo=None).isoformat(), "offset": None if offset is None else str(offset)}
    if isinstance(value, datetime.date):
        return {"date": value.isoformat()}
    if isinstance(value, datetime.time):
        return {"time": value.isoformat()}
    raise TypeError(type(value))


def main():
    lorq_dev, corpus = sys.argv[1], pathlib.Path(sys.argv[2])
    files = sorted(corpus.glob("accepted-*.toml"))
    if not files:
        sys.exit(f"no accepted-*.toml in {corpus}")
    requests = "".join(
        json.dumps({"op": "toml-read", "args": {"path": str(path)}}) + "\n" for path in files)
    answers = subprocess.run([lorq_dev, "agent"], input=requests, capture_output=True, text=True,
                             timeout=120, check=False)
    lines = [line for line in answers.stdout.splitlines() if line.strip()]
    if len(lines) != len(files):
        sys.exit(f"{len(files)} requests, {len(lines)} answers\n{answers.stderr}")
    failures = []
    for path, line in zip(files, lines):
        answer = json.loads(line)
        if "result" not in answer:
            failures.append(f"{path.name}: our reader refused it: {answer.get('error')}")
            continue
        written = answer["result"]["toml"]
        try:
            expected = tagged(tomllib.loads(path.read_bytes().decode("utf-8")))
            got = tagged(tomllib.loads(written))
        except tomllib.TOMLDecodeError as error:
            failures.append(f"{path.name}: tomllib refuses what we wrote: {error}\n{written}")
            continue
        if got != expected:
            failures.append(f"{path.name}: the data changed\n--- written\n{written}")
    for failure in failures:
        print(failure)
    print(f"{len(files) - len(failures)} of {len(files)} files read back as tomllib reads them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
