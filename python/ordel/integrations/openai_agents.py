"""An ordel.Guard on the function tools of the OpenAI Agents SDK (``openai-agents``).

    from agents import Agent, function_tool
    import ordel
    from ordel.integrations.openai_agents import guard_tools

    guard = ordel.Guard.from_config("ordel.toml")
    agent = Agent(name="coder", tools=guard_tools(guard, [read_file, delete_file]))

``guard_tools`` gives each function tool two things that work together:

- a tool input guardrail that checks the call's raw arguments before the
  tool runs; a denial is ``ToolGuardrailFunctionOutput.reject_content`` with
  the guard's message, which the model receives as the tool's output, and
  the run goes on;
- a ``needs_approval`` policy: a call the policy denies only because it is
  irreversible (and whose binding asks) pauses the run for a person, as the
  SDK's approvals do (``result.interruptions``, then ``state.approve(item)``
  or ``state.reject(item)`` and ``Runner.run(agent, state)``). Once approved,
  the guardrail verifies the call again with ``authorized=true`` set by the
  host; every other rule of the policy still applies.

A guard with its own approver asks that approver instead, and the run does
not pause. The model's own ``authorized`` or ``verified`` argument never
counts: the guard removes it before the policy sees the call.

Needs ``pip install 'ordel-py[openai-agents]'``. See docs/integrations.md.
"""

from __future__ import annotations

import inspect
import json
from collections.abc import Iterable, Mapping
from typing import Any, TypeVar

from .._guard import Guard, GuardDecision
from ._common import approvable, missing_framework

try:
    from agents import FunctionTool, RunContextWrapper
    from agents.tool_guardrails import (
        ToolGuardrailFunctionOutput,
        ToolInputGuardrail,
        ToolInputGuardrailData,
    )
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise missing_framework("openai-agents", "openai-agents", _error) from _error

__all__ = ["SDK_APPROVAL", "OrdelToolGuard", "guard_tools"]

_ToolT = TypeVar("_ToolT")

# What a decision's approved_by says after a person approved through the SDK.
SDK_APPROVAL = "openai-agents approval"

# Calls sent to the SDK's approval step and not yet seen by the guardrail;
# each stays for microseconds (or until the run is resumed), so a small
# bound only matters for runs that are never resumed.
_AWAITING_LIMIT = 4096


class OrdelToolGuard:
    """The guardrail and approval policy ``guard_tools`` puts on each tool.

    ``cwd`` resolves the relative paths of bindings that have ``paths``.
    """

    def __init__(self, guard: Guard, *, cwd: str | None = None) -> None:
        self.guard = guard
        self.cwd = cwd
        self.guardrail: ToolInputGuardrail[Any] = ToolInputGuardrail(
            guardrail_function=self._check_input, name="ordel")
        self._awaiting: dict[str, None] = {}

    def wrap(self, tool: _ToolT) -> _ToolT:
        """Puts the guardrail and the approval policy on a FunctionTool (in
        place; returned for chaining). Other tools are returned unchanged."""
        if not isinstance(tool, FunctionTool):
            return tool
        guardrails = list(tool.tool_input_guardrails or ())
        if self.guardrail not in guardrails:
            guardrails.append(self.guardrail)
        tool.tool_input_guardrails = guardrails
        tool.needs_approval = self._approval_policy(tool.name, tool.needs_approval)
        return tool

    def _approval_policy(self, name: str, existing: Any) -> Any:
        async def needs_approval(
            context: RunContextWrapper[Any], params: dict[str, Any], call_id: str
        ) -> bool:
            asks = await self._asks(name, existing, context, params, call_id)
            if asks:
                # Remembered so a guardrail that runs before approvals lets
                # this call reach the person.
                if len(self._awaiting) >= _AWAITING_LIMIT:
                    del self._awaiting[next(iter(self._awaiting))]
                self._awaiting[call_id] = None
            return asks

        return needs_approval

    async def _asks(
        self, name: str, existing: Any, context: RunContextWrapper[Any],
        params: dict[str, Any], call_id: str,
    ) -> bool:
        """Whether a person must approve the call: the tool's own policy
        says so, or the policy denies it only because it is irreversible."""
        if existing is True:
            return True
        if callable(existing):
            asked = existing(context, params, call_id)
            if await asked if inspect.isawaitable(asked) else asked:
                return True
        if self.guard.approver is not None or self.guard.mode != "enforce":
            return False
        # A look at the call, not its decision: nothing is recorded.
        look = await self.guard.with_options(log=None).acheck(name, params, cwd=self.cwd)
        return approvable(self.guard, look)

    async def _check_input(self, data: ToolInputGuardrailData) -> ToolGuardrailFunctionOutput:
        context = data.context
        try:
            args = json.loads(context.tool_arguments or "{}")
        except ValueError:
            args = None
        if not isinstance(args, dict):
            return ToolGuardrailFunctionOutput.reject_content(
                "The call was denied: its arguments are not a JSON object.")
        decision = await self.decide(
            context.tool_name, args, context.tool_call_id,
            context.is_tool_approved(context.tool_name, context.tool_call_id))
        if decision is None or decision.allowed:
            return ToolGuardrailFunctionOutput.allow(output_info=decision)
        return ToolGuardrailFunctionOutput.reject_content(decision.message, output_info=decision)

    async def decide(
        self, tool: str, args: Mapping[str, object], call_id: str, approved: bool | None
    ) -> GuardDecision | None:
        """The guardrail's decision on one call (``approved``: the SDK's
        approval status). None lets the call through to the SDK's approval
        step, after which the guardrail decides it again."""
        awaiting = self._awaiting.pop(call_id, 0) is None
        if approved:
            # A person approved this call through the SDK: that is the approval.
            return await self.guard.with_options(
                approver=lambda _request: SDK_APPROVAL).acheck(tool, args, cwd=self.cwd)
        if awaiting:
            # The approval policy just sent this call to a person; with
            # guardrails that run before approvals, let an irreversible call
            # reach them (any other denial is final, so no one is asked).
            look = await self.guard.with_options(log=None).acheck(tool, args, cwd=self.cwd)
            if approvable(self.guard, look):
                return None
        return await self.guard.acheck(tool, args, cwd=self.cwd)


def guard_tools(guard: Guard, tools: Iterable[_ToolT], *, cwd: str | None = None) -> list[_ToolT]:
    """Puts ``guard`` on every function tool of ``tools``; returns them as a list."""
    wrapper = OrdelToolGuard(guard, cwd=cwd)
    return [wrapper.wrap(tool) for tool in tools]
