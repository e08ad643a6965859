"""The engine's own PostgreSQL client against the private PostgreSQL server:
logins, TLS modes and certificate trust, COPY OUT compared byte for byte with
libpq's PQgetCopyData."""
from __future__ import annotations

import re

import pytest

WRONG_NAME_HINT = (" — sslmode=verify-full checked the chain against {} and the hostname against the "
                   "certificate. If the CA is right, the name you connected to is probably not one the "
                   "certificate carries.")
BUNDLED_HINT = (" — sslmode=verify-full checks the chain against the bundled trust anchors and the hostname "
                "against the certificate. For a PRIVATE CA, point sslrootcert= at its PEM file; sslmode=require "
                "encrypts without verifying, which is a different thing and worth choosing deliberately.")
SSL_IN_USE = "select ssl, current_user from pg_stat_ssl where pid = pg_backend_pid()"


@pytest.mark.parametrize("user,params,env,ssl", [
    ("scram_user", {}, {}, "t"),                              # no sslmode: TLS when offered
    ("scram_user", {"sslmode": "disable"}, {}, "f"),
    ("trust_user", {"sslmode": "prefer"}, {}, "t"),
    ("md5_user", {"sslmode": "verify-full", "sslrootcert": "CA"}, {}, "t"),
    ("md5_user", {"sslmode": "require"}, {"QUARRY_ALLOW_INSECURE_AUTH": "1"}, "t"),
    ("plain_user", {"sslmode": "verify-full", "sslrootcert": "CA"}, {}, "t"),
    ("ssl_user", {"sslmode": "require"}, {}, "t"),
])
def test_logins(pg, pgwire_probe, user, params, env, ssl):
    params = {k: (str(pg.ca.ca_file) if v == "CA" else v) for k, v in params.items()}
    res = pgwire_probe(pg.url(user, **params), "--query", SSL_IN_USE, env=env)
    assert res.rows == [f"{ssl}\t{user}"], res.lines


@pytest.mark.parametrize("user", ["md5_user", "plain_user"])
def test_password_downgrade_refused_on_an_unverified_channel(pg, pgwire_probe, user):
    res = pgwire_probe(pg.url(user, sslmode="require"))
    what = "MD5 password" if user == "md5_user" else "cleartext password"
    assert res.error.startswith(f"walsender: the server asked for a {what}, which exposes the password")
    assert pg.passwords[user] not in "\n".join(res.lines)


def test_wrong_password_is_the_servers_error(pg, pgwire_probe):
    url = pg.url("scram_user").replace(pg.passwords["scram_user"], "not-the-password")
    res = pgwire_probe(url)
    assert res.error == 'server error 28P01: password authentication failed for user "scram_user"'


def test_wrong_name_certificate(pg, pgwire_probe):
    ca = str(pg.ca.ca_file)
    with pg.certificate("wrong"):
        accepted = pgwire_probe(pg.url("scram_user", sslmode="require"), "--query", SSL_IN_USE)
        refused = pgwire_probe(pg.url("scram_user", sslmode="verify-full", sslrootcert=ca))
        refused_localhost = pgwire_probe(pg.url("scram_user", host="localhost", sslmode="verify-full",
                                                sslrootcert=ca))
        refused_system = pgwire_probe(pg.url("scram_user", sslmode="verify-full"), env={"SSL_CERT_FILE": ca})
    assert accepted.rows == ["t\tscram_user"]
    for res in (refused, refused_localhost):
        assert res.error_kind == "Transfer"
        assert re.fullmatch(r"postgres tls handshake: .*mismatch" + re.escape(WRONG_NAME_HINT.format(ca)),
                            res.error), res.error
    assert refused_system.error.endswith(BUNDLED_HINT)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_verify_full_with_the_test_ca(pg, pgwire_probe, host):
    # 127.0.0.1 verifies against the certificate's IP address name.
    ca = str(pg.ca.ca_file)
    res = pgwire_probe(pg.url("scram_user", host=host, sslmode="verify-full", sslrootcert=ca), "--query", SSL_IN_USE)
    assert res.rows == ["t\tscram_user"], res.lines
    # The system trust store, pointed at the test CA.
    res = pgwire_probe(pg.url("scram_user", host=host, sslmode="verify-full"), "--query", SSL_IN_USE,
                       env={"SSL_CERT_FILE": ca})
    assert res.rows == ["t\tscram_user"], res.lines


def test_verify_full_without_trust_fails_with_the_hint(pg, pgwire_probe, tmp_path):
    res = pgwire_probe(pg.url("scram_user", sslmode="verify-full"), env={"SSL_CERT_FILE": str(tmp_path / "none")})
    assert res.error.startswith("postgres tls handshake: ") and res.error.endswith(BUNDLED_HINT)


def test_root_certificate_files(pg, pgwire_probe, tmp_path):
    missing = str(tmp_path / "missing.pem")
    res = pgwire_probe(pg.url("scram_user", sslmode="verify-full", sslrootcert=missing))
    assert (res.error_kind, res.error) == ("InvalidInput", f"sslrootcert {missing}: No such file or directory (os error 2)")
    # Encryption without verification never opens the file.
    assert pgwire_probe(pg.url("scram_user", sslmode="require", sslrootcert=missing)).connected
    key_only = str(pg.ca.server_key)
    res = pgwire_probe(pg.url("scram_user", sslmode="verify-full", sslrootcert=key_only))
    assert res.error == (f"sslrootcert {key_only} contains no CERTIFICATE block — an empty trust store would "
                         "verify nothing, so this is refused rather than accepted")
    # A bundle with a private key and comments around two certificates.
    bundle = tmp_path / "bundle.pem"
    bundle.write_text("# test bundle\n" + pg.ca.server_key.read_text() + pg.ca.wrong_cert.read_text() +
                      "between\n" + pg.ca.ca_file.read_text())
    res = pgwire_probe(pg.url("scram_user", sslmode="verify-full", sslrootcert=str(bundle)), "--query", "select 1")
    assert res.rows == ["1"], res.lines


def test_percent_encoded_database_name(pg, pgwire_probe):
    pg.create_database("my db")
    res = pgwire_probe(pg.url("quarry", db="my db", sslmode="disable"), "--query", "select current_database()")
    assert res.rows == ["my db"], res.lines


def test_replication_connection_with_work_memory(pg, pgwire_probe):
    res = pgwire_probe(pg.url("repl_user"), "--replication", "--query", "SHOW logical_decoding_work_mem",
                       env={"QUARRY_DECODE_WORKMEM": " 48MB "})
    assert res.rows == ["48MB"], res.lines
    res = pgwire_probe(pg.url("repl_user"), "--replication", "--query", "IDENTIFY_SYSTEM")
    assert len(res.rows) == 1 and len(res.rows[0].split("\t")) == 4


# --- COPY OUT -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def copy_table(pg):
    """About 300 MB of binary COPY: a million rows of mixed types."""
    pg.execute("DROP TABLE IF EXISTS pgwire_big")
    pg.execute("""CREATE UNLOGGED TABLE pgwire_big AS
                  SELECT g AS id, repeat(md5(g::text), 8) AS payload, g * 1.5 AS amount,
                         CASE WHEN g % 7 = 0 THEN NULL ELSE now() END AS at
                  FROM generate_series(1, 1000000) g""")
    yield "pgwire_big"
    pg.execute("DROP TABLE pgwire_big")


def test_copy_out_matches_libpq_and_leaves_the_connection_usable(pg, pgwire_probe, copy_table):
    stmt = f"COPY {copy_table} TO STDOUT (FORMAT binary)"
    url = pg.url("scram_user", sslmode="disable")
    pg.execute(f"GRANT SELECT ON {copy_table} TO scram_user")
    res = pgwire_probe(url, "--copy", stmt, "--copy-window", stmt, "--libpq-copy", stmt, "--query", "select 42")
    assert not res.errors, res.lines
    assert len(res.copies) == 3 and len(set(res.copies)) == 1, res.copies
    size = int(res.copies[0].split()[0].removeprefix("bytes="))
    assert size > 250_000_000
    assert res.rows == ["42"]


def test_copy_out_over_tls_matches_libpq(pg, pgwire_probe):
    stmt = ("COPY (SELECT g, md5(g::text), g % 3 = 0 FROM generate_series(1, 300000) g) "
            "TO STDOUT (FORMAT binary)")
    url = pg.url("scram_user", sslmode="require")
    res = pgwire_probe(url, "--copy", stmt, "--copy-window", stmt, "--libpq-copy", stmt)
    assert len(res.copies) == 3 and len(set(res.copies)) == 1, res.lines


@pytest.mark.parametrize("reader", ["--copy", "--copy-window"])
def test_copy_out_error_mid_stream(pg, pgwire_probe, reader):
    stmt = ("COPY (SELECT CASE WHEN g = 150000 THEN 1 / 0 ELSE g END, repeat('x', 100) "
            "FROM generate_series(1, 200000) g) TO STDOUT")
    res = pgwire_probe(pg.url("scram_user", sslmode="disable"), reader, stmt, "--query", "select 7",
                       reader, "COPY (SELECT 1) TO STDOUT")
    assert res.lines[1:] == ["error Transfer server error 22012: division by zero", "row 7", "done",
                             "copy bytes=2 sha256=4355a46b19d348dc2f57c046f8ef63d4538ebb936000f3c9ee954a27460dd865"]
