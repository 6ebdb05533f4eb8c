"""A guard in front of every ``tools/call`` of an MCP server (the ``mcp`` package).

    from mcp.server.mcpserver import MCPServer
    import ordel
    from ordel.integrations.mcp import guard_server

    server = MCPServer("workspace")

    @server.tool()
    def read_file(path: str) -> str: ...

    guard_server(server, ordel.Guard.from_config("ordel.toml"))

Works for ``MCPServer`` (FastMCP in mcp 1.x) and for the low-level
``mcp.server.lowlevel.Server``: the check is a server middleware, so it sees
every ``tools/call`` whatever registered the handler. A denied call never
reaches the tool; the client gets a tool result with ``isError`` true and the
guard's message as its text, which it shows the model as it shows any tool
error, not a protocol error. Irreversible calls go to the guard's approver
(awaited: it may be ``async``).

Needs ``pip install 'ordel-py[mcp]'``. See docs/integrations.md.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .._guard import Guard, GuardDecision
from ._common import missing_framework

try:
    from mcp.server.context import CallNext, HandlerResult, ServerRequestContext
    from mcp.types import CallToolResult, TextContent
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise missing_framework("mcp", "mcp", _error) from _error

__all__ = ["GuardMiddleware", "denial_result", "guard_server"]


def denial_result(decision: GuardDecision) -> CallToolResult:
    """The tool result a denied call returns: an error the model reads."""
    return CallToolResult(content=[TextContent(type="text", text=decision.message)], is_error=True)


class GuardMiddleware:
    """Server middleware: checks each ``tools/call`` with ``guard`` before
    the server looks the tool up; other messages pass untouched.

    ``cwd`` resolves the relative paths of bindings that have ``paths``.
    ``last_decision`` is the decision of the most recent call (for tests and
    logging; the guard's ``log`` records every one).
    """

    def __init__(self, guard: Guard, *, cwd: str | None = None) -> None:
        self.guard = guard
        self.cwd = cwd
        self.last_decision: GuardDecision | None = None

    async def __call__(
        self, ctx: ServerRequestContext[Any, Any], call_next: CallNext
    ) -> HandlerResult:
        if ctx.method != "tools/call":
            return await call_next(ctx)
        params: Mapping[str, Any] = ctx.params if isinstance(ctx.params, Mapping) else {}
        name, arguments = params.get("name"), params.get("arguments")
        if not isinstance(name, str) or not isinstance(arguments, Mapping | None):
            # Not a call the guard can read, nor one any tool takes.
            self.last_decision = None
            return CallToolResult(
                content=[TextContent(type="text", text=(
                    "The call was denied: it needs a tool name and arguments as an object."))],
                is_error=True,
            )
        decision = await self.guard.acheck(name, arguments or {}, cwd=self.cwd)
        self.last_decision = decision
        if decision.allowed:
            return await call_next(ctx)
        return denial_result(decision)


def guard_server(server: Any, guard: Guard, *, cwd: str | None = None) -> GuardMiddleware:
    """Adds a GuardMiddleware to ``server`` (an ``MCPServer`` or a low-level
    ``Server``), innermost, so the server's own middleware still sees the
    denied calls; returns it."""
    middleware = GuardMiddleware(guard, cwd=cwd)
    server.middleware.append(middleware)
    return middleware
