"""The engine as the ordel package calls it; not a public interface."""

from typing import Literal, final

@final
class _Engine: ...

def open(
    source: bytes, prefixes: list[str], addresses: list[str], /
) -> tuple[_Engine, None] | tuple[None, tuple[str, str, int | None, int | None]]: ...
ALLOWED: tuple[str, str]

def verify(
    engine: _Engine, intent: str, fields: dict[str, str], /
) -> Literal[True] | tuple[bool, str | None, str, str] | None: ...
def intents(engine: _Engine, /) -> list[str]: ...
def explain(engine: _Engine, intent: str, fields: dict[str, str], /) -> str | None: ...
def lint(engine: _Engine, /) -> str: ...
def coverage(engine: _Engine, /) -> str: ...

@final
class _Limits: ...

@final
class _LimitStore: ...

def limits(engine: _Engine, /) -> tuple[_Limits, list[str]] | None: ...
def limit_store(spec: str, /) -> _LimitStore: ...
def limit_store_name(store: _LimitStore, /) -> str: ...
def limits_charge(
    limits: _Limits,
    store: _LimitStore,
    intent: str,
    fields: dict[str, str],
    session: str | None,
    agent: str | None,
    principal: str | None,
    now_ms: int | None,
    /,
) -> (
    tuple[
        bool, str, str, bool,
        tuple[tuple[str, str, str, str, str, float, float, float, int | None], ...],
    ]
    | None
): ...
