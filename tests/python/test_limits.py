"""Session limits through the Guard: what is counted, the decision and its
record, log-only, load errors, the stores shared by processes, and a store
that goes away. The counting itself is tested in tests/cpp/session_limits_test.cpp
(windows on an injected clock, every store on one table of cases)."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import shutil
import socket
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

import ordel

POLICY = """
module shop {
  intent Search { takes: q: String; effect: READ; bound: max_calls(3); }
  intent Query {
    takes: sql: String, cost: i64;
    effect: READ;
    pre: cost >= 0;
    bound: max_sum(cost, 100), window(24h), per(principal);
  }
  intent DeleteCache {
    takes: key: String;
    effect: WRITE;
    bound: max_calls(1), per(agent);
  }
  intent Tip { takes: note: String; effect: READ; bound: max_sum(amount, 10); }
  intent Free { effect: READ; }
}
"""

TOOLS = {"search": "Search", "query": "Query", "free": "Free", "tip": "Tip",
         "delete": ordel.ToolBinding("DeleteCache")}


def guard(**options: object) -> ordel.Guard:
    return ordel.Guard(ordel.Engine.from_source(POLICY), TOOLS, **options)  # type: ignore[arg-type]


def test_max_calls_per_session_and_the_denial():
    g = guard()
    assert g.bounded_intents == {"Search", "Query", "DeleteCache", "Tip"}
    for _ in range(3):
        assert g.check("search", {"q": "x"}, session="s1").allowed
    assert g.check("search", {"q": "x"}, session="s2").allowed
    over = g.check("search", {"q": "x"}, session="s1")
    assert not over.allowed
    assert over.verdict is not None and over.verdict.allowed  # the policy allowed it
    assert over.bound is not None and over.bound.category == "ResourcePolicy"
    assert over.message == (
        "The call to search was denied by a session limit (Search, ResourcePolicy).\n"
        "Why: max_calls(3) per session is reached: 3 of 3 calls used; it holds for the "
        "session's lifetime and does not reset\n"
        "Guidance: this limit does not reset; do not retry it."
    )
    record = json.loads(json.dumps(over.to_record()))
    assert record["verdict"]["allowed"] is True
    assert record["guard"]["allowed"] is False
    assert record["guard"]["bound"] == {
        "allowed": False, "category": "ResourcePolicy", "denied_by": "max_calls(3)",
        "reason": over.bound.reason, "store": "memory", "counted": False,
        "limits": [{"entry": "max_calls(3)", "scope": "session", "scope_id": "s1",
                    "window": None, "maximum": 3, "amount": 1, "used": 3,
                    "resets_at": None}],
    }
    # An unbounded intent has no bound check and no limit.
    free = g.check("free", {})
    assert free.allowed and free.bound is None
    assert free.to_record()["guard"]["bound"] is None


@pytest.mark.parametrize(
    ("tool", "args", "identity", "why"),
    [
        ("search", {"q": "x"}, {"agent": "a", "principal": "p"},
         "the limits of Search are counted per session, and the request names no session, "
         "so it cannot be counted"),
        ("query", {"sql": "s", "cost": 5}, {"session": "s"},
         "the limits of Query are counted per principal, and the request names no "
         "principal, so it cannot be counted"),
        # The policy does not read the field: only the count does.
        ("tip", {"note": "n", "amount": "1e3"}, {"session": "s"},
         "max_sum(amount, 10) per session adds up the field amount, whose value \"1e3\" is "
         "not a non-negative number"),
        ("tip", {"note": "n"}, {"session": "s"},
         "max_sum(amount, 10) per session adds up the field amount, and the request has no "
         "such field"),
    ],
)
def test_what_cannot_be_counted_is_denied(tool, args, identity, why):
    decision = guard().check(tool, args, **identity)
    assert not decision.allowed
    assert decision.message.splitlines()[1] == f"Why: {why}"


def test_only_allowed_calls_count_and_a_refused_sum_adds_nothing():
    g = guard()
    alice = {"principal": "alice"}
    # Denied by the policy's pre-condition: not counted, limits not consulted.
    denied = g.check("query", {"sql": "s", "cost": -500}, **alice)
    assert not denied.allowed and denied.bound is None
    assert g.check("query", {"sql": "s", "cost": 60}, **alice).allowed
    over = g.check("query", {"sql": "s", "cost": 50}, **alice)
    assert not over.allowed and over.bound is not None
    assert over.bound.uses[0].used == 60 and over.bound.uses[0].resets_at is not None
    assert "Guidance: do not retry it before " in over.message
    assert g.check("query", {"sql": "s", "cost": 40}, **alice).allowed
    assert g.check("query", {"sql": "s", "cost": 0}, principal="bob").allowed


def test_log_only_records_would_be_denied_and_counts_nothing():
    records: list[dict[str, object]] = []
    g = guard(mode="log-only", log=records.append)
    for _ in range(5):
        decision = g.check("search", {"q": "x"}, session="s")
        assert decision.allowed
    assert decision.message.startswith("[log-only: would be denied] The call to search was "
                                       "denied by a session limit")
    bounds = [r["guard"]["bound"] for r in records]  # type: ignore[index]
    assert [b["counted"] for b in bounds] == [True, True, True, False, False]
    assert [b["limits"][0]["used"] for b in bounds] == [1, 2, 3, 3, 3]


def test_an_approved_call_counts_when_approved():
    g = guard(approver=lambda request: "operator")
    first = g.check("delete", {"key": "k"}, agent="a1")
    assert first.allowed and first.approved_by == "operator"
    assert first.bound is not None and first.bound.counted
    second = g.check("delete", {"key": "k"}, agent="a1")
    assert not second.allowed and second.bound is not None
    assert second.bound.denied_by == "max_calls(1)"


def test_acheck_takes_the_identifiers():
    g = guard()

    async def run() -> list[bool]:
        return [(await g.acheck("search", {"q": "x"}, session="s")).allowed for _ in range(4)]

    assert asyncio.run(run()) == [True, True, True, False]


def test_threads_never_overshoot():
    g = guard()
    allowed = []

    def work() -> None:
        allowed.append(sum(g.check("search", {"q": "x"}, session="shared").allowed
                           for _ in range(500)))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sum(allowed) == 3


@pytest.mark.parametrize(
    ("bound", "message"),
    [
        ("max_amount(200)", "intent Search: bound entry max_amount(200): unknown bound entry"),
        ("max_calls(3), window(10)", "intent Search: bound entry window(10): expected a duration"),
        ("max_calls(3), per(user)", "intent Search: bound entry per(user): expected one of"),
    ],
)
def test_a_bound_the_guard_cannot_enforce_is_a_load_error(tmp_path, bound, message):
    source = f"module m {{ intent Search {{ takes: q: String; effect: READ; bound: {bound}; }} }}"
    engine = ordel.Engine.from_source(source)  # the engine does not read bounds
    assert engine.verify("Search", {"q": "x"}).allowed
    with pytest.raises(ValueError, match="^the policy's bounds cannot be enforced: ") as raised:
        ordel.Guard(engine, {"search": "Search"})
    assert message in str(raised.value)
    assert "(line 1, column " in str(raised.value)
    (tmp_path / "m.odl").write_text(source)
    (tmp_path / "ordel.toml").write_text('policy = "m.odl"\n')
    with pytest.raises(ordel.ConfigError, match="policy: the policy's bounds cannot be"):
        ordel.Guard.from_config(tmp_path / "ordel.toml")


def test_limit_store_names():
    assert ordel.LimitStore("redis://localhost").name == "redis://localhost:6379/0"
    with pytest.raises(ValueError, match="limit store nope: unknown store"):
        ordel.LimitStore("nope")
    with pytest.raises(TypeError):
        ordel.LimitStore(1)  # type: ignore[arg-type]


# ---- Stores shared by processes -------------------------------------------------


@pytest.fixture
def redis_server() -> Iterator[tuple[str, subprocess.Popen[bytes]]]:
    """A private redis-server on a free local port, without persistence: its
    address and its process."""
    server = shutil.which("redis-server")
    if server is None:
        pytest.skip("redis-server is not installed (Debian: apt-get install redis-server); "
                    "the Redis store is not tested")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(
        [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                if process.poll() is not None:
                    # Installed but unable to run here (scripts/check-wheel.sh
                    # hides the system's libcrypto, which redis-server loads).
                    assert process.stderr is not None
                    why = process.stderr.read().decode(errors="replace").strip()
                    pytest.skip(f"redis-server cannot start here ({why}); the Redis store "
                                "is not tested")
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        yield f"redis://127.0.0.1:{port}/0", process
    finally:
        process.kill()
        process.wait()


def _attempts(store: str, count: int) -> int:
    g = guard(limits=store)
    return sum(g.check("search", {"q": "x"}, session="shared").allowed for _ in range(count))


def _processes_allow(store: str) -> int:
    with multiprocessing.get_context("spawn").Pool(8) as pool:
        return sum(pool.starmap(_attempts, [(store, 1000)] * 8))


def test_sqlite_processes_allow_exactly_the_limit(tmp_path):
    assert _processes_allow(f"sqlite:{tmp_path / 'limits.db'}") == 3


def test_redis_processes_allow_exactly_the_limit(redis_server):
    assert _processes_allow(redis_server[0]) == 3


def test_redis_going_away_denies_every_later_call(redis_server):
    redis_url, process = redis_server
    g = guard(limits=redis_url)
    assert g.check("search", {"q": "x"}, session="s").allowed
    process.kill()
    process.wait()
    for _ in range(3):
        decision = g.check("search", {"q": "x"}, session="s")
        assert not decision.allowed
        assert decision.bound is not None and decision.bound.store_failed
        assert f"the limit store {redis_url} is unreachable or failing: " in decision.message


def test_sqlite_directory_removed_denies_every_later_call(tmp_path):
    folder = tmp_path / "state"
    folder.mkdir()
    g = guard(limits=f"sqlite:{folder / 'limits.db'}")
    assert g.check("search", {"q": "x"}, session="s").allowed
    shutil.rmtree(folder)
    for _ in range(3):
        decision = g.check("search", {"q": "x"}, session="s")
        assert not decision.allowed
        assert "Guidance: bounded calls are denied until the limit store can count them." in (
            decision.message)
    assert not Path(folder).exists()
