"""Cost of session limits: Guard.check of a bounded intent against the same
check of an unbounded one, per limit store.

Both intents are READ with one String field and no pre-condition; the bounded
one has `bound: max_calls(1000000000), window(24h);`, so every call is allowed
and counted (check-and-add in the store). Per store, interleaved rounds
(order alternating); reported: the median ns per call of each and the median
over rounds of the per-round ratio. The memory store is timed in this
process's CPU time (nothing waits, and a loaded machine's waiting would only
add noise); the shared stores in wall time, which includes their I/O. The target is for the memory store; the
shared stores are reported as measured (SQLite: one transaction per check;
Redis: one round trip per check, counted from the server's command stats).

Redis: --redis redis://HOST:PORT/DB, or a private redis-server is started
when one is installed.

Run with an interpreter that has the package, for example
    build/venv-3.12/bin/python bench/limits_bench.py
"""

from __future__ import annotations

import argparse
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import ordel

POLICY = """
module bench {
  intent Lookup { takes: q: String; effect: READ; }
  intent LookupBounded { takes: q: String; effect: READ; bound: max_calls(1000000000), window(24h); }
}
"""
TARGET_RATIO = {"memory": 1.5}


def timed(call: Callable[[], object], count: int, clock: Callable[[], int]) -> float:
    start = clock()
    for _ in range(count):
        call()
    return (clock() - start) / count


@contextmanager
def private_redis() -> Iterator[str | None]:
    server = shutil.which("redis-server")
    if server is None:
        yield None
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(
        [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
        stdout=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.01)
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        process.kill()
        process.wait()


def redis_script_calls(url: str) -> int | None:
    """EVALSHA + EVAL calls the server has run, from INFO commandstats."""
    host_port = url.removeprefix("redis://").split("/")[0]
    host, _, port = host_port.partition(":")
    try:
        info = subprocess.run(["redis-cli", "-h", host, "-p", port or "6379", "info",
                               "commandstats"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    total = 0
    for line in info.stdout.splitlines():
        if line.startswith(("cmdstat_evalsha:", "cmdstat_eval:")):
            total += int(line.split("calls=")[1].split(",")[0])
    return total


def measure(store: str, rounds: int, calls: int) -> tuple[float, float, float]:
    clock = time.process_time_ns if store == "memory" else time.perf_counter_ns
    engine = ordel.Engine.from_source(POLICY)
    guard = ordel.Guard(engine, {"plain": "Lookup", "bounded": "LookupBounded"}, limits=store)
    args = {"q": "weather"}
    assert guard.check("plain", args, session="s").allowed
    assert guard.check("bounded", args, session="s").allowed

    def plain() -> object:
        return guard.check("plain", args, session="s")

    def bounded() -> object:
        return guard.check("bounded", args, session="s")

    plains: list[float] = []
    boundeds: list[float] = []
    for round_no in range(rounds):
        if round_no % 2:
            boundeds.append(timed(bounded, calls, clock))
            plains.append(timed(plain, calls, clock))
        else:
            plains.append(timed(plain, calls, clock))
            boundeds.append(timed(bounded, calls, clock))
    ratio = statistics.median(b / p for b, p in zip(boundeds, plains, strict=True))
    return statistics.median(plains), statistics.median(boundeds), ratio


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--shared-calls", type=int, default=2_000,
                        help="calls per round for the SQLite and Redis stores")
    parser.add_argument("--redis", help="redis://HOST:PORT/DB (default: a private server)")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as scratch, private_redis() as started:
        redis = args.redis or started
        stores = ["memory", f"sqlite:{Path(scratch) / 'limits.db'}"]
        if redis:
            stores.append(redis)
        else:
            print("redis: not measured (no redis-server installed and no --redis)")
        for store in stores:
            calls = args.calls if store == "memory" else args.shared_calls
            before = redis_script_calls(store) if store.startswith("redis") else None
            plain, bounded, ratio = measure(store, args.rounds, calls)
            kind = store.split(":")[0]
            line = (f"{kind:7} unbounded {plain:8.0f} ns/call  bounded {bounded:8.0f} ns/call  "
                    f"ratio {ratio:6.2f}")
            if kind in TARGET_RATIO:
                target = TARGET_RATIO[kind]
                line += f"  ({'within' if ratio <= target else 'ABOVE'} the target of {target:g})"
            if before is not None:
                after = redis_script_calls(store)
                checks = args.rounds * calls + 1
                if after is not None:
                    line += f"  scripts per check {(after - before) / checks:.2f}"
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
