"""Tool arguments as the texts a policy's fields hold."""

from __future__ import annotations

import json
import math
from collections.abc import Mapping


def _json(key: str, value: object) -> str:
    try:
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    except ValueError as error:
        raise ValueError(f"argument {key!r}: {error}") from error
    except TypeError as error:
        raise TypeError(f"argument {key!r}: {error}") from error
    except RecursionError as error:
        raise ValueError(f"argument {key!r}: nested too deeply") from error


def field_text(key: str, value: object) -> str | None:
    """The field text of one argument as fields_from_args() converts it; None
    for a value that leaves the field out. Errors name ``key``."""
    if isinstance(value, str):
        return value
    if value is None:
        return None
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        # JSON's own number text, without building an encoder per call.
        return int.__repr__(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"argument {key!r}: {value!r} has no JSON number text")
        return float.__repr__(value)
    if isinstance(value, (list, tuple, dict)):
        return _json(key, value)
    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ValueError(f"argument {key!r}: bytes are not valid UTF-8: {error}") from error
    raise TypeError(
        f"argument {key!r}: {type(value).__name__} has no field text "
        "(str, bool, int, float, bytes, None, list, tuple or dict)"
    )


def fields_from_args(args: Mapping[str, object]) -> dict[str, str]:
    """The request fields of a tool call's arguments, in the arguments' order.

    - ``str``: unchanged;
    - ``bool``: "true" or "false";
    - ``int`` and ``float``: their JSON number text (NaN and infinities raise
      ValueError);
    - ``None``: the field is left out;
    - ``bytes``: decoded as UTF-8 (invalid UTF-8 raises ValueError);
    - ``list``, ``tuple`` and ``dict``: compact JSON text, non-ASCII kept as is;
    - anything else raises TypeError.

    Every error names the argument's key.
    """
    fields: dict[str, str] = {}
    for key, value in args.items():
        if not isinstance(key, str):
            raise TypeError(f"argument names must be str, not {type(key).__name__}")
        text = field_text(key, value)
        if text is not None:
            fields[key] = text
    return fields
