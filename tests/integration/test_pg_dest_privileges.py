"""What a login needs at a PostgreSQL destination, checked before anything is
made at either end: a login that lacks a right (CREATE on the schema, rights
on quarry's tables that another login made, the rights of a table another
role owns, TEMPORARY on the database for log_based) is refused with ValueError naming each, with the statement that
gives it and who may run it; run exactly so, by whom it says, the next call
goes through. Every mode that reaches the destination: replace, append,
merge and log_based. A login with only what docs/change-capture.md lists
follows."""
from __future__ import annotations

import itertools
import re
import secrets

import pytest

from support.cdc_pair import dst, src  # noqa: F401 (fixtures)
from support.engine import quarry

_seq = itertools.count()

MODES = ["replace", "append", "merge", "log_based"]
HEAD = ": the login \"{user}\" lacks what the run needs at the destination, and nothing has been created or " \
       "copied yet:"
# What each mode makes in the destination's schema.
MADE = {
    "replace": "the staging table and the run's marker table",
    "append": "the staging table, the run's marker table and _quarry_state",
    "merge": "the staging table, the run's marker table and _quarry_state",
    "log_based": "the first load's staging tables, the run's marker tables, _quarry_state and _quarry_lease",
}


@pytest.fixture
def end(src, dst):
    """A source table (id, v) with two rows and a destination database of the
    test's own, owned by a role that is no superuser, as a database a DBA
    hands out is: (table, database, database owner)."""
    n = next(_seq)
    table, db, owner = f"t{n}", f"priv{n}", f"dbowner{n}"
    make_login(dst, owner)
    dst.create_database(db)
    dst.execute(f"ALTER DATABASE {db} OWNER TO {owner}", db="postgres")
    src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b')")
    yield table, db, owner
    src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                "WHERE slot_name LIKE 'quarry_%' AND NOT active")


def make_login(srv, name: str) -> str:
    srv.passwords[name] = secrets.token_hex(8)
    srv.execute(f"CREATE ROLE {name} LOGIN PASSWORD '{srv.passwords[name]}'")
    return name


def as_login(srv, user: str, db: str, statement: str) -> None:
    with srv.connect(user=user, db=db) as conn:
        conn.execute(statement)


def run(src, dst, table: str, db: str, user: str, mode: str):
    """One call as `user`; an append and a merge take the key as cursor."""
    return quarry().transfer(src.url(sslmode="disable"), dst.url(user, db=db, sslmode="disable"), table, mode=mode,
                             **({"cursor": "id"} if mode in ("append", "merge") else {}))


def refused(src, dst, table: str, db: str, user: str, mode: str) -> str:
    """The refusal of a call as `user`, after which nothing is at either end
    that was not there before."""
    made_at_dst = dest_objects(dst, db)
    made_at_src = source_objects(src)
    with pytest.raises(ValueError) as e:
        run(src, dst, table, db, user, mode)
    message = str(e.value)
    assert dst.passwords[user] not in message
    assert dest_objects(dst, db) == made_at_dst
    assert source_objects(src) == made_at_src
    return message


def dest_objects(dst, db: str) -> list[tuple]:
    return dst.execute("SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE c.relkind IN ('r', 'u', 'p') AND n.nspname NOT IN ('pg_catalog', "
                       "'information_schema', 'pg_toast') ORDER BY 1, 2", db=db)


def source_objects(src) -> tuple:
    return (src.execute("SELECT slot_name FROM pg_replication_slots ORDER BY 1"),
            src.execute("SELECT pubname FROM pg_publication ORDER BY 1"))


def remedies(message: str) -> list[tuple[str, str]]:
    """Each lack's remedy as (who may run it, the statement), read as the
    refusal prints them: "… — have {who} or a superuser run {statement}."."""
    out = []
    for lack in re.split(r" \(\d+\) ", message.split(" yet:", 1)[1]):
        if not lack:
            continue
        remedy = lack.split(" \u2014 ", 1)[1]
        assert remedy.endswith("."), lack
        m = re.fullmatch(r"have (.+?) run (.+)\.", remedy)
        assert m, remedy
        out.append((m[1], m[2]))
    return out


def rows(srv, table: str, db: str | None = None) -> list[tuple]:
    return srv.execute(f"SELECT id, v FROM {table} ORDER BY id", **({"db": db} if db else {}))


@pytest.mark.parametrize("mode", MODES)
def test_a_login_without_create_on_the_schema_is_refused_with_the_grant(src, dst, end, mode):
    """PostgreSQL 15 gives no one but the database's owner CREATE on public;
    the GRANT the refusal names, run by the database's owner, is all the
    call then needs."""
    table, db, owner = end
    user = make_login(dst, f"plain{next(_seq)}")
    message = refused(src, dst, table, db, user, mode)
    assert message == (f"mode='{mode}' into \"public\".\"{table}\"" + HEAD.format(user=user) +
                       f" CREATE on schema \"public\", where the run makes {MADE[mode]} — have the database's "
                       f"owner or a superuser run GRANT CREATE ON SCHEMA \"public\" TO \"{user}\".")
    [(who, statement)] = remedies(message)
    assert who == "the database's owner or a superuser"
    as_login(dst, owner, db, statement)
    run(src, dst, table, db, user, mode)
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    run(src, dst, table, db, user, mode)
    assert rows(dst, table, db) == rows(src, table)


# What a second login needs on quarry's tables that the first one made.
ON_QUARRYS = {
    "replace": [("_quarry_state", "SELECT and DELETE", "the table's rows, which a replace clears")],
    "append": [("_quarry_state", "SELECT, INSERT and UPDATE", "the table's watermark")],
    "merge": [("_quarry_state", "SELECT, INSERT and UPDATE", "the table's watermark")],
    "log_based": [("_quarry_state", "SELECT, INSERT, UPDATE and DELETE", "the tables' positions"),
                  ("_quarry_lease", "SELECT, INSERT, UPDATE and DELETE", "the run's claims")],
}


@pytest.mark.parametrize("mode", MODES)
def test_a_second_login_is_refused_with_grants_on_the_tables_the_first_made(src, dst, end, mode):
    """Two logins load tables into one schema: the first made _quarry_state
    and _quarry_lease, and owns them; the second is named the rights it
    lacks on each, with the GRANT that the first may run itself."""
    table, db, owner = end
    first, second = make_login(dst, f"first{next(_seq)}"), make_login(dst, f"second{next(_seq)}")
    as_login(dst, owner, db, f"GRANT CREATE ON SCHEMA public TO {first}, {second}")
    other = f"{table}_first"
    src.execute(f"CREATE TABLE {other} (id int PRIMARY KEY, v text)")
    src.execute(f"INSERT INTO {other} VALUES (1, 'x')")
    run(src, dst, other, db, first, "log_based")
    if mode in ("append", "merge"):
        # An earlier run of the second login's own made the table and its state row.
        as_login(dst, first, db, f"GRANT SELECT, INSERT, UPDATE, DELETE ON _quarry_state TO {second}")
        run(src, dst, table, db, second, mode)
        as_login(dst, first, db, f"REVOKE ALL ON _quarry_state FROM {second}")
        src.execute(f"INSERT INTO {table} VALUES (3, 'c')")

    message = refused(src, dst, table, db, second, mode)
    lacks = [f"{privs} on \"public\".\"{name}\" ({what}), which \"{first}\" made — have \"{first}\" or a superuser "
             f"run GRANT {privs.replace(' and ', ', ')} ON \"public\".\"{name}\" TO \"{second}\"."
             for name, privs, what in ON_QUARRYS[mode]]
    numbered = [f"({i}) {lack}" for i, lack in enumerate(lacks, 1)] if len(lacks) > 1 else lacks
    assert message == f"mode='{mode}' into \"public\".\"{table}\"" + HEAD.format(user=second) + " " + \
        " ".join(numbered)
    for who, statement in remedies(message):
        assert who == f"\"{first}\" or a superuser"
        as_login(dst, first, db, statement)
    run(src, dst, table, db, second, mode)
    src.execute(f"UPDATE {table} SET v = 'changed' WHERE id = 1")
    src.execute(f"INSERT INTO {table} VALUES (4, 'd')")
    run(src, dst, table, db, second, mode)
    want = rows(src, table)
    if mode in ("append", "merge"):
        # The cursor is the key: a change below the watermark is not theirs to take.
        want = sorted([r for r in want if r != (1, "changed")] + [(1, "a")])
    assert rows(dst, table, db) == want


@pytest.mark.parametrize("mode", MODES)
def test_a_table_another_role_owns_is_refused_with_the_statement_that_lets_the_login_load_it(src, dst, end, mode):
    """A replace (and a first follow, which loads the table as one) drops the
    table, which only its owner may: a superuser hands it over. An append or
    a merge writes it: its owner grants what they write."""
    table, db, owner = end
    holder, user = f"holder{next(_seq)}", make_login(dst, f"loader{next(_seq)}")
    dst.execute(f"CREATE ROLE {holder}", db=db)
    as_login(dst, owner, db, f"GRANT CREATE ON SCHEMA public TO {user}, {holder}")
    dst.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)", db=db)
    dst.execute(f"INSERT INTO {table} VALUES (1, 'a')", db=db)
    dst.execute(f"ALTER TABLE {table} OWNER TO {holder}", db=db)

    message = refused(src, dst, table, db, user, mode)
    target = f"\"public\".\"{table}\""
    if mode in ("replace", "log_based"):
        lack = (f"the ownership of {target}, which \"{holder}\" has: a replace drops the old table, which only its "
                f"owner may — have a superuser run ALTER TABLE {target} OWNER TO \"{user}\".")
    else:
        privs, what = {"append": ("SELECT and INSERT", "its watermark and the rows appended"),
                       "merge": ("SELECT, INSERT and UPDATE", "its watermark and the rows upserted")}[mode]
        lack = (f"{privs} on {target} ({what}), which \"{holder}\" owns — have \"{holder}\" or a superuser run "
                f"GRANT {privs.replace(' and ', ', ')} ON {target} TO \"{user}\".")
    assert message == f"mode='{mode}' into {target}" + HEAD.format(user=user) + " " + lack
    [(who, statement)] = remedies(message)
    if who == "a superuser":
        dst.execute(statement, db=db)
    else:
        # The holder is no login: a superuser acts as it.
        dst.execute(f"SET ROLE {holder}; {statement}", db=db)
    run(src, dst, table, db, user, mode)
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    run(src, dst, table, db, user, mode)
    assert rows(dst, table, db) == rows(src, table)


@pytest.mark.parametrize("mode", MODES)
def test_a_database_without_temporary_for_public_refuses_log_based_with_the_grant(src, dst, end, mode):
    """A common hardening step revokes TEMPORARY on the database from
    PUBLIC. Each window of changes goes through temporary tables, so a
    log_based call is refused before its first load makes the slot, with the
    GRANT the database's owner may run; the other modes make none and load."""
    table, db, owner = end
    user = make_login(dst, f"notemp{next(_seq)}")
    dst.execute(f"REVOKE TEMPORARY ON DATABASE {db} FROM PUBLIC", db=db)
    as_login(dst, owner, db, f"GRANT USAGE, CREATE ON SCHEMA public TO {user}")
    if mode == "log_based":
        message = refused(src, dst, table, db, user, mode)
        assert message == (f"mode='log_based' into \"public\".\"{table}\"" + HEAD.format(user=user) +
                           f" TEMPORARY on database \"{db}\", where each window of changes makes its working tables "
                           f"— have the database's owner \"{owner}\" or a superuser run GRANT TEMPORARY ON DATABASE "
                           f"\"{db}\" TO \"{user}\".")
        [(who, statement)] = remedies(message)
        assert who == f"the database's owner \"{owner}\" or a superuser"
        as_login(dst, owner, db, statement)
    run(src, dst, table, db, user, mode)
    src.execute(f"UPDATE {table} SET v = 'changed' WHERE id = 1")
    src.execute(f"DELETE FROM {table} WHERE id = 2")
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    run(src, dst, table, db, user, mode)
    want = rows(src, table)
    if mode in ("append", "merge"):
        # The cursor is the key: what changed below the watermark is not theirs to take.
        want = [(1, "a"), (2, "b"), (3, "c")]
    assert rows(dst, table, db) == want


def test_a_followed_table_handed_to_another_role_is_refused_with_the_grant_its_windows_need(src, dst, end):
    """After its first load a follow writes the table's rows and no more:
    a table handed to a role the login is no member of needs those rights
    granted, and with them the follow goes on."""
    table, db, owner = end
    holder, user = f"holder{next(_seq)}", make_login(dst, f"loader{next(_seq)}")
    dst.execute(f"CREATE ROLE {holder}", db=db)
    as_login(dst, owner, db, f"GRANT CREATE ON SCHEMA public TO {user}")
    run(src, dst, table, db, user, "log_based")
    dst.execute(f"ALTER TABLE {table} OWNER TO {holder}", db=db)
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} VALUES (4, 'd')")

    message = refused(src, dst, table, db, user, "log_based")
    target = f"\"public\".\"{table}\""
    assert message == (f"mode='log_based' into {target}" + HEAD.format(user=user) + " SELECT, INSERT, UPDATE, "
                       f"DELETE and TRUNCATE on {target} (the changes, and a TRUNCATE the source ran), which "
                       f"\"{holder}\" owns — have \"{holder}\" or a superuser run GRANT SELECT, INSERT, UPDATE, "
                       f"DELETE, TRUNCATE ON {target} TO \"{user}\".")
    [(_who, statement)] = remedies(message)
    dst.execute(f"SET ROLE {holder}; {statement}", db=db)
    run(src, dst, table, db, user, "log_based")
    assert rows(dst, table, db) == rows(src, table) == [(4, "d")]


def test_a_login_with_only_the_documented_grant_follows(src, dst, end):
    """docs/change-capture.md: a login that may use and create in the
    destination schema, and nothing else, follows every kind of change."""
    table, db, owner = end
    user = make_login(dst, f"least{next(_seq)}")
    dst.execute("CREATE SCHEMA landing", db=db)
    dst.execute(f"GRANT USAGE, CREATE ON SCHEMA landing TO {user}", db=db)
    url = dst.url(user, db=db, sslmode="disable")
    quarry().transfer(src.url(sslmode="disable"), url, table, mode="log_based", dest_table=f"landing.{table}")
    src.execute(f"INSERT INTO {table} VALUES (3, 'c')")
    src.execute(f"UPDATE {table} SET v = 'changed' WHERE id = 1")
    src.execute(f"DELETE FROM {table} WHERE id = 2")
    quarry().transfer(src.url(sslmode="disable"), url, table, mode="log_based", dest_table=f"landing.{table}")
    assert rows(dst, f"landing.{table}", db) == rows(src, table)
    src.execute(f"TRUNCATE {table}")
    src.execute(f"INSERT INTO {table} VALUES (9, 'z')")
    quarry().transfer(src.url(sslmode="disable"), url, table, mode="log_based", dest_table=f"landing.{table}")
    assert rows(dst, f"landing.{table}", db) == [(9, "z")]
