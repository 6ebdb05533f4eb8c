"""What Engine.explain(), Engine.lint() and Engine.coverage() return.

The native module hands these over as JSON in the forms the command-line
tool writes (docs/decision-records.md, docs/cli.md); the classes here give
them names and types, and write them back in the same forms.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    from ._engine import PolicySource, Verdict

PreConditionOutcome = Literal["true", "false", "error", "not evaluated"]
PredicateAction = Literal["not applied", "nothing", "allow", "deny"]


@dataclass(frozen=True, slots=True)
class FieldReading:
    """A field as given; ``normalized`` is the path the conscience reads for a path field."""

    key: str
    value: str
    normalized: str | None


@dataclass(frozen=True, slots=True)
class PreConditionStep:
    """One pre-condition of the intent: where it stands, its text, what it gave.

    ``outcome`` is "true", "false", "error" or "not evaluated" (after the one
    that decided); ``error`` is the evaluation's message for "error".
    ``comment`` is the ``//`` lines directly above it, joined by newlines.
    """

    index: int
    line: int
    column: int
    text: str
    comment: str
    outcome: PreConditionOutcome
    error: str | None


@dataclass(frozen=True, slots=True)
class PredicateStep:
    """One conscience predicate, in evaluation order.

    ``action`` is "not applied", "nothing", "allow" or "deny"; ``reason`` is
    its denial's reason; ``second_sweep`` tells a denial that came from
    reading every value of a repeated field and every reading of a path.
    """

    name: str
    applied: bool
    action: PredicateAction
    reason: str | None
    second_sweep: bool


@dataclass(frozen=True, slots=True)
class Decision:
    """An explained verdict: the verdict, the step that decided it, the derivation.

    ``decided_by`` is "pre N" (the N-th pre-condition, from 1), a
    predicate's name, or "default-deny". ``request`` holds the fields as
    passed to the engine; ``fields`` the same with their path readings.
    ``predicates`` is empty when a pre-condition decided.
    """

    intent: str
    verdict: Verdict
    decided_by: str
    effect: str
    request: Mapping[str, str]
    fields: tuple[FieldReading, ...]
    pre_conditions: tuple[PreConditionStep, ...]
    predicates: tuple[PredicateStep, ...]
    policy: PolicySource

    def __bool__(self) -> bool:
        return self.verdict.allowed

    def explanation(self) -> dict[str, Any]:
        """The derivation as the record's ``explanation`` object."""
        return {
            "effect": self.effect,
            "fields": [dataclasses.asdict(field) for field in self.fields],
            "pre_conditions": [dataclasses.asdict(step) for step in self.pre_conditions],
            "predicates": [dataclasses.asdict(step) for step in self.predicates],
        }

    def to_record(self) -> dict[str, Any]:
        """The decision record (version 1) with the derivation, as `ordel replay` reads it."""
        return {
            "version": 1,
            "policy": {"path": self.policy.path, "sha256": self.policy.sha256},
            "options": {
                "channels": {
                    "prefixes": list(self.policy.prefixes),
                    "addresses": list(self.policy.addresses),
                }
            },
            "intent": self.intent,
            "fields": [[key, value] for key, value in self.request.items()],
            "verdict": self.verdict.to_dict(),
            "decided_by": self.decided_by,
            "explanation": self.explanation(),
        }


@dataclass(frozen=True, slots=True)
class Finding:
    """A lint finding: the lint's stable name, where it points, what happens, the fix.

    ``line`` and ``column`` count from 1 and are None without a position;
    ``help`` is None when no concrete fix is known. See docs/lints/.
    """

    lint: str
    line: int | None
    column: int | None
    message: str
    help: str | None

    def __str__(self) -> str:
        where = f"{self.line}:{self.column}: " if self.line is not None else ""
        tail = f"\n  help: {self.help}" if self.help else ""
        return f"{where}warning[{self.lint}]: {self.message}{tail}"


@dataclass(frozen=True, slots=True)
class IntentCoverage:
    """What one intent declaration enforces.

    ``effect`` is the class it verifies as (``effect_written`` the clause's
    name, None without one); ``predicates`` maps each predicate that runs,
    in evaluation order, to the intent's fields it reads; ``destructive``
    tells a name that needs ``authorized=true``; ``uncovered_fields`` are
    fields named like a path, command or URL that nothing examines.
    """

    name: str
    effect: str
    effect_written: str | None
    composed: bool
    destructive: bool
    preconditions: int
    predicates: Mapping[str, tuple[str, ...]]
    uncovered_fields: tuple[str, ...]


def decision_from_json(
    intent: str, request: Mapping[str, str], data: Mapping[str, Any], policy: PolicySource
) -> Decision:
    """The Decision of _native.explain's JSON."""
    from ._engine import Verdict

    derivation = data["explanation"]
    return Decision(
        intent=intent,
        verdict=Verdict(**data["verdict"]),
        decided_by=data["decided_by"],
        effect=derivation["effect"],
        request=MappingProxyType(dict(request)),
        fields=tuple(FieldReading(**field) for field in derivation["fields"]),
        pre_conditions=tuple(PreConditionStep(**step) for step in derivation["pre_conditions"]),
        predicates=tuple(PredicateStep(**step) for step in derivation["predicates"]),
        policy=policy,
    )


def coverage_from_json(data: Mapping[str, Any]) -> IntentCoverage:
    """The IntentCoverage of one entry of _native.coverage's JSON."""
    return IntentCoverage(
        name=data["name"],
        effect=data["effect"],
        effect_written=data["effect_written"],
        composed=data["composed"],
        destructive=data["destructive"],
        preconditions=data["preconditions"],
        predicates=MappingProxyType(
            {entry["name"]: tuple(entry["fields"]) for entry in data["predicates"]}
        ),
        uncovered_fields=tuple(data["uncovered_fields"]),
    )
