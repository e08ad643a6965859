"""How the object-store destinations name a table's objects: the table's own
name as the source names it, a quoted name whole; a name that cannot be one
key segment is refused before anything is written."""
from __future__ import annotations

import pytest

DB = "names_src"


@pytest.fixture
def pgdb(pg):
    pg.create_database(DB)
    with pg.connect(db=DB) as conn:
        conn.execute("DROP SCHEMA IF EXISTS public CASCADE")
        conn.execute("CREATE SCHEMA public")
        for i, name in enumerate(["x.y", "a.y", "b.y", "..", "../../esc", "t"]):
            conn.execute(f'CREATE TABLE "{name}" (id int8 PRIMARY KEY)')
            conn.execute(f'INSERT INTO "{name}" SELECT g FROM generate_series(1, %s) g', [i + 1])
    return pg


def _src(pg) -> str:
    return pg.url("quarry", db=DB)


def test_a_quoted_name_is_one_folder(pgdb, files):
    """"x.y" lands in the folder x.y, and "a.y" and "b.y" in folders of their
    own, each with its own rows."""
    import _quarry

    for table, rows in (('public."x.y"', 1), ('public."a.y"', 2), ('"b.y"', 3)):
        assert _quarry.transfer(_src(pgdb), files.url("names/"), table)[0] == rows
    for folder, rows in (("x.y", 1), ("a.y", 2), ("b.y", 3)):
        assert sorted(files.table(f"names/{folder}/").column("id").to_pylist()) == list(range(1, rows + 1))
    assert {k.split("/")[1] for k in files.keys("names/")} == {"x.y", "a.y", "b.y"}


ASK = " — choose the destination's name with dest_table='…'"


@pytest.mark.parametrize("table,dest_table,message", [
    ('public.".."', None, "table 'public.\"..\"' cannot name the folder of its objects: \"..\" names a folder, not "
                          "a table" + ASK),
    ('public."../../esc"', None, "table 'public.\"../../esc\"' cannot name the folder of its objects: \"../../esc\" "
                                 "holds a \"/\", which would make folders of it" + ASK),
    ("public.t", "s.", "table 's.' cannot name the folder of its objects: its name after the last \".\" is "
                       "empty" + ASK),
], ids=["dot-dot", "slash", "trailing-dot"])
def test_a_name_that_is_no_key_segment_is_refused_before_anything_is_written(pgdb, files, table, dest_table,
                                                                             message):
    import _quarry

    with pytest.raises(ValueError) as refused:
        _quarry.transfer(_src(pgdb), files.url("names/", held=True), table, dest_table=dest_table)
    assert str(refused.value) == message
    assert files.keys() == [] and files.requests() == []
    # dest_table names it instead.
    assert _quarry.transfer(_src(pgdb), files.url("names/"), table, dest_table="ok")[0] >= 1
    assert files.table("names/ok/").num_rows >= 1


def test_an_iceberg_table_name_ending_in_a_dot_never_reaches_the_catalog(pgdb, catalog):
    import _quarry

    before = len(catalog.log)
    with pytest.raises(ValueError) as refused:
        _quarry.transfer(_src(pgdb), catalog.url("names"), "public.t", dest_table="names.")
    assert str(refused.value) == ("table 'names.' cannot name the folder of its objects: its name after the last "
                                  "\".\" is empty" + ASK)
    assert not any("/tables" in entry[1] for entry in catalog.log[before:])
