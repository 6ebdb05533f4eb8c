"""Whole-process cost of `ordel hook` against `ordel verify` on the same request.

Both decide one allowed request of the Claude Code example
(examples/claude-code/ordel.toml over examples/coding_agent.odl):

  hook     ordel hook claude-code --config examples/claude-code/ordel.toml
           with the event {"tool_name": "Read", "tool_input": {"file_path":
           "src/app.py", "offset": 1, "limit": 2000}, "cwd": "/workspace"}
           on standard input: reads ordel.toml, compiles the policy,
           converts and resolves the arguments, verifies, answers
  verify   ordel verify examples/coding_agent.odl ReadFile
           path=/workspace/src/app.py offset=1 limit=2000

With --log, the hook also appends its decision record to a temporary file.
Runs are interleaved rounds (order alternating), so drift on a shared
machine hits both alike. Reported: the median wall time per process of each
and the median over rounds of the per-round ratio, against the target 1.5.

    python3 bench/hook_bench.py [--rounds 200] [--log]
The binary is $ORDEL_CLI, by default build/tools/ordel/ordel.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CLI = os.environ.get("ORDEL_CLI", str(ROOT / "build" / "tools" / "ordel" / "ordel"))
EVENT = json.dumps({
    "session_id": "bench", "cwd": "/workspace", "tool_name": "Read",
    "tool_input": {"file_path": "src/app.py", "offset": 1, "limit": 2000},
}).encode()
TARGET = 1.5


def timed(args, data):
    start = time.perf_counter()
    done = subprocess.run(args, input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{args[1]} exited {done.returncode}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--log", action="store_true", help="the hook also writes its record")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        config = ROOT / "examples" / "claude-code" / "ordel.toml"
        if options.log:
            example = Path(scratch) / "claude-code"
            shutil.copytree(ROOT / "examples" / "claude-code", example)
            shutil.copy(ROOT / "examples" / "coding_agent.odl", scratch)
            config = example / "ordel.toml"
            config.write_text('log = "decisions.jsonl"\n' + config.read_text())
        hook = [CLI, "hook", "claude-code", "--config", str(config)]
        verify = [CLI, "verify", str(ROOT / "examples" / "coding_agent.odl"), "ReadFile",
                  "path=/workspace/src/app.py", "offset=1", "limit=2000"]
        hook_times, verify_times, ratios = [], [], []
        for round_ in range(options.rounds):
            if round_ % 2:
                v = timed(verify, b"")
                h = timed(hook, EVENT)
            else:
                h = timed(hook, EVENT)
                v = timed(verify, b"")
            hook_times.append(h)
            verify_times.append(v)
            ratios.append(h / v)

    ratio = statistics.median(ratios)
    print(f"hook    {statistics.median(hook_times) * 1e3:.2f} ms per process (median)")
    print(f"verify  {statistics.median(verify_times) * 1e3:.2f} ms per process (median)")
    print(f"ratio   {ratio:.2f} (median of {options.rounds} rounds; target <= {TARGET})"
          + (" with the record written" if options.log else ""))
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    raise SystemExit(main())
