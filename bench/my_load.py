"""What the benchmarks of loads into MariaDB share: the client command, the
two tables, quarry's run in a process of its own, and the server's floor.

The floor is N `mariadb --local-infile -e "LOAD DATA LOCAL INFILE ..."` at
once, each of a file prepared before the clock starts (the rows of one key
range, as the client's batch output writes them), into a table with the
source's key: the server's own cost of taking the rows, with nothing to read
or convert on the way.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import wait_all

BUILD = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))

# MariaDB's definitions of the two tables; the key is part of each.
MY_TABLES = {
    "narrow": "(id BIGINT NOT NULL PRIMARY KEY, k INT, v BIGINT)",
    "mixed": ("(id BIGINT NOT NULL PRIMARY KEY, i4 INT, n DECIMAL(18,4), f8 DOUBLE, b TINYINT(1), t LONGTEXT, "
              "vc VARCHAR(64), ts DATETIME(6), d DATE, raw LONGBLOB)"),
}
# The same rows made by MariaDB itself (seq_1_to_N is its sequence engine).
MY_FILL = {
    "narrow": "INSERT INTO narrow SELECT seq, seq % 1000000, seq * 7 FROM seq_1_to_{rows}",
    "mixed": ("INSERT INTO mixed SELECT seq, seq % 1000000, (seq % 100000) / 7.0, seq / 11.0, seq % 2 = 0, "
              "REPEAT(MD5(seq), 2), CONCAT('name ', seq), TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq SECOND, "
              "DATE'2020-01-01' + INTERVAL seq % 3000 DAY, UNHEX(MD5(seq)) FROM seq_1_to_{rows}"),
}
TSV_LOAD = ("LOAD DATA LOCAL INFILE '{path}' INTO TABLE {table} CHARACTER SET binary "
            "FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n'")


def mariadb_cmd(srv, *args):
    return ["mariadb", "--no-defaults", "--local-infile=1", "-h", srv.host, "-P", str(srv.port), "-u", "quarry",
            f"--password={srv.passwords.get('quarry', '')}", "quarry", *args]


def ranges(rows, streams):
    step = (rows + streams - 1) // streams
    return [(k * step + 1, min(rows, (k + 1) * step)) for k in range(streams)]


def quarry_run(src_url, dst_url, table, rows, lanes, env=None):
    """quarry's replace in a process of its own: (seconds, peak MiB, lanes used)."""
    parallel = "" if lanes is None else f", parallel={lanes}"
    out = tempfile.NamedTemporaryFile(prefix="quarry-bench-", suffix=".txt", delete=False)
    script = (f"import sys; sys.path.insert(0, {BUILD!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, {table!r}{parallel}); "
              f"assert r[0] == {rows}, r; open({out.name!r}, 'w').write(str(r[2]))")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", **(env or {})})
    _secs, peak = wait_all([proc])
    secs = time.monotonic() - t0
    used = int(Path(out.name).read_text())
    os.unlink(out.name)
    return secs, peak, used


class Floor:
    """Files of the table's key ranges, prepared once per stream count from a
    MariaDB table that holds the rows, and the timed load of them."""

    def __init__(self, holder, table, rows):
        self.holder, self.table, self.rows = holder, table, rows
        self.dir = Path(tempfile.mkdtemp(prefix="quarry-bench-floor-"))
        self.files = {}

    def prepare(self, streams):
        if streams in self.files:
            return self.files[streams]
        paths = []
        for k, (lo, hi) in enumerate(ranges(self.rows, streams)):
            path = self.dir / f"{self.table}-{streams}-{k}.tsv"
            with open(path, "wb") as f:
                subprocess.run(mariadb_cmd(self.holder, "--quick", "--batch", "--skip-column-names",
                                           "-e", f"SELECT * FROM {self.table} WHERE id BETWEEN {lo} AND {hi}"),
                               stdout=f, check=True)
            paths.append(path)
        self.files[streams] = paths
        return paths

    def run(self, dst, streams):
        """(seconds, peak MiB) of loading the prepared files into a fresh keyed table on `dst`."""
        paths = self.prepare(streams)
        dst.execute(f"DROP TABLE IF EXISTS {self.table}_floor")
        dst.execute(f"CREATE TABLE {self.table}_floor {MY_TABLES[self.table]} ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
        t0 = time.monotonic()
        procs = [subprocess.Popen(mariadb_cmd(dst, "-e", TSV_LOAD.format(path=p, table=f"{self.table}_floor")),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for p in paths]
        _secs, peak = wait_all(procs)
        secs = time.monotonic() - t0
        got = dst.execute(f"SELECT COUNT(*) FROM {self.table}_floor")[0][0]
        assert got == self.rows, f"the floor loaded {got} of {self.rows} rows"
        dst.execute(f"DROP TABLE {self.table}_floor")
        return secs, peak

    def remove(self):
        for paths in self.files.values():
            for p in paths:
                p.unlink(missing_ok=True)
        self.dir.rmdir()


def best_alternating(runs, tools):
    """Runs every tool `runs` times, the order turned around each round, and
    keeps each tool's fastest run: {name: result}."""
    results = {}
    names = list(tools)
    for r in range(runs):
        for name in (names if r % 2 == 0 else list(reversed(names))):
            got = tools[name]()
            if name not in results or got[0] < results[name][0]:
                results[name] = got
    return results
