"""A private PostgreSQL server for the tests: initdb into a temporary folder,
127.0.0.1 on a free port, logical replication on, TLS with the test CA, and one
login per authentication method.
"""
from __future__ import annotations

import contextlib
import secrets
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote, urlencode

from support import procs
from support.certs import TestCA

PREFIX = "quarry-pg-"
SUPERUSER = "quarry"
DATABASE = "quarry"

# Logins and how pg_hba.conf lets each one in over TCP.
LOGINS = {
    "scram_user": "scram-sha-256",
    "md5_user": "md5",            # password stored as MD5
    "plain_user": "password",     # cleartext password
    "trust_user": "trust",
    "ssl_user": "scram-sha-256",  # hostssl only
    "repl_user": "scram-sha-256", # REPLICATION
}


def bindir() -> Path:
    """The newest server binaries Debian installed."""
    versions = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"),
                      key=lambda p: int(p.parent.parent.name))
    if not versions:
        raise RuntimeError("no PostgreSQL server binaries under /usr/lib/postgresql")
    return versions[-1].parent


@dataclass
class PgServer:
    base: Path
    port: int
    ca: TestCA
    passwords: dict[str, str] = field(default_factory=dict)
    host: str = "127.0.0.1"
    reaper: object = None

    @property
    def data(self) -> Path:
        return self.base / "data"

    def url(self, user: str = SUPERUSER, db: str = DATABASE, host: str | None = None,
            scheme: str = "postgres", **params: str) -> str:
        """A connection URL for `user` (its password included)."""
        pw = self.passwords.get(user, "")
        auth = quote(user, safe="") + (":" + quote(pw, safe="") if pw else "")
        url = f"{scheme}://{auth}@{host or self.host}:{self.port}/{quote(db, safe='')}"
        return url + ("?" + urlencode(params) if params else "")

    def conninfo(self, user: str = SUPERUSER, db: str = DATABASE, **params: str) -> str:
        return self.url(user, db, scheme="postgresql", **params)

    def connect(self, user: str = SUPERUSER, db: str = DATABASE, autocommit: bool = True, **params):
        import psycopg

        params.setdefault("sslmode", "disable")
        if user == SUPERUSER and params == {"sslmode": "disable"}:
            # The tests' own plain sessions (a new one for every execute)
            # go through the server's socket, which trusts its local users:
            # over TCP each would spend milliseconds of CPU on the SCRAM
            # exchange. What the engine is given (url, conninfo) stays TCP
            # with a password.
            return psycopg.connect(host=str(self.base), port=self.port, user=user, dbname=db,
                                   autocommit=autocommit)
        return psycopg.connect(self.conninfo(user, db, **params), autocommit=autocommit)

    def execute(self, sql: str, params=None, db: str = DATABASE) -> list[tuple]:
        with self.connect(db=db) as conn:
            cur = conn.execute(sql, params)
            return cur.fetchall() if cur.description else []

    def create_database(self, name: str) -> None:
        from psycopg import sql

        with self.connect(db="postgres") as conn:
            conn.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(name)))
            conn.execute(sql.SQL("CREATE DATABASE {} OWNER {}").format(
                sql.Identifier(name), sql.Identifier(SUPERUSER)))

    @contextlib.contextmanager
    def certificate(self, which: str):
        """Serve another certificate for a while: "wrong" (CN wrong.example) or "server"."""
        cert, key = {"wrong": (self.ca.wrong_cert, self.ca.wrong_key),
                     "server": (self.ca.server_cert, self.ca.server_key)}[which]
        self._set_certificate(cert, key)
        try:
            yield
        finally:
            self._set_certificate(self.ca.server_cert, self.ca.server_key)

    def _set_certificate(self, cert: Path, key: Path) -> None:
        for src, name in ((cert, "cur.pem"), (key, "cur.key")):
            dst = self.base / name
            dst.write_bytes(src.read_bytes())
            dst.chmod(0o600)
            procs.chown_tree(dst, "postgres")
        self.execute("SELECT pg_reload_conf()")

    def env(self) -> dict[str, str]:
        """What the C++ live tests read to find this server."""
        return {
            "QUARRY_TEST_PG_URL": self.url(),
            "QUARRY_TEST_PG_HOST": self.host,
            "QUARRY_TEST_PG_PORT": str(self.port),
            "QUARRY_TEST_PG_CA": str(self.ca.ca_file),
            **{f"QUARRY_TEST_PG_URL_{u.upper()}": self.url(u) for u in LOGINS},
        }

    def restart(self, **settings: str | None) -> None:
        """Sets (None: resets) server settings that take a restart, with
        ALTER SYSTEM, and restarts the server on the same port."""
        from psycopg import sql

        for name, value in settings.items():
            stmt = (sql.SQL("ALTER SYSTEM RESET {}").format(sql.Identifier(name)) if value is None else
                    sql.SQL("ALTER SYSTEM SET {} = {}").format(sql.Identifier(name), sql.Literal(value)))
            self.execute(stmt)
        res = subprocess.run(_pg_ctl(self.base, "-w", "-t", "60", "-m", "fast", "-l", str(self.base / "server.log"),
                                     "restart"), capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"pg_ctl restart failed: {res.stdout}{res.stderr}")

    def stop(self) -> None:
        stop_leftover(self.base)
        procs.remove_tree(self.base)


def _pg_ctl(base: Path, *args: str) -> list[str]:
    return procs.as_user("postgres", [str(bindir() / "pg_ctl"), "-D", str(base / "data"), *args])


def stop_leftover(base: Path) -> None:
    if (base / "data" / "postmaster.pid").exists():
        subprocess.run(_pg_ctl(base, "-m", "immediate", "stop"), capture_output=True)


def start(ca: TestCA) -> PgServer:
    for old in procs.leftovers(PREFIX):
        stop_leftover(old)
        procs.remove_tree(old)

    base = procs.make_base(PREFIX)
    reaper = procs.start_reaper("pg", base)
    try:
        return _start_in(base, ca, reaper)
    except BaseException:
        stop_leftover(base)
        procs.remove_tree(base)
        raise


def _start_in(base: Path, ca: TestCA, reaper) -> PgServer:
    passwords = {SUPERUSER: secrets.token_hex(12)}
    passwords.update({u: secrets.token_hex(12) for u in LOGINS if u != "trust_user"})
    pwfile = base / "pwfile"
    pwfile.write_text(passwords[SUPERUSER] + "\n")
    procs.chown_tree(base, "postgres")

    procs.run(procs.as_user("postgres", [
        str(bindir() / "initdb"), "-D", str(base / "data"), "-U", SUPERUSER,
        "--auth=scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8", "--locale=C.UTF-8", "-N"]))
    pwfile.unlink()

    srv = PgServer(base=base, port=0, ca=ca, passwords=passwords, reaper=reaper)
    for src, name in ((ca.server_cert, "cur.pem"), (ca.server_key, "cur.key")):
        (base / name).write_bytes(src.read_bytes())
        (base / name).chmod(0o600)
    (base / "data" / "pg_hba.conf").write_text(_HBA)
    procs.chown_tree(base, "postgres")

    for attempt in range(5):
        srv.port = procs.free_port()
        with open(base / "data" / "postgresql.auto.conf", "w") as conf:
            conf.write(_conf(base, srv.port))
        res = subprocess.run(
            _pg_ctl(base, "-w", "-t", "60", "-l", str(base / "server.log"), "start"),
            capture_output=True, text=True)
        if res.returncode == 0:
            break
        log = (base / "server.log").read_text(errors="replace") if (base / "server.log").exists() else ""
        if "could not bind" not in log or attempt == 4:
            raise RuntimeError(f"pg_ctl start failed: {res.stdout}{res.stderr}\n{log[-2000:]}")

    _create_logins(srv)
    return srv


def _conf(base: Path, port: int) -> str:
    return f"""
port = {port}
listen_addresses = '127.0.0.1'
unix_socket_directories = '{base}'
max_connections = 300
shared_buffers = 128MB
wal_level = logical
max_replication_slots = 20
max_wal_senders = 20
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = on
ssl_cert_file = '{base}/cur.pem'
ssl_key_file = '{base}/cur.key'
log_min_messages = warning
"""


_HBA = """# quarry test server
local     all          all                        trust
host      all          trust_user   127.0.0.1/32  trust
host      all          md5_user     127.0.0.1/32  md5
host      all          plain_user   127.0.0.1/32  password
hostssl   all          ssl_user     127.0.0.1/32  scram-sha-256
hostnossl all          ssl_user     127.0.0.1/32  reject
host      replication  repl_user    127.0.0.1/32  scram-sha-256
host      all          all          127.0.0.1/32  scram-sha-256
"""


def _create_logins(srv: PgServer) -> None:
    from psycopg import sql

    with srv.connect(db="postgres") as conn:
        conn.execute(sql.SQL("CREATE DATABASE {} OWNER {}").format(
            sql.Identifier(DATABASE), sql.Identifier(SUPERUSER)))
        for user, method in LOGINS.items():
            pw = srv.passwords.get(user)
            conn.execute("SET password_encryption = " + ("'md5'" if method == "md5" else "'scram-sha-256'"))
            extra = sql.SQL(" REPLICATION") if user == "repl_user" else sql.SQL("")
            if pw is None:
                conn.execute(sql.SQL("CREATE ROLE {} LOGIN").format(sql.Identifier(user)) + extra)
            else:
                conn.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                    sql.Identifier(user), sql.Literal(pw)) + extra)
        conn.execute("RESET password_encryption")
    with srv.connect() as conn:
        for user in LOGINS:
            conn.execute(sql.SQL("GRANT ALL ON SCHEMA public TO {}").format(sql.Identifier(user)))
