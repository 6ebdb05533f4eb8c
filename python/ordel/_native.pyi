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
