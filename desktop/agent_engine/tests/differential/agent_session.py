"""A `lorq-dev agent` the differential scripts talk to: a request line, then its answer line."""

import json
import subprocess


class Session:
    """One `lorq-dev agent` for every home: a request line, then its answer line."""

    def __init__(self, lorq_dev):
        self.process = subprocess.Popen([lorq_dev, "agent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def ask(self, op, args):
        try:
            self.process.stdin.write(json.dumps({"op": op, "args": args}) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise Ended(f"{op}: lorq-dev has ended") from None
        line = self.process.stdout.readline()
        if not line:
            raise Ended(f"{op}: lorq-dev ended without an answer")
        answer = json.loads(line)
        if "result" not in answer:
            raise RuntimeError(f"{op}: {answer.get('error')}")
        return answer["result"]

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        return self.process.wait(timeout=60)


class Ended(RuntimeError):
    """lorq-dev is gone: no later home can run."""
