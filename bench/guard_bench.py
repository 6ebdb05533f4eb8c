"""Cost of ordel.Guard.check against the bare ordel_py verify it wraps.

Both loops decide the same allowed request of a three-argument tool
(RunCommand: command, timeout_s, and the host's verified=true):

  guard.check      guard.check("run_command", {"command": "make -j2",
                   "timeout_s": 60, "Verified": True}): binding lookup,
                   host-only key stripped, arguments turned into fields,
                   verify, GuardDecision built; no log sink
  engine.verify    ordel_py.OrdelEngine.verify("RunCommand", {"command":
                   "make -j2", "timeout_s": "60", "verified": "true"})

They run as interleaved rounds (order alternating), so drift on a shared
machine hits both alike. Reported: the median ns per call of each and the
median over rounds of the per-round ratio, against the target.

Run with an interpreter that has the wheel installed, for example after
scripts/python-test.sh:  build/venv-3.12/bin/python bench/guard_bench.py
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import ordel
import ordel_py

POLICY = Path(__file__).resolve().parents[1] / "examples" / "coding_agent.odl"
TARGET_RATIO = 4.0


def timed(call, count: int) -> float:
    """ns per call of `count` calls."""
    start = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - start) / count


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=20_000)
    args = parser.parse_args(argv)

    engine = ordel.Engine.from_file(POLICY)
    guard = ordel.Guard(engine, {"run_command": ordel.ToolBinding("RunCommand", verified=True)})
    reference = ordel_py.OrdelEngine.from_file(str(POLICY))
    tool_args = {"command": "make -j2", "timeout_s": 60, "Verified": True}
    fields = {"command": "make -j2", "timeout_s": "60", "verified": "true"}
    assert guard.check("run_command", tool_args).allowed
    assert reference.verify("RunCommand", fields).allowed

    def check() -> object:
        return guard.check("run_command", tool_args)

    def verify() -> object:
        return reference.verify("RunCommand", fields)

    checks: list[float] = []
    verifies: list[float] = []
    for round_no in range(args.rounds):
        if round_no % 2:
            verifies.append(timed(verify, args.calls))
            checks.append(timed(check, args.calls))
        else:
            checks.append(timed(check, args.calls))
            verifies.append(timed(verify, args.calls))
    ratio = statistics.median(c / v for c, v in zip(checks, verifies, strict=True))
    print(f"guard.check     {statistics.median(checks):8.0f} ns/call")
    print(f"engine.verify   {statistics.median(verifies):8.0f} ns/call")
    verdict = "within" if ratio <= TARGET_RATIO else "ABOVE"
    print(f"ratio           {ratio:8.2f}  ({verdict} the target of {TARGET_RATIO:g})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
