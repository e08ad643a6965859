"""Into ClickHouse, BigQuery and Iceberg, a fresh load of tables followed from PostgreSQL never leaves behind the
slot that the destination's earlier state followed, whichever address either call reached the destination by and
whichever way led to the load (the documented delete, a refusal's own remedy): each destination keeps what it is
known by, from which every address names its slots alike. Another destination of the same tables keeps its slot
through all of it, state that an earlier release wrote follows on, and a copy of a destination names slots of its
own. A PostgreSQL source of the module's own; the session's ClickHouse, BigQuery and Iceberg catalog peers."""
from __future__ import annotations

import re

import pytest

from support.cdc_pair import src  # noqa: F401 (fixture)
from support.fixtures_log_based import SOURCE_DROPS as DROPS, drops_of_another_slot, run_source_drops
from support.fixtures_log_based import follow_tables as follow, fresh_tables, lsn, quarry_publications, quarry_slots
from support.fixtures_log_based import write_tables as write
from support.reload_ends import BqEnd, ChEnd, IceEnd

KINDS = ["clickhouse", "bigquery", "iceberg"]


@pytest.fixture
def end(request):
    """The destination kind of the test, through its peer; what the test made there goes after it."""
    if request.param == "clickhouse":
        made = ChEnd(request.getfixturevalue("clickhouse"))
    elif request.param == "bigquery":
        made = BqEnd(request.getfixturevalue("bq_peer"))
    else:
        made = IceEnd(request.getfixturevalue("catalog"))
    yield made
    made.close()


@pytest.fixture
def slots(src):
    """The slots and publications at the source before the test; what the test made goes after it."""
    before = quarry_slots(src), quarry_publications(src)
    yield before
    src.execute("SELECT pg_drop_replication_slot(s) FROM unnest(%s::text[]) s WHERE s IN "
                "(SELECT slot_name FROM pg_replication_slots WHERE NOT active)",
                (sorted(quarry_slots(src) - before[0]),))
    for pub in sorted(quarry_publications(src) - before[1]):
        src.execute(f"DROP PUBLICATION IF EXISTS {pub}")


def made(src, slots) -> tuple[set[str], set[str]]:
    """The slots and publications at the source that the test made."""
    return quarry_slots(src) - slots[0], quarry_publications(src) - slots[1]


def one_each(*slot_names: str) -> tuple[set[str], set[str]]:
    return set(slot_names), {f"{s}_pub" for s in slot_names}


def equal(src, end, place: str, tables: list[str]) -> None:
    for t in tables:
        assert end.rows(place, t) == src.execute(f"SELECT id, v FROM {t} ORDER BY id"), t


def pack(slot: str) -> str:
    """A slot's name as an earlier release kept it: its digits as a number, its form above them."""
    group = slot.startswith("quarry_g")
    return str(((2 if group else 1) << 48) | int(slot[8:] if group else slot[7:], 16))


@pytest.mark.parametrize("count", [1, 2], ids=["one table", "a group"])
@pytest.mark.parametrize("path", ["the documented delete", "a refusal's remedy"])
@pytest.mark.parametrize("end", KINDS, indirect=True)
def test_a_fresh_load_through_another_address_leaves_one_slot_per_destination(src, end, slots, path, count):
    tables = fresh_tables(src, "kept", count)
    ours, theirs = end.make("ours"), end.make("theirs")
    src_url = src.url(sslmode="disable")
    follow(src_url, end.url(ours), tables)
    follow(src_url, end.url(theirs), tables)
    (our_slot,), (their_slot,) = end.recorded(ours, tables), end.recorded(theirs, tables)
    assert made(src, slots) == one_each(our_slot, their_slot) and our_slot != their_slot
    write(src, tables, 2)
    follow(src_url, end.url(ours, moved=True), tables)
    follow(src_url, end.url(theirs), tables)

    if path == "the documented delete":
        end.delete_state(ours, tables)
    else:
        # A change no stream carries, which every destination of the tables must load afresh after.
        for t in tables:
            src.execute(f"DROP TABLE {t}")
            src.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, v text)")
            src.execute(f"INSERT INTO {t} VALUES (1, 'remade'), (3, 'w')")
        with pytest.raises(RuntimeError) as e:
            follow(src_url, end.url(ours, moved=True), tables)
        text = str(e.value)
        assert "was dropped and created again at the source since its bootstrap" in text, text
        assert text.endswith("reach no change stream — clear the table's state and re-run to bootstrap it" + (
            "" if count == 1 else
            f". The {count} tables of this call follow through one slot, {our_slot}, and load afresh together: "
            f"before the next call, clear the quarry state of every one of them ({', '.join(tables)}).")), text
        # The next call makes this slot anew: nothing at the source to drop by hand.
        assert not re.findall(DROPS, text), text
        # As printed, at both destinations; the other one loads afresh through the address it always used.
        end.delete_state(ours, tables)
        end.delete_state(theirs, tables)
        follow(src_url, end.url(theirs), tables)

    write(src, tables, 4)
    reloaded_at = lsn(src)
    follow(src_url, end.url(ours, moved=True), tables)
    write(src, tables, 5)
    follow(src_url, end.url(ours, moved=True), tables)
    follow(src_url, end.url(theirs), tables)
    # One slot and one publication per destination: the reload made the slot its earlier state followed anew,
    # under the same name, and left the other destination's alone.
    assert made(src, slots) == one_each(our_slot, their_slot)
    assert end.recorded(ours, tables) == {our_slot} and end.recorded(theirs, tables) == {their_slot}
    made_at = src.execute("SELECT (restart_lsn - '0/0')::bigint FROM pg_replication_slots WHERE slot_name = %s",
                          (our_slot,))[0][0]
    assert made_at >= reloaded_at
    equal(src, end, ours, tables)
    equal(src, end, theirs, tables)
    for place in (ours, theirs):
        assert end.identity(place) == [end.first_origin(place)]


@pytest.mark.parametrize("end", KINDS, indirect=True)
def test_state_an_earlier_release_wrote_follows_on_and_then_names_its_slot(src, end, slots):
    tables = fresh_tables(src, "older", 2)
    place = end.make("older")
    src_url = src.url(sslmode="disable")
    follow(src_url, end.url(place), tables)
    (slot,) = end.recorded(place, tables)
    # What an earlier release kept: the slot's name in digits, and nothing the destination is known by.
    end.set_records(place, pack(slot))
    end.forget_identity(place)

    write(src, tables, 2)
    follow(src_url, end.url(place, moved=True), tables)
    equal(src, end, place, tables)
    # Its rows now name the slot as the source shows it; another address adopts no identity.
    assert end.recorded(place, tables) == {slot}
    assert end.identity(place) == []
    write(src, tables, 3)
    follow(src_url, end.url(place), tables)
    # Through the address that made the slot, the destination keeps that address to be known by ...
    assert end.identity(place) == [end.first_origin(place)]
    # ... so that a fresh load through any other makes the same slot anew.
    end.delete_state(place, tables)
    write(src, tables, 4)
    follow(src_url, end.url(place, moved=True), tables)
    assert made(src, slots) == one_each(slot)
    assert end.recorded(place, tables) == {slot}
    equal(src, end, place, tables)


@pytest.mark.parametrize("end", ["clickhouse", "bigquery"], indirect=True)
def test_a_copy_of_the_destination_loads_afresh_through_a_slot_of_its_own(src, end, slots):
    tables = fresh_tables(src, "copied", 1)
    orig = end.make("orig")
    src_url = src.url(sslmode="disable")
    follow(src_url, end.url(orig), tables)
    (slot,) = end.recorded(orig, tables)
    # A copy keeps everything the original kept, what it is known by included.
    copy = end.copy(orig, tables)
    end.delete_state(copy, tables)
    write(src, tables, 2)
    follow(src_url, end.url(copy), tables)
    (copied,) = end.recorded(copy, tables)
    assert copied != slot and made(src, slots) == one_each(slot, copied)
    assert end.identity(copy) == [end.first_origin(copy)]
    # The original goes on through its own slot.
    write(src, tables, 3)
    follow(src_url, end.url(orig), tables)
    equal(src, end, orig, tables)
    follow(src_url, end.url(copy, moved=True), tables)
    equal(src, end, copy, tables)
    assert made(src, slots) == one_each(slot, copied)


def requests(catalog) -> list[list]:
    with catalog.lock:
        return list(catalog.log)


# What a catalog that lists the endpoints it serves lists when namespace properties are not among them.
WITHOUT_PROPERTIES = ["GET /v1/{prefix}/namespaces", "POST /v1/{prefix}/namespaces",
                      "GET /v1/{prefix}/namespaces/{namespace}", "GET /v1/{prefix}/namespaces/{namespace}/tables",
                      "POST /v1/{prefix}/namespaces/{namespace}/tables",
                      "GET /v1/{prefix}/namespaces/{namespace}/tables/{table}",
                      "POST /v1/{prefix}/namespaces/{namespace}/tables/{table}",
                      "DELETE /v1/{prefix}/namespaces/{namespace}/tables/{table}"]
NOT_KEPT = (r"quarry: log_based: the catalog did not keep the property quarry\.destination of namespace {ns} "
            r"\(iceberg catalog update namespace properties: {status} [^)]*\), by which every address of this "
            r"destination names the source's slots alike: a fresh load through another address makes a slot of "
            r"another name, and the refusal that asks for it names the slot and publication to drop")


@pytest.mark.parametrize("catalog_says, status, warned", [
    ("it lists no namespace properties", None, False),
    ("it has no such call", 406, False),
    ("it refuses the login", 403, True),
])
def test_an_iceberg_catalog_without_namespace_properties_names_the_slot_to_drop(src, catalog, slots, capfd, request,
                                                                                monkeypatch, catalog_says, status,
                                                                                warned):
    # Progress off: a note is dropped, a warning still prints.
    monkeypatch.setenv("QUARRY_PROGRESS", "off")
    end = IceEnd(catalog)
    request.addfinalizer(end.close)
    if status is None:
        with catalog.lock:
            catalog.config_answer = {"defaults": {}, "overrides": {}, "endpoints": WITHOUT_PROPERTIES}
    else:
        catalog.fault(method="POST", contains="/properties", status=status, times=100)
    tables = fresh_tables(src, "unkept", 1)
    ns = end.make("unkept")
    src_url = src.url(sslmode="disable")
    capfd.readouterr()
    follow(src_url, end.url(ns), tables)
    err = capfd.readouterr().err
    # Nothing is kept; a catalog that says so beforehand is not asked, one without the call is noted (at every
    # call through the first address), one that refuses the login is warned of.
    assert end.identity(ns) == []
    found = re.findall(NOT_KEPT.format(ns=ns, status=status), err)
    assert len(found) == (1 if warned else 0), err
    asked = [e for e in requests(catalog) if e[0] == "POST" and e[1].endswith("/properties")]
    assert len(asked) == (0 if status is None else 1)
    (slot,) = end.recorded(ns, tables)
    write(src, tables, 2)
    follow(src_url, end.url(ns, moved=True), tables)

    # A refusal whose remedy is a fresh load through another address names what that load does not make again:
    # here a position the slot has passed, as a table restored from a backup holds.
    end.set_position(ns, tables[0], 1)
    write(src, tables, 3)
    with pytest.raises(RuntimeError) as e:
        follow(src_url, end.url(ns, moved=True), tables)
    assert str(e.value).endswith("Clear the state row to re-bootstrap. " + drops_of_another_slot(slot)), str(e.value)
    # As printed, and the table's state cleared as the docs say.
    run_source_drops(src, str(e.value))
    end.delete_state(ns, tables)
    follow(src_url, end.url(ns, moved=True), tables)
    (reloaded,) = end.recorded(ns, tables)
    assert reloaded != slot and made(src, slots) == one_each(reloaded)
    equal(src, end, ns, tables)


def test_namespaces_of_one_name_in_two_warehouses_follow_through_slots_of_their_own(src, catalog, slots, request):
    # Two warehouses behind one catalog address, each with a namespace of the same name: two destinations.
    first, second = IceEnd(catalog), IceEnd(catalog, warehouse="second")
    request.addfinalizer(first.close)
    request.addfinalizer(second.close)
    tables = fresh_tables(src, "twin", 1)
    ns = first.make("twin")
    second.make(ns, exact=True)
    src_url = src.url(sslmode="disable")
    follow(src_url, first.url(ns), tables)
    follow(src_url, second.url(ns), tables)
    (ours,), (theirs,) = first.recorded(ns, tables), second.recorded(ns, tables)
    assert ours != theirs and made(src, slots) == one_each(ours, theirs)
    # Each through either address, as the calls come.
    for step in (2, 3):
        write(src, tables, step)
        follow(src_url, first.url(ns, moved=step == 2), tables)
        follow(src_url, second.url(ns, moved=step == 3), tables)
    # A fresh load of one of them makes its own slot anew and leaves the other's.
    second.delete_state(ns, tables)
    write(src, tables, 4)
    follow(src_url, second.url(ns, moved=True), tables)
    follow(src_url, first.url(ns), tables)
    assert made(src, slots) == one_each(ours, theirs)
    assert first.recorded(ns, tables) == {ours} and second.recorded(ns, tables) == {theirs}
    for end in (first, second):
        equal(src, end, ns, tables)
        assert end.identity(ns) == [end.first_origin(ns)]


def test_what_a_namespace_kept_under_the_previous_form_goes_on_naming_its_slot(src, catalog, slots, request):
    end = IceEnd(catalog, warehouse="older")
    request.addfinalizer(end.close)
    tables = fresh_tables(src, "kept_before", 1)
    ns = end.make("before")
    # The address alone, without the warehouse's prefix, as the namespace's first call kept it then.
    kept = f"iceberg://127.0.0.1:{catalog.port}/{ns}"
    end.keep_identity(ns, kept)
    src_url = src.url(sslmode="disable")
    follow(src_url, end.url(ns), tables)
    (slot,) = end.recorded(ns, tables)
    end.delete_state(ns, tables)
    write(src, tables, 2)
    follow(src_url, end.url(ns, moved=True), tables)
    assert end.identity(ns) == [kept]
    assert end.recorded(ns, tables) == {slot} and made(src, slots) == one_each(slot)
    equal(src, end, ns, tables)
    # State of a release that kept nothing to be known by, its slot named by that address: a call through the
    # address keeps it, so that a fresh load through another makes the same slot anew.
    end.forget_identity(ns)
    write(src, tables, 3)
    follow(src_url, end.url(ns), tables)
    assert end.identity(ns) == [kept]
    end.delete_state(ns, tables)
    write(src, tables, 4)
    follow(src_url, end.url(ns, moved=True), tables)
    assert end.recorded(ns, tables) == {slot} and made(src, slots) == one_each(slot)
    equal(src, end, ns, tables)


REMEDY = "drop table {ns}.{t} in the catalog (its state goes with it) and re-run to load it afresh"
# A change at the source that the Iceberg table cannot take, what the refusal says of it, and a write after it.
REFITS = {
    "a column added": ("ALTER TABLE {t} ADD COLUMN w int", "UPDATE {t} SET w = id",
                       'log_based: public.{t}: column "w" is new at the source (added or renamed there) — apply the '
                       "same change at the destination, or " + REMEDY),
    "a column dropped": ("ALTER TABLE {t} DROP COLUMN n", "UPDATE {t} SET v = 'd'",
                         'log_based: public.{t}: the destination has column "n", which the source lacks (dropped at '
                         "the source, or added at the destination), and no change carries a value for it — drop that "
                         "column at the destination and run again, or " + REMEDY),
    "a type changed": ("ALTER TABLE {t} ALTER COLUMN n TYPE text", "UPDATE {t} SET n = 'x' || id",
                       "log_based: iceberg table {ns}.{t}: column 'n' is decimal(12, 3) in the destination but the "
                       "source's type needs string — schema drift; " + REMEDY),
    "a column widened": ("ALTER TABLE {t} ALTER COLUMN n TYPE numeric(14,5)", "UPDATE {t} SET n = 1.23456",
                         "log_based: {t}: column 'n': a value that does not parse on its iceberg lane (a number of "
                         "more digits than decimal(12, 3) holds) — the source's column was widened since the table "
                         "was made; " + REMEDY),
}


@pytest.mark.parametrize("count", [1, 2], ids=["one table", "a group"])
@pytest.mark.parametrize("change", sorted(REFITS))
def test_an_iceberg_table_whose_columns_no_longer_fit_loads_afresh_by_the_printed_remedy(src, catalog, slots, request,
                                                                                         change, count):
    alter, later, said = REFITS[change]
    end = IceEnd(catalog)
    request.addfinalizer(end.close)
    ns = end.make("refit")
    tables = fresh_tables(src, "refit", count)
    for t in tables:
        src.execute(f"ALTER TABLE {t} ADD COLUMN n numeric(12,3)")
        src.execute(f"UPDATE {t} SET n = 1.5")
    src_url = src.url(sslmode="disable")
    follow(src_url, end.url(ns), tables)
    (slot,) = end.recorded(ns, tables)
    write(src, tables, 2)
    # The first table no longer fits.
    t = tables[0]
    src.execute(alter.format(t=t))
    src.execute(later.format(t=t))
    with pytest.raises(Exception) as e:
        follow(src_url, end.url(ns, moved=True), tables)
    assert str(e.value).endswith(said.format(ns=ns, t=t) + (
        "" if count == 1 else
        f". The 2 tables of this call follow through one slot, {slot}, and load afresh together: before the next "
        f"call, clear the quarry state of every one of them ({', '.join(tables)}).")), str(e.value)
    # As printed: the table dropped in the catalog, which took its state with it, the state of the group's other
    # table cleared, and the same call again.
    end.drop_table(ns, t)
    end.delete_state(ns, tables[1:])
    follow(src_url, end.url(ns, moved=True), tables)
    write(src, tables, 3)
    follow(src_url, end.url(ns), tables)
    for m in tables:
        columns = [r[0] for r in src.execute("SELECT attname FROM pg_attribute WHERE attrelid = %s::regclass "
                                             "AND attnum > 0 AND NOT attisdropped ORDER BY attnum", (m,))]
        assert end.all_rows(ns, m, columns) == sorted(src.execute(f"SELECT {', '.join(columns)} FROM {m}")), m
    # The load made the slot its earlier state followed anew: one slot and one publication.
    assert made(src, slots) == one_each(slot) and end.recorded(ns, tables) == {slot}
