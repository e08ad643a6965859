"""The BigQuery loader and finalization against the peer's fault switches: a
chunk answered 503, a short acknowledgement, a lost answer, a load job that
reports one row too many, a copy job that never ends or fails, and a session
URL on another host. Each run either lands every row exactly once or fails
with its error, leaving no staging table and the final table as it was."""
from __future__ import annotations

import collections

import pytest

import _quarry
from support.fixtures_bq_dst import dataset_url, set_faults

DS = "faults"
BIG = 300000  # rows of 96 hex characters: more than 8 MiB of gzip, so intermediate chunks go out


@pytest.fixture(scope="module")
def source(pg_road):
    src, _ = pg_road
    src.execute("DROP TABLE IF EXISTS small, big")
    src.execute("CREATE TABLE small (id bigint PRIMARY KEY, pad text)")
    src.execute("INSERT INTO small SELECT g, repeat('x', 20) FROM generate_series(1, 10) g")
    src.execute("CREATE TABLE big (id bigint PRIMARY KEY, pad text)")
    src.execute(f"INSERT INTO big SELECT g, md5(g::text) || md5((g + 1)::text) || md5((g + 2)::text) "
                f"FROM generate_series(1, {BIG}) g")
    return src


def url(peer, **params) -> str:
    return dataset_url(peer, DS) + "".join(f"&{k}={v}" for k, v in params.items())


fault = set_faults


def rows(peer, sql):
    return peer.fetch(sql)


def working(peer) -> list[str]:
    with peer.lock:
        return [r[0] for r in peer.db.execute(
            "SELECT table_name FROM duckdb_tables() WHERE schema_name = ? AND table_name LIKE '%__quarry_%'",
            [DS]).fetchall()]


def peer_state(peer) -> dict:
    return peer.handle("GET", "/_peer/state", b"", "")[1]


def seeded(peer, source, table):
    """The final table holding the 10 small rows before a failing run."""
    assert _quarry.transfer(source.url(), url(peer), "small", dest_table=table)[0] == 10
    peer.handle("POST", "/_peer/reset", b"", "")


def test_503s_are_retried_and_a_lost_answer_resumes_from_the_servers_offset(source, bq):
    fault(bq, chunk_faults=[{"chunk": 0, "status": 503, "times": 1}, {"chunk": 1, "status": 503, "times": 1}],
          faults=[{"method": "PUT", "contains": "upload_id", "when": "after", "times": 1},
                  # A throttled start of the upload is retried as well.
                  {"method": "POST", "contains": "uploadType=resumable", "status": 503, "times": 2,
                   "body": {"error": {"code": 503, "message": "backendError"}}}])
    assert _quarry.transfer(source.url(), url(bq), "big", parallel=1)[0] == BIG
    assert rows(bq, f"SELECT count(*), count(DISTINCT id) FROM {DS}.big") == [(BIG, BIG)]
    st = peer_state(bq)
    assert [e for e in st["upload_errors"] if not e.startswith("overlap")] == []
    assert working(bq) == []


def test_a_short_range_is_resumed_without_a_gap_or_a_duplicate(source, bq):
    fault(bq, short_range=[{"chunk": 0, "keep": 262144}])
    assert _quarry.transfer(source.url(), url(bq), "big", parallel=1)[0] == BIG
    assert rows(bq, f"SELECT count(*), count(DISTINCT id), sum(id) FROM {DS}.big") == [
        (BIG, BIG, BIG * (BIG + 1) // 2)]
    assert peer_state(bq)["upload_errors"] == []


def test_five_503s_in_a_row_fail_the_run_and_cancel_the_upload(source, bq):
    seeded(bq, source, "big")
    fault(bq, chunk_faults=[{"chunk": 0, "status": 503, "times": 5}])
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "big", parallel=1)
    assert str(failed.value).startswith("transfer: bigquery upload chunk unexpected status 503: ")
    assert peer_state(bq)["deleted_sessions"] >= 1
    assert rows(bq, f"SELECT count(*) FROM {DS}.big") == [(10,)]
    assert working(bq) == []


def test_a_refused_chunk_whose_answer_quotes_the_session_url_shows_no_upload_id(source, bq):
    """The session URL authorises its chunks by itself: the message quotes
    the answer without it."""
    seeded(bq, source, "small")
    fault(bq, faults=[{"method": "PUT", "contains": "upload_id", "status": 400, "echo": True, "times": 5}])
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    text = str(failed.value)
    assert text.startswith("transfer: bigquery upload chunk unexpected status 400: "), text
    assert "upload_id=<hidden>" in text, text
    ids = {p.split("upload_id=")[1].split("&")[0] for _, p, _ in peer_state(bq)["log"] if "upload_id=" in p}
    assert ids and not any(i in text for i in ids), (ids, text)
    assert rows(bq, f"SELECT count(*) FROM {DS}.small") == [(10,)]


def test_output_rows_off_by_one_is_refused(source, bq):
    seeded(bq, source, "small")
    fault(bq, rows_off=1)
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    text = str(failed.value)
    assert " landed 11 rows, worker sent 10 — refusing to continue on a partial load" in text
    assert text.startswith("transfer: bigquery load job ")
    assert rows(bq, f"SELECT count(*) FROM {DS}.small") == [(10,)]
    assert working(bq) == []


def test_a_copy_job_that_never_ends_is_cancelled_before_the_staging_is_deleted(source, bq):
    seeded(bq, source, "small")
    fault(bq, copy_polls=10**9)
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    assert "still running after 30 minutes" in str(failed.value)
    log = peer_state(bq)["log"]
    copy = next(i for i, (m, p, _) in enumerate(log) if m == "POST" and p.endswith("/jobs") and "/upload/" not in p)
    cancel = next(i for i, (m, p, _) in enumerate(log) if m == "POST" and p.split("?")[0].endswith("/cancel"))
    drops = [i for i, (m, p, _) in enumerate(log) if m == "DELETE" and "__quarry_staging" in p and i > copy]
    assert copy < cancel and drops and min(drops) > cancel
    assert working(bq) == []


def test_a_failing_copy_leaves_the_final_table_and_no_staging(source, bq):
    seeded(bq, source, "small")
    fault(bq, copy_error={"reason": "invalid", "message": "copy says no"})
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    assert "copy says no" in str(failed.value)
    assert rows(bq, f"SELECT count(*) FROM {DS}.small") == [(10,)]
    assert working(bq) == []


def test_a_session_on_another_host_gets_no_token(source, bq):
    port = bq.base.rsplit(":", 1)[1]
    fault(bq, session_origin=f"http://localhost:{port}")
    with pytest.raises(RuntimeError) as failed:
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    assert "the session Location is not on the upload endpoint's origin" in str(failed.value)
    assert not [p for m, p, _ in peer_state(bq)["log"] if m == "PUT"]
    assert working(bq) == []


# The state row's insert, as its job request carries it.
STATE_INSERT = "_quarry_state` (dest_table, source_id"


def resent_jobs(bq) -> list[str]:
    """The job ids whose insert was sent more than once."""
    sent = collections.Counter(job for m, p, job in peer_state(bq)["log"] if m == "POST" and p.endswith("/jobs")
                               and job)
    return [job for job, n in sent.items() if n > 1]


def test_a_state_write_whose_answer_was_lost_lands_once(source, bq):
    assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 10
    source.execute("INSERT INTO small VALUES (11, 'eleven')")
    try:
        bq.handle("POST", "/_peer/reset", b"", "")
        # The insert job runs, but its answer is a 503: the resend meets its own job id and adopts the job.
        fault(bq, faults=[{"method": "POST", "contains": "/jobs", "body_contains": STATE_INSERT, "when": "after",
                           "status": 503, "body": {"error": {"code": 503, "message": "backend error"}}}])
        assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 1
    finally:
        source.execute("DELETE FROM small WHERE id = 11")
    assert rows(bq, f"SELECT watermark, last_rows FROM {DS}._quarry_state ORDER BY synced_at") == [
        ("10", 10), ("11", 1)]
    # Sent again under its own id, which found the job that had run.
    assert len(resent_jobs(bq)) == 1


@pytest.mark.parametrize("what, body_contains", [("marker", "__quarry_lock"), ("state table", "_quarry_state")])
def test_a_failed_table_creation_is_not_taken_for_one_that_exists(source, bq, what, body_contains):
    # The request URL holds "409" (in the project), the answer is a 500: the
    # creation failed, whatever the message's digits say.
    project_url = dataset_url(bq, DS).replace(f"//{bq.project}/", "//proj-409117/")
    assert _quarry.transfer(source.url(), project_url, "small", mode="append")[0] == 10
    bq.handle("POST", "/_peer/reset", b"", "")
    with bq.lock:
        bq.db.execute(f'DROP TABLE IF EXISTS "{DS}"."_quarry_state"')
        bq.tables.pop((DS, "_quarry_state"), None)
    source.execute("INSERT INTO small VALUES (11, 'eleven')")
    try:
        fault(bq, faults=[{"method": "POST", "contains": "/tables", "body_contains": body_contains, "status": 500,
                           "body": {"error": {"code": 500, "message": "backend error", "errors": [
                               {"reason": "backendError", "message": "backend error"}]}}}])
        with pytest.raises(RuntimeError) as failed:
            _quarry.transfer(source.url(), project_url, "small", mode="append")
    finally:
        source.execute("DELETE FROM small WHERE id = 11")
    assert "500 Internal Server Error" in str(failed.value)
    if what == "marker":
        # No run loads unannounced: nothing moved.
        assert rows(bq, f"SELECT count(*) FROM {DS}.small") == [(10,)]
    assert working(bq) == []


def test_a_copy_whose_answer_was_lost_is_found_by_its_id_and_the_run_goes_on(source, bq):
    assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 10
    source.execute("INSERT INTO small VALUES (11, 'eleven')")
    try:
        bq.handle("POST", "/_peer/reset", b"", "")
        # The copy is committed, its answer lost on the way (twice: the client
        # sends a request again once when a reused connection dies).
        fault(bq, faults=[{"method": "POST", "contains": "/jobs", "body_contains": '"copy"', "when": "after",
                           "times": 2}])
        assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 1
    finally:
        source.execute("DELETE FROM small WHERE id = 11")
    assert rows(bq, f"SELECT count(*), count(DISTINCT id) FROM {DS}.small") == [(11, 11)]
    assert rows(bq, f"SELECT watermark, last_rows FROM {DS}._quarry_state ORDER BY synced_at") == [
        ("10", 10), ("11", 1)]
    # One job id throughout: the resent insert met the job it had made. The
    # only other job is the state row's insert.
    jobs = {job for m, p, job in peer_state(bq)["log"] if m == "POST" and p.endswith("/jobs") and job}
    assert len(jobs) == 2
    assert working(bq) == []


def test_a_copy_whose_wait_is_cut_off_is_ended_before_the_error(source, bq):
    seeded(bq, source, "small")
    # The copy runs for a while; the first look at it gets no answer (twice:
    # the client sends a request again once when a reused connection dies).
    fault(bq, copy_polls=3, faults=[{"method": "GET", "contains": "/jobs/quarry_cdc_", "times": 2}])
    with pytest.raises(RuntimeError):
        _quarry.transfer(source.url(), url(bq), "small", parallel=1)
    log = peer_state(bq)["log"]
    copy = next(i for i, (m, p, job) in enumerate(log) if m == "POST" and p.endswith("/jobs") and job)
    cancel = next(i for i, (m, p, _) in enumerate(log) if m == "POST" and p.split("?")[0].endswith("/cancel"))
    waited = [i for i, (m, p, _) in enumerate(log) if m == "GET" and "/jobs/" + log[copy][2] in p and i > cancel]
    drops = [i for i, (m, p, _) in enumerate(log) if m == "DELETE" and "__quarry_staging" in p and i > copy]
    # Cancelled, then waited for, before the staging tables go.
    assert copy < cancel < min(waited) < min(drops)
    assert working(bq) == []


def test_a_state_write_whose_connection_dropped_is_sent_again_and_lands_once(source, bq):
    assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 10
    source.execute("INSERT INTO small VALUES (11, 'eleven')")
    try:
        bq.handle("POST", "/_peer/reset", b"", "")
        # The insert job is committed and the connection closes before the answer
        # (twice: the client sends a request again once when a reused connection dies).
        fault(bq, faults=[{"method": "POST", "contains": "/jobs", "body_contains": STATE_INSERT, "when": "after",
                           "times": 2}])
        assert _quarry.transfer(source.url(), url(bq), "small", mode="append")[0] == 1
    finally:
        source.execute("DELETE FROM small WHERE id = 11")
    assert rows(bq, f"SELECT watermark, last_rows FROM {DS}._quarry_state ORDER BY synced_at") == [
        ("10", 10), ("11", 1)]
    assert len(resent_jobs(bq)) == 1
