"""Two-phase XA transactions at a MariaDB source, as the tests of its follow
and of its first loads make them: one left prepared, the xid as the server
logs it, where its prepare begins in the log, and the clean-up of what a test
leaves prepared."""
from __future__ import annotations

import pytest

from support.my_follow import as_session


def xa_text(name: str) -> str:
    """The xid 'name' as the server logs it and quarry names it."""
    return f"X'{name.encode().hex()}',X'',1"


def prepare_xa(src, name: str, statements) -> None:
    """XA START … XA PREPARE on a session that then goes: the transaction stays prepared."""
    as_session(src, [f"XA START '{name}'", *statements, f"XA END '{name}'", f"XA PREPARE '{name}'"])


def end_all(src) -> None:
    """Rolls back every XA transaction the source lists as prepared."""
    for format_id, gtrid, bqual, data in src.execute("XA RECOVER"):
        src.execute(f"XA ROLLBACK X'{data[:gtrid].hex()}',X'{data[gtrid:].hex()}',{format_id}")


@pytest.fixture
def xa_left_alone(src):
    """Rolls back any XA transaction a test leaves prepared: one on a
    followed table would hold back the first loads of later tests."""
    yield
    end_all(src)


def packed(file: str, pos: int) -> int:
    """A binary-log position as a stored position packs it."""
    return int(file.rsplit(".", 1)[1]) << 32 | int(pos)


def prepare_starts(src) -> dict[str, int]:
    """Where the prepared group of each XA transaction the log holds begins,
    packed, by its xid as the log writes it (the latest, for an xid used
    again)."""
    out = {}
    for file, _ in src.execute("SHOW BINARY LOGS"):
        for _, pos, kind, _, _, info in src.execute(f"SHOW BINLOG EVENTS IN '{file}'"):
            if kind == "Gtid" and info.startswith("XA START "):
                out[info.removeprefix("XA START ").split(" GTID ")[0]] = packed(file, pos)
    return out


def xa_reads(src) -> int:
    """How many times the server has been asked for its prepared XA transactions."""
    return int(src.execute("SHOW GLOBAL STATUS LIKE 'Com_xa_recover'")[0][1])
