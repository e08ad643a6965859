"""PostgreSQL binary COPY streams built in Python, for feeding encoders in
tests: the header, tuples of fields in each type's binary send form, the
trailer. Values are Python objects (int, float, Decimal, bool, date,
datetime, UUID, str, bytes); None is NULL."""
from __future__ import annotations

import datetime as dt
import decimal
import struct
import uuid

SIGNATURE = b"PGCOPY\n\xff\r\n\x00"
PG_EPOCH_DATE = dt.date(2000, 1, 1)
PG_EPOCH_TS = dt.datetime(2000, 1, 1)
NULL = b"\xff\xff\xff\xff"


def header(extension: bytes = b"") -> bytes:
    return SIGNATURE + struct.pack(">iI", 0, len(extension)) + extension


def trailer() -> bytes:
    return b"\xff\xff"


def numeric(value: decimal.Decimal) -> bytes:
    """The binary NUMERIC of a finite Decimal, as PostgreSQL sends it."""
    sign, digits, exp = value.as_tuple()
    dscale = max(0, -exp)
    text = "".join(map(str, digits))
    if exp < 0 and len(text) < -exp:
        text = "0" * (-exp - len(text)) + text
    if exp > 0:
        text += "0" * exp
        exp = 0
    int_part = text[: len(text) + exp] if exp < 0 else text
    frac_part = text[len(text) + exp :] if exp < 0 else ""
    int_part = int_part.lstrip("0")
    int_part = "0" * ((-len(int_part)) % 4) + int_part
    frac_part = frac_part + "0" * ((-len(frac_part)) % 4)
    groups = [int(int_part[i : i + 4]) for i in range(0, len(int_part), 4)]
    int_groups = len(groups)
    groups += [int(frac_part[i : i + 4]) for i in range(0, len(frac_part), 4)]
    weight = int_groups - 1
    while groups and groups[0] == 0:
        groups.pop(0)
        weight -= 1
    while groups and groups[-1] == 0:
        groups.pop()
    if not groups:
        weight = 0
    sign_word = 0x4000 if sign and groups else 0
    return struct.pack(">HhHH", len(groups), weight, sign_word, dscale) + b"".join(
        struct.pack(">H", g) for g in groups)


def encode_value(kind: str, v) -> bytes:
    """The value bytes (without length) of v for one of the tool's kinds."""
    if kind == "int2":
        return struct.pack(">h", v)
    if kind == "int4":
        return struct.pack(">i", v)
    if kind in ("int8", "uint8"):
        return struct.pack(">q", v)
    if kind == "float4":
        return struct.pack(">f", v)
    if kind == "float8":
        return struct.pack(">d", v)
    if kind.startswith("numeric"):
        return numeric(v)
    if kind == "bool":
        return b"\x01" if v else b"\x00"
    if kind == "date":
        return struct.pack(">i", (v - PG_EPOCH_DATE).days)
    if kind in ("timestamp", "timestamptz"):
        if v.tzinfo is not None:
            v = v.astimezone(dt.timezone.utc).replace(tzinfo=None)
        delta = v - PG_EPOCH_TS
        return struct.pack(">q", (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds)
    if kind == "uuid":
        return v.bytes
    if kind == "json":
        return v.encode()
    if kind == "jsonb":
        return b"\x01" + v.encode()
    if kind == "text":
        return v.encode()
    if kind == "bytes":
        return bytes(v)
    raise ValueError(kind)


def tuple_bytes(kinds: list[str], row) -> bytes:
    out = [struct.pack(">h", len(kinds))]
    for kind, v in zip(kinds, row):
        if v is None:
            out.append(NULL)
        else:
            b = encode_value(kind, v)
            out.append(struct.pack(">i", len(b)) + b)
    return b"".join(out)


def stream(kinds: list[str], rows) -> bytes:
    return header() + b"".join(tuple_bytes(kinds, r) for r in rows) + trailer()


def tool_kind(kind: str) -> str:
    """The encoder kind of a value kind (jsonb travels as json)."""
    return "json" if kind == "jsonb" else kind


__all__ = ["header", "trailer", "numeric", "encode_value", "tuple_bytes", "stream", "tool_kind", "uuid"]
