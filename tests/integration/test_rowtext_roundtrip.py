"""Lines rendered for the change applies, loaded by the servers themselves:
COPY ... FROM STDIN into PostgreSQL and LOAD DATA LOCAL INFILE into MariaDB,
read back byte-equal."""
from __future__ import annotations

import subprocess
import tempfile

import pytest

# Values in PostgreSQL's text output form, as a text-mode change stream carries them.
TEXTS = ["tab\there", "new\nline", "cr\rhere", "back\\slash", "ctrl-z \x1a", "\\N", "", "four-byte \U0001f600",
         "trailing backslash \\"]
ROWS = [  # id, text, bytea, bool, timestamptz
    *[(str(i), t, "\\x00ff5c0a", "t", "2024-01-01 12:00:00.5+00") for i, t in enumerate(TEXTS)],
    ("100", None, "\\x", "f", "1999-12-31 23:59:59+00:00"),
    ("101", "x", None, None, None),
]
OIDS = "23,25,17,16,1184"


@pytest.fixture(scope="session")
def rowtext(quarry_build_dir):
    binary = quarry_build_dir / "rowtext_tool"
    if not binary.exists():
        pytest.skip("rowtext_tool not built")

    def run(mode: str, rows, oids: str = OIDS) -> bytes:
        lines = "\n".join(",".join("-" if c is None else c.encode().hex() for c in row) for row in rows)
        res = subprocess.run([str(binary), mode, oids], input=lines.encode() + b"\n", capture_output=True)
        assert res.returncode == 0, res.stderr
        return res.stdout

    return run


def test_copy_lines_load_into_postgres(pg, rowtext):
    data = rowtext("copy", ROWS)
    pg.execute("DROP TABLE IF EXISTS rt_copy")
    pg.execute("CREATE TABLE rt_copy (id int, t text, b bytea, f bool, ts timestamptz)")
    with pg.connect() as conn:
        conn.execute("SET TimeZone = 'UTC'")
        with conn.cursor().copy("COPY rt_copy FROM STDIN") as copy:
            copy.write(data)
        got = conn.execute("SELECT id::text, t, b::text, f::text, ts::text FROM rt_copy ORDER BY rt_copy.id").fetchall()
    want = [(i, t, b, None if f is None else ("true" if f == "t" else "false"),
             None if ts is None else ts.replace("+00:00", "+00")) for i, t, b, f, ts in ROWS]
    assert got == sorted(want, key=lambda r: int(r[0]))


def test_row_and_key_lines_load_into_mariadb(mariadb, rowtext):
    rows = ROWS + [("200", "nul \x00 inside", "\\x00", "t", "2024-02-29 00:00:00+00")]
    data = rowtext("my-row", rows)
    keys = rowtext("my-key", [(r[0], r[1]) for r in rows if r[1] is not None], "23,25")
    with mariadb.connect(local_infile=True) as conn, conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS rt_my")
        cur.execute("CREATE TABLE rt_my (id int, t longtext CHARACTER SET utf8mb4, b longblob, f bool, "
                    "ts datetime(6))")
        cur.execute("DROP TABLE IF EXISTS rt_my_keys")
        cur.execute("CREATE TABLE rt_my_keys (id int, t longtext CHARACTER SET utf8mb4)")
        with tempfile.NamedTemporaryFile() as rows_file, tempfile.NamedTemporaryFile() as keys_file:
            rows_file.write(data)
            rows_file.flush()
            keys_file.write(keys)
            keys_file.flush()
            cur.execute(f"LOAD DATA LOCAL INFILE '{rows_file.name}' INTO TABLE rt_my CHARACTER SET utf8mb4 "
                        "(id, t, @b, f, ts) SET b = UNHEX(@b)")
            cur.execute(f"LOAD DATA LOCAL INFILE '{keys_file.name}' INTO TABLE rt_my_keys CHARACTER SET utf8mb4")
        cur.execute("SELECT id, t, b, f, DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s.%f') FROM rt_my ORDER BY id")
        got = cur.fetchall()
        cur.execute("SELECT id, t FROM rt_my_keys ORDER BY id")
        got_keys = cur.fetchall()
    want = []
    for i, t, b, f, ts in sorted(rows, key=lambda r: int(r[0])):
        stamp = None
        if ts is not None:
            bare = ts.removesuffix("+00:00").removesuffix("+00")
            stamp = bare + (".000000" if "." not in bare else "0" * (26 - len(bare)))
        want.append((int(i), t, None if b is None else bytes.fromhex(b[2:]), None if f is None else int(f == "t"),
                     stamp))
    assert list(got) == want
    assert list(got_keys) == [(int(i), t) for i, t, *_ in sorted(rows, key=lambda r: int(r[0])) if t is not None]
