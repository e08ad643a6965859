"""A private MariaDB server for the tests: mariadb-install-db into a temporary
folder, 127.0.0.1 on a free port and its own socket, the row binlog on, TLS
with the test CA, and logins for each authentication plugin the server offers.
"""
from __future__ import annotations

import itertools
import os
import secrets
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote, urlencode

from support import procs
from support.certs import TestCA

PREFIX = "quarry-my-"
SUPERUSER = "quarry"
DATABASE = "quarry"
_server_ids = itertools.count(1)

# Logins and their authentication plugin.
LOGINS = {
    "native_user": "mysql_native_password",
    "ed25519_user": "ed25519",
    "tls_user": "mysql_native_password",  # REQUIRE SSL
}


@dataclass
class MariaDbServer:
    base: Path
    port: int
    server_id: int
    ca: TestCA
    passwords: dict[str, str] = field(default_factory=dict)
    host: str = "127.0.0.1"
    has_ed25519: bool = False
    reaper: object = None
    process: subprocess.Popen | None = None

    @property
    def socket(self) -> Path:
        return self.base / "mysqld.sock"

    def url(self, user: str = SUPERUSER, db: str = DATABASE, host: str | None = None,
            **params: str) -> str:
        pw = self.passwords.get(user, "")
        auth = quote(user, safe="") + (":" + quote(pw, safe="") if pw else "")
        url = f"mysql://{auth}@{host or self.host}:{self.port}/{quote(db, safe='')}"
        return url + ("?" + urlencode(params) if params else "")

    def connect(self, user: str = SUPERUSER, db: str | None = DATABASE, **kw):
        import pymysql

        kw.setdefault("autocommit", True)
        kw.setdefault("charset", "utf8mb4")
        if not any(k.startswith("ssl") for k in kw):
            # Without TLS options PyMySQL tries TLS anyway, and makes each
            # session a TLS context of the machine's CA store (some 20 ms of
            # CPU) and a handshake: the tests' own plain sessions (a new one
            # for every execute) go without. A caller that names TLS options
            # gets what it names.
            kw["ssl_disabled"] = True
        return pymysql.connect(host=self.host, port=self.port, user=user,
                               password=self.passwords.get(user, ""), database=db, **kw)

    def execute(self, sql: str, args=None, db: str | None = DATABASE) -> list[tuple]:
        with self.connect(db=db) as conn, conn.cursor() as cur:
            cur.execute(sql, args)
            return list(cur.fetchall()) if cur.description else []

    def create_database(self, name: str) -> None:
        q = "`" + name.replace("`", "``") + "`"
        self.execute(f"DROP DATABASE IF EXISTS {q}", db=None)
        self.execute(f"CREATE DATABASE {q}", db=None)

    def env(self) -> dict[str, str]:
        return {
            "QUARRY_TEST_MY_URL": self.url(),
            "QUARRY_TEST_MY_HOST": self.host,
            "QUARRY_TEST_MY_PORT": str(self.port),
            "QUARRY_TEST_MY_CA": str(self.ca.ca_file),
            **{f"QUARRY_TEST_MY_URL_{u.upper()}": self.url(u) for u in self.passwords
               if u != SUPERUSER},
        }

    def stop(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.wait()
        stop_leftover(self.base)
        procs.remove_tree(self.base)


def stop_leftover(base: Path) -> None:
    procs.kill_pidfile(base / "mysqld.pid")


def start(ca: TestCA, tls: bool = True, extra_args: tuple[str, ...] = ()) -> MariaDbServer:
    """A server with TLS on the test CA, or with TLS off (have_ssl=DISABLED);
    `extra_args` are further server options (lower_case_table_names, …)."""
    for old in procs.leftovers(PREFIX):
        stop_leftover(old)
        procs.remove_tree(old)

    base = procs.make_base(PREFIX)
    reaper = procs.start_reaper("mariadb", base)
    srv = None
    try:
        srv = _start_in(base, ca, reaper, tls, extra_args)
        return srv
    except BaseException:
        if srv is not None and srv.process is not None:
            srv.process.kill()
        stop_leftover(base)
        procs.remove_tree(base)
        raise


def _user() -> str:
    import pwd

    return pwd.getpwuid(os.geteuid()).pw_name


def _start_in(base: Path, ca: TestCA, reaper, tls: bool, extra_args: tuple[str, ...] = ()) -> MariaDbServer:
    data = base / "data"
    # Temporary tables live in the server's own folder, for the bootstrap too:
    # every mariadbd that starts deletes the "#sql*" files it finds in its
    # tmpdir, so a bootstrap beside another process's would lose its own
    # temporary tables from under it (and anything tidying the machine's /tmp
    # would do the same to a running query).
    tmp = base / "tmp"
    tmp.mkdir(exist_ok=True)
    procs.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}", f"--user={_user()}",
               "--auth-root-authentication-method=normal", "--skip-test-db", f"--tmpdir={tmp}"])
    server_id = (os.getpid() % 100000) * 100 + next(_server_ids)
    srv = MariaDbServer(base=base, port=0, server_id=server_id, ca=ca, reaper=reaper)
    tls_args = ([f"--ssl-ca={ca.ca_file}", f"--ssl-cert={ca.server_cert}", f"--ssl-key={ca.server_key}"]
                if tls else ["--skip-ssl"])
    for attempt in range(5):
        srv.port = procs.free_port()
        log = base / "err.log"
        srv.process = subprocess.Popen([
            "mariadbd", "--no-defaults", f"--datadir={data}", f"--user={_user()}",
            f"--port={srv.port}", "--bind-address=127.0.0.1", f"--socket={srv.socket}",
            f"--pid-file={base / 'mysqld.pid'}", f"--log-bin={data / 'binlog'}", f"--tmpdir={tmp}",
            "--binlog-format=ROW", "--binlog-row-image=FULL", f"--server-id={server_id}",
            "--binlog-checksum=CRC32", "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_unicode_ci", "--local-infile=1", *tls_args,
            "--innodb-buffer-pool-size=128M", "--innodb-flush-log-at-trx-commit=0",
            "--max-connections=300", "--skip-name-resolve", f"--log-error={log}",
            # Rows past the protocol's 16 MiB packet size are part of the tests.
            "--max-allowed-packet=64M", *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready() -> bool:
            if srv.process.poll() is not None:
                raise RuntimeError("mariadbd exited")
            return subprocess.run(["mariadb", "--no-defaults", "-uroot", f"-S{srv.socket}",
                                   "-e", "select 1"], capture_output=True).returncode == 0

        try:
            procs.wait_until(ready, 60, "mariadbd")
            break
        except (RuntimeError, TimeoutError):
            text = log.read_text(errors="replace") if log.exists() else ""
            srv.process.kill()
            srv.process.wait()
            if "Address already in use" not in text or attempt == 4:
                raise RuntimeError(f"mariadbd did not start:\n{text[-2000:]}")

    _create_logins(srv, tls)
    return srv


def _root_sql(srv: MariaDbServer, sql: str) -> None:
    procs.run(["mariadb", "--no-defaults", "-uroot", f"-S{srv.socket}", "-e", sql])


def _create_logins(srv: MariaDbServer, tls: bool) -> None:
    srv.passwords[SUPERUSER] = secrets.token_hex(12)
    stmts = [
        f"CREATE DATABASE {DATABASE}",
        f"CREATE USER {SUPERUSER}@'%' IDENTIFIED VIA mysql_native_password "
        f"USING PASSWORD('{srv.passwords[SUPERUSER]}')",
        f"GRANT ALL PRIVILEGES ON *.* TO {SUPERUSER}@'%' WITH GRANT OPTION",
    ]
    try:
        _root_sql(srv, "INSTALL SONAME 'auth_ed25519'")
        srv.has_ed25519 = True
    except RuntimeError:
        srv.has_ed25519 = False
    for user, plugin in LOGINS.items():
        if (plugin == "ed25519" and not srv.has_ed25519) or (user == "tls_user" and not tls):
            continue
        pw = srv.passwords[user] = secrets.token_hex(12)
        require = " REQUIRE SSL" if user == "tls_user" else ""
        stmts += [
            f"CREATE USER {user}@'%' IDENTIFIED VIA {plugin} USING PASSWORD('{pw}'){require}",
            f"GRANT ALL PRIVILEGES ON {DATABASE}.* TO {user}@'%'",
        ]
    _root_sql(srv, ";\n".join(stmts))
