"""Ordel for Python hosts: open a policy, verify requests, guard an agent's tools.

    import ordel

    engine = ordel.Engine.from_file("policy.odl", channels=["https://docs.python.org/"])
    guard = ordel.Guard(engine, {"read_file": "ReadFile"})
    decision = guard.check("read_file", {"path": "/workspace/a.py"})

``OrdelEngine`` is the extension module ordel_py's engine, re-exported
unchanged. See docs/python.md.
"""

from ordel_py import OrdelEngine

from ._config import ConfigError
from ._engine import Engine, PolicyError, PolicySource, UnknownIntent, Verdict
from ._explain import (
    Decision,
    FieldReading,
    Finding,
    IntentCoverage,
    PreConditionStep,
    PredicateStep,
)
from ._fields import fields_from_args
from ._guard import ApprovalRequest, Guard, GuardDecision, ToolBinding, ToolDenied
from ._limits import BoundCheck, BoundUse, LimitStore

__all__ = [
    "ApprovalRequest",
    "BoundCheck",
    "BoundUse",
    "ConfigError",
    "Decision",
    "Engine",
    "FieldReading",
    "Finding",
    "Guard",
    "GuardDecision",
    "IntentCoverage",
    "LimitStore",
    "OrdelEngine",
    "PolicyError",
    "PolicySource",
    "PreConditionStep",
    "PredicateStep",
    "ToolBinding",
    "ToolDenied",
    "UnknownIntent",
    "Verdict",
    "fields_from_args",
]
