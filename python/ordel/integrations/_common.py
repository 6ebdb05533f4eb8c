"""What the framework adapters share: the missing-framework error and the
question whether a denial is one a person may still approve."""

from __future__ import annotations

from .._guard import Guard, GuardDecision


def missing_framework(extra: str, package: str, error: ImportError) -> ImportError:
    """The ImportError for an adapter used without its framework."""
    return ImportError(
        f"ordel.integrations.{extra.replace('-', '_')} needs the {package} package: "
        f"pip install 'ordel-py[{extra}]' (from a checkout: pip install '.[{extra}]') "
        f"[{error}]"
    )


def approvable(guard: Guard, decision: GuardDecision) -> bool:
    """Whether ``decision`` is a denial an approval could still lift: an
    irreversible call of a tool whose binding asks, in enforce mode."""
    if decision.allowed or decision.verdict is None or guard.mode != "enforce":
        return False
    if decision.verdict.category != "IrreversibleAction":
        return False
    binding = guard.tools.get(decision.tool)
    return binding is not None and binding.approval == "ask"
