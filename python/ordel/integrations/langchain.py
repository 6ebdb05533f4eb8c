"""A LangChain agent middleware that checks every tool call with an ordel.Guard.

    from langchain.agents import create_agent
    import ordel
    from ordel.integrations.langchain import OrdelMiddleware

    guard = ordel.Guard.from_config("ordel.toml")
    agent = create_agent(model, tools=[read_file, delete_file],
                         middleware=[OrdelMiddleware(guard)])

Each tool call is checked before the tool runs (``wrap_tool_call`` for
``invoke``/``stream``, ``awrap_tool_call`` for ``ainvoke``/``astream``). A
denied call does not run: the agent gets an error ``ToolMessage`` (status
"error") holding the guard's message, and the run goes on, so the model can
read why and choose another action.

Irreversible calls go to the guard's approver. With
``approve_with_interrupt=True`` they go to a person instead, through
LangGraph's ``interrupt``: the run pauses with an ``ordel_approval`` payload
and is resumed with ``Command(resume=answer)``, where the answer is read as an
approver's (a string names who approved, another truthy value approves, a
falsy one declines). That needs a checkpointer, as every interrupt does.

Needs ``pip install 'ordel-py[langchain]'``. See docs/integrations.md.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Mapping
from typing import Any, TypeAlias

from .._guard import ApprovalRequest, ApproverResult, Guard, GuardDecision
from ._common import missing_framework

try:
    from langchain.agents.middleware import AgentMiddleware
    from langchain.agents.middleware.types import ToolCallRequest
    from langchain_core.messages import ToolMessage
    from langgraph.types import Command, interrupt
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise missing_framework("langchain", "langchain", _error) from _error

__all__ = ["OrdelMiddleware", "approval_payload"]

# What a tool call comes back as: a message, or a command to the graph.
ToolResult: TypeAlias = "ToolMessage | Command[Any]"


class _AskPerson(BaseException):
    """Raised by the interrupting approver from inside the guard's check.

    A BaseException, so the guard (which turns an approver's Exception into
    a denial) lets it out unrecorded; the middleware then interrupts outside
    the check, where LangGraph's own signal can reach the graph.
    """

    def __init__(self, request: ApprovalRequest) -> None:
        super().__init__(str(request))
        self.request = request


def _ask_person(request: ApprovalRequest) -> ApproverResult:
    raise _AskPerson(request)


def approval_payload(request: ApprovalRequest) -> dict[str, Any]:
    """What the interrupt hands the person: the call and the policy's reason."""
    return {
        "type": "ordel_approval",
        "tool": request.tool,
        "intent": request.intent,
        "fields": dict(request.fields),
        "reason": request.verdict.reason,
        "description": str(request),
    }


class OrdelMiddleware(AgentMiddleware):  # type: ignore[misc]  # a class of the framework
    """Checks each tool call with ``guard``; a denial becomes an error ToolMessage.

    ``cwd`` resolves the relative paths of bindings that have ``paths``;
    ``approve_with_interrupt`` sends irreversible calls to a person through
    LangGraph's ``interrupt`` instead of the guard's approver.
    """

    def __init__(
        self, guard: Guard, *, cwd: str | None = None, approve_with_interrupt: bool = False
    ) -> None:
        super().__init__()
        self.guard = guard
        self.cwd = cwd
        self.approve_with_interrupt = approve_with_interrupt

    def wrap_tool_call(
        self, request: ToolCallRequest, handler: Callable[[ToolCallRequest], ToolResult]
    ) -> ToolResult:
        tool, args = _call_of(request)
        if args is None:
            return _malformed(request)
        if not self.approve_with_interrupt:
            decision = self.guard.check(tool, args, cwd=self.cwd)
        else:
            try:
                decision = self.guard.with_options(approver=_ask_person).check(
                    tool, args, cwd=self.cwd)
            except _AskPerson as asking:
                answer = interrupt(approval_payload(asking.request))
                decision = self._answered(answer).check(tool, args, cwd=self.cwd)
        if decision.allowed:
            return handler(request)
        return _denial(request, decision)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[ToolResult]],
    ) -> ToolResult:
        tool, args = _call_of(request)
        if args is None:
            return _malformed(request)
        if not self.approve_with_interrupt:
            decision = await self.guard.acheck(tool, args, cwd=self.cwd)
        else:
            try:
                decision = await self.guard.with_options(approver=_ask_person).acheck(
                    tool, args, cwd=self.cwd)
            except _AskPerson as asking:
                answer = interrupt(approval_payload(asking.request))
                decision = await self._answered(answer).acheck(tool, args, cwd=self.cwd)
        if decision.allowed:
            return await handler(request)
        return _denial(request, decision)

    def _answered(self, answer: Any) -> Guard:
        """The guard with the person's resume value as its approver's answer."""
        reply: ApproverResult = answer if isinstance(answer, str) else bool(answer)
        return self.guard.with_options(approver=lambda _request: reply)


def _call_of(request: ToolCallRequest) -> tuple[str, Mapping[str, object] | None]:
    """The call's tool name and arguments; None for arguments that are not a mapping."""
    call = request.tool_call
    args = call.get("args")
    return call.get("name", ""), args if isinstance(args, Mapping) else None


def _error_message(request: ToolCallRequest, text: str) -> ToolMessage:
    call = request.tool_call
    return ToolMessage(
        content=text, tool_call_id=call.get("id") or "", name=call.get("name"), status="error")


def _denial(request: ToolCallRequest, decision: GuardDecision) -> ToolMessage:
    """The error ToolMessage that answers a denied call."""
    return _error_message(request, decision.message)


def _malformed(request: ToolCallRequest) -> ToolMessage:
    return _error_message(request, "The call was denied: its arguments are not an object.")
