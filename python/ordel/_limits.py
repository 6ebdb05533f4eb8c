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

    def __init__(self, spec: str) -> None:
        if type(spec) is not str:
            raise TypeError(f"a limit store is named by a str, not {type(spec).__name__}")
        self._handle = _native.limit_store(spec)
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


class BoundCheck:
    """The session-limit check of one call whose intent has a bound.

    ``allowed`` is False when the call is over a limit or could not be counted
    (its category is then ResourcePolicy); ``denied_by`` names the entry
    ("max_calls(100)"), ``reason`` says why; ``store`` is the store's name;
    ``counted`` whether this call was added to the use; ``uses`` reads every
    limit of the intent.
    """

    __slots__ = ("allowed", "denied_by", "reason", "store", "store_failed", "_raw")

    allowed: bool
    denied_by: str | None
    reason: str
    store: str
    store_failed: bool
    _raw: tuple[tuple[str, str, str, str, str, float, float, float, int | None], ...]

    category = "ResourcePolicy"

    @property
    def counted(self) -> bool:
        return self.allowed

    @property
    def uses(self) -> tuple[BoundUse, ...]:
        return tuple(
            BoundUse(entry, scope, scope_id, window or None, maximum, amount, used,
                     _utc(resets) if resets is not None else None)
            for entry, scope, scope_id, window, _key, maximum, amount, used, resets in self._raw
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


def bound_check(
    result: tuple[bool, str, str, bool, tuple[Any, ...]], store: str
) -> BoundCheck:
    """A BoundCheck from ``_native.limits_charge``'s result."""
    allowed, reason, denied_by, store_failed, raw = result
    check = object.__new__(BoundCheck)
    check.allowed = allowed
    check.denied_by = None if allowed else denied_by
    check.reason = reason
    check.store = store
    check.store_failed = store_failed
    check._raw = raw
    return check
