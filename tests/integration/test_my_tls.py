"""The MySQL ssl modes against a private MariaDB server with TLS off and the
shared one with TLS on: a mode that demands TLS never connects in clear, on
either client (the engine's own and the pooled one), as a source, as a
destination and for `read`; the refusal names the mode and the server."""
from __future__ import annotations

import pyarrow as pa
import pytest

import _quarry
from support import mariadb as mymod


@pytest.fixture(scope="module")
def plain_my(test_ca):
    """A MariaDB server started without TLS (have_ssl=DISABLED)."""
    srv = mymod.start(test_ca, tls=False)
    srv.execute("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))")
    srv.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    yield srv
    srv.stop()


@pytest.fixture
def pg_src(road):
    src, dst = road
    src.execute("CREATE TABLE t (id int PRIMARY KEY, v varchar(10))")
    src.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    return src, dst


def refusal(srv, mode: str) -> str:
    return f"mysql 127.0.0.1:{srv.port} offers no TLS, and ssl-mode={mode} demands it"


PLANES = {"raw": "1", "pooled": "0"}


@pytest.mark.parametrize("mode", ["required", "verify_identity"])
@pytest.mark.parametrize("plane", PLANES)
def test_a_mode_that_demands_tls_refuses_a_server_without_it(plain_my, pg_src, mode, plane, monkeypatch):
    monkeypatch.setenv("QUARRY_MY_RAW", PLANES[plane])
    src, dst = pg_src
    url = plain_my.url(**{"ssl-mode": mode})
    assert plain_my.execute("SHOW VARIABLES LIKE 'have_ssl'") == [("have_ssl", "DISABLED")]
    with pytest.raises(Exception) as as_source:
        _quarry.transfer(url, dst.url(), "t")
    assert refusal(plain_my, mode) in str(as_source.value)
    with pytest.raises(Exception) as as_read:
        pa.RecordBatchReader.from_stream(_quarry.read(url, "t")).read_all()
    assert refusal(plain_my, mode) in str(as_read.value)
    with pytest.raises(Exception) as as_destination:
        _quarry.transfer(src.url(), url, "t", dest_table="copied")
    assert refusal(plain_my, mode) in str(as_destination.value)
    assert plain_my.execute("SHOW TABLES LIKE 'copied'") == []


@pytest.mark.parametrize("plane", PLANES)
def test_required_encrypts_where_the_server_offers_tls(mariadb, pg_src, plane, monkeypatch):
    monkeypatch.setenv("QUARRY_MY_RAW", PLANES[plane])
    src, dst = pg_src
    # tls_user may log in only over TLS: every connection of these runs was encrypted.
    url = mariadb.url("tls_user", **{"ssl-mode": "required"})
    assert _quarry.transfer(src.url(), url, "t", dest_table="tls_t")[0] == 2
    assert _quarry.transfer(url, dst.url(), "tls_t")[0] == 2
    assert pa.RecordBatchReader.from_stream(_quarry.read(url, "tls_t")).read_all().num_rows == 2
    mariadb.execute("DROP TABLE tls_t")


def test_disabled_and_preferred_connect_in_clear_on_purpose(plain_my, pg_src, capfd):
    src, dst = pg_src
    assert _quarry.transfer(plain_my.url(**{"ssl-mode": "disabled"}), dst.url(), "t")[0] == 2
    assert _quarry.transfer(src.url(), plain_my.url(**{"ssl-mode": "disabled"}), "t", dest_table="copied")[0] == 2
    plain_my.execute("DROP TABLE copied")
    assert _quarry.transfer(plain_my.url(**{"ssl-mode": "preferred"}), dst.url(), "t")[0] == 2
    assert "this connection is NOT encrypted" in capfd.readouterr().err


# Every refusal of an ssl mode, at either end, names only modes that end takes.
SSL_MODE_REFUSALS = [
    ("source", "verify_ca",
     "ssl-mode=verify_ca is not available — it checks the certificate chain while skipping the hostname, which "
     "neither MySQL client here can express. Use verify_identity (chain AND hostname) or required (encrypt "
     "without verifying)."),
    ("destination", "verify-CA",
     "ssl-mode=verify_ca is not available — it checks the certificate chain while skipping the hostname, which "
     "neither MySQL client here can express. Use verify_identity (chain AND hostname) or required (encrypt "
     "without verifying)."),
    ("source", "strict",
     "ssl-mode=strict is not a MySQL ssl mode — use disabled, preferred, required or verify_identity"),
    ("destination", "strict",
     "ssl-mode=strict is not a MySQL ssl mode — use disabled, required or verify_identity"),
    ("destination", "preferred",
     "ssl-mode=preferred is not available for a MySQL DESTINATION — the client here connects with TLS or "
     "without it, with no attempt-and-fall-back. Choose disabled, required or verify_identity."),
]


@pytest.mark.parametrize("end,mode,text", SSL_MODE_REFUSALS)
def test_ssl_mode_refusals_recommend_only_modes_that_work(mariadb, pg_src, end, mode, text):
    src, dst = pg_src
    url = mariadb.url(**{"ssl-mode": mode})
    with pytest.raises(ValueError) as refused:
        if end == "source":
            _quarry.transfer(url, dst.url(), "t")
        else:
            _quarry.transfer(src.url(), url, "t")
    assert str(refused.value) == text
