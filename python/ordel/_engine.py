"""An opened policy: Engine, its Verdict and the errors of loading and verifying."""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from . import _native
from ._explain import (
    Decision,
    Finding,
    IntentCoverage,
    coverage_from_json,
    decision_from_json,
)


@dataclass(frozen=True, slots=True)
class Verdict:
    """The engine's answer to one request.

    ``reason`` is None exactly when the request is allowed; ``guidance`` and
    ``category`` are the engine's texts (``category`` is one of
    ChannelPolicy, ResourcePolicy, IrreversibleAction, ConscienceCore).
    """

    allowed: bool
    reason: str | None
    guidance: str
    category: str

    def __bool__(self) -> bool:
        return self.allowed

    def to_dict(self) -> dict[str, Any]:
        """The four fields as a plain dict (JSON-ready)."""
        return {
            "allowed": self.allowed,
            "reason": self.reason,
            "guidance": self.guidance,
            "category": self.category,
        }


# Every allowed request gets this one (immutable) verdict.
_ALLOWED = Verdict(True, None, *_native.ALLOWED)


def _verdict(intent: str, result: tuple[bool, str | None, str, str] | None) -> Verdict:
    """The Verdict of a _native.verify result other than True."""
    if result is None:
        raise UnknownIntent(intent)
    return Verdict(*result)


@dataclass(frozen=True, slots=True)
class PolicySource:
    """Where an engine's policy came from and what the host declared beside it.

    ``path`` is None for a policy opened from text; ``sha256`` is the hex
    SHA-256 of the policy's bytes (UTF-8 for text).
    """

    path: str | None
    sha256: str
    prefixes: tuple[str, ...]
    addresses: tuple[str, ...]

    def to_dict(self) -> dict[str, Any]:
        """The record form: {"path", "sha256", "channels": {"prefixes", "addresses"}}."""
        return {
            "path": self.path,
            "sha256": self.sha256,
            "channels": {"prefixes": list(self.prefixes), "addresses": list(self.addresses)},
        }


class PolicyError(ValueError):
    """A policy that cannot be opened: unreadable, or not a valid program.

    ``kind`` is the engine's error kind (UnexpectedChar, TypeMismatch, ...,
    HaltUnknown for a file that cannot be read); ``line`` and ``column``
    count from 1 and are None without a position; ``path`` is None for a
    policy opened from text. ``message`` is the engine's message alone; the
    exception's text adds the position, the source line and a caret.
    """

    kind: str
    message: str
    line: int | None
    column: int | None
    path: str | None

    def __init__(
        self,
        kind: str,
        message: str,
        *,
        line: int | None = None,
        column: int | None = None,
        path: str | None = None,
        source: str | None = None,
    ) -> None:
        self.kind = kind
        self.message = message
        self.line = line
        self.column = column
        self.path = path
        super().__init__(_diagnostic(kind, message, line, column, path, source))


class UnknownIntent(LookupError):
    """An intent name the policy does not declare. ``intent`` holds the name."""

    intent: str

    def __init__(self, intent: str) -> None:
        self.intent = intent
        super().__init__(f"the policy has no intent {intent!r}")


def _diagnostic(
    kind: str,
    message: str,
    line: int | None,
    column: int | None,
    path: str | None,
    source: str | None,
) -> str:
    where = path if path is not None else "<source>"
    if line is None or column is None:
        return f"{where}: error[{kind}]: {message}"
    head = f"{where}:{line}:{column}: error[{kind}]: {message}"
    if source is None:
        return head
    lines = source.split("\n")
    if not 1 <= line <= len(lines):
        return head
    text = lines[line - 1].rstrip("\r")
    # Tabs are kept under the caret so it lines up in a terminal.
    pad = "".join(c if c == "\t" else " " for c in text[: max(column - 1, 0)])
    gutter = " " * len(str(line))
    return f"{head}\n{gutter} |\n{line} | {text}\n{gutter} | {pad}^"


def _texts(value: Iterable[str], name: str) -> tuple[str, ...]:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be an iterable of str, not a single {type(value).__name__}")
    items = tuple(value)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold str, not {type(item).__name__}")
    return items


class Engine:
    """One opened policy with the channels its host declares.

    Immutable once opened; any number of threads may verify through one
    engine at once.
    """

    __slots__ = ("_handle", "_source", "_intents")

    _handle: _native._Engine
    _source: PolicySource
    _intents: frozenset[str]

    def __init__(self) -> None:
        raise TypeError("open an Engine with Engine.from_file() or Engine.from_source()")

    @classmethod
    def from_file(
        cls,
        path: str | os.PathLike[str],
        *,
        channels: Iterable[str] = (),
        addresses: Iterable[str] = (),
    ) -> Engine:
        """Opens the policy file at ``path``.

        ``channels`` are the declared channel prefixes (for example
        "https://docs.python.org/"), ``addresses`` the exact declared
        addresses. A refused channel raises ValueError with the reason; a file
        that cannot be read or compiled raises PolicyError.
        """
        shown = os.fspath(path)
        try:
            with open(shown, "rb") as file:
                data = file.read()
        except OSError as error:
            reason = error.strerror or str(error)
            raise PolicyError(
                "HaltUnknown", f"Failed to read policy file {shown}: {reason}", path=shown
            ) from error
        return cls._open(data, shown, channels, addresses)

    @classmethod
    def from_source(
        cls,
        text: str,
        *,
        channels: Iterable[str] = (),
        addresses: Iterable[str] = (),
    ) -> Engine:
        """Opens a policy from its text; otherwise as from_file()."""
        if not isinstance(text, str):
            raise TypeError(f"text must be str, not {type(text).__name__}")
        return cls._open(text.encode("utf-8", "surrogatepass"), None, channels, addresses)

    @classmethod
    def _open(
        cls,
        data: bytes,
        path: str | None,
        channels: Iterable[str],
        addresses: Iterable[str],
    ) -> Engine:
        prefixes = _texts(channels, "channels")
        exact = _texts(addresses, "addresses")
        handle, error = _native.open(data, list(prefixes), list(exact))
        if handle is None:
            if error is None:
                raise RuntimeError("ordel._native.open returned neither engine nor error")
            kind, message, line, column = error
            raise PolicyError(
                kind,
                message,
                line=line,
                column=column,
                path=path,
                source=data.decode("utf-8", "replace"),
            )
        engine = object.__new__(cls)
        engine._handle = handle
        engine._source = PolicySource(path, hashlib.sha256(data).hexdigest(), prefixes, exact)
        engine._intents = frozenset(_native.intents(handle))
        return engine

    @property
    def digest(self) -> str:
        """The hex SHA-256 of the policy's bytes."""
        return self._source.sha256

    @property
    def path(self) -> str | None:
        """The file the policy was read from; None for one opened from text."""
        return self._source.path

    @property
    def source(self) -> PolicySource:
        """Path, digest and declared channels, as decision records show them."""
        return self._source

    def intents(self) -> list[str]:
        """Every intent name of the policy, sorted."""
        return sorted(self._intents)

    def has_intent(self, name: str) -> bool:
        """True when the policy declares the intent ``name``."""
        return name in self._intents

    def verify(self, intent: str, fields: Mapping[str, str]) -> Verdict:
        """Verifies one request; a denial is a Verdict, not an exception.

        ``fields`` maps field names to texts (see fields_from_args() for
        other values). Raises UnknownIntent for an intent the policy lacks,
        ValueError for a key or value that is not str.
        """
        result = _native.verify(
            self._handle, intent, fields if type(fields) is dict else dict(fields)
        )
        return _ALLOWED if result is True else _verdict(intent, result)

    def explain(self, intent: str, fields: Mapping[str, str]) -> Decision:
        """Verifies one request as verify() does and returns its derivation.

        The Decision holds the same verdict verify() returns, the step that
        decided it and every pre-condition and predicate on the way;
        ``to_record()`` gives the decision record with the derivation.
        Raises as verify() does.
        """
        request = fields if type(fields) is dict else dict(fields)
        result = _native.explain(self._handle, intent, request)
        if result is None:
            raise UnknownIntent(intent)
        return decision_from_json(intent, request, json.loads(result), self._source)

    def lint(self) -> list[Finding]:
        """The policy's lint findings, in source order (as ``ordel check`` reports them).

        Declared channels count as `ordel check --channel` does; findings
        silenced with ``// ordel-allow:`` comments are left out.
        """
        return [Finding(**entry) for entry in json.loads(_native.lint(self._handle))]

    def coverage(self) -> list[IntentCoverage]:
        """What each intent declaration enforces, in source order (``ordel intents --coverage``)."""
        return [coverage_from_json(entry) for entry in json.loads(_native.coverage(self._handle))]

    def __repr__(self) -> str:
        where = self._source.path if self._source.path is not None else "<source>"
        return f"<ordel.Engine {where} sha256={self._source.sha256[:12]}>"
