"""A first follow from a source that lacks what change capture needs is
refused before anything is made at either end, naming everything missing at
once with what to run or set: no publication or slot is left at the source,
no claims table, state table or working table at the destination, and the
next call after the remedy starts. A start that fails anyway takes back
what it made."""
from __future__ import annotations

import itertools
import re
import secrets
import time
from dataclasses import dataclass, field

import pytest

from support import mariadb as mymod
from support import pg as pgmod
from support.engine import quarry

_seq = itertools.count()

# The settings the source server is started with, which a case may change.
BASE = {"wal_level": "logical", "max_replication_slots": "20", "max_wal_senders": "20"}


@pytest.fixture(scope="module")
def pg_src(test_ca):
    """A PostgreSQL source of this module's own: the cases restart it with other settings."""
    s = pgmod.start(test_ca)
    s.now = dict(BASE)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def my_src(test_ca):
    """A MariaDB source of this module's own: the cases change its logins and global settings."""
    s = mymod.start(test_ca)
    yield s
    s.stop()


def with_settings(src, settings: dict[str, str]) -> None:
    want = {**BASE, **settings}
    if want != src.now:
        src.restart(**{k: v for k, v in want.items() if src.now.get(k) != v})
        src.now = want


def pg_login(src, *, replication: bool, owner: bool, create_db: bool, select: bool, table: str) -> str:
    """A login of its own: with or without REPLICATION, the table's owner or
    not, with or without CREATE on the database and SELECT on the table."""
    user = f"login{next(_seq)}"
    src.passwords[user] = secrets.token_hex(8)
    src.execute(f"CREATE ROLE {user} LOGIN PASSWORD '{src.passwords[user]}'" + (" REPLICATION" if replication else ""))
    if owner:
        src.execute(f"ALTER TABLE {table} OWNER TO {user}")
    elif select:
        src.execute(f"GRANT SELECT ON {table} TO {user}")
    if create_db:
        src.execute(f"GRANT CREATE ON DATABASE quarry TO {user}")
    return user


def pg_source_objects(src) -> set:
    """The publications and replication slots the source has."""
    return ({("publication", r[0]) for r in src.execute("SELECT pubname FROM pg_publication")} |
            {("slot", r[0]) for r in src.execute("SELECT slot_name FROM pg_replication_slots")})


def dest_is_bare(mariadb, db: str) -> None:
    """Nothing at the destination: no claims or state table, no table, no working table."""
    assert mariadb.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (db,),
                           db=None) == []


@dataclass
class PgCase:
    settings: dict = field(default_factory=dict)
    # The login: the superuser, or one of its own (replication, owner, CREATE on the database, SELECT).
    login: tuple | None = None
    # Every slot the server has, taken by another client before the call.
    slots_taken: bool = False
    # Statements a superuser ran before the call, once a first refusal named
    # the group's publication ({pub}).
    publication: str | None = None
    want: tuple = ()


SERVER_SAID = "The server said: "
NO_REPLICATION = ("may not open a replication connection — run ALTER ROLE \"{user}\" REPLICATION as a superuser",
                  SERVER_SAID)
WAL_LEVEL = ("the server's wal_level is replica, and change capture needs logical — set wal_level = logical in the "
             "server's settings (postgresql.conf, or ALTER SYSTEM SET wal_level = logical as a superuser) and restart "
             "the server.",)
# A publication of the group's name that carries the table, as a superuser makes it.
CARRYING = "CREATE PUBLICATION {pub} FOR TABLE ONLY public.{table} WITH (publish_via_partition_root = true)"
AS_OWNER = "follow as the tables' owner (or a role that is a member of it), or have a superuser run "

# Ordered so that the server restarts as seldom as it can.
PG_CASES = {
    # A login that owns the table and may create in the database, without REPLICATION.
    "no-replication": PgCase(login=(False, True, True, True), want=NO_REPLICATION),
    "not-owner-no-create-no-select": PgCase(
        login=(True, False, False, False),
        want=("(1) the login \"{user}\" may not read public.{table} — run GRANT SELECT ON \"public\".\"{table}\" TO "
              "\"{user}\".",
              "(2) the login \"{user}\" may not create the group's publication quarry_",
              ": it does not own public.{table}, and it has no CREATE on database quarry — follow as the tables' "
              "owner (or a role that is a member of it) once the database's owner or a superuser has run GRANT "
              "CREATE ON DATABASE \"quarry\" TO \"quarry\", or have a superuser run CREATE PUBLICATION \"quarry_",
              "FOR TABLE ONLY \"public\".\"{table}\" WITH (publish_via_partition_root = true); ALTER PUBLICATION "
              "\"quarry_", "_pub\" OWNER TO \"{user}\".")),
    "no-create": PgCase(login=(True, True, False, True),
                        want=("either end: the login \"{user}\" may not create the group's publication quarry_",
                              ": it has no CREATE on database quarry — run GRANT CREATE ON DATABASE \"quarry\" TO "
                              "\"{user}\".")),
    # REPLICATION, CREATE on the database and SELECT on a table another role owns.
    "not-owner": PgCase(login=(True, False, True, True),
                        want=("either end: the login \"{user}\" may not create the group's publication quarry_",
                              ": it does not own public.{table} — " + AS_OWNER + "CREATE PUBLICATION \"quarry_",
                              "_pub\" FOR TABLE ONLY \"public\".\"{table}\" WITH (publish_via_partition_root = "
                              "true); ALTER PUBLICATION \"quarry_", "_pub\" OWNER TO \"{user}\".")),
    # The same login, once a superuser has made the publication it needs: the
    # publication is the superuser's, which the run may not comment on.
    "publication-of-another-role": PgCase(
        login=(True, False, True, True), publication=CARRYING,
        want=("either end: the login \"{user}\" may not comment on or alter the group's publication quarry_",
              "_pub, which \"quarry\" owns — have a superuser run ALTER PUBLICATION \"quarry_",
              "_pub\" OWNER TO \"{user}\".")),
    "publication-of-another-role-without-the-table": PgCase(
        login=(True, False, True, True), publication="CREATE PUBLICATION {pub}",
        want=("_pub, which \"quarry\" owns, nor add to it public.{table}, which it does not own — have a superuser "
              "run ALTER PUBLICATION \"quarry_", "_pub\" ADD TABLE ONLY \"public\".\"{table}\"; ALTER PUBLICATION "
              "\"quarry_", "_pub\" OWNER TO \"{user}\".")),
    "own-publication-without-the-table": PgCase(
        login=(True, False, True, True),
        publication="CREATE PUBLICATION {pub}; ALTER PUBLICATION {pub} OWNER TO {user}",
        want=("either end: the login \"{user}\" may not add its tables to the group's publication quarry_",
              ": it does not own public.{table} — " + AS_OWNER + "ALTER PUBLICATION \"quarry_",
              "_pub\" ADD TABLE ONLY \"public\".\"{table}\".")),
    # A publication of a role the login is a member of is as good as its own:
    # only the replication connection is missing.
    "publication-of-a-role-it-belongs-to": PgCase(
        login=(False, False, True, True),
        publication="CREATE ROLE {user}_pubs; GRANT {user}_pubs TO {user}; " + CARRYING +
                    "; ALTER PUBLICATION {pub} OWNER TO {user}_pubs",
        want=("either end: the login \"{user}\" " + NO_REPLICATION[0], SERVER_SAID)),
    "no-slot-free": PgCase(settings={"max_replication_slots": "2"}, slots_taken=True,
                           want=("the server has no replication slot free for this group (2 of "
                                 "max_replication_slots = 2 in use) — drop a slot that is no longer needed (not in use "
                                 "now: taken0, taken1) with SELECT pg_drop_replication_slot('name'), or raise "
                                 "max_replication_slots in the server's settings and restart the server.",)),
    "no-wal-sender-free": PgCase(settings={"max_wal_senders": "0"},
                                 want=("every WAL sender of the server is in use — stop a replication client that is "
                                       "no longer needed, or raise max_wal_senders in the server's settings and "
                                       "restart the server. The server said: ",)),
    "wal-level-replica": PgCase(settings={"wal_level": "replica"}, want=WAL_LEVEL),
    # Both at once, in one refusal.
    "wal-level-replica-and-no-replication": PgCase(settings={"wal_level": "replica"},
                                                   login=(False, True, True, True),
                                                   want=("(1) " + WAL_LEVEL[0], "(2) the login \"{user}\" "
                                                         + NO_REPLICATION[0])),
}

REFUSED = "log_based: the source is not ready for change capture, and nothing was created at either end: "


def refusal(src_url: str, dst_url: str, table: str) -> str:
    with pytest.raises(ValueError) as refused:
        quarry().transfer(src_url, dst_url, table, mode="log_based")
    message = str(refused.value)
    assert message.startswith(REFUSED), message
    return message


def apply_remedies(src, message: str) -> None:
    """Does what each remedy of a refusal says, as it says it: the
    statements it names, run as a superuser, and the settings it names."""
    for lack in re.split(r"(?:^| )\(\d+\) ", message[len(REFUSED):]):
        if not lack:
            continue
        remedy = lack.split(" — ", 1)[1].split(" " + SERVER_SAID)[0]
        assert remedy.endswith("."), lack
        remedy = remedy[:-1]
        if m := re.search(r"\(postgresql\.conf, or (ALTER SYSTEM SET (\w+) = (\w+)) as a superuser\) and restart "
                          r"the server$", remedy):
            src.execute(m[1])
            src.restart()
            src.now[m[2]] = m[3]
        elif m := re.match(r"drop a slot that is no longer needed \(not in use now: (\w+)[^)]*\) with "
                           r"(SELECT pg_drop_replication_slot\('name'\)), or raise", remedy):
            src.execute(m[2].replace("'name'", f"'{m[1]}'"))
        elif m := re.fullmatch(r"stop a replication client that is no longer needed, or raise (max_wal_senders) in "
                               r"the server's settings and restart the server", remedy):
            # No other client holds a WAL sender: the remedy's other way.
            with_settings(src, {m[1]: BASE[m[1]]})
        else:
            # Of a remedy with two routes, the superuser's, which is the last.
            statements = re.fullmatch(r".*?\b(?:have a superuser )?run (?!.*\brun )(.*?)(?: as a superuser \(.*\))?",
                                      remedy)
            assert statements, remedy
            for statement in statements[1].split("; "):
                src.execute(statement)


def drop_follow_leftovers(src) -> None:
    """The slots and publications the cases' follows made: each slot once
    the server has let go of its call's connection, a little after the call."""
    deadline = time.monotonic() + 30
    while src.execute("SELECT 1 FROM pg_replication_slots WHERE slot_name LIKE 'quarry%' OR slot_name LIKE 'taken%'"):
        src.execute("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                    "WHERE (slot_name LIKE 'quarry%' OR slot_name LIKE 'taken%') AND NOT active")
        assert time.monotonic() < deadline, "a follow's slot stayed in use"
        time.sleep(0.05)
    for (pub,) in src.execute("SELECT pubname FROM pg_publication WHERE pubname LIKE 'quarry%'"):
        src.execute(f'DROP PUBLICATION "{pub}"')


@pytest.mark.parametrize("case", list(PG_CASES.values()), ids=list(PG_CASES))
def test_a_postgres_source_that_lacks_what_a_follow_needs_is_refused_before_anything_is_made(pg_src, mariadb,
                                                                                               case):
    """Refused, naming everything missing; once each remedy is applied
    exactly as the refusal prints it, the call loads and the next follows."""
    with_settings(pg_src, case.settings)
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    mariadb.create_database(db)
    pg_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    pg_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    user = "quarry"
    if case.login:
        replication, owner, create_db, select = case.login
        user = pg_login(pg_src, replication=replication, owner=owner, create_db=create_db, select=select, table=table)
    src_url, dst_url = pg_src.url(user, sslmode="disable"), mariadb.url(db=db)
    try:
        if case.publication:
            pub = re.search(r"publication (quarry_\w+_pub)", refusal(src_url, dst_url, table))[1]
            for statement in case.publication.format(pub=pub, table=table, user=user).split("; "):
                pg_src.execute(statement)
        before = pg_source_objects(pg_src)
        if case.slots_taken:
            for i in range(int(pg_src.now["max_replication_slots"])):
                pg_src.execute("SELECT pg_create_physical_replication_slot(%s)", (f"taken{i}",))
            before = pg_source_objects(pg_src)
        message = refusal(src_url, dst_url, table)
        for part in case.want:
            assert part.format(user=user, table=table) in message, (part, message)
        assert pg_src.passwords.get(user, "-") not in message
        assert pg_source_objects(pg_src) == before
        dest_is_bare(mariadb, db)

        apply_remedies(pg_src, message)
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        pg_src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert mariadb.execute(f"SELECT id, v FROM `{db}`.`{table}` ORDER BY id", db=None) == [(1, "a"), (2, "b")]
    finally:
        drop_follow_leftovers(pg_src)


def test_a_member_of_the_tables_owner_follows_once_it_has_what_the_first_refusal_names(pg_src, mariadb):
    """The other route of the refusal of a login that neither owns the table
    nor may create in the database: following as a member of the owner's
    role also needs CREATE on the database, and the first refusal names the
    GRANT for it; with that and the membership, the login makes the
    publication itself and follows."""
    with_settings(pg_src, {})
    n = next(_seq)
    table, db, owner = f"t{n}", f"start{n}", f"owner{n}"
    mariadb.create_database(db)
    pg_src.execute(f"CREATE ROLE {owner}")
    pg_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    pg_src.execute(f"ALTER TABLE {table} OWNER TO {owner}")
    pg_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    user = pg_login(pg_src, replication=True, owner=False, create_db=False, select=False, table=table)
    src_url, dst_url = pg_src.url(user, sslmode="disable"), mariadb.url(db=db)
    try:
        before = pg_source_objects(pg_src)
        message = refusal(src_url, dst_url, table)
        route = re.search(r"follow as the tables' owner \(or a role that is a member of it\) once the database's "
                          r"owner or a superuser has run (GRANT CREATE ON DATABASE \S+ TO \S+), or have a superuser "
                          r"run CREATE PUBLICATION ", message)
        assert route and route[1] == f'GRANT CREATE ON DATABASE "quarry" TO "{owner}"', message
        assert pg_source_objects(pg_src) == before
        dest_is_bare(mariadb, db)

        pg_src.execute(route[1])
        pg_src.execute(f"GRANT {owner} TO {user}")
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        pg_src.execute(f"INSERT INTO {table} VALUES (2, 'b')")
        quarry().transfer(src_url, dst_url, table, mode="log_based")
        assert mariadb.execute(f"SELECT id, v FROM `{db}`.`{table}` ORDER BY id", db=None) == [(1, "a"), (2, "b")]
        # The login made the publication, as its own.
        assert pg_src.execute("SELECT pg_get_userbyid(pubowner) FROM pg_publication WHERE pubname LIKE 'quarry%'") \
            == [(user,)]
    finally:
        drop_follow_leftovers(pg_src)


def test_a_login_that_does_not_own_the_tables_starts_again_once_a_superuser_makes_the_publication(pg_src,
                                                                                                    mariadb):
    """docs/change-capture.md, "Stopping for good": the slot, the publication
    and the positions removed as it says, the next call of a login with
    SELECT only is a first call that is refused for the publication, and a
    superuser running what the refusal prints lets it start again."""
    with_settings(pg_src, {})
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    mariadb.create_database(db)
    pg_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v text)")
    pg_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    user = pg_login(pg_src, replication=True, owner=False, create_db=True, select=True, table=table)
    src_url, dst_url = pg_src.url(user, sslmode="disable"), mariadb.url(db=db)
    try:
        for attempt in ("first", "again"):
            message = refusal(src_url, dst_url, table)
            assert f"may not create the group's publication quarry_" in message, message
            apply_remedies(pg_src, message)
            quarry().transfer(src_url, dst_url, table, mode="log_based")
            pg_src.execute(f"INSERT INTO {table} VALUES (%s, %s)", (2 if attempt == "first" else 3, attempt))
            quarry().transfer(src_url, dst_url, table, mode="log_based")
            if attempt == "first":
                # Through another address of the destination: the slot and the publication it owns, no refusal.
                pg_src.execute(f"INSERT INTO {table} VALUES (4, 'moved')")
                quarry().transfer(src_url, mariadb.url(db=db, host="localhost"), table, mode="log_based")
            # Stopping for good, as the page says: the slot, the publication, the positions.
            [(slot,)] = pg_src.execute("SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'quarry\\_%'")
            pg_src.execute("SELECT pg_drop_replication_slot(%s)", (slot,))
            pg_src.execute(f'DROP PUBLICATION "{slot}_pub"')
            mariadb.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (table, f"public.{table}"),
                            db=db)
        assert mariadb.execute(f"SELECT id, v FROM `{db}`.`{table}` ORDER BY id", db=None) == \
            [(1, "a"), (2, "first"), (3, "again"), (4, "moved")]
    finally:
        drop_follow_leftovers(pg_src)


# Why a first follow fails after it has made its claims, publication and
# slot: its load, into each kind of destination.
FAILED_STARTS = {
    # A value MariaDB has no way to hold.
    "mariadb-value": ("mariadb", "NaN", None),
    # The table's name taken by a view, which a load does not replace.
    "postgres-view": ("pg", "1", "CREATE VIEW {table} AS SELECT 1 AS id"),
}


@pytest.mark.parametrize("kind,value,blocker", list(FAILED_STARTS.values()), ids=list(FAILED_STARTS))
def test_a_first_follow_that_fails_after_its_start_takes_back_what_it_made(pg_src, mariadb, pg, kind, value, blocker):
    """A bootstrap whose load fails after the claims, the publication and the
    slot were made: the slot, the publication and the claims table all go."""
    with_settings(pg_src, {})
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    pg_src.execute(f"CREATE TABLE {table} (id int PRIMARY KEY, v numeric)")
    pg_src.execute(f"INSERT INTO {table} VALUES (1, %s)", (value,))
    if kind == "mariadb":
        mariadb.create_database(db)
        dst_url = mariadb.url(db=db)
    else:
        pg.create_database(db)
        pg.execute(blocker.format(table=table), db=db)
        dst_url = pg.url(db=db)
    before = pg_source_objects(pg_src)
    with pytest.raises(RuntimeError, match=f"the first load of public.{table} failed; no table of the call has a position yet, so the next call "):
        quarry().transfer(pg_src.url(sslmode="disable"), dst_url, table, mode="log_based")
    assert pg_source_objects(pg_src) == before
    if kind == "mariadb":
        dest_is_bare(mariadb, db)
    else:
        assert pg.execute("SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace", db=db) == \
            [(table,)]


# ---- a MariaDB source ----

def my_login(src, grants: list[str], table: str) -> str:
    user = f"login{next(_seq)}"
    src.passwords[user] = secrets.token_hex(8)
    src.execute(f"CREATE USER {user}@'%' IDENTIFIED BY '{src.passwords[user]}'")
    for grant in grants:
        src.execute(f"GRANT {grant.format(table=table)} TO {user}@'%'")
    return user


MONITOR = ("the login '{user}'@'%' may not read the binary log's position, which needs BINLOG MONITOR — run GRANT "
           "BINLOG MONITOR ON *.* TO '{user}'@'%'. The server said: Access denied; you need (at least one of) the "
           "SUPER, BINLOG MONITOR privilege(s) for this operation")
SLAVE = ("the login '{user}'@'%' may not read the binary log, which needs REPLICATION SLAVE — run GRANT REPLICATION "
         "SLAVE ON *.* TO '{user}'@'%'. The server said: Access denied; you need (at least one of) the REPLICATION "
         "SLAVE privilege(s) for this operation")
SELECT = ("the login '{user}'@'%' may not read `quarry`.`{table}` — run GRANT SELECT ON `quarry`.`{table}` TO "
          "'{user}'@'%'. The server said: SELECT command denied to user '{user}'@")

MY_CASES = {
    # A login that may read the table and the log, but not the log's position.
    "no-binlog-monitor": (["SELECT ON quarry.{table}", "REPLICATION SLAVE ON *.*"], (MONITOR,)),
    "no-replication-slave": (["SELECT ON quarry.{table}", "BINLOG MONITOR ON *.*"], (SLAVE,)),
    "no-select": (["INSERT ON quarry.{table}", "BINLOG MONITOR, REPLICATION SLAVE ON *.*"], (SELECT,)),
    # Everything missing, named at once.
    "nothing-granted": (["INSERT ON quarry.{table}"], ("(1) " + MONITOR, "(2) " + SLAVE, "(3) " + SELECT)),
}


@pytest.mark.parametrize("grants,want", list(MY_CASES.values()), ids=list(MY_CASES))
def test_a_mariadb_source_login_that_lacks_a_privilege_is_refused_before_anything_is_made(my_src, mariadb, grants,
                                                                                          want):
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    mariadb.create_database(db)
    my_src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v TEXT)")
    my_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    user = my_login(my_src, grants, table)
    with pytest.raises(ValueError) as refused:
        quarry().transfer(my_src.url(user), mariadb.url(db=db), table, mode="log_based")
    message = str(refused.value)
    assert message.startswith("log_based: the source is not ready for change capture, and nothing was created at "
                              "either end:"), message
    for part in want:
        assert part.format(user=user, table=table) in message, (part, message)
    assert my_src.passwords[user] not in message
    dest_is_bare(mariadb, db)
    # The GRANTs it names are all the next call needs.
    for part in want:
        for grant in part.format(user=user, table=table).split("run ")[1].split(". The server")[0].split("; "):
            my_src.execute(grant)
    assert quarry().transfer(my_src.url(user), mariadb.url(db=db), table, mode="log_based")[0] == 1


RESTART = " in the [mysqld] section of the server's option file and restart the server, or run SET GLOBAL "
RECONNECT = (", which holds until the server restarts, and reconnect every client that writes: a session keeps the "
             "value it started with")


@pytest.mark.parametrize("setting, value, message", [
    ("binlog_format", "MIXED",
     "log_based: binlog_format=MIXED — change capture reads each change as the rows it wrote, which only ROW logs; "
     "put binlog_format = ROW" + RESTART + "binlog_format = 'ROW'" + RECONNECT),
    ("binlog_row_image", "MINIMAL",
     "log_based: binlog_row_image=MINIMAL — MINIMAL and NOBLOB leave unchanged columns out of the rows logged, which "
     "then cannot be replicated faithfully; put binlog_row_image = FULL" + RESTART + "binlog_row_image = 'FULL'" +
     RECONNECT),
    ("log_bin_compress", "ON",
     "log_based: log_bin_compress=ON — change capture does not read compressed binlog events; put log_bin_compress = "
     "OFF" + RESTART + "log_bin_compress = 'OFF', which holds until the server restarts"),
])
def test_a_mariadb_source_whose_binary_log_cannot_be_followed_is_refused_before_anything_is_made(
        my_src, mariadb, setting, value, message):
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    mariadb.create_database(db)
    my_src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v TEXT)")
    my_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    before = my_src.execute(f"SELECT @@GLOBAL.{setting}")[0][0]
    my_src.execute(f"SET GLOBAL {setting} = '{value}'")
    try:
        with pytest.raises(ValueError) as refused:
            quarry().transfer(my_src.url(), mariadb.url(db=db), table, mode="log_based")
        assert str(refused.value) == message
        dest_is_bare(mariadb, db)
        # The remedy that holds at once, run exactly as it reads; the call's
        # own sessions are new ones.
        my_src.execute(message.split(", or run ", 1)[1].split(", which holds", 1)[0])
        assert quarry().transfer(my_src.url(), mariadb.url(db=db), table, mode="log_based")[0] == 1
    finally:
        my_src.execute(f"SET GLOBAL {setting} = %s", (before,))


def hidden(user: str, shown: str, table: str) -> str:
    return (f"source table {shown} not found: it is missing, or the login '{user}'@'%' may not see it, since the "
            "server shows a table only to a login with a right on it — if it is there, run GRANT SELECT ON "
            f"`quarry`.`{table}` TO '{user}'@'%'")


@pytest.mark.parametrize("many", [False, True], ids=["transfer", "transfer_many"])
@pytest.mark.parametrize("mode", ["log_based", "replace"])
def test_a_table_the_source_login_may_not_see_is_named_with_the_grant_that_shows_it(my_src, mariadb, mode, many):
    """MariaDB shows a table only to a login with a right on it: a login with
    none is told the table is missing or hidden, with the GRANT that shows it."""
    n = next(_seq)
    table, db = f"t{n}", f"start{n}"
    mariadb.create_database(db)
    my_src.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY, v TEXT)")
    my_src.execute(f"INSERT INTO {table} VALUES (1, 'a')")
    my_src.execute(f"CREATE TABLE other{n} (id INT PRIMARY KEY)")
    # All change capture needs but a right on the table: a right on another
    # table of the database lets the login into it.
    user = my_login(my_src, ["BINLOG MONITOR, REPLICATION SLAVE ON *.*", f"SELECT ON quarry.other{n}"], table)

    def load():
        if many:
            return quarry().transfer_many(my_src.url(user), mariadb.url(db=db), tables=[table], mode=mode)[2][0][1]
        return quarry().transfer(my_src.url(user), mariadb.url(db=db), table, mode=mode)[0]

    with pytest.raises(ValueError) as refused:
        load()
    message = str(refused.value)
    # A bulk load names the table as the call did; change capture, with its database.
    assert message == hidden(user, f"quarry.{table}" if mode == "log_based" else table, table)
    assert my_src.passwords[user] not in message
    dest_is_bare(mariadb, db)
    my_src.execute(message.split(" — if it is there, run ", 1)[1])
    assert load() == 1


def test_a_missing_table_that_the_login_would_see_is_only_not_found(my_src, mariadb):
    n = next(_seq)
    db = f"start{n}"
    mariadb.create_database(db)
    user = my_login(my_src, ["SELECT ON quarry.*", "BINLOG MONITOR, REPLICATION SLAVE ON *.*"], "")
    for mode, shown in [("log_based", f"quarry.gone{n}"), ("replace", f"gone{n}")]:
        with pytest.raises(ValueError) as refused:
            quarry().transfer(my_src.url(user), mariadb.url(db=db), f"gone{n}", mode=mode)
        assert str(refused.value) == f"source table {shown} not found"
    dest_is_bare(mariadb, db)
