"""Guard: checks an agent's tool calls against a policy before they run."""

from __future__ import annotations

import functools
import inspect
import json
import logging
import os
from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass, field, replace
from types import MappingProxyType
from typing import Any, Literal, ParamSpec, TypeVar, cast

from . import _native
from ._config import load_guard
from ._engine import _ALLOWED, Engine, PolicySource, UnknownIntent, Verdict, _verdict
from ._fields import field_text, fields_from_args
from ._limits import BoundCheck, ChargeResult, IntentShape, LimitStore

_logger = logging.getLogger("ordel")

_P = ParamSpec("_P")
_R = TypeVar("_R")

# Keys only the host may set; a model-supplied key whose lower-case form is
# one of these is removed before verification.
HOST_ONLY_FIELDS = frozenset({"authorized", "verified"})

Mode = Literal["enforce", "log-only"]
Approval = Literal["ask", "deny"]
UnknownTool = Literal["deny", "allow"]

_EMPTY: Mapping[str, str] = MappingProxyType({})


@dataclass(frozen=True, slots=True)
class ToolBinding:
    """How one tool's calls become requests of one intent.

    - ``intent``: the policy's intent the tool is checked as;
    - ``rename``: argument name → field name (e.g. file_path → path);
    - ``set``: fields the host sets itself; they replace the model's;
    - ``paths``: field names (after renaming) whose relative values are
      resolved against the call's ``cwd``;
    - ``approval``: "ask" sends an IrreversibleAction denial to the guard's
      approver, "deny" never asks;
    - ``verified``: the host declares that the intent's pre-conditions vet
      the input, so the guard sets verified=true.
    """

    intent: str
    rename: Mapping[str, str] = field(default_factory=lambda: _EMPTY)
    set: Mapping[str, str] = field(default_factory=lambda: _EMPTY)
    paths: tuple[str, ...] = ()
    approval: Approval = "ask"
    verified: bool = False

    def __post_init__(self) -> None:
        # Copies, read-only: a binding never changes after it is made.
        object.__setattr__(self, "rename", MappingProxyType(dict(self.rename)))
        object.__setattr__(self, "set", MappingProxyType(fields_from_args(self.set)))
        object.__setattr__(self, "paths", tuple(self.paths))
        for target in self.rename.values():
            if target.lower() in HOST_ONLY_FIELDS:
                raise ValueError(f"rename: {target!r} is set by the host only")
        if self.approval not in ("ask", "deny"):
            raise ValueError(f"approval must be 'ask' or 'deny', not {self.approval!r}")

    def to_dict(self) -> dict[str, Any]:
        """The binding as plain data (the shape of an ordel.toml tool table)."""
        return {
            "intent": self.intent,
            "rename": dict(self.rename),
            "set": dict(self.set),
            "paths": list(self.paths),
            "approval": self.approval,
            "verified": self.verified,
        }


@dataclass(frozen=True, slots=True)
class ApprovalRequest:
    """What the approver is asked: a denied irreversible call. str() describes it."""

    tool: str
    intent: str
    fields: Mapping[str, str]
    verdict: Verdict

    def __str__(self) -> str:
        shown = ", ".join(f"{key}={value!r}" for key, value in self.fields.items())
        return f"{self.tool} ({self.intent}: {shown}): {self.verdict.reason}"


@dataclass(frozen=True)
class GuardDecision:
    """The outcome of one checked tool call.

    ``verdict`` is the engine's last verdict (None when no request reached
    the engine: an unknown tool, a conversion error); ``bound`` the
    session-limit check of an allowed call whose intent has a bound (a call
    over a limit is denied with the engine's allowed verdict, and
    ``bound.category`` is ResourcePolicy); ``fields`` what was
    verified; ``stripped`` the model-supplied keys removed because only the
    host sets them; ``approved_by`` the approver's answer; ``message`` the
    text to hand the model.
    """

    allowed: bool
    verdict: Verdict | None
    intent: str | None
    fields: Mapping[str, str]
    stripped: tuple[str, ...]
    approved_by: str | None
    message: str
    tool: str = ""
    mode: Mode = "enforce"
    policy: PolicySource | None = None
    bound: BoundCheck | None = None

    def __bool__(self) -> bool:
        return self.allowed

    def to_record(self) -> dict[str, Any]:
        """The decision record (version 1), one JSON object of the log."""
        policy = self.policy
        return {
            "version": 1,
            "policy": {
                "path": policy.path if policy else None,
                "sha256": policy.sha256 if policy else None,
            },
            "options": {
                "channels": {
                    "prefixes": list(policy.prefixes) if policy else [],
                    "addresses": list(policy.addresses) if policy else [],
                }
            },
            "intent": self.intent,
            "fields": [[key, value] for key, value in self.fields.items()],
            "verdict": self.verdict.to_dict() if self.verdict is not None else None,
            "guard": {
                "tool": self.tool,
                "mode": self.mode,
                "allowed": self.allowed,
                "stripped": list(self.stripped),
                "approved_by": self.approved_by,
                "message": self.message,
                "bound": self.bound.to_dict() if self.bound is not None else None,
            },
        }


class ToolDenied(Exception):
    """Raised by a guarded function whose call was denied; carries the decision."""

    decision: GuardDecision

    def __init__(self, decision: GuardDecision) -> None:
        self.decision = decision
        super().__init__(decision.message)


ApproverResult = bool | str | None
Approver = Callable[[ApprovalRequest], "ApproverResult | Awaitable[ApproverResult]"]
LogSink = Callable[[dict[str, Any]], None]


_Identity = tuple[str | None, str | None, str | None]


@dataclass(frozen=True, slots=True)
class _Pending:
    """A check waiting for the approver's answer to ``request``."""

    request: ApprovalRequest
    binding: ToolBinding
    stripped: tuple[str, ...]
    identity: _Identity


class _Keep:
    """The default of Guard.with_options: keep this guard's value."""


_KEEP = _Keep()


class _Refusal(Exception):
    """An error on the way to a request: the call is denied with this text."""


def _resolve(path: str, cwd: str | None, key: str) -> str:
    """``path`` as an absolute path: a relative one is joined to ``cwd`` and
    resolved lexically ("." and ".." removed, never above the root)."""
    if path.startswith("/"):
        return path
    if cwd is None:
        raise _Refusal(f"field {key!r} holds the relative path {path!r} and no cwd was given")
    if not cwd.startswith("/"):
        raise _Refusal(f"cwd {cwd!r} is not an absolute path")
    parts: list[str] = []
    for part in f"{cwd}/{path}".split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts:
                parts.pop()
        else:
            parts.append(part)
    return "/" + "/".join(parts)


def _error_text(error: Exception) -> str:
    """An error's text for the model; the type's name when it has no text of
    its own or is not one of the guard's expected failures."""
    if isinstance(error, (_Refusal, ValueError, TypeError, UnknownIntent)):
        return f"The call was denied: {error}"
    return f"The call was denied: the guard failed ({type(error).__name__}: {error})."


def _denial_message(tool: str, intent: str, verdict: Verdict, source: PolicySource) -> str:
    """What was denied, why, and what would be allowed instead where the
    guard knows it (the declared channels for an undeclared destination)."""
    lines = [f"The call to {tool} was denied by policy ({intent}, {verdict.category})."]
    if verdict.reason:
        lines.append(f"Why: {verdict.reason}")
    if verdict.guidance:
        lines.append(f"Guidance: {verdict.guidance}")
    if verdict.reason and "declared-channel" in verdict.reason:
        declared = [f"{prefix}..." for prefix in source.prefixes] + list(source.addresses)
        if declared:
            lines.append(f"Allowed destinations: {', '.join(declared)}")
        else:
            lines.append("Allowed destinations: none are declared for this agent.")
    return "\n".join(lines)


def _limit_message(tool: str, intent: str, check: BoundCheck) -> str:
    """What a session limit denied, why, and when it may be tried again."""
    lines = [
        f"The call to {tool} was denied by a session limit ({intent}, {check.category}).",
        f"Why: {check.reason}",
    ]
    over = [use for use in check.uses
            if use.entry == check.denied_by and use.used + use.amount > use.maximum]
    if check.store_failed:
        lines.append("Guidance: bounded calls are denied until the limit store can count them.")
    elif over and over[0].resets_at is not None:
        lines.append(f"Guidance: do not retry it before {over[0].resets_at}.")
    elif over:
        lines.append("Guidance: this limit does not reset; do not retry it.")
    return "\n".join(lines)


class Guard:
    """Checks tool calls against one engine before they run.

    ``tools`` maps tool names to a ToolBinding or, for a tool whose
    arguments are already the intent's fields, the intent's name. See
    docs/python.md for the rules; every error denies the call.

    ``limits`` is the store that counts the policy's session limits (its
    `bound` entries, docs/session-limits.md): a LimitStore or its name,
    "memory" by default. A bound entry the guard cannot enforce raises
    ValueError naming the intent and the entry.
    """

    __slots__ = (
        "_engine", "_handle", "_source", "_bindings", "_tools", "_mode", "_approver", "_log",
        "_unknown_tool", "_limits", "_bounded", "_store", "_store_handle",
    )

    def __init__(
        self,
        engine: Engine,
        tools: Mapping[str, ToolBinding | str],
        *,
        mode: Mode = "enforce",
        approver: Approver | None = None,
        log: str | os.PathLike[str] | LogSink | None = None,
        unknown_tool: UnknownTool = "deny",
        limits: str | LimitStore | None = None,
    ) -> None:
        if mode not in ("enforce", "log-only"):
            raise ValueError(f"mode must be 'enforce' or 'log-only', not {mode!r}")
        if unknown_tool not in ("deny", "allow"):
            raise ValueError(f"unknown_tool must be 'deny' or 'allow', not {unknown_tool!r}")
        bindings: dict[str, ToolBinding] = {}
        for name, binding in tools.items():
            if isinstance(binding, str):
                binding = ToolBinding(binding)
            elif not isinstance(binding, ToolBinding):
                raise TypeError(
                    f"tool {name!r}: a binding is a ToolBinding or an intent name, "
                    f"not {type(binding).__name__}"
                )
            if not engine.has_intent(binding.intent):
                raise UnknownIntent(binding.intent)
            bindings[name] = binding
        self._engine = engine
        self._handle = engine._handle
        self._source = engine.source
        # Looked up on every call: a plain dict, shown read-only by `tools`.
        self._bindings = bindings
        self._tools: Mapping[str, ToolBinding] = MappingProxyType(bindings)
        self._mode: Mode = mode
        self._approver = approver
        self._log = log
        self._unknown_tool: UnknownTool = unknown_tool
        try:
            found = _native.limits(engine._handle)
        except ValueError as error:
            raise ValueError(f"the policy's bounds cannot be enforced: {error}") from None
        self._store = limits if isinstance(limits, LimitStore) else LimitStore(limits or "memory")
        self._store_handle = self._store._handle
        self._limits = found[0] if found is not None else None
        # Per bounded intent, what its BoundCheck reads: the store's name and
        # the intent's shape.
        self._bounded: dict[str, tuple[str, IntentShape]] = {
            intent: (self._store.name, shape)
            for intent, shape in (found[1] if found is not None else {}).items()
        }

    @classmethod
    def from_config(
        cls, path: str | os.PathLike[str], *, approver: Approver | None = None
    ) -> Guard:
        """A guard from an ordel.toml file; bad configuration raises ConfigError."""
        return load_guard(cls, os.fspath(path), approver)

    @property
    def engine(self) -> Engine:
        """The engine every call is verified with."""
        return self._engine

    @property
    def tools(self) -> Mapping[str, ToolBinding]:
        """The bound tools, read-only."""
        return self._tools

    @property
    def mode(self) -> Mode:
        """"enforce", or "log-only" (everything allowed, denials recorded)."""
        return self._mode

    @property
    def limit_store(self) -> LimitStore:
        """The store that counts the policy's session limits."""
        return self._store

    @property
    def bounded_intents(self) -> frozenset[str]:
        """The intents whose calls are counted against session limits."""
        return frozenset(self._bounded)

    @property
    def unknown_tool(self) -> UnknownTool:
        """What happens to a tool without a binding: "deny" or "allow"."""
        return self._unknown_tool

    @property
    def approver(self) -> Approver | None:
        """The function asked about irreversible calls, or None."""
        return self._approver

    def with_options(
        self,
        *,
        approver: Approver | None | _Keep = _KEEP,
        log: str | os.PathLike[str] | LogSink | None | _Keep = _KEEP,
    ) -> Guard:
        """A guard over the same engine, bindings, mode and unknown_tool with
        another approver or log (each kept unless given). Framework adapters
        use it to ask their framework's own approval step, and to look at a
        call before deciding it without recording that look."""
        derived = object.__new__(Guard)
        for name in Guard.__slots__:
            object.__setattr__(derived, name, getattr(self, name))
        if not isinstance(approver, _Keep):
            derived._approver = approver
        if not isinstance(log, _Keep):
            derived._log = log
        return derived

    # ---- Checking ---------------------------------------------------------

    def check(
        self,
        tool: str,
        args: Mapping[str, object],
        *,
        cwd: str | None = None,
        session: str | None = None,
        agent: str | None = None,
        principal: str | None = None,
    ) -> GuardDecision:
        """Decides one tool call. An asynchronous approver cannot answer here
        (the call is denied, saying so): use acheck(). ``session``, ``agent``
        and ``principal`` identify whom the call counts for when its intent
        has a session limit; a limit whose scope is not given denies."""
        step = self._decide(tool, args, cwd, (session, agent, principal))
        if isinstance(step, _Pending):
            step = self._conclude(step, self._ask_sync(step.request))
        return self._finish(step)

    async def acheck(
        self,
        tool: str,
        args: Mapping[str, object],
        *,
        cwd: str | None = None,
        session: str | None = None,
        agent: str | None = None,
        principal: str | None = None,
    ) -> GuardDecision:
        """check() for asyncio code; only an asynchronous approver is awaited."""
        step = self._decide(tool, args, cwd, (session, agent, principal))
        if isinstance(step, _Pending):
            step = self._conclude(step, await self._ask_async(step.request))
        return self._finish(step)

    # An approver's Exception denies the call. A BaseException that is not an
    # Exception (KeyboardInterrupt, or an adapter's signal that a person must
    # be asked outside the check) leaves check() unrecorded, and the call
    # does not run.
    def _ask_sync(self, request: ApprovalRequest) -> ApproverResult | BaseException:
        assert self._approver is not None
        try:
            answer = self._approver(request)
        except Exception as error:  # noqa: BLE001 - an approver's failure denies
            return error
        if inspect.isawaitable(answer):
            if inspect.iscoroutine(answer):
                answer.close()
            return _Refusal("the approver is asynchronous; check the call with acheck()")
        return answer

    async def _ask_async(self, request: ApprovalRequest) -> ApproverResult | BaseException:
        assert self._approver is not None
        try:
            answer = self._approver(request)
            if inspect.isawaitable(answer):
                answer = await answer
        except Exception as error:  # noqa: BLE001 - an approver's failure denies
            return error
        return answer

    def _decide(
        self, tool: str, args: Mapping[str, object], cwd: str | None, identity: _Identity
    ) -> GuardDecision | _Pending:
        """Every rule of a check up to the approver: the decision, or the
        question the approver must answer (then _conclude decides)."""
        binding = self._bindings.get(tool) if type(tool) is str else None
        if binding is None:
            if self._unknown_tool == "allow":
                return self._decision(True, None, None, _EMPTY, (), None, "", tool)
            bound = ", ".join(sorted(self._tools)) or "none"
            return self._refuse(
                tool, None, _EMPTY, (),
                f"The tool {tool!r} is not bound to any intent of the policy, so it "
                f"is denied. Bound tools: {bound}.",
            )
        intent = binding.intent
        stripped: tuple[str, ...] = ()
        try:
            fields: dict[str, str] = {}
            rename = binding.rename
            paths = binding.paths
            if rename:
                targets = [rename.get(key, key) for key in args]
                if len(set(targets)) != len(targets):
                    raise _Refusal(f"two arguments give the same field ({', '.join(args)})")
            for key, value in args.items():
                if type(key) is not str:
                    raise _Refusal(f"argument names must be str, not {type(key).__name__}")
                # Only keys of these two lengths can be host-only.
                if len(key) in (8, 10) and key.lower() in HOST_ONLY_FIELDS:
                    stripped += (key,)
                    continue
                if rename:
                    key = rename.get(key, key)
                if paths and key in paths:
                    if isinstance(value, str):
                        value = _resolve(value, cwd, key)
                    elif value is not None:
                        raise _Refusal(
                            f"field {key!r} must be a path (str), not {type(value).__name__}")
                # The common exact types inline; field_text() for the rest.
                if type(value) is str:
                    fields[key] = value
                elif type(value) is int:
                    fields[key] = int.__repr__(value)
                elif type(value) is bool:
                    fields[key] = "true" if value else "false"
                else:
                    text = field_text(key, value)
                    if text is not None:
                        fields[key] = text
            if binding.set:
                fields.update(binding.set)
            if binding.verified:
                fields["verified"] = "true"
            # Engine.verify, without its Python-level call.
            result = _native.verify(self._handle, intent, fields)
            verdict = _ALLOWED if result is True else _verdict(intent, result)
        except Exception as error:  # noqa: BLE001 - every error denies the call
            return self._refuse(tool, intent, _EMPTY, stripped, _error_text(error))
        if verdict.allowed:
            bounded = self._bounded.get(intent) if self._bounded else None
            if bounded is not None:
                # Counted here rather than in a helper: every bounded call
                # passes, and a call costs as much as the count.
                counted: ChargeResult | Exception | None
                try:
                    counted = _native.limits_charge(
                        self._limits, self._store_handle, intent, fields, identity, None)
                except Exception as error:  # noqa: BLE001 - every error denies the call
                    counted = error
                if type(counted) is tuple and counted[0]:
                    check = tuple.__new__(BoundCheck, (counted, bounded, identity))
                    return self._decision(True, verdict, intent, fields, stripped, None, "",
                                          tool, check)
                return self._not_counted(counted, bounded, tool, intent, fields, stripped,
                                         verdict, None, identity)
            return self._decision(True, verdict, intent, fields, stripped, None, "", tool)
        if (
            verdict.category == "IrreversibleAction"
            and binding.approval == "ask"
            and self._approver is not None
            and self._mode == "enforce"
        ):
            question = ApprovalRequest(tool, intent, MappingProxyType(fields), verdict)
            return _Pending(question, binding, stripped, identity)
        return self._denied(tool, binding, fields, stripped, verdict, None)

    def _conclude(self, pending: _Pending, answer: ApproverResult | BaseException) -> GuardDecision:
        """The decision once the approver has answered ``pending``'s question."""
        request = pending.request
        tool, intent, fields = request.tool, request.intent, request.fields
        verdict = request.verdict
        if isinstance(answer, BaseException):
            return self._refuse(
                tool, intent, fields, pending.stripped,
                f"{_denial_message(tool, intent, verdict, self._source)}\n"
                f"The approval could not be obtained: {answer}",
                verdict,
            )
        if not answer:
            return self._denied(tool, pending.binding, fields, pending.stripped, verdict, None)
        approved_by = answer if isinstance(answer, str) else "approver"
        authorized = {**fields, "authorized": "true"}
        try:
            verdict = self._engine.verify(intent, authorized)
        except (ValueError, UnknownIntent) as error:
            return self._refuse(tool, intent, authorized, pending.stripped, str(error))
        if verdict.allowed:
            bounded = self._bounded.get(intent)
            if bounded is not None:
                counted: ChargeResult | Exception | None
                try:
                    counted = _native.limits_charge(self._limits, self._store_handle, intent,
                                                    authorized, pending.identity, None)
                except Exception as error:  # noqa: BLE001 - every error denies the call
                    counted = error
                if type(counted) is tuple and counted[0]:
                    check = tuple.__new__(BoundCheck, (counted, bounded, pending.identity))
                    return self._decision(True, verdict, intent, authorized, pending.stripped,
                                          approved_by, "", tool, check)
                return self._not_counted(counted, bounded, tool, intent, authorized,
                                         pending.stripped, verdict, approved_by,
                                         pending.identity)
            return self._decision(True, verdict, intent, authorized, pending.stripped,
                                  approved_by, "", tool)
        return self._denied(tool, pending.binding, authorized, pending.stripped, verdict,
                            approved_by)

    def _not_counted(
        self,
        result: object,
        bounded: tuple[str, IntentShape],
        tool: str,
        intent: str,
        fields: Mapping[str, str],
        stripped: tuple[str, ...],
        verdict: Verdict,
        approved_by: str | None,
        identity: _Identity,
    ) -> GuardDecision:
        """The denial of an allowed call that its session limits refused
        (``result``, limits_charge's answer) or could not count (``result``,
        the error): it counts nothing."""
        if not isinstance(result, tuple):
            error = result if isinstance(result, Exception) else _Refusal(
                f"{intent} has no bound to count")
            return self._refuse(tool, intent, fields, stripped, _error_text(error), verdict,
                                approved_by)
        check = tuple.__new__(BoundCheck, (result, bounded, identity))
        return self._refuse(tool, intent, fields, stripped, _limit_message(tool, intent, check),
                            verdict, approved_by, check)

    def _denied(
        self,
        tool: str,
        binding: ToolBinding,
        fields: Mapping[str, str],
        stripped: tuple[str, ...],
        verdict: Verdict,
        approved_by: str | None,
    ) -> GuardDecision:
        message = _denial_message(tool, binding.intent, verdict, self._source)
        if verdict.category == "IrreversibleAction" and approved_by is None:
            if binding.approval == "deny":
                message += "\nThis tool is never approved; do not retry it."
            elif self._approver is not None and self._mode == "enforce":
                message += "\nThe approver declined it; do not retry it."
            else:
                message += "\nNo approver is configured, so it cannot be approved here."
        return self._refuse(tool, binding.intent, fields, stripped, message, verdict, approved_by)

    def _refuse(
        self,
        tool: str,
        intent: str | None,
        fields: Mapping[str, str],
        stripped: tuple[str, ...],
        message: str,
        verdict: Verdict | None = None,
        approved_by: str | None = None,
        bound: BoundCheck | None = None,
    ) -> GuardDecision:
        if self._mode == "log-only":
            return self._decision(True, verdict, intent, fields, stripped, approved_by,
                                  f"[log-only: would be denied] {message}", tool, bound)
        return self._decision(False, verdict, intent, fields, stripped, approved_by, message, tool,
                              bound)

    def _decision(
        self,
        allowed: bool,
        verdict: Verdict | None,
        intent: str | None,
        fields: Mapping[str, str],
        stripped: tuple[str, ...],
        approved_by: str | None,
        message: str,
        tool: str,
        bound: BoundCheck | None = None,
    ) -> GuardDecision:
        # A frozen dataclass refuses attribute assignment, not its instance
        # dict: filling the dict in one call costs a third of the generated
        # __init__'s ten object.__setattr__ calls, on every checked call.
        decision = object.__new__(GuardDecision)
        decision.__dict__.update(
            allowed=allowed, verdict=verdict, intent=intent, fields=MappingProxyType(fields),
            stripped=stripped, approved_by=approved_by, message=message, tool=tool,
            mode=self._mode, policy=self._source,
        )
        if bound is not None:  # otherwise the class default, None
            decision.__dict__["bound"] = bound
        return decision

    def _finish(self, decision: GuardDecision) -> GuardDecision:
        if self._log is not None:
            try:
                self._write(decision)
            except Exception as error:  # noqa: BLE001 - an unrecorded call is denied
                _logger.warning("ordel: a decision could not be recorded: %s", error)
                if decision.allowed and self._mode == "enforce":
                    decision = replace(
                        decision,
                        allowed=False,
                        message=f"The call to {decision.tool} was denied: its decision "
                        f"could not be recorded ({error}).",
                    )
        if _logger.isEnabledFor(logging.DEBUG):
            _logger.debug("ordel decision: %s", json.dumps(decision.to_record()))
        return decision

    def _write(self, decision: GuardDecision) -> None:
        record = decision.to_record()
        log = self._log
        if callable(log):
            log(record)
            return
        assert log is not None
        with open(log, "a", encoding="utf-8") as sink:
            sink.write(json.dumps(record, ensure_ascii=False) + "\n")

    # ---- Decorator --------------------------------------------------------

    def tool(
        self, intent: str | None = None, *, name: str | None = None
    ) -> Callable[[Callable[_P, _R]], Callable[_P, _R]]:
        """Decorator: checks each call of the function before it runs.

        The tool's name is ``name`` or the function's __name__; with
        ``intent`` the decorator binds it (its arguments are then the
        intent's fields), otherwise the name must be bound already. The call's
        arguments, defaults included, are checked; a denied call raises
        ToolDenied and the function does not run. Works for plain and async
        functions and keeps the function's signature.
        """

        def decorate(func: Callable[_P, _R]) -> Callable[_P, _R]:
            tool_name = name or func.__name__
            if intent is not None:
                if not self._engine.has_intent(intent):
                    raise UnknownIntent(intent)
                existing = self._tools.get(tool_name)
                if existing is None:
                    self._bindings = {**self._bindings, tool_name: ToolBinding(intent)}
                    self._tools = MappingProxyType(self._bindings)
                elif existing.intent != intent:
                    raise ValueError(
                        f"tool {tool_name!r} is bound to {existing.intent!r}, not {intent!r}"
                    )
            signature = inspect.signature(func)

            def arguments(*args: Any, **kwargs: Any) -> dict[str, object]:
                bound = signature.bind(*args, **kwargs)
                bound.apply_defaults()
                flat: dict[str, object] = {}
                for key, value in bound.arguments.items():
                    kind = signature.parameters[key].kind
                    if kind is inspect.Parameter.VAR_KEYWORD:
                        flat.update(cast(dict[str, object], value))
                    else:
                        flat[key] = value
                return flat

            if inspect.iscoroutinefunction(func):

                @functools.wraps(func)
                async def guarded_async(*args: Any, **kwargs: Any) -> Any:
                    decision = await self.acheck(tool_name, arguments(*args, **kwargs))
                    if not decision.allowed:
                        raise ToolDenied(decision)
                    return await func(*args, **kwargs)

                return cast(Callable[_P, _R], guarded_async)

            @functools.wraps(func)
            def guarded(*args: _P.args, **kwargs: _P.kwargs) -> _R:
                decision = self.check(tool_name, arguments(*args, **kwargs))
                if not decision.allowed:
                    raise ToolDenied(decision)
                return func(*args, **kwargs)

            return guarded

        return decorate
