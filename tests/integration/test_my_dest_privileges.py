"""What a login needs at a MySQL destination, checked before anything is made
there: for each mode, a login with exactly the privileges that mode lists
runs, and one without any single of them is refused with that privilege, the
mode asked for and the GRANT that gives it, leaving nothing behind at either
end (no claim or state table, no working table, no table, no slot, no
publication); the GRANT the refusal names is all the run then needs. Grants
through a role, on a database pattern and on quarry's own table count as the
server counts them, and a server with local_infile off is refused with how to
turn it on."""
from __future__ import annotations

import itertools
import re
import secrets

import pytest

import _quarry

from support.fixtures_log_based import drop_slots

# What each mode needs, as docs/destinations/mysql.md lists it. An "append"
# goes into a table that an earlier append made; "append, first" loads a
# missing table whole.
NEEDS = {
    "replace": ["SELECT", "INSERT", "DELETE", "CREATE", "DROP", "ALTER"],
    "append": ["SELECT", "INSERT", "UPDATE", "CREATE", "DROP"],
    "append, first": ["SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER"],
    "log_based": ["SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "CREATE TEMPORARY TABLES"],
}
CASES = [(mode, p) for mode, needs in NEEDS.items() for p in needs]
_seq = itertools.count()


@pytest.fixture
def login(mariadb, my_dst):
    """Makes a login with `privileges` on the destination database (and,
    through `role`, more); returns its account name and destination URL."""
    made: list[str] = []

    def make(privileges: str, on: str = "`my_dst`.*") -> tuple[str, str]:
        name = "need_" + secrets.token_hex(4)
        password = secrets.token_hex(12)
        mariadb.execute(f"CREATE USER {name}@'%' IDENTIFIED BY '{password}'", db=None)
        if privileges:
            mariadb.execute(f"GRANT {privileges} ON {on} TO {name}@'%'", db=None)
        made.append(name)
        mariadb.passwords[name] = password
        return name, mariadb.url(name, db="my_dst")

    yield make
    for name in made:
        mariadb.execute(f"DROP USER IF EXISTS {name}@'%'", db=None)
        mariadb.execute(f"DROP ROLE IF EXISTS {name}_role", db=None)
        mariadb.passwords.pop(name, None)


def but(needs: list[str], left_out: str) -> str:
    return ", ".join(p for p in needs if p != left_out)


def granted_from(message: str) -> str:
    """The GRANT statement the refusal names."""
    found = re.search(r"with (GRANT .+? TO `[^`]+`@`%`) and run again\.", message)
    assert found, message
    return found.group(1)


def source_objects(src) -> tuple[list, list]:
    return (src.execute("SELECT slot_name FROM pg_replication_slots ORDER BY 1"),
            src.execute("SELECT pubname FROM pg_publication ORDER BY 1"))


@pytest.fixture
def pg_table(cdc_src):
    """A source table of (id, v) with rows 1-20 on the module's PostgreSQL
    server, whose replication slots are dropped afterwards."""
    name = f"need{next(_seq)}"
    cdc_src.execute(f"CREATE TABLE {name} (id bigint PRIMARY KEY, v text)")
    cdc_src.execute(f"INSERT INTO {name} SELECT g, 'v' || g FROM generate_series(1, 20) g")
    yield name
    drop_slots(cdc_src)


@pytest.mark.parametrize("mode, left_out", CASES, ids=[f"{m}-{p}" for m, p in CASES])
def test_each_privilege_a_mode_lists_is_checked_before_anything_is_made(cdc_src, mariadb, my_dst, login, pg_table,
                                                                       mode, left_out):
    src_url = cdc_src.url(sslmode="disable")
    asked = mode.split(",")[0]
    cursor = {"cursor": "id"} if asked == "append" else {}
    if mode == "append":
        # An earlier append made the table and its state row.
        _quarry.transfer(src_url, my_dst.url(), pg_table, mode="append", cursor="id")
        cdc_src.execute(f"INSERT INTO {pg_table} SELECT g, 'v' || g FROM generate_series(21, 30) g")
    before_tables = my_dst.tables()
    before_rows = my_dst.execute(f"SELECT * FROM `{pg_table}` ORDER BY 1") if before_tables else []
    before_source = source_objects(cdc_src)
    name, url = login(but(NEEDS[mode], left_out))

    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src_url, url, pg_table, mode=asked, **cursor)
    message = str(refused.value)
    assert message.startswith(f"mode='{asked}' into `my_dst`.`{pg_table}` needs {', '.join(NEEDS[mode][:-1])} and "
                              f"{NEEDS[mode][-1]} on database my_dst, and `{name}`@`%` lacks {left_out} ("), message
    assert message.endswith(f") — grant it with GRANT {left_out} ON `my_dst`.* TO `{name}`@`%` and run again. "
                            "Nothing has been created or copied yet."), message
    # Nothing at either end: no claim or state table, no working table, no
    # table, no slot, no publication.
    assert my_dst.tables() == before_tables
    assert (my_dst.execute(f"SELECT * FROM `{pg_table}` ORDER BY 1") if before_tables else []) == before_rows
    assert source_objects(cdc_src) == before_source

    # The GRANT it names is all the run needs, for every call that follows.
    mariadb.execute(granted_from(message), db=None)
    _quarry.transfer(src_url, url, pg_table, mode=asked, **cursor)
    cdc_src.execute(f"UPDATE {pg_table} SET v = 'changed' WHERE id = 3")
    cdc_src.execute(f"DELETE FROM {pg_table} WHERE id = 4")
    cdc_src.execute(f"INSERT INTO {pg_table} VALUES (100, 'new')")
    if asked == "append":
        # Row 100 is appended; the update and the delete are not an append's.
        _quarry.transfer(src_url, url, pg_table, mode=asked, **cursor)
        appended = my_dst.one(f"SELECT COUNT(*) FROM `{pg_table}`")
        assert appended == cdc_src.execute(f"SELECT count(*) + 1 FROM {pg_table}")[0][0]
    else:
        _quarry.transfer(src_url, url, pg_table, mode=asked)
        assert my_dst.execute(f"SELECT id, v FROM `{pg_table}` ORDER BY 1") == cdc_src.execute(
            f"SELECT id, v FROM {pg_table} ORDER BY 1")
    assert my_dst.working_tables() == []


def test_slot_groups_are_refused_as_one_call(cdc_src, mariadb, my_dst, login):
    """A follow in slot groups is refused once for the call, before any group
    starts, rather than once per group in its tables' results."""
    tables = [f"grp{next(_seq)}_{x}" for x in "ab"]
    for t in tables:
        cdc_src.execute(f"CREATE TABLE {t} (id bigint PRIMARY KEY, v text)")
        cdc_src.execute(f"INSERT INTO {t} VALUES (1, 'a')")
    before = source_objects(cdc_src)
    name, url = login(but(NEEDS["log_based"], "CREATE TEMPORARY TABLES"))
    src_url = cdc_src.url(sslmode="disable")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer_many(src_url, url, tables=tables, mode="log_based", slots=2)
    message = str(refused.value)
    assert message.startswith(f"mode='log_based' into `my_dst`.`{tables[0]}`, `my_dst`.`{tables[1]}` needs "), message
    assert "lacks CREATE TEMPORARY TABLES (" in message, message
    assert my_dst.tables() == []
    assert source_objects(cdc_src) == before
    mariadb.execute(granted_from(message), db=None)
    _elapsed, _budget, results = _quarry.transfer_many(src_url, url, tables=tables, mode="log_based", slots=2)
    assert [(r[1], r[4]) for r in results] == [(1, None), (1, None)], results
    drop_slots(cdc_src)


def test_a_follow_from_a_mariadb_source_is_refused_before_it_reads_the_destination(mariadb, my_dst, login):
    """The binary-log road reads the destination's state rows before its
    claim: the check comes before that read too."""
    mariadb.create_database("need_src")
    mariadb.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)", db="need_src")
    mariadb.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')", db="need_src")
    src_url = mariadb.url(db="need_src")
    # A state table the login may not read: the read would fail on it first.
    my_dst.execute("CREATE TABLE _quarry_state (dest_table VARCHAR(255) NOT NULL, source_id VARCHAR(512) NOT NULL, "
                   "cursor_col VARCHAR(255), watermark VARCHAR(255), mode VARCHAR(16), last_rows BIGINT, "
                   "synced_at DATETIME(6), PRIMARY KEY (dest_table, source_id))")
    name, url = login("INSERT, UPDATE, DELETE, CREATE, DROP, ALTER")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(src_url, url, "t", mode="log_based")
    message = str(refused.value)
    assert f"`{name}`@`%` lacks SELECT (the tables, their rows in _quarry_state and the claims in _quarry_lease) " \
           f"and CREATE TEMPORARY TABLES (" in message, message
    assert my_dst.tables() == ["_quarry_state"]
    mariadb.execute(granted_from(message), db=None)
    _quarry.transfer(src_url, url, "t", mode="log_based")
    mariadb.execute("UPDATE t SET v = 'z' WHERE id = 1", db="need_src")
    _quarry.transfer(src_url, url, "t", mode="log_based")
    assert my_dst.execute("SELECT * FROM t ORDER BY 1") == [(1, "z"), (2, "b")]


@pytest.mark.parametrize("how", ["role", "database pattern", "state table"])
def test_grants_count_where_the_server_counts_them(road, mariadb, my_dst, login, how):
    """A default role's grants, a grant on a pattern of database names (of
    which the server takes the most specific that matches, alone) and a grant
    on quarry's own state table (once it exists) hold as the server holds
    them; without them the same login is refused."""
    src, _ = road
    src.execute("CREATE TABLE t (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 10) g")
    needs = NEEDS["append"]
    if how == "role":
        name, url = login("SELECT, INSERT")
        mariadb.execute(f"CREATE ROLE {name}_role", db=None)
        mariadb.execute(f"GRANT {name}_role TO {name}@'%'", db=None)
        mariadb.execute(f"SET DEFAULT ROLE {name}_role FOR {name}@'%'", db=None)
        grant = f"GRANT UPDATE, CREATE, DROP, ALTER, DELETE ON `my_dst`.* TO {name}_role"
        lacking = "UPDATE ("
    elif how == "database pattern":
        # Every privilege through one pattern, but a more specific one
        # matches too, and only that one holds: the GRANT the refusal names
        # goes onto it.
        name, url = login(", ".join(NEEDS["append, first"]), on="`my\\_d%`.*")
        mariadb.execute(f"GRANT SELECT ON `my\\_ds_`.* TO {name}@'%'", db=None)
        grant = None
        lacking = "INSERT ("
    else:
        # The first append makes the state table; the next needs UPDATE on it
        # alone. A grant on a table that does not exist yet cannot be made.
        _quarry.transfer(src.url(), my_dst.url(), "t", mode="append", cursor="id")
        src.execute("INSERT INTO t SELECT g, 'v' || g FROM generate_series(11, 20) g")
        name, url = login(but(needs, "UPDATE"))
        grant = f"GRANT UPDATE ON `my_dst`.`_quarry_state` TO {name}@'%'"
        lacking = "UPDATE ("
    before = my_dst.tables()
    with pytest.raises(ValueError, match=re.escape(f"`{name}`@`%` lacks {lacking}")) as refused:
        _quarry.transfer(src.url(), url, "t", mode="append", cursor="id")
    assert my_dst.tables() == before
    if grant is None:
        grant = granted_from(str(refused.value))
        assert grant.startswith("GRANT INSERT, UPDATE, DELETE, CREATE, DROP, ALTER ON `my\\_ds_`.* TO "), grant
    mariadb.execute(grant, db=None)
    _quarry.transfer(src.url(), url, "t", mode="append", cursor="id")
    assert my_dst.one("SELECT COUNT(*) FROM t") == src.one("SELECT count(*) FROM t")


def test_local_infile_off_is_refused_with_how_to_turn_it_on(road, mariadb, my_dst):
    src, _ = road
    src.execute("CREATE TABLE t (id bigint PRIMARY KEY, v text)")
    src.execute("INSERT INTO t VALUES (1, 'a')")
    mariadb.execute("SET GLOBAL local_infile = 0", db=None)
    try:
        for mode in ("replace", "append"):
            with pytest.raises(ValueError) as refused:
                _quarry.transfer(src.url(), my_dst.url(), "t", mode=mode, cursor="id")
            assert str(refused.value) == (
                f"mode='{mode}' into `my_dst`.`t` cannot load: the server has local_infile off, and every load into "
                "MySQL goes through LOAD DATA LOCAL INFILE — turn it on at the server with SET GLOBAL local_infile = "
                "1 (and local_infile = 1 under [mysqld] in its option file, so that it stays on after a restart). "
                "Nothing has been created or copied yet.")
            assert my_dst.tables() == []
    finally:
        mariadb.execute("SET GLOBAL local_infile = 1", db=None)
    assert _quarry.transfer(src.url(), my_dst.url(), "t")[0] == 1


@pytest.mark.parametrize("mode", ["replace", "append"])
@pytest.mark.parametrize("grant", ["", "SELECT (id)"], ids=["nothing", "one column"])
def test_a_source_login_that_may_not_read_the_table_is_refused_before_anything_is_made(cdc_src, my_dst, pg_table,
                                                                                       mode, grant):
    """The source's side of a bulk run: a login that may not read every
    column is refused with the GRANT that lets it, before the destination
    makes anything (the read itself would fail only once it had)."""
    user = "reader_" + secrets.token_hex(4)
    cdc_src.passwords[user] = secrets.token_hex(8)
    cdc_src.execute(f"CREATE ROLE {user} LOGIN PASSWORD '{cdc_src.passwords[user]}'")
    if grant:
        cdc_src.execute(f"GRANT {grant} ON {pg_table} TO {user}")
    before = my_dst.tables()
    url = cdc_src.url(user, sslmode="disable")
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(url, my_dst.url(), pg_table, mode=mode, **({"cursor": "id"} if mode == "append" else {}))
    columns = "its column v" if grant else "its columns id, v"
    assert str(refused.value) == (f'source table {pg_table}: the login "{user}" may not read {columns} — run GRANT '
                                  f'SELECT ON "{pg_table}" TO "{user}" as the table\'s owner; nothing was created at '
                                  "either end")
    assert my_dst.tables() == before
    cdc_src.execute(f"GRANT SELECT ON {pg_table} TO {user}")
    _quarry.transfer(url, my_dst.url(), pg_table, mode=mode, **({"cursor": "id"} if mode == "append" else {}))
    assert my_dst.one(f"SELECT COUNT(*) FROM `{pg_table}`") == 20
