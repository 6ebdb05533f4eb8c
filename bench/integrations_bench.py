"""Cost of the framework adapters (ordel.integrations) over the Guard.check they wrap.

Every loop decides the same allowed call of a two-argument tool (ReadFile,
file_path renamed to path) and, where the adapter runs it, hands it to a
stub that returns a prebuilt result, so only the adapter's own work is
timed, not the framework's run loop:

  guard.check        guard.check("read_file", {"file_path": ...})
  guard.acheck       the same, awaited (the base of the asynchronous hooks)
  mcp                GuardMiddleware(ctx, call_next) for a tools/call request
  langchain          OrdelMiddleware.wrap_tool_call(request, handler)
  langchain async    OrdelMiddleware.awrap_tool_call(request, handler)
  openai-agents      the tool input guardrail's function on a ToolContext
                     (the raw JSON arguments parsed, the approval status read)

Asynchronous loops await N calls inside one coroutine. The loops run as
interleaved rounds (order rotating), so drift on a shared machine hits all
alike. Reported: the median ns per call of each, and the median over rounds
of the per-round ratio to guard.check. Adapters whose framework is not
installed are left out.

Run with an interpreter that has the wheel and the extras installed, for
example after scripts/python-test.sh:
  build/venv-3.12/bin/python bench/integrations_bench.py
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import ordel

POLICY = Path(__file__).resolve().parents[1] / "examples" / "coding_agent.odl"
TOOL = "read_file"
ARGS = {"file_path": "/workspace/src/app.py"}


def timed(call: Callable[[], object], count: int) -> float:
    """ns per call of `count` calls."""
    start = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - start) / count


def timed_async(loop: asyncio.AbstractEventLoop, call: Callable[[], Any], count: int) -> float:
    """ns per call of `count` awaited calls, in one coroutine."""
    async def run() -> int:
        start = time.perf_counter_ns()
        for _ in range(count):
            await call()
        return time.perf_counter_ns() - start

    return loop.run_until_complete(run()) / count


def mcp_case(guard: ordel.Guard) -> Callable[[], Any] | None:
    try:
        from mcp.server.context import ServerRequestContext
        from mcp.types import CallToolResult, TextContent

        from ordel.integrations.mcp import GuardMiddleware
    except ImportError:
        return None
    middleware = GuardMiddleware(guard)
    ctx = ServerRequestContext(session=None, lifespan_context={}, protocol_version="",  # type: ignore[arg-type]
                               method="tools/call", params={"name": TOOL, "arguments": ARGS})
    result = CallToolResult(content=[TextContent(type="text", text="ok")])

    async def call_next(_ctx: Any) -> Any:
        return result

    return lambda: middleware(ctx, call_next)


def langchain_cases(guard: ordel.Guard) -> tuple[Callable[[], Any], Callable[[], Any]] | None:
    try:
        from langchain.agents.middleware.types import ToolCallRequest
        from langchain_core.messages import ToolMessage

        from ordel.integrations.langchain import OrdelMiddleware
    except ImportError:
        return None
    middleware = OrdelMiddleware(guard)
    request = ToolCallRequest(tool_call={"name": TOOL, "args": ARGS, "id": "c1", "type": "tool_call"},
                              tool=None, state={}, runtime=None)  # type: ignore[arg-type]
    message = ToolMessage(content="ok", tool_call_id="c1")

    async def handler(_request: Any) -> Any:
        return message

    return (lambda: middleware.wrap_tool_call(request, lambda _request: message),
            lambda: middleware.awrap_tool_call(request, handler))


def openai_case(guard: ordel.Guard) -> Callable[[], Any] | None:
    try:
        from agents import Agent
        from agents.tool_context import ToolContext
        from agents.tool_guardrails import ToolInputGuardrailData

        from ordel.integrations.openai_agents import OrdelToolGuard
    except ImportError:
        return None
    tool_guard = OrdelToolGuard(guard)
    context = ToolContext(context=None, tool_name=TOOL, tool_call_id="c1",
                          tool_arguments=json.dumps(ARGS))
    data = ToolInputGuardrailData(context=context, agent=Agent(name="bench"))
    return lambda: tool_guard.guardrail.run(data)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--calls", type=int, default=10_000)
    args = parser.parse_args(argv)

    engine = ordel.Engine.from_file(POLICY)
    guard = ordel.Guard(engine, {"read_file": ordel.ToolBinding("ReadFile",
                                                                rename={"file_path": "path"})})
    assert guard.check(TOOL, ARGS).allowed
    loop = asyncio.new_event_loop()

    cases: dict[str, Callable[[], float]] = {
        "guard.check": lambda: timed(lambda: guard.check(TOOL, ARGS), args.calls),
        "guard.acheck": lambda: timed_async(loop, lambda: guard.acheck(TOOL, ARGS), args.calls),
    }
    if (mcp := mcp_case(guard)) is not None:
        cases["mcp"] = lambda: timed_async(loop, mcp, args.calls)
    if (langchain := langchain_cases(guard)) is not None:
        sync_call, async_call = langchain
        cases["langchain"] = lambda: timed(sync_call, args.calls)
        cases["langchain async"] = lambda: timed_async(loop, async_call, args.calls)
    if (openai := openai_case(guard)) is not None:
        cases["openai-agents"] = lambda: timed_async(loop, openai, args.calls)

    names = list(cases)
    times: dict[str, list[float]] = {name: [] for name in names}
    for round_no in range(args.rounds):
        shift = round_no % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(cases[name]())
    loop.close()

    base = times["guard.check"]
    print(f"{'':18} {'ns/call':>9} {'x guard.check':>14}")
    for name in names:
        ratio = statistics.median(t / b for t, b in zip(times[name], base, strict=True))
        print(f"{name:18} {statistics.median(times[name]):9.0f} {ratio:14.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
