"""Google Sheets tabs into the landed destinations through the module: every
tab of a spreadsheet in one call, paging with blank blocks at several page
sizes, a failure mid-read leaving the destination as it was, and no token or
key in any message."""
from __future__ import annotations

import pytest


def sheet_rows(cells: list[list], width: int) -> list[tuple]:
    """The rows one read of the whole tab gives: trailing blank rows dropped,
    inner ones as NULLs, every row padded or cut to the header's width."""
    body = [r for r in cells[1:]]
    while body and not any(c not in ("", None) for c in body[-1]):
        body.pop()
    return [tuple(None if c in ("", None) else c for c in (list(r) + [""] * width)[:width]) for r in body]


def pg_rows(pg_endpoint, name: str, order: str) -> list[tuple]:
    return pg_endpoint.db.execute(f'SELECT * FROM "{name}" ORDER BY {order}')


def test_every_tab_in_one_call(sheets, pg_endpoint):
    import _quarry

    tabs = {"orders": [["id", "item"], ["1", "pen"], ["2", "ink"]],
            "It's a tab": [["k", "v"], ["a", "1"]],
            "Q1/Q2": [["only"]] + [[str(i)] for i in range(25)]}
    for title, cells in tabs.items():
        sheets.add("book1", title, cells, row_count=len(cells) + 3)
    _ms, _used, results = _quarry.transfer_many(sheets.url(), pg_endpoint.url())
    got = {r[0]: (r[1], r[3], r[4]) for r in results}
    # Each tab on its one worker.
    assert got == {"orders": (2, 1, None), "It's a tab": (1, 1, None), "Q1/Q2": (25, 1, None)}
    for title, cells in tabs.items():
        first = cells[0][0]
        want = sorted(sheet_rows(cells, len(cells[0])))
        assert sorted(pg_endpoint.db.execute(f'SELECT * FROM "{title}"')) == want
        assert [c[0] for c in pg_endpoint.db.execute(
            "SELECT column_name FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position",
            (title,))][0] == first
    # One metadata request and one token for the whole call.
    assert len(sheets.requests("meta")) == 1 and sheets.oauth.requests == 1


@pytest.mark.parametrize("page_rows", ["1", "3", "7", "10000"])
def test_blank_blocks_at_every_page_size(sheets, pg_endpoint, monkeypatch, page_rows):
    import _quarry

    cells = [["n", "v", "w"]] + [[str(i), "x"] for i in range(1, 5)] + [[]] * 5 + [["10", "", "tail", "cut"]] \
        + [[]] * 9 + [["20", "z", ""]] + [[]] * 6
    sheets.add("book1", "grid", cells, row_count=40)
    monkeypatch.setenv("QUARRY_GSHEETS_PAGE_ROWS", page_rows)
    rows, _ms, lanes = _quarry.transfer(sheets.url(), pg_endpoint.url(), "grid")
    want = sheet_rows(cells, 3)
    assert rows == len(want) == 20 and lanes == 1
    got = pg_endpoint.db.execute('SELECT * FROM "grid"')
    assert sorted(got, key=repr) == sorted(want, key=repr)


def test_failure_mid_read_leaves_the_destination(sheets, pg_endpoint, monkeypatch):
    import _quarry

    sheets.add("book1", "t", [["a"]] + [[str(i)] for i in range(9)], row_count=10)
    _quarry.transfer(sheets.url(), pg_endpoint.url(), "t")
    before = pg_endpoint.db.execute('SELECT * FROM "t" ORDER BY a')
    with sheets.lock:
        sheets.books["book1"][0].cells.append(["new"])
        sheets.books["book1"][0].row_count = 11
    monkeypatch.setenv("QUARRY_GSHEETS_PAGE_ROWS", "3")
    sheets.faults.append({"contains": "A8:", "status": 401,
                          "body": '{"error": {"code": 401, "message": "Request had invalid authentication '
                                  'credentials."}}'})
    with pytest.raises(Exception) as caught:
        _quarry.transfer(sheets.url(), pg_endpoint.url(), "t")
    text = str(caught.value)
    assert "gsheets api (401 Unauthorized)" in text
    for secret in sheets.oauth.issued + sheets.oauth.assertions:
        assert secret not in text
    assert "PRIVATE KEY" not in text
    assert pg_endpoint.db.execute('SELECT * FROM "t" ORDER BY a') == before


@pytest.mark.parametrize("tab, message", [
    ("Sheet2", "tab 'Sheet2' not found in the spreadsheet (tabs: Sheet1)"),
    ("Sheet1", "tab 'Sheet1' has a duplicate column header 'NAME' — headers must be unique (rename it in the sheet)"),
])
def test_refusals(sheets, pg_endpoint, tab, message):
    import _quarry

    sheets.add("book1", "Sheet1", [["Name", "NAME"], ["a", "b"]])
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(sheets.url(), pg_endpoint.url(), tab)
    assert str(caught.value) == message


@pytest.mark.parametrize("mode", ["append", "merge"])
def test_incremental_modes_without_a_cursor(sheets, pg_endpoint, mode):
    import _quarry

    sheets.add("book1", "t", [["a"], ["1"]])
    with pytest.raises(ValueError) as caught:
        _quarry.transfer(sheets.url(), pg_endpoint.url(), "t", mode=mode)
    # No column of a tab is a key, so the driver asks for a cursor; no page is read.
    assert str(caught.value) == ("append/merge needs a cursor column: pass cursor=... (integer or timestamp) or "
                                 "give the table a single-column integer primary key")
    assert all("A2:" not in e["path"] for e in sheets.log)


def test_cells_right_of_the_header_are_dropped_with_one_warning_per_tab(sheets, pg_endpoint, capfd):
    import _quarry

    sheets.add("book1", "wide", [["a", "b"], ["1", "2"], ["3", "4", "", "x"], ["5", "6"], ["7", "8", "y", "z"]],
               row_count=5)
    sheets.add("book1", "one", [["a"], ["1", "cut"]], row_count=2)
    sheets.add("book1", "fits", [["a", "b"], ["1"], ["2", "3", ""]], row_count=3)
    capfd.readouterr()
    _ms, _used, results = _quarry.transfer_many(sheets.url(), pg_endpoint.url())
    assert sorted((r[0], r[1], r[4]) for r in results) == [("fits", 2, None), ("one", 1, None), ("wide", 4, None)]
    # The rows keep the header's width.
    assert pg_rows(pg_endpoint, "wide", "a") == [("1", "2"), ("3", "4"), ("5", "6"), ("7", "8")]
    assert pg_rows(pg_endpoint, "one", "a") == [("1",)]
    # In tab order, whatever second each line's time stamp fell in (the tabs load at once).
    warnings = sorted((line for line in capfd.readouterr().err.splitlines() if "right of its" in line),
                      key=lambda line: line.partition("gsheets tab ")[2])
    assert len(warnings) == 2, warnings
    assert warnings[0].endswith("gsheets tab 'one': 1 cell right of its 1 header column dropped, the first in row 2 "
                                "— name their columns in row 1 to load them")
    assert warnings[1].endswith("gsheets tab 'wide': 3 cells right of its 2 header columns dropped, the first in "
                                "row 3 — name their columns in row 1 to load them")


def test_json_nested_past_any_answer_is_refused(sheets, pg_endpoint):
    """A values answer nested 100,000 levels deep (200 KB): rendering its
    cell as text would overflow the stack and kill the process, so the answer
    is refused, naming where it came from."""
    import _quarry

    sheets.add("book1", "t", [["a"], ["1"]])
    deep = "[" * 100_000 + "]" * 100_000
    sheets.faults.append({"contains": "/values/", "status": 200, "body": '{"values": [["a"], [' + deep + "]]}"})
    with pytest.raises(RuntimeError) as caught:
        _quarry.transfer(sheets.url(), pg_endpoint.url(), "t")
    asked = sheets.requests("values")[0]["path"].split("?")[0]
    assert str(caught.value).endswith(
        f"gsheets: the answer of {sheets.base}{asked} is JSON nested more than 512 levels deep, which the service "
        "never sends; check that the endpoint, or a proxy on the way, is the service")
    # The process lives on, and the next answer loads.
    assert _quarry.transfer(sheets.url(), pg_endpoint.url(), "t")[0] == 1
