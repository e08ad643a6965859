"""The Avro container writer and reader on generated schemas and records:
every file the writer makes is read back by the engine's own reader and by
fastavro, and both give the records that went in."""
from __future__ import annotations

import random
import struct

import fastavro

CODECS = ["null", "deflate", "zstandard"]
PRIMITIVES = ["null", "boolean", "int", "long", "float", "double", "bytes", "string"]
MIN_BYTES = {"null": 0, "boolean": 1, "int": 1, "long": 1, "float": 4, "double": 8, "bytes": 1, "string": 1}


class Gen:
    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.names = 0

    def name(self, prefix: str) -> str:
        self.names += 1
        return f"{prefix}{self.names}"

    def schema(self, depth: int = 0):
        kinds = PRIMITIVES + (["record", "enum", "fixed", "array", "map", "union"] if depth < 3 else [])
        kind = self.rng.choice(kinds)
        if kind in PRIMITIVES:
            return kind
        if kind == "record":
            return {"type": "record", "name": self.name("r"), "fields": [
                {"name": f"f{i}", "type": self.schema(depth + 1), "field-id": i}
                for i in range(self.rng.randrange(4))]}
        if kind == "enum":
            return {"type": "enum", "name": self.name("e"), "symbols": ["A", "B", "C"]}
        if kind == "fixed":
            return {"type": "fixed", "name": self.name("x"), "size": self.rng.randrange(5)}
        if kind == "array":
            while True:  # items that take at least one byte, as the reader requires
                items = self.schema(depth + 1)
                if min_bytes(items) > 0:
                    return {"type": "array", "items": items, "element-id": self.rng.randrange(1000)}
        if kind == "map":
            return {"type": "map", "values": self.schema(depth + 1)}
        while True:
            other = self.schema(depth + 1)
            if other != "null" and not isinstance(other, list):
                return ["null", other] if self.rng.random() < 0.5 else [other, "null"]

    def value(self, s):
        """The value as the tool takes it, and as fastavro gives it back."""
        r = self.rng
        if isinstance(s, list):
            b = r.randrange(len(s))
            given, plain = self.value(s[b])
            return [b, given], plain
        t = s if isinstance(s, str) else s["type"]
        if t == "null":
            return None, None
        if t == "boolean":
            v = r.random() < 0.5
            return v, v
        if t == "int":
            v = r.choice([-2**31, 2**31 - 1, 0, r.randrange(-2**31, 2**31)])
            return v, v
        if t == "long":
            v = r.choice([-2**63, 2**63 - 1, -1, r.randrange(-2**63, 2**63)])
            return v, v
        if t == "float":
            v = struct.unpack("<f", struct.pack("<f", r.uniform(-1e30, 1e30)))[0]
            return v, v
        if t == "double":
            v = r.choice([0.0, -0.0, 5e-324, 1.7976931348623157e308, r.uniform(-1e300, 1e300)])
            return v, v
        if t == "bytes":
            v = r.randbytes(r.randrange(20))
            return v.hex(), v
        if t == "string":
            v = "".join(r.choice("aé€😀\x00\n\"\\") for _ in range(r.randrange(12)))
            return v, v
        if t == "fixed":
            v = r.randbytes(s["size"])
            return v.hex(), v
        if t == "enum":
            v = r.choice(s["symbols"])
            return v, v
        if t == "record":
            given, plain = {}, {}
            for f in s["fields"]:
                given[f["name"]], plain[f["name"]] = self.value(f["type"])
            return given, plain
        if t == "array":
            pairs = [self.value(s["items"]) for _ in range(r.randrange(4))]
            return [g for g, _ in pairs], [p for _, p in pairs]
        pairs = {f"k{i}{r.choice('xé')}": self.value(s["values"]) for i in range(r.randrange(4))}
        return {k: g for k, (g, _) in pairs.items()}, {k: p for k, (_, p) in pairs.items()}


def min_bytes(s) -> int:
    if isinstance(s, list):
        return 1 + min(min_bytes(b) for b in s)
    if isinstance(s, str):
        return MIN_BYTES[s]
    t = s["type"]
    if t == "record":
        return sum(min_bytes(f["type"]) for f in s["fields"])
    if t == "fixed":
        return s["size"]
    return 1


def test_generated_schemas_round_trip_through_the_writer_the_reader_and_fastavro(avro_tool, tmp_path):
    gen = Gen(71)
    cases, plain = [], []
    for _ in range(2500):
        # A root record with a long first: records never take zero bytes.
        schema = {"type": "record", "name": gen.name("root"), "fields": [
            {"name": "id", "type": "long", "field-id": 0},
            *({"name": f"c{i}", "type": gen.schema(1), "field-id": i + 1} for i in range(gen.rng.randrange(5)))]}
        pairs = [gen.value(schema) for _ in range(gen.rng.randrange(1, 6))]
        cases.append({"schema": schema, "codec": gen.rng.choice(CODECS), "block_bytes": gen.rng.randrange(1, 300),
                      "records": [g for g, _ in pairs]})
        plain.append([p for _, p in pairs])
    results = avro_tool.roundtrip(cases, tmp_path / "files")
    assert len(results) == len(cases)
    for n, (case, result, want) in enumerate(zip(cases, results, plain)):
        assert result == {"records": case["records"]}, case["schema"]
        with open(tmp_path / "files" / f"{n}.avro", "rb") as f:
            reader = fastavro.reader(f)
            assert reader.metadata["avro.codec"] == case["codec"]
            assert list(reader) == want, case["schema"]
