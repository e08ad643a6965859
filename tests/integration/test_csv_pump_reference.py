"""The engine's CSV record pump against Python's csv module in the same
dialect (",", double quotes doubled inside, CR/LF/CRLF, no strict mode),
on random inputs fed whole, byte by byte and cut at random places."""
import csv
import io
import random
import subprocess

import pytest

# Bytes that steer the reader, often, and others that must pass untouched.
_PIECES = [b",", b'"', b'""', b"\r", b"\n", b"\r\n", b"a", b"bc", b" ", b"\xc3\xa9", b"\x00", b"\xff", b"x,y"]


def _reference(data: bytes) -> list[list[bytes]]:
    text = data.decode("latin-1")  # one character per byte, so fields map back to their bytes
    if text.startswith("\xef\xbb\xbf"):
        text = text[3:]  # a UTF-8 byte order mark is no data
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=",", quotechar='"', doublequote=True,
                      escapechar=None, strict=False, skipinitialspace=False)
    return [[f.encode("latin-1") for f in row] for row in rows if row]


def _pump(binary, data: bytes, *mode: str) -> list[list[bytes]]:
    out = subprocess.run([str(binary), *mode], input=data, capture_output=True, check=True).stdout
    return [[bytes.fromhex(f) for f in line.split(",")] for line in out.decode().split("\n")[:-1]]


@pytest.fixture(scope="module")
def pump_tool(quarry_build_dir):
    binary = quarry_build_dir / "csv_pump_tool"
    if not binary.exists():
        pytest.skip("csv_pump_tool not built")
    csv.field_size_limit(1 << 30)
    return binary


def test_records_match_pythons_csv_module_however_the_bytes_arrive(pump_tool):
    rng = random.Random(82)
    for round_ in range(300):
        data = b"".join(rng.choice(_PIECES) for _ in range(rng.randrange(0, 120)))
        if round_ % 10 == 0:
            data = b"\xef\xbb\xbf" + data
        want = _reference(data)
        assert _pump(pump_tool, data, "whole") == want, data
        assert _pump(pump_tool, data, "bytes") == want, data
        assert _pump(pump_tool, data, "random", str(round_)) == want, data


def test_large_fields_and_many_records_match(pump_tool):
    rng = random.Random(7)
    rows = [[("q\"\r\n," * rng.randrange(0, 3000)) if rng.random() < 0.1 else str(rng.random())
             for _ in range(rng.randrange(1, 40))] for _ in range(2000)]
    buf = io.StringIO(newline="")
    csv.writer(buf, lineterminator="\r\n").writerows(rows)
    data = buf.getvalue().encode()
    want = _reference(data)
    assert _pump(pump_tool, data, "random", "1") == want
