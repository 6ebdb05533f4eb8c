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
        if isinstance(value, str):
            fields[key] = value
        elif value is None:
            continue
        elif isinstance(value, bool):
            fields[key] = "true" if value else "false"
        elif isinstance(value, int):
            # JSON's own number text, without building an encoder per call.
            fields[key] = int.__repr__(value)
        elif isinstance(value, float):
            if not math.isfinite(value):
                raise ValueError(f"argument {key!r}: {value!r} has no JSON number text")
            fields[key] = float.__repr__(value)
        elif isinstance(value, (list, tuple, dict)):
            fields[key] = _json(key, value)
        elif isinstance(value, bytes):
            try:
                fields[key] = value.decode("utf-8")
            except UnicodeDecodeError as error:
                raise ValueError(f"argument {key!r}: bytes are not valid UTF-8: {error}") from error
        else:
            raise TypeError(
                f"argument {key!r}: {type(value).__name__} has no field text "
                "(str, bool, int, float, bytes, None, list, tuple or dict)"
            )
    return fields
