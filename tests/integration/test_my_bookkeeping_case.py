"""Tables whose names differ only in letter case, `Dn` and `dn`, are two
tables on a MariaDB server that tells names apart (lower_case_table_names=0):
their rows in `_quarry_state` and their claims in `_quarry_lease` must stay
apart too, followed by separate calls or by one, into a database whose
bookkeeping tables are new or were made before (under the database's default
collation, which ignores case). The docs' own statements on those tables
touch only the table they name. Bookkeeping made before is converted at a
call's start; where it may not be (a login without ALTER, another run's live
claim, a session holding the table), the call is refused before anything is
made and goes in exactly once the printed remedy is done. Where the server
folds names (lower_case_table_names=1), two spellings of one table are one
key."""
from __future__ import annotations

import itertools
import re
import secrets

import pytest

from support import mariadb as mymod
from support.engine import quarry
from support.fixtures_log_based import POSITION_ROW, drop_slots

_seq = itertools.count()

# The definitions of the releases before keys compared as names.
OLD_STATE = ("CREATE TABLE _quarry_state (dest_table VARCHAR(255) NOT NULL, source_id VARCHAR(512) NOT NULL, "
             "cursor_col VARCHAR(255), watermark VARCHAR(255), mode VARCHAR(16), last_rows BIGINT, synced_at "
             "DATETIME(6), PRIMARY KEY (dest_table, source_id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
OLD_LEASE = ("CREATE TABLE _quarry_lease (dest_key VARCHAR(320) NOT NULL, token VARCHAR(64) NOT NULL, expires_at "
             "DATETIME(6) NOT NULL, collected TINYINT NOT NULL DEFAULT 0, PRIMARY KEY (dest_key, token)) "
             "ENGINE=InnoDB")
# A row an earlier call left for a table of its own: kept by the conversion.
OTHER_ROW = ("INSERT INTO _quarry_state VALUES ('other', 'postgres://elsewhere/db::public.other', 'id', '7', "
             "'append', 7, UTC_TIMESTAMP(6))")


@pytest.fixture(autouse=True)
def slots_dropped(cdc_src):
    yield
    drop_slots(cdc_src)


def made_before(db) -> None:
    db.execute(OLD_STATE)
    db.execute(OLD_LEASE)
    db.execute(OTHER_ROW)


class Twins:
    """`Dn{n}` and `dn{n}` at a PostgreSQL or MariaDB source `src`, each with
    rows of its own, and a MariaDB database of the server `srv` to follow
    them into."""

    def __init__(self, src, srv, prefix: str):
        n = next(_seq)
        self.src, self.srv = src, srv
        self.pg = not isinstance(src, mymod.MariaDbServer)
        self.upper, self.lower = f"{prefix.capitalize()}{n}", f"{prefix}{n}"
        self.db = f"case{n}"
        srv.create_database(self.db)
        for t, v in ((self.upper, "upper"), (self.lower, "lower")):
            src.execute(f"CREATE TABLE {self.q(t)} (id int PRIMARY KEY, v text)")
            src.execute(f"INSERT INTO {self.q(t)} VALUES " + ", ".join(f"({i}, '{v} {i}')" for i in range(1, 6)))
        self.src_url = src.url(sslmode="disable") if self.pg else src.url()
        self.dst_url = srv.url(db=self.db)
        self.changes = 0

    def q(self, name: str) -> str:
        """A name as the source quotes it."""
        return f'"{name}"' if self.pg else f"`{name}`"

    @property
    def names(self) -> tuple[str, str]:
        return self.upper, self.lower

    def execute(self, sql: str, args=None):
        return self.srv.execute(sql, args, db=self.db)

    def change(self) -> None:
        """Writes to both, each apart from the other."""
        self.changes += 1
        for t, v in ((self.upper, "U"), (self.lower, "l")):
            self.src.execute(f"INSERT INTO {self.q(t)} VALUES ({100 + self.changes}, '{v} new')")
            self.src.execute(f"UPDATE {self.q(t)} SET v = concat(v, ' {v}') WHERE id IN (2, 3)")
            self.src.execute(f"DELETE FROM {self.q(t)} WHERE id = 4")

    def equal(self, *names: str) -> None:
        for t in names or self.names:
            at_source = [tuple(r) for r in self.src.execute(f"SELECT id, v FROM {self.q(t)} ORDER BY id")]
            assert self.execute(f"SELECT id, v FROM `{t}` ORDER BY id") == at_source, t

    def keys(self, sql: str) -> list[str]:
        return sorted(r[0] for r in self.execute(sql))

    def position(self, t: str) -> int:
        return int(self.execute(f"SELECT watermark FROM _quarry_state WHERE dest_table = %s AND {POSITION_ROW}",
                                (t,))[0][0])


def follow(tw: Twins, calls: str) -> None:
    if calls == "separate calls":
        for t in tw.names:
            quarry().transfer(tw.src_url, tw.dst_url, t, mode="log_based")
    else:
        quarry().transfer_many(tw.src_url, tw.dst_url, tables=list(tw.names), mode="log_based")


def key_collations(tw: Twins) -> set[str]:
    return {r[0] for r in tw.execute(
        "SELECT collation_name FROM information_schema.columns WHERE table_schema = %s AND "
        "table_name IN ('_quarry_state', '_quarry_lease') AND column_name IN ('dest_table', 'source_id', 'dest_key')",
        (tw.db,))}


@pytest.mark.parametrize("calls", ["separate calls", "one transfer_many call"])
@pytest.mark.parametrize("bookkeeping", ["new", "made before"])
def test_tables_whose_names_differ_in_case_follow_apart(cdc_src, mariadb_dst, bookkeeping, calls):
    tw = Twins(cdc_src, mariadb_dst, "dn")
    if bookkeeping == "made before":
        made_before(tw)
    follow(tw, calls)
    tw.equal()
    tw.change()
    follow(tw, calls)
    tw.equal()
    upper, lower = tw.names
    # A position row and a slot row each, apart, and the destination's
    # identity (a row of no table's); the earlier row kept.
    earlier = [""] + (["other"] if bookkeeping == "made before" else [])
    assert tw.keys("SELECT dest_table FROM _quarry_state") == sorted([upper, upper, lower, lower] + earlier)
    assert key_collations(tw) == {"utf8mb4_bin"}

    # The docs' statements on the bookkeeping touch only the table they name:
    # a killed run's claims, then the positions of a table loaded again.
    tw.execute("INSERT INTO _quarry_lease (dest_key, token, expires_at, collected) VALUES (%s, '_killed0', "
               "UTC_TIMESTAMP(6), 1), (%s, '_killed1', UTC_TIMESTAMP(6), 1)", (f"{tw.db}.{upper}", f"{tw.db}.{lower}"))
    tw.execute("DELETE FROM _quarry_lease WHERE dest_key = %s", (f"{tw.db}.{lower}",))
    assert tw.keys("SELECT dest_key FROM _quarry_lease") == [f"{tw.db}.{upper}"]
    if calls == "separate calls":
        # `dn` loaded again as the docs say (its slot and publication
        # dropped, its positions deleted); `Dn` follows on.
        pub = cdc_src.execute("SELECT pubname FROM pg_publication_tables WHERE tablename = %s", (lower,))[0][0]
        cdc_src.execute(f"SELECT pg_drop_replication_slot('{pub.removesuffix('_pub')}')")
        cdc_src.execute(f'DROP PUBLICATION "{pub}"')
        tw.execute("DELETE FROM _quarry_state WHERE dest_table IN (%s, %s)", (lower, f"public.{lower}"))
        assert tw.keys("SELECT dest_table FROM _quarry_state") == sorted([upper, upper] + earlier)
        before = tw.position(upper)
        tw.change()
        follow(tw, calls)
        tw.equal()
        assert tw.position(upper) > before


@pytest.mark.parametrize("calls", ["separate calls", "one transfer_many call"])
def test_from_mariadb_each_table_keeps_its_server_identity_and_a_replace_clears_its_own(my_src, mariadb, calls):
    """From a MariaDB source that keeps `Dn` beside `dn`, each followed table
    has its position and its source server's identity, apart; a replace of
    `dn` clears the rows of `dn` alone, and `Dn` follows on."""
    tw = Twins(my_src, mariadb, "dn")
    follow(tw, calls)
    tw.change()
    follow(tw, calls)
    tw.equal()
    upper, lower = tw.names
    identities = tw.execute("SELECT dest_table, source_id FROM _quarry_state WHERE source_id LIKE 'server-identity:%%'")
    assert sorted(identities) == [(t, f"server-identity:mysql:quarry.{t}") for t in (upper, lower)]

    quarry().transfer(tw.src_url, tw.dst_url, lower)
    assert tw.keys("SELECT dest_table FROM _quarry_state") == [upper, upper]
    tw.change()
    quarry().transfer(tw.src_url, tw.dst_url, upper, mode="log_based")
    tw.equal(upper)


# The refusal of bookkeeping made before: what is wrong, then why it was not
# converted and what to do.
def refused(asked: str, db: str, tables: tuple[str, ...], said: str) -> str:
    kept = {"_quarry_state": "its state rows in `{db}`.`_quarry_state`, whose keys compare table names under "
                             "utf8mb4_general_ci",
            "_quarry_lease": "its claims in `{db}`.`_quarry_lease`, whose keys compare table names under "
                             "utf8mb4_unicode_ci"}
    return (f"{asked} cannot go on. It keeps " + ", and ".join(kept[t].format(db=db) for t in tables) +
            ", where the server tells them apart byte for byte (lower_case_table_names=0): two tables whose names "
            "differ only in letter case, such as `Orders` and `orders`, would share one row there. " + said)


def without_alter(tw, mariadb, login):
    """An append by a login with what an append needs (no ALTER), into
    tables that are there, beside a state table made before."""
    tw.execute(OLD_STATE)
    tw.execute(OTHER_ROW)
    for t in tw.names:
        tw.execute(f"CREATE TABLE `{t}` (id INT PRIMARY KEY, v LONGTEXT)")
    account, url = login("SELECT, INSERT, UPDATE, CREATE, DROP", tw.db)
    message = (f"The login `{account}`@`%` may not convert it: it lacks ALTER on `{tw.db}`.`_quarry_state`. Nothing "
               f"has been created or copied yet. Have an account that may alter it run ALTER TABLE "
               f"`{tw.db}`.`_quarry_state` MODIFY `dest_table` varchar(255) CHARACTER SET utf8mb4 COLLATE "
               f"utf8mb4_bin NOT NULL, MODIFY `source_id` varchar(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
               f"NOT NULL and run again.")

    def call(t):
        quarry().transfer(tw.src_url, url, t, mode="append", cursor="id")

    def remedy(error: str):
        # As printed, by an account that may alter the table.
        statement = re.search(r"may alter it run (ALTER TABLE .+) and run again\.$", error).group(1)
        tw.execute(statement)

    return ("append", ("_quarry_state",), message, call, remedy)


def beside_a_claim(tw, mariadb, login):
    """A follow beside another run's live claim, in bookkeeping made before."""
    made_before(tw)
    tw.execute("INSERT INTO _quarry_lease (dest_key, token, expires_at) VALUES (%s, '_olderrun', UTC_TIMESTAMP(6) "
               "+ INTERVAL 1 HOUR)", (f"{tw.db}.other",))
    message = (f"They are converted once, while no other run uses them, and another run holds claims in "
               f"`{tw.db}`.`_quarry_lease` (on {tw.db}.other): a follow of an earlier release would stall or fail "
               f"behind the conversion. Nothing has been created or copied yet. Run again once that run has ended "
               f"(a run that ends removes its claims; a killed run's lapse on their own).")

    def remedy(_error: str):
        # The run ends, and takes its claims with it.
        tw.execute("DELETE FROM _quarry_lease WHERE token = '_olderrun'")

    return ("log_based", ("_quarry_state", "_quarry_lease"), message, log_based(tw), remedy)


def beside_a_session(tw, mariadb, login):
    """A follow while another session holds the state table made before (a
    transaction that read it and is still open)."""
    made_before(tw)
    holder = mariadb.connect(db=tw.db)
    holder.cursor().execute("START TRANSACTION")
    holder.cursor().execute("SELECT COUNT(*) FROM _quarry_state")
    message = (f"Another session held `{tw.db}`.`_quarry_state` longer than its conversion waits (5 s), every "
               f"statement on it waiting behind the conversion meanwhile. Nothing has been created or copied yet. "
               f"Run again once that session is done.")

    def remedy(_error: str):
        holder.commit()
        holder.close()

    return ("log_based", ("_quarry_state", "_quarry_lease"), message, log_based(tw), remedy)


def beside_a_lock(tw, mariadb, login):
    """A follow while another session has the claims table made before
    locked (LOCK TABLES … WRITE), which the look at other runs' claims waits
    behind as the conversion would."""
    made_before(tw)
    holder = mariadb.connect(db=tw.db)
    holder.cursor().execute("LOCK TABLES _quarry_lease WRITE")
    message = (f"Another session held `{tw.db}`.`_quarry_lease` longer than its conversion waits (5 s), every "
               f"statement on it waiting behind the conversion meanwhile. Nothing has been created or copied yet. "
               f"Run again once that session is done.")

    def remedy(_error: str):
        holder.cursor().execute("UNLOCK TABLES")
        holder.close()

    return ("log_based", ("_quarry_state", "_quarry_lease"), message, log_based(tw), remedy)


def log_based(tw):
    def call(t):
        quarry().transfer(tw.src_url, tw.dst_url, t, mode="log_based")
    return call


@pytest.fixture
def login(mariadb):
    made: list[str] = []

    def make(privileges: str, db: str) -> tuple[str, str]:
        name = "case_" + secrets.token_hex(4)
        mariadb.passwords[name] = secrets.token_hex(12)
        mariadb.execute(f"CREATE USER {name}@'%' IDENTIFIED BY '{mariadb.passwords[name]}'", db=None)
        mariadb.execute(f"GRANT {privileges} ON `{db}`.* TO {name}@'%'", db=None)
        made.append(name)
        return name, mariadb.url(name, db=db)

    yield make
    for name in made:
        mariadb.execute(f"DROP USER IF EXISTS {name}@'%'", db=None)
        mariadb.passwords.pop(name, None)


@pytest.mark.parametrize("case", [without_alter, beside_a_claim, beside_a_session, beside_a_lock],
                         ids=["a login without ALTER", "another run's claim", "a session holding the table",
                              "a session locking the claims"])
def test_bookkeeping_made_before_that_cannot_be_converted_now_is_refused(cdc_src, mariadb, login, case):
    """Refused before anything is made, naming why; once the remedy is done
    as printed, the call converts the tables and `Dn` and `dn` go in apart."""
    tw = Twins(cdc_src, mariadb, "dn")
    mode, tables, said, call, remedy = case(tw, mariadb, login)
    upper, lower = tw.names
    before = tw.execute("SELECT * FROM _quarry_state")
    present = tw.keys("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()")

    with pytest.raises(ValueError) as e:
        call(upper)
    assert str(e.value) == refused(f"mode='{mode}' into `{tw.db}`.`{upper}`", tw.db, tables, said)
    assert tw.execute("SELECT * FROM _quarry_state") == before
    assert cdc_src.execute("SELECT count(*) FROM pg_replication_slots WHERE slot_name LIKE 'quarry_%%'") == [(0,)]
    assert tw.keys("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()") == present

    remedy(str(e.value))
    for t in tw.names:
        call(t)
    tw.equal()
    assert key_collations(tw) == {"utf8mb4_bin"}
    assert tw.keys("SELECT dest_table FROM _quarry_state") == sorted(
        ["other", upper, lower] + (["", upper, lower] if mode == "log_based" else []))


@pytest.fixture(scope="module")
def folding(test_ca):
    """A MariaDB server that folds table names to lower case."""
    s = mymod.start(test_ca, extra_args=("--lower-case-table-names=1",))
    yield s
    s.stop()


@pytest.mark.parametrize("bookkeeping", ["new", "made with utf8mb4_bin"])
def test_two_spellings_of_one_table_are_one_key_where_the_server_folds_names(cdc_src, folding, bookkeeping):
    """`Fo` and `fo` name one table there: a follow called by the other
    spelling takes up the same position and claim, rather than loading the
    table again beside rows of its own."""
    n = next(_seq)
    t, db = f"Fo{n}", f"fold{n}"
    folding.create_database(db)
    if bookkeeping != "new":
        folding.execute(OLD_STATE.replace("NOT NULL, source_id", "COLLATE utf8mb4_bin NOT NULL, source_id")
                        .replace("VARCHAR(512) NOT NULL", "VARCHAR(512) COLLATE utf8mb4_bin NOT NULL"), db=db)
        folding.execute(OLD_LEASE.replace("VARCHAR(320)", "VARCHAR(320) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"),
                        db=db)
    cdc_src.execute(f'CREATE TABLE "{t}" (id int PRIMARY KEY, v text)')
    cdc_src.execute(f"INSERT INTO \"{t}\" SELECT g, 'v' || g FROM generate_series(1, 5) g")
    src_url, dst_url = cdc_src.url(sslmode="disable"), folding.url(db=db)
    quarry().transfer(src_url, dst_url, t, mode="log_based", dest_table=t)
    first = int(folding.execute(f"SELECT watermark FROM _quarry_state WHERE {POSITION_ROW}", db=db)[0][0])

    cdc_src.execute(f"UPDATE \"{t}\" SET v = v || '!' WHERE id < 3")
    quarry().transfer(src_url, dst_url, t, mode="log_based", dest_table=t.lower())
    rows = folding.execute(f"SELECT dest_table, watermark FROM _quarry_state WHERE {POSITION_ROW}", db=db)
    assert len(rows) == 1 and int(rows[0][1]) > first, rows
    # Its position, its slot's row and the destination's identity.
    assert folding.execute("SELECT count(*) FROM _quarry_state", db=db) == [(3,)]
    at_source = [tuple(r) for r in cdc_src.execute(f'SELECT id, v FROM "{t}" ORDER BY id')]
    assert folding.execute(f"SELECT id, v FROM `{t.lower()}` ORDER BY id", db=db) == at_source
    assert {r[0] for r in folding.execute(
        "SELECT collation_name FROM information_schema.columns WHERE table_schema = %s AND column_name IN "
        "('dest_table', 'source_id', 'dest_key')", (db,), db=None)} == {"utf8mb4_general_ci"}


def test_a_window_holds_its_own_table_not_its_twin(cdc_src, mariadb):
    """A DBA converts `Dn` to an engine that cannot roll back: its next call
    is refused, while the windows of `dn` (whose twin the catalogue lists
    beside it) still go in."""
    tw = Twins(cdc_src, mariadb, "dn")
    follow(tw, "separate calls")
    upper, lower = tw.names
    tw.execute(f"ALTER TABLE `{upper}` ENGINE=MyISAM")
    tw.change()
    quarry().transfer(tw.src_url, tw.dst_url, lower, mode="log_based")
    with pytest.raises(ValueError, match=f"^log_based: {upper}: the table's engine is MyISAM, which cannot roll back"):
        quarry().transfer(tw.src_url, tw.dst_url, upper, mode="log_based")
    at_source = [tuple(r) for r in cdc_src.execute(f'SELECT id, v FROM "{lower}" ORDER BY id')]
    assert tw.execute(f"SELECT id, v FROM `{lower}` ORDER BY id") == at_source
