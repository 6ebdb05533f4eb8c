"""ordel.toml: a guard's policy, mode, log, channels and tool bindings in one file."""

from __future__ import annotations

import os
import tomllib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar

from ._engine import Engine, PolicyError
from ._fields import fields_from_args
from ._limits import LimitStore

if TYPE_CHECKING:
    from ._guard import Approver, Guard, ToolBinding

_T = TypeVar("_T")

_TOP_KEYS = {"policy", "mode", "log", "unknown_tool", "channels", "tools", "limits"}
_CHANNEL_KEYS = {"prefixes", "addresses"}
_LIMITS_KEYS = {"store"}
_TOOL_KEYS = {"intent", "rename", "set", "paths", "approval", "verified"}


class ConfigError(ValueError):
    """A configuration file that cannot be used; the text names the file and the key.

    ``path`` is the file, ``key`` the dotted key (e.g. "tools.read_file.intent")
    or None for the file as a whole.
    """

    path: str
    key: str | None

    def __init__(self, path: str, key: str | None, problem: str) -> None:
        self.path = path
        self.key = key
        super().__init__(f"{path}: {key}: {problem}" if key else f"{path}: {problem}")


def _type_name(value: object) -> str:
    return {str: "a string", bool: "a boolean", int: "an integer", float: "a number",
            list: "an array", dict: "a table"}.get(type(value), type(value).__name__)


class _Reader:
    """Checks the values of one parsed file, raising ConfigError with the key."""

    def __init__(self, path: str) -> None:
        self.path = path

    def fail(self, key: str | None, problem: str) -> ConfigError:
        return ConfigError(self.path, key, problem)

    def known(self, table: dict[str, Any], allowed: set[str], prefix: str) -> None:
        for key in table:
            if key not in allowed:
                expected = ", ".join(sorted(allowed))
                raise self.fail(f"{prefix}{key}", f"unknown key (expected one of: {expected})")

    def typed(self, value: object, kind: type[_T], key: str, what: str) -> _T:
        if type(value) is not kind:
            raise self.fail(key, f"must be {what}, not {_type_name(value)}")
        return value

    def choice(self, value: object, key: str, choices: tuple[str, ...]) -> str:
        text = self.typed(value, str, key, "a string")
        if text not in choices:
            raise self.fail(key, f"must be one of {', '.join(map(repr, choices))}, not {text!r}")
        return text

    def strings(self, value: object, key: str) -> tuple[str, ...]:
        items = self.typed(value, list, key, "an array of strings")
        for item in items:
            if type(item) is not str:
                raise self.fail(key, f"must be an array of strings, not hold {_type_name(item)}")
        return tuple(items)

    def string_table(self, value: object, key: str) -> dict[str, str]:
        table = self.typed(value, dict, key, "a table of strings")
        out: dict[str, str] = {}
        for name, item in table.items():
            if type(item) is not str:
                raise self.fail(f"{key}.{name}", f"must be a string, not {_type_name(item)}")
            out[name] = item
        return out


def _set_fields(reader: _Reader, value: object, key: str) -> dict[str, str]:
    table = reader.typed(value, dict, key, "a table")
    out: dict[str, str] = {}
    for name, item in table.items():
        if type(item) not in (str, bool, int, float):
            raise reader.fail(
                f"{key}.{name}", f"must be a string, boolean or number, not {_type_name(item)}"
            )
        try:
            out.update(fields_from_args({name: item}))
        except ValueError as error:
            raise reader.fail(f"{key}.{name}", str(error)) from error
    return out


def _binding(reader: _Reader, name: str, table: object, engine: Engine) -> ToolBinding:
    from ._guard import HOST_ONLY_FIELDS, ToolBinding

    prefix = f"tools.{name}"
    body = reader.typed(table, dict, prefix, "a table")
    reader.known(body, _TOOL_KEYS, f"{prefix}.")
    if "intent" not in body:
        raise reader.fail(f"{prefix}.intent", "missing (the policy's intent this tool is)")
    intent = reader.typed(body["intent"], str, f"{prefix}.intent", "a string")
    if not engine.has_intent(intent):
        known = ", ".join(engine.intents())
        raise reader.fail(f"{prefix}.intent", f"the policy has no intent {intent!r} ({known})")
    rename = reader.string_table(body.get("rename", {}), f"{prefix}.rename")
    for source, target in rename.items():
        if target.lower() in HOST_ONLY_FIELDS:
            raise reader.fail(f"{prefix}.rename.{source}", f"{target!r} is set by the host only")
    set_fields = _set_fields(reader, body.get("set", {}), f"{prefix}.set")
    for field in set_fields:
        if field.lower() in HOST_ONLY_FIELDS:
            raise reader.fail(
                f"{prefix}.set.{field}",
                "authorized comes only from the approver; verified from `verified = true`",
            )
    paths = reader.strings(body.get("paths", []), f"{prefix}.paths")
    approval = reader.choice(body.get("approval", "ask"), f"{prefix}.approval", ("ask", "deny"))
    verified = reader.typed(body.get("verified", False), bool, f"{prefix}.verified", "a boolean")
    return ToolBinding(intent, rename, set_fields, paths,
                       "deny" if approval == "deny" else "ask", verified)


def load_guard(cls: Callable[..., Guard], path: str, approver: Approver | None) -> Guard:
    """Reads ``path`` (ordel.toml) and builds the guard it describes."""
    reader = _Reader(path)
    try:
        with open(path, "rb") as file:
            data = tomllib.load(file)
    except OSError as error:
        raise reader.fail(None, f"cannot be read: {error.strerror or error}") from error
    except tomllib.TOMLDecodeError as error:
        raise reader.fail(None, f"is not valid TOML: {error}") from error
    reader.known(data, _TOP_KEYS, "")
    base = os.path.dirname(os.path.abspath(path))

    if "policy" not in data:
        raise reader.fail("policy", "missing (the policy file, relative to this file)")
    policy = os.path.join(base, reader.typed(data["policy"], str, "policy", "a string"))
    mode = reader.choice(data.get("mode", "enforce"), "mode", ("enforce", "log-only"))
    unknown_tool = reader.choice(data.get("unknown_tool", "deny"), "unknown_tool",
                                 ("deny", "allow"))
    log: str | None = None
    if "log" in data:
        log = os.path.join(base, reader.typed(data["log"], str, "log", "a string"))

    channels = reader.typed(data.get("channels", {}), dict, "channels", "a table")
    reader.known(channels, _CHANNEL_KEYS, "channels.")
    prefixes = reader.strings(channels.get("prefixes", []), "channels.prefixes")
    addresses = reader.strings(channels.get("addresses", []), "channels.addresses")

    if not os.path.isfile(policy):
        raise reader.fail("policy", f"no such file: {policy}")
    try:
        engine = Engine.from_file(policy, channels=prefixes, addresses=addresses)
    except PolicyError as error:
        raise reader.fail("policy", str(error)) from error
    except ValueError as error:
        raise reader.fail("channels", str(error)) from error

    store = _limit_store(reader, data.get("limits", {}), base)

    tools = reader.typed(data.get("tools", {}), dict, "tools", "a table")
    bindings = {name: _binding(reader, name, table, engine) for name, table in tools.items()}
    try:
        return cls(engine, bindings, mode=mode, approver=approver, log=log,
                   unknown_tool=unknown_tool, limits=store)
    except ValueError as error:
        # The only ValueError left: a bound entry the guard cannot enforce.
        raise reader.fail("policy", str(error)) from error


def _limit_store(reader: _Reader, value: object, base: str) -> LimitStore:
    """[limits]: the store of the session limits; a relative SQLite path is
    relative to the file, as `log` is."""
    table = reader.typed(value, dict, "limits", "a table")
    reader.known(table, _LIMITS_KEYS, "limits.")
    location = reader.typed(table.get("store", "memory"), str, "limits.store", "a string")
    if location.startswith("sqlite:") and len(location) > len("sqlite:"):
        location = "sqlite:" + os.path.join(base, location[len("sqlite:"):])
    try:
        return LimitStore(location)
    except ValueError as error:
        raise reader.fail("limits.store", str(error)) from error
