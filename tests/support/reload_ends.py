"""The ClickHouse, BigQuery and Iceberg destinations of the reload tests (test_log_based_reload_kept), each
behind one small face: a fresh place of its own (a database, a dataset, a namespace), its URL through the address
the first call uses or through another one, what its state holds, the user's steps on it as the docs give them,
and its (id, v) rows.

Another address of the same destination: ClickHouse by `localhost` and another login; BigQuery by the dataset's
name in another letter case (a case-insensitive dataset, as the service offers them); Iceberg by `localhost` for
the catalog."""
from __future__ import annotations

import itertools
import uuid

from support.fixtures_bq_dst import dataset_url, query, reset
from support.fixtures_iceberg import drop_catalog_namespace, merged_rows

_seq = itertools.count()

IDENTITY_KEY = "quarry-destination"
SLOT_KEY = "replication-slot:"


def in_list(names: list[str]) -> str:
    return ", ".join("'" + n.replace("'", "''") + "'" for n in names)


class ChEnd:
    """Databases of the ClickHouse peer."""

    def __init__(self, peer):
        self.peer = peer
        self.made: list[str] = []

    def make(self, name: str) -> str:
        db = f"{name}{next(_seq)}"
        self.peer.create_database(db)
        self.made.append(db)
        return db

    def close(self) -> None:
        for db in self.made:
            self.peer.sql(f"DROP DATABASE IF EXISTS `{db}` SYNC", "default")

    def url(self, db: str, moved: bool = False) -> str:
        if not moved:
            return self.peer.url(db=db)
        return self.peer.url(db=db, user="default").replace("@127.0.0.1:", "@localhost:")

    def first_origin(self, db: str) -> str:
        return f"clickhouse://127.0.0.1:{self.peer.ports['plain']}/{db}"

    def _values(self, db: str, where: str) -> list[str]:
        out = self.peer.sql(f"SELECT watermark FROM _quarry_state FINAL WHERE {where} ORDER BY dest_table, source_id "
                            "FORMAT TabSeparatedRaw", db)
        return [line for line in out.splitlines() if line]

    def recorded(self, db: str, tables: list[str]) -> set[str]:
        return set(self._values(db, f"dest_table IN ({in_list(tables)}) AND startsWith(source_id, '{SLOT_KEY}')"))

    def identity(self, db: str) -> list[str]:
        return self._values(db, "dest_table = ''")

    def delete_state(self, db: str, tables: list[str]) -> None:
        self.peer.sql(f"DELETE FROM _quarry_state WHERE dest_table IN ({in_list(tables)})", db)

    def forget_identity(self, db: str) -> None:
        self.peer.sql("DELETE FROM _quarry_state WHERE dest_table = ''", db)

    def set_records(self, db: str, value: str) -> None:
        """Every slot row of the database holds `value`: a newer row of each, as a write makes it."""
        self.peer.sql("INSERT INTO _quarry_state (dest_table, source_id, cursor_col, watermark, mode, last_rows) "
                      f"SELECT dest_table, source_id, cursor_col, '{value}', mode, last_rows FROM _quarry_state FINAL "
                      f"WHERE startsWith(source_id, '{SLOT_KEY}')", db)

    def rows(self, db: str, table: str) -> list[tuple]:
        out = self.peer.sql(f"SELECT id, v FROM `{table}` ORDER BY id FORMAT TabSeparatedRaw", db)
        return [(int(i), v) for i, v in (line.split("\t") for line in out.splitlines() if line)]

    def copy(self, db: str, tables: list[str]) -> str:
        """A copy of the database, its state table among its tables, as a user makes one."""
        copied = self.make("copy")
        for t in ["_quarry_state", *tables]:
            self.peer.sql(f"CREATE TABLE `{copied}`.`{t}` AS `{db}`.`{t}`", "default")
            self.peer.sql(f"INSERT INTO `{copied}`.`{t}` SELECT * FROM `{db}`.`{t}`", "default")
        return copied


class BqEnd:
    """Case-insensitive datasets of the BigQuery peer, named in mixed case."""

    def __init__(self, peer):
        self.peer = peer
        self.made: list[str] = []

    def make(self, name: str) -> str:
        ds = f"{name.capitalize()}{next(_seq)}"
        self.peer.add_dataset(ds, case_insensitive=True)
        self.made.append(ds)
        return ds

    def close(self) -> None:
        for ds in self.made:
            reset(self.peer, ds)

    def url(self, ds: str, moved: bool = False) -> str:
        return dataset_url(self.peer, ds.lower() if moved else ds)

    def first_origin(self, ds: str) -> str:
        return f"bigquery://{self.peer.project}:0/{ds}"

    def _fq(self, ds: str, table: str) -> str:
        return f"`{self.peer.project}.{ds}.{table}`"

    def _values(self, ds: str, where: str) -> list[str]:
        """The newest row's of each table and source: the table is only appended to."""
        return [r[0] for r in self.peer.fetch(
            f'SELECT watermark FROM "{ds}"."_quarry_state" WHERE {where} QUALIFY row_number() OVER '
            "(PARTITION BY dest_table, source_id ORDER BY synced_at DESC) = 1 ORDER BY dest_table, source_id")]

    def recorded(self, ds: str, tables: list[str]) -> set[str]:
        return set(self._values(ds, f"dest_table IN ({in_list(tables)}) AND starts_with(source_id, '{SLOT_KEY}')"))

    def identity(self, ds: str) -> list[str]:
        return self._values(ds, "dest_table = ''")

    def delete_state(self, ds: str, tables: list[str]) -> None:
        query(self.peer, f"DELETE FROM {self._fq(ds, '_quarry_state')} WHERE dest_table IN ({in_list(tables)})")

    def forget_identity(self, ds: str) -> None:
        query(self.peer, f"DELETE FROM {self._fq(ds, '_quarry_state')} WHERE dest_table = ''")

    def set_records(self, ds: str, value: str) -> None:
        query(self.peer, f"UPDATE {self._fq(ds, '_quarry_state')} SET watermark = '{value}' "
                         f"WHERE STARTS_WITH(source_id, '{SLOT_KEY}')")

    def rows(self, ds: str, table: str) -> list[tuple]:
        return self.peer.fetch(f'SELECT id, v FROM "{ds}"."{table}" ORDER BY id')

    def copy(self, ds: str, tables: list[str]) -> str:
        """A copy of the dataset's tables into another dataset, as a user makes one."""
        copied = self.make("copy")
        for t in ["_quarry_state", *tables]:
            query(self.peer, f"CREATE TABLE {self._fq(copied, t)} AS SELECT * FROM {self._fq(ds, t)}")
        return copied


class IceEnd:
    """Namespaces of the Iceberg catalog peer, in its own warehouse or in `warehouse` (served under that name as the
    catalog's prefix)."""

    def __init__(self, catalog, warehouse: str | None = None):
        self.catalog = catalog
        self.warehouse = warehouse
        self.cat = catalog.catalog if warehouse is None else catalog.add_warehouse(warehouse)
        self.made: list[str] = []

    def make(self, name: str, exact: bool = False) -> str:
        ns = name if exact else f"{name}_{uuid.uuid4().hex[:10]}"
        self._drop(ns)
        self.made.append(ns)
        return ns

    def _drop(self, ns: str) -> None:
        drop_catalog_namespace(self.cat, ns)

    def close(self) -> None:
        for ns in self.made:
            self._drop(ns)

    def url(self, ns: str, moved: bool = False) -> str:
        url = self.catalog.url(ns) if self.warehouse is None else self.catalog.url(ns, warehouse=self.warehouse)
        if not moved:
            return url
        head = f"iceberg://127.0.0.1:{self.catalog.port}/"
        return url.replace(head, f"iceberg://localhost:{self.catalog.port}/", 1)

    def first_origin(self, ns: str) -> str:
        """What the namespace keeps to be known by: the first call's address, and the prefix of a warehouse."""
        origin = f"iceberg://127.0.0.1:{self.catalog.port}/{ns}"
        return origin if self.warehouse is None else f"{origin}?prefix={self.warehouse}"

    def _table(self, ns: str, table: str):
        return self.cat.load_table((ns, table))

    def recorded(self, ns: str, tables: list[str]) -> set[str]:
        return {v for t in tables for k, v in self._table(ns, t).properties.items()
                if k.startswith("quarry.watermark." + SLOT_KEY)}

    def identity(self, ns: str) -> list[str]:
        value = self.cat.load_namespace_properties(ns).get("quarry.destination")
        return [] if value is None else [value]

    def keep_identity(self, ns: str, value: str) -> None:
        """The namespace made, holding `value` to be known by, as a call of an earlier release left it."""
        self.cat.create_namespace(ns, {"quarry.destination": value})

    def delete_state(self, ns: str, tables: list[str]) -> None:
        """The docs' remedy: the table's quarry.watermark* properties removed."""
        for t in tables:
            table = self._table(ns, t)
            keys = [k for k in table.properties if k.startswith("quarry.watermark")]
            with table.transaction() as tx:
                tx.remove_properties(*keys)

    def drop_table(self, ns: str, table: str) -> None:
        self.cat.drop_table((ns, table))

    def forget_identity(self, ns: str) -> None:
        self.cat.update_namespace_properties(ns, removals={"quarry.destination"})

    def set_records(self, ns: str, value: str) -> None:
        for t in self.cat.list_tables(ns):
            table = self.cat.load_table(t)
            keys = [k for k in table.properties if k.startswith("quarry.watermark." + SLOT_KEY)]
            with table.transaction() as tx:
                tx.set_properties({k: value for k in keys})

    def set_position(self, ns: str, table: str, position: int) -> None:
        """The table's stored position, as a table restored from a backup holds an older one."""
        t = self._table(ns, table)
        [key] = [k for k in t.properties if k.startswith("quarry.watermark.") and SLOT_KEY not in k]
        with t.transaction() as tx:
            tx.set_properties({key: str(position)})

    def all_rows(self, ns: str, table: str, columns: list[str]) -> list[tuple]:
        got = merged_rows(self.catalog.s3, self._table(ns, table))
        return sorted(tuple(r[c] for c in columns) for r in got)

    def rows(self, ns: str, table: str) -> list[tuple]:
        return self.all_rows(ns, table, ["id", "v"])
