"""The private test servers are what the other tests assume."""
import psycopg
import pymysql
import pytest

from support import mariadb as mymod
from support import pg as pgmod


@pytest.mark.parametrize("user", sorted(pgmod.LOGINS))
def test_pg_logins(pg, user):
    sslmode = "require" if user == "ssl_user" else "disable"
    with pg.connect(user=user, sslmode=sslmode) as conn:
        assert conn.execute("select current_user").fetchone()[0] == user


def test_pg_methods_as_configured(pg):
    rows = dict(pg.execute("select rolname, left(rolpassword, 6) from pg_authid "
                           "where rolname like '%\\_user'"))
    assert rows["md5_user"].startswith("md5")
    assert rows["scram_user"].startswith("SCRAM-")
    assert rows["trust_user"] is None
    with pytest.raises(psycopg.OperationalError):
        pg.connect(user="ssl_user", sslmode="disable")
    with pytest.raises(psycopg.OperationalError):
        pg.connect(user="scram_user", password="wrong")


def test_pg_tls_and_replication(pg):
    with pg.connect(sslmode="verify-full", sslrootcert=str(pg.ca.ca_file), host="localhost") as conn:
        assert conn.execute("select ssl from pg_stat_ssl where pid = pg_backend_pid()").fetchone()[0]
    assert pg.execute("show wal_level") == [("logical",)]
    assert int(pg.execute("show max_replication_slots")[0][0]) >= 10
    assert int(pg.execute("show max_wal_senders")[0][0]) >= 10
    assert pg.execute("select rolreplication from pg_roles where rolname = 'repl_user'") == [(True,)]
    with pg.connect(user="repl_user", replication="database") as conn:
        assert conn.execute("IDENTIFY_SYSTEM").fetchone()[0]


def test_pg_wrong_name_certificate(pg):
    with pg.certificate("wrong"):
        with pytest.raises(psycopg.OperationalError):
            pg.connect(sslmode="verify-full", sslrootcert=str(pg.ca.ca_file), host="localhost")
        with pg.connect(sslmode="require") as conn:
            assert conn.execute("select 1").fetchone() == (1,)
    with pg.connect(sslmode="verify-full", sslrootcert=str(pg.ca.ca_file), host="localhost"):
        pass


def test_mariadb_logins(mariadb):
    # The logins the server was made with; other tests add their own, with
    # rights on their own databases only.
    for user in [u for u in (mymod.SUPERUSER, *mymod.LOGINS) if u in mariadb.passwords]:
        ssl = {"ssl": {"ca": str(mariadb.ca.ca_file)}} if user == "tls_user" else {}
        with mariadb.connect(user=user, **ssl) as conn, conn.cursor() as cur:
            cur.execute("select current_user()")
            assert cur.fetchone()[0].startswith(user + "@")
    with pytest.raises(pymysql.err.OperationalError):
        mariadb.connect(user="tls_user", ssl_disabled=True)


def test_mariadb_binlog_and_tls(mariadb):
    settings = dict(mariadb.execute(
        "show global variables where variable_name in ('log_bin', 'binlog_format', "
        "'binlog_row_image', 'server_id', 'binlog_checksum', 'character_set_server', "
        "'local_infile', 'have_ssl')"))
    assert settings["log_bin"] == "ON"
    assert settings["binlog_format"] == "ROW"
    assert settings["binlog_row_image"] == "FULL"
    assert int(settings["server_id"]) > 0
    assert settings["binlog_checksum"] == "CRC32"
    assert settings["character_set_server"] == "utf8mb4"
    assert settings["local_infile"] == "ON"
    assert settings["have_ssl"] == "YES"
    assert mariadb.execute("show master status")
