"""Session limits: the policy's `bound` entries, counted by a store the guard owns.

The counting itself (check-and-add, the three stores, the texts) lives in the
C++ core and is reached through ``ordel._native``; this module holds the
package's types for it. See docs/session-limits.md.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import Any

from . import _native


class LimitStore:
    """Where the use of session limits is counted: ``"memory"`` (this process),
    ``"sqlite:PATH"`` (processes on one machine) or ``"redis://HOST:PORT/DB"``
    (processes anywhere). Nothing is connected until the first bounded call;
    a store that cannot be reached then denies that call (fail closed).
    A malformed name raises ValueError.
    """

    __slots__ = ("_handle", "_name")

    def __init__(self, location: str) -> None:
        if type(location) is not str:
            raise TypeError(f"a limit store is named by a str, not {type(location).__name__}")
        self._handle = _native.limit_store(location)
        self._name: str = _native.limit_store_name(self._handle)

    @property
    def name(self) -> str:
        """The store as ordel.toml names it, e.g. "sqlite:/var/lib/agent/limits.db"."""
        return self._name

    def __repr__(self) -> str:
        return f"LimitStore({self._name!r})"


@dataclass(frozen=True, slots=True)
class BoundUse:
    """One limit of the checked intent, as the check saw it.

    ``used`` is the use after this call when it was counted, before it when
    not; ``resets_at`` the end of the current window (ISO 8601, UTC), None
    for a limit that holds for the scope's lifetime.
    """

    entry: str
    scope: str
    scope_id: str
    window: str | None
    maximum: float
    amount: float
    used: float
    resets_at: str | None

    def to_dict(self) -> dict[str, Any]:
        return {
            "entry": self.entry,
            "scope": self.scope,
            "scope_id": self.scope_id,
            "window": self.window,
            "maximum": _number(self.maximum),
            "amount": _number(self.amount),
            "used": _number(self.used),
            "resets_at": self.resets_at,
        }


def _number(value: float) -> int | float:
    return int(value) if value.is_integer() and abs(value) < 2**53 else value


def _utc(ms: int) -> str:
    moment = datetime.datetime.fromtimestamp(ms / 1000, tz=datetime.UTC)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class BoundCheck(tuple[Any, ...]):
    """The session-limit check of one call whose intent has a bound.

    ``allowed`` is False when the call is over a limit or could not be counted
    (its category is then ResourcePolicy); ``denied_by`` names the entry
    ("max_calls(100)"), ``reason`` says why; ``store`` is the store's name;
    ``counted`` whether this call was added to the use; ``uses`` reads every
    limit of the intent.
    """

    # Built on every bounded call, so built in one step: a tuple of the
    # native result, (store, intent shape) and the identity, read through
    # properties.
    __slots__ = ()

    category = "ResourcePolicy"

    @property
    def allowed(self) -> bool:
        return bool(self[0][0])

    @property
    def counted(self) -> bool:
        return bool(self[0][0])

    @property
    def reason(self) -> str:
        return str(self[0][1])

    @property
    def denied_by(self) -> str | None:
        return None if self[0][0] else str(self[0][2])

    @property
    def store_failed(self) -> bool:
        return bool(self[0][3])

    @property
    def store(self) -> str:
        return str(self[1][0])

    @property
    def uses(self) -> tuple[BoundUse, ...]:
        result: ChargeResult = self[0]
        shape: IntentShape = self[1][1]
        identity: tuple[str | None, str | None, str | None] = self[2]
        scope, window, entries = shape
        index = _SCOPE_INDEX.get(scope)
        scope_id = (identity[index] or "") if index is not None else ""
        return tuple(
            BoundUse(entry, scope, scope_id, window, maximum, amount, used,
                     _utc(resets) if resets is not None else None)
            for (entry, maximum), (amount, used, resets) in zip(entries, result[4], strict=True)
        )

    def to_dict(self) -> dict[str, Any]:
        """The record form, under ``guard.bound`` (docs/decision-records.md)."""
        return {
            "allowed": self.allowed,
            "category": None if self.allowed else self.category,
            "denied_by": self.denied_by,
            "reason": self.reason or None,
            "store": self.store,
            "counted": self.counted,
            "limits": [use.to_dict() for use in self.uses],
        }

    def __repr__(self) -> str:
        state = "allowed" if self.allowed else f"denied by {self.denied_by}"
        return f"<BoundCheck {state} ({self.store})>"


# An intent's bound as ``_native.limits`` describes it: scope, window (None
# for the scope's lifetime) and (entry, maximum) per limit.
IntentShape = tuple[str, str | None, tuple[tuple[str, float], ...]]

_SCOPE_INDEX = {"session": 0, "agent": 1, "principal": 2}

# ``_native.limits_charge``'s result: allowed, reason, the entry that denied,
# whether the store failed, and (amount, used, resets_at_ms) per limit.
ChargeResult = tuple[bool, str, str, bool, tuple[tuple[float, float, int | None], ...]]


def bound_check(
    result: ChargeResult,
    context: tuple[str, IntentShape],
    identity: tuple[str | None, str | None, str | None],
) -> BoundCheck:
    """A BoundCheck from ``_native.limits_charge``'s result, the store's name
    and the intent's shape, for ``identity`` (session, agent, principal)."""
    return tuple.__new__(BoundCheck, (result, context, identity))
