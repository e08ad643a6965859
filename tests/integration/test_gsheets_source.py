"""The Google Sheets source against the local Sheets peer: the request shapes
of the API client, the catalog and the header probe, paged reading into the
lanes' text cells (the page-size setting, blank rows across pages, ragged
rows), its refusals, and no token, assertion or key in any output."""
from __future__ import annotations

import json
import os
import struct
import subprocess
import urllib.parse

import pytest

from support.sheets import OMIT


@pytest.fixture
def probe(quarry_build_dir, sheets):
    binary = quarry_build_dir / "gsheets_probe"
    if not binary.exists():
        pytest.skip("gsheets_probe not built")

    def run(*actions, url=None, page_rows=None) -> list[str]:
        env = {**os.environ}
        if page_rows is not None:
            env["QUARRY_GSHEETS_PAGE_ROWS"] = page_rows
        res = subprocess.run([str(binary), url or sheets.url(), *actions], capture_output=True, text=True,
                             timeout=120, env=env)
        out = res.stdout + res.stderr
        for secret in sheets.oauth.issued + sheets.oauth.assertions:
            assert secret not in out
        assert "PRIVATE KEY" not in out and sheets.account.private_pem[40:80] not in out
        assert res.returncode == 0, out
        return res.stdout.splitlines()

    return run


def value_paths(sheets) -> list[str]:
    return [e["segments"][2] for e in sheets.requests("values")]


def decode_copy(buffers: list[bytes]) -> list[tuple]:
    data = b"".join(buffers)
    assert data[:11] == b"PGCOPY\n\xff\r\n\x00" and data[11:19] == b"\x00" * 8
    i, rows = 19, []
    while True:
        (n,) = struct.unpack_from(">h", data, i)
        i += 2
        if n == -1:
            assert i == len(data)
            return rows
        row = []
        for _ in range(n):
            (length,) = struct.unpack_from(">i", data, i)
            i += 4
            if length == -1:
                row.append(None)
            else:
                row.append(data[i:i + length].decode())
                i += length
        rows.append(tuple(row))


def decode_mysql(buffers: list[bytes]) -> list[tuple]:
    text = b"".join(buffers).decode()
    assert text == "" or text.endswith("\n")
    unescape = {"t": "\t", "n": "\n", "r": "\r", "\\": "\\", "0": "\0"}

    def cell(c: str):
        if c == "\\N":
            return None
        out, i = [], 0
        while i < len(c):
            if c[i] == "\\":
                out.append(unescape.get(c[i + 1], c[i + 1]))
                i += 2
            else:
                out.append(c[i])
                i += 1
        return "".join(out)

    return [tuple(cell(c) for c in line.split("\t")) for line in text.split("\n")[:-1]]


def read(probe, tab, lane="copy", chunk="1048576", page_rows=None) -> tuple[list[tuple], list[bytes], list[str]]:
    out = probe("read", tab, lane, chunk, page_rows=page_rows)
    buffers = [bytes.fromhex(line[7:]) for line in out if line.startswith("buffer ")]
    tail = [line for line in out if not line.startswith("buffer ")]
    rows = decode_copy(buffers) if lane == "copy" and buffers else decode_mysql(buffers) if lane == "mysql" else []
    return rows, buffers, tail


# ---- the API client ----

def test_request_shapes(sheets, probe):
    sheets.add("b-1_x", "It's", [["a"]])
    sheets.add("b-1_x", "Q1/Q2", [["q 1", "50%"]])
    out = probe("get", "", "values", "'Q1/Q2'!1:1", "values", "'It''s'!1:1", url=sheets.url("b-1_x"))
    assert json.loads(out[0][5:])["sheets"][1]["properties"]["title"] == "Q1/Q2"
    assert out[1:] == ['row ["q 1","50%"]', 'row ["a"]']
    paths = [e["path"] for e in sheets.log]
    # The empty range addresses the spreadsheet itself.
    assert paths[0] == "/v4/spreadsheets/b-1_x"
    # The range is one segment: "/" and "%" encoded, quotes, "!" and ":" kept, space as %20.
    assert paths[1] == ("/v4/spreadsheets/b-1_x/values/'Q1%2FQ2'!1:1"
                        "?valueRenderOption=FORMATTED_VALUE&majorDimension=ROWS")
    assert paths[2].startswith("/v4/spreadsheets/b-1_x/values/'It''s'!1:1?")
    assert all(e["auth"] for e in sheets.log)
    assert sheets.log[1]["query"] == [("valueRenderOption", "FORMATTED_VALUE"), ("majorDimension", "ROWS")]


def test_cells_as_text(sheets, probe):
    sheets.add("book1", "t", [["x", None, 3, True, 12.5, {"a": 1}, [1]], "not a row", [], ["  "]])
    out = probe("values", "'t'!A1:ZZZ10")
    assert out == ['row ["x","","3","true","12.5","{\\"a\\":1}","[1]"]', "row []", "row []", 'row ["  "]']
    # An empty range answers without "values": no rows, no error.
    assert probe("values", "'t'!A20:ZZZ30") == []


@pytest.mark.parametrize("body, rows", [
    ('{"range": "x", "values": [["a", 1, true, null, -7], "s", []], "majorDimension": "ROWS"}',
     ['row ["a","1","true","","-7"]', "row []", "row []"]),
    ('{"values": [["a"]], "values": [["b"]]}', ['row ["b"]']),
    ('{"values": "x"}', []),
    ('{"other": [[1, [2]], {"k": 1}], "values": [["z"]]}', ['row ["z"]']),
    ('{"values": [[1.50, {"k": [1]}, [2, "t"]]]}', ['row ["1.5","{\\"k\\":[1]}","[2,\\"t\\"]"]']),
    ('[["a"]]', []),
    ('5', []),
    ('{"values": [["a"]]} trailing', ["error Transfer gsheets response: [json.exception.parse_error.101] parse "
                                      "error at line 1, column 23: syntax error while parsing value - invalid "
                                      "literal; last read: '\"a\"]]} tra'; expected end of input"]),
])
def test_values_bodies(sheets, probe, body, rows):
    """Every answer reads as one read of its document would, whatever its shape."""
    sheets.add("book1", "t", [["a"]])
    sheets.faults.append({"contains": "/values/", "status": 200, "body": body})
    assert probe("values", "'t'!1:1") == rows


@pytest.mark.parametrize("fault, message", [
    # The answer on one line, as every message is.
    ({"status": 403},
     'gsheets api (403 Forbidden): {   "error": {     "code": 403,     "message": "The caller does not have '
     'permission",     "status": "PERMISSION_DENIED"   } }'),
    ({"status": 200, "body": ""}, "gsheets response: [json.exception.parse_error.101] parse error at line 1, "
                                  "column 1: syntax error while parsing value - unexpected end of input; "
                                  "expected '[', '{', or a literal"),
    ({"status": 599, "body": " odd "}, "gsheets api (599 <unknown status code>): odd"),
])
def test_refused_answers(sheets, probe, fault, message):
    sheets.add("book1", "t", [["a"]])
    sheets.faults.append({"contains": "/values/", **fault})
    assert "\n".join(probe("values", "'t'!1:1", "values", "'t'!1:1")) == f"error Transfer {message}\nrow [\"a\"]"


def test_unknown_spreadsheet_and_lapsed_token(sheets, probe):
    issued = len(sheets.oauth.issued)
    out = probe("catalog", url=sheets.url("nope"))
    assert out == ['error Transfer gsheets api (404 Not Found): {"error": {"code": 404, "message": "Requested '
                   'entity was not found.", "status": "NOT_FOUND"}}']
    sheets.add("book1", "t", [["a"], ["1"]])
    sheets.faults.append({"contains": "A2:", "status": 401, "body": '{"error": {"code": 401}}'})
    rows, _, tail = read(probe, "t")
    assert tail == ['error Transfer gsheets api (401 Unauthorized): {"error": {"code": 401}}']
    assert len(sheets.oauth.issued) == issued + 2  # one token per source, never refreshed


# ---- catalog and probe ----

def test_catalog(sheets, probe):
    sheets.add("book1", "Sheet1", [["a"]], row_count=1000)
    sheets.add("book1", "one", [["a"]], row_count=1)
    for title, reported in [("none", OMIT), ("zero", 0), ("neg", -3), ("frac", 2.5), ("text", "7"),
                            ("huge", 2 ** 63), ("max", 2 ** 63 - 1)]:
        sheets.add("book1", title, [["a"]], reported=reported)
    out = probe("catalog", "catalog-of", "one,Sheet1,one", "catalog-of", "", "catalog-of", "sheet1")
    assert out[:9] == ["entry Sheet1 999", "entry one 0", "entry none -1", "entry zero -1", "entry neg -1",
                       "entry frac -1", "entry text -1", "entry huge -1", f"entry max {2 ** 63 - 2}"]
    assert out[9:12] == ["entry one 0", "entry Sheet1 999", "entry one 0"]
    assert out[12:] == ["error InvalidInput tab 'sheet1' not found in the spreadsheet (tabs: Sheet1, one, none, "
                        "zero, neg, frac, text, huge, max)"]
    # One metadata request per source, with the fields mask.
    meta = sheets.requests("meta")
    assert len(meta) == 1 and meta[0]["query"] == [("fields", "sheets(properties(title,gridProperties(rowCount)))")]
    assert probe("catalog", url=sheets.url("empty-book")) [0].startswith("error Transfer gsheets api (404")


@pytest.mark.parametrize("header, want", [
    ([" id ", "Name", "", "\u00a0note\u3000"], ["col id", "col Name", "col col_3", "col note"]),
    (["Name", "NAME"], ["error InvalidInput tab 'It's' has a duplicate column header 'NAME' — headers must be "
                        "unique (rename it in the sheet)"]),
    (["col_2", "", "x"], ["error InvalidInput tab 'It's' has a duplicate column header 'col_2' — headers must be "
                     "unique (rename it in the sheet)"]),
    (["Émile", "émile"], ["error InvalidInput tab 'It's' has a duplicate column header 'émile' — headers must "
                          "be unique (rename it in the sheet)"]),
    ([], ["error InvalidInput tab 'It's' has an empty header row — row 1 must hold the column names"]),
    (["", ""], ["error InvalidInput tab 'It's' has an empty header row — row 1 must hold the column names"]),
])
def test_probe(sheets, probe, header, want):
    sheets.add("book1", "It's", [header, ["x"]])
    assert probe("probe", "It's") == want


def test_probe_of_an_empty_tab_and_unknown_tab(sheets, probe):
    sheets.add("book1", "empty", [])
    assert probe("probe", "empty") == [
        "error InvalidInput tab 'empty' has an empty header row — row 1 must hold the column names"]
    # A name that is no tab gets the catalog's refusal, not the API's range error.
    assert probe("probe", "gone") == ["error InvalidInput tab 'gone' not found in the spreadsheet (tabs: empty)"]


# ---- paged reading ----

@pytest.mark.parametrize("setting, size", [
    ("500", 500), ("+500", 500), ("0", 10000), ("-5", 10000), ("5e2", 10000), (" 500", 10000), ("500 ", 10000),
    ("", 10000), (str(2 ** 64), 10000), (None, 10000),
    # The largest size: the page's last row stops at the largest row number.
    (str(2 ** 64 - 1), 2 ** 64 - 2),
])
def test_page_size_setting(sheets, probe, setting, size):
    sheets.add("book1", "t", [["a"], ["1"]], row_count=None, reported=OMIT)
    rows, _, tail = read(probe, "t", page_rows=setting)
    assert rows == [("1",)] and tail == ["rows 1"]
    assert value_paths(sheets)[1] == f"'t'!A2:ZZZ{1 + size}"


def test_pages_of_three(sheets, probe):
    data = [["h"]] + [[str(i)] for i in range(7)]
    # The grid ends at the last row: the last page is clipped to it.
    sheets.add("book1", "grid", data, row_count=8)
    rows, _, tail = read(probe, "grid", page_rows="3")
    assert tail == ["rows 7"] and [r[0] for r in rows] == [str(i) for i in range(7)]
    assert value_paths(sheets)[1:] == ["'grid'!A2:ZZZ4", "'grid'!A5:ZZZ7", "'grid'!A8:ZZZ8"]
    # Without a row count the first short page ends the tab.
    for n, want in [(7, ["'bare'!A2:ZZZ4", "'bare'!A5:ZZZ7", "'bare'!A8:ZZZ10"]),
                    (6, ["'bare'!A2:ZZZ4", "'bare'!A5:ZZZ7", "'bare'!A8:ZZZ10"])]:
        sheets.reset()
        sheets.add("book1", "bare", data[:n + 1], reported=OMIT)
        rows, _, tail = read(probe, "bare", page_rows="3")
        assert tail == [f"rows {n}"]
        assert value_paths(sheets)[1:] == want


def test_ragged_rows_and_null_cells(sheets, probe):
    sheets.add("book1", "t", [["a", "b", "c"], ["1", "2"], ["1", "2", "3", "4"], ["", "  ", None],
                              [], ["x\ty", "back\\slash", "line\nbreak"]], row_count=6)
    want = [("1", "2", None), ("1", "2", "3"), (None, "  ", None), (None, None, None),
            ("x\ty", "back\\slash", "line\nbreak")]
    for lane in ("copy", "mysql"):
        rows, _, tail = read(probe, "t", lane)
        assert rows == want and tail == ["rows 5"], lane


def test_blank_blocks_across_pages(sheets, probe):
    cells = [["id", "v"]] + [[str(i), "x"] for i in range(1, 5)] + [[]] * 5 + [["10", ""], ["", "y"]] \
        + [[]] * 9 + [["21", "z"]] + [[]] * 6
    sheets.add("book1", "t", cells, row_count=40)
    whole = probe("values", "'t'!A2:ZZZ40")
    expect = [tuple((json.loads(line[4:]) + ["", ""])[:2]) for line in whole]
    expect = [tuple(None if c == "" else c for c in r) for r in expect]
    assert len(expect) == 21  # trailing blank rows dropped, inner ones kept
    for size in ("1", "3", "7", "10000"):
        rows, _, tail = read(probe, "t", page_rows=size)
        assert rows == expect and tail == ["rows 21"], size


def test_buffers(sheets, probe):
    sheets.add("book1", "only", [["a", "b"]], row_count=1)
    sheets.add("book1", "hdr", [["a", "b"]], reported=OMIT)
    _, buffers, tail = read(probe, "hdr")
    assert [len(b) for b in buffers] == [21] and tail == ["rows 0"]
    assert value_paths(sheets)[1:] == ["'hdr'!A2:ZZZ10001"]
    for lane in ("mysql", "rowbinary"):
        assert read(probe, "hdr", lane)[1] == []
    # A grid of the header alone needs no page at all.
    sheets.log.clear()
    assert read(probe, "only")[2] == ["rows 0"] and value_paths(sheets) == ["'only'!1:1"]
    # chunk 0: a buffer per row; the header rides with the first row, the trailer alone.
    sheets.add("book1", "rows", [["a"], ["1"], ["2"]], row_count=3)
    rows, buffers, _ = read(probe, "rows", chunk="0")
    assert rows == [("1",), ("2",)] and len(buffers) == 3 and buffers[-1] == b"\xff\xff"
    assert decode_mysql(read(probe, "rows", "mysql", "0")[1][:1]) == [("1",)]


def test_failed_page_ends_the_read(sheets, probe):
    sheets.add("book1", "t", [["a"]] + [[str(i)] for i in range(10)], row_count=11)
    sheets.faults.append({"contains": "A8:", "status": 503, "body": "busy"})
    _, _, tail = read(probe, "t", page_rows="3")
    assert tail == ["error Transfer gsheets api (503 Service Unavailable): busy"]
    assert value_paths(sheets)[1:] == ["'t'!A2:ZZZ4", "'t'!A5:ZZZ7", "'t'!A8:ZZZ10"]


# ---- the source URL ----

def test_url_refusals(sheets, probe, tmp_path):
    assert probe("catalog", url="gsheets://..?credentials=/k.json") == [
        "error InvalidInput gsheets url: '..' cannot be a spreadsheet id"]
    missing = tmp_path / "missing.json"
    assert probe("catalog", url=f"gsheets://b?credentials={missing}") == [
        f"error InvalidInput can't read gsheets credentials {missing}: No such file or directory"]
    assert probe("catalog", url="gsheets://b?range=A1") == [
        "error InvalidInput unknown gsheets url parameter 'range' (supported: credentials)"]
    # A path names no tab and no other spreadsheet: the table argument names the tab.
    for url in ("gsheets://b/Main?credentials=/k.json", "gsheets://a/../b", "gsheets://b/"):
        assert probe("catalog", url=url) == [
            "error InvalidInput gsheets url takes no path after the spreadsheet id: the tab is the table argument "
            "— gsheets://<spreadsheet_id>?credentials=/path/key.json"], url
    assert sheets.log == []


def test_rowbinary_cells(sheets, probe):
    """Until the ClickHouse destination lands, its lane's bytes are checked
    here: Nullable(String) per cell, an empty or missing cell as NULL."""
    long = "é" * 100
    sheets.add("book1", "t", [["a", "b"], ["1", ""], ["", "x y"], [long], [], ["tab\there"]], row_count=6)
    _, buffers, tail = read(probe, "t", "rowbinary")
    assert tail == ["rows 5"]
    assert b"".join(buffers) == (b"\x00\x011" b"\x01"
                                 b"\x01" b"\x00\x03x y"
                                 b"\x00\xc8\x01" + long.encode() + b"\x01"
                                 b"\x01\x01"
                                 b"\x00\x08tab\there" b"\x01")
