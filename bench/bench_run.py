"""Runs one benchmark program and takes its result: the last line of its output that is a JSON
object. Shared by the benchmarks' round scripts."""
import json
import os
import subprocess
import tempfile


def run_for_result(argv, home_prefix, bound):
    """Runs `argv` with a fresh HOME (removed afterwards) for at most `bound` seconds; returns its
    result object, or {"error": ...} when it gave none in time."""
    with tempfile.TemporaryDirectory(prefix=home_prefix) as home:
        try:
            done = subprocess.run(argv, env=dict(os.environ, HOME=home), capture_output=True, text=True,
                                  timeout=bound)
        except subprocess.TimeoutExpired:
            return {"error": f"no result within {bound} s"}
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return {"error": f"exit {done.returncode}: {done.stderr.strip()[-300:]}"}
