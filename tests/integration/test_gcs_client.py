"""The Cloud Storage client against the local Cloud Storage peer: listing over
pages, deletion, uploads in one request and in resumable chunks (every answer
a chunk can get), compose and rewrite, the retry ladder, names encoded into
paths, and no token, assertion or key in any output."""
from __future__ import annotations

import urllib.parse

import pytest

from support.fixtures_gcs import pattern

MiB = 1 << 20
CHUNK = 8 * MiB


def requests(gcs, method=None):
    return [e for e in gcs.log if method is None or e["method"] == method]


def test_listing_over_pages_and_deletion(gcs, probe):
    names = [f"run/{n}" for n in ["a", "b/c", "d e", "\u00e9t\u00e9", "f+g", "h", "i"]] + ["other/x"]
    for n in names:
        gcs.put(n, b"x")
    gcs.page_size = 3
    out = probe("--list", "run/")
    assert out[0] == "names 7"
    assert [line[5:] for line in out[1:]] == sorted(n for n in names if n.startswith("run/"))
    lists = requests(gcs, "GET")
    assert len(lists) == 3
    tokens = [dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(e["path"]).query)).get("pageToken") for e in lists]
    assert tokens[0] is None and all(tokens[1:])
    # The page token travels encoded: its "=" and "/" never stand bare in the query.
    for e in lists[1:]:
        raw = urllib.parse.urlsplit(e["path"]).query.split("pageToken=")[1]
        assert "=" not in raw and "/" not in raw and "+" not in raw
    assert all("fields=items(name,updated),nextPageToken" in e["path"] for e in lists)

    gcs.reset()
    assert probe("--delete", "run/b/c", "--delete", "run/missing", "--list", "run/b") == ["ok", "ok", "names 0"]
    assert "run/b/c" not in gcs.objects()
    assert [e["path"].split("/o/")[1] for e in requests(gcs, "DELETE")] == ["run%2Fb%2Fc", "run%2Fmissing"]


def test_an_empty_listing_has_no_items(gcs, probe):
    assert probe("--list", "nothing/") == ["names 0"]


_AT = "2026-01-02T03:04:05.678Z"


@pytest.mark.parametrize("item, why", [
    ({"name": "run/a"}, "without its time"),
    ({"name": "run/a", "updated": "yesterday"}, "whose time is no RFC 3339 time"),
    ({"updated": _AT}, "without its name"),
    ({"name": 7, "updated": _AT}, "without its name"),
    ("run/a", "that is no object"),
])
def test_a_listing_item_that_does_not_say_its_name_and_time_fails_the_listing(gcs, probe, item, why):
    """The lease reads the times and the run removes what a listing names:
    an item is read whole or the listing fails quoting it."""
    import json

    good = {"name": "run/b", "updated": _AT}
    gcs.faults = [{"method": "GET", "answer": {"kind": "storage#objects", "items": [good, item]}}]
    assert probe("--list", "run/") == [f"error Transfer gcs list of 'run/': an item {why}: "
                                       + json.dumps(item, separators=(",", ":"))]


@pytest.mark.parametrize("name", ["other/run/a", "run", "ru"])
def test_a_listing_that_names_an_object_outside_its_prefix_fails(gcs, probe, name):
    gcs.faults = [{"method": "GET", "answer": {"items": [{"name": "run/b", "updated": _AT},
                                                         {"name": name, "updated": _AT}]}}]
    assert probe("--list", "run/") == [
        f"error Transfer gcs list of 'run/' answered with the key '{name}', which is outside it — the endpoint "
        "does not list as the service does; nothing outside the folder was touched"]


@pytest.mark.parametrize("fault, tries, result", [
    ([{"status": 503, "times": 2}], 3, ["wait 500", "wait 1000", "names 0"]),
    ([{"status": 503, "times": 3, "body": "  backend down\n"}], 3,
     ["wait 500", "wait 1000", "error Transfer gcs list (503 Service Unavailable): "]),
    ([{"status": 403, "times": 3}], 1, ["error Transfer gcs list (403 Forbidden): "]),
    ([{"status": 404, "times": 3}], 1, ["error Transfer gcs list (404 Not Found): "]),
    ([{"status": None, "times": 3}], 3, ["wait 500", "wait 1000", "error Transfer gcs list: "]),
    # The service's rate limits ride the same ladder.
    ([{"status": 429, "times": 2}], 3, ["wait 500", "wait 1000", "names 0"]),
    ([{"status": 429, "times": 1}, {"status": 503, "times": 1}], 3, ["wait 500", "wait 1000", "names 0"]),
    ([{"status": 429, "times": 3}], 3,
     ["wait 500", "wait 1000", "error Transfer gcs list (429 Too Many Requests): "]),
], ids=["503-503-200", "503x3", "403", "404", "dropped-x3", "429-429-200", "429-503-200", "429x3"])
def test_retry_ladder(gcs, probe, fault, tries, result):
    gcs.faults = [{"method": "GET", "contains": "/o?", **f} for f in fault]
    out = probe("--list", "p/")
    assert out[:-1] == result[:-1]
    assert out[-1].startswith(result[-1])
    if fault[0].get("body"):
        assert out[-1].endswith('"message": "  backend down\\n", "errors": [{"message": "  backend down\\n", '
                                '"domain": "global", "reason": "fault"}]}}')
    assert len(requests(gcs, "GET")) == tries


def test_retry_waits_sleep_scaled(gcs, probe):
    # The waits themselves, shortened by the test setting, not just announced.
    gcs.faults = [{"method": "GET", "contains": "/o?", "status": 503, "times": 2}]
    assert probe("--list", "p/", env={"GCS_PROBE_SLEEP": "1", "QUARRY_TEST_SLEEP_SCALE": "100"}) == ["names 0"]
    assert len(requests(gcs, "GET")) == 3


def test_uploads_in_one_request_and_names_encoded(gcs, probe):
    name = "dir/a b/\u00e9t\u00e9 #1?.txt"
    assert probe("--upload", name, "hello", "--upload", "run/.lock", "") == ["ok", "ok"]
    assert gcs.objects() == {name: b"hello", "run/.lock": b""}
    posts = [e["path"] for e in requests(gcs, "POST")]
    assert posts[0].endswith("/upload/storage/v1/b/quarry-test/o?uploadType=media&name="
                             "dir%2Fa%20b%2F%C3%A9t%C3%A9%20%231%3F.txt")
    # A bucket written with escapes is no bucket's name: refused before any
    # request, it never reaches a path that could climb out of /b/.
    logged = len(gcs.log)
    out = probe("--list", "", url=gcs.url(bucket="%2e%2e"))
    assert out == ["error InvalidInput gcs url: '%2e%2e' is not a Cloud Storage bucket name: it may hold only "
                   "lower-case letters, digits, \".\", \"-\", \"_\""]
    assert len(gcs.log) == logged


def test_compose_body_and_rewrite_loop(gcs, probe):
    gcs.put("s/part-1.csv.gz", b"one,")
    gcs.put("s/part 2.csv.gz", b"two")
    assert probe("--compose", "t/out.csv.gz", "s/part-1.csv.gz", "s/part 2.csv.gz", "--") == ["ok"]
    assert gcs.objects()["t/out.csv.gz"] == b"one,two"
    compose = requests(gcs, "POST")[0]
    assert compose["path"] == "/storage/v1/b/quarry-test/o/t%2Fout.csv.gz/compose"
    assert compose["body"] == ('{"destination":{"contentType":"application/gzip"},"sourceObjects":'
                               '[{"name":"s/part-1.csv.gz"},{"name":"s/part 2.csv.gz"}]}')

    gcs.reset()
    gcs.rewrite_rounds = 2
    assert probe("--rewrite", "s/part-1.csv.gz", "final/part-00000.parquet") == ["ok"]
    assert gcs.objects()["final/part-00000.parquet"] == b"one,"
    paths = [e["path"] for e in requests(gcs, "POST")]
    assert len(paths) == 3
    assert paths[0] == "/storage/v1/b/quarry-test/o/s%2Fpart-1.csv.gz/rewriteTo/b/quarry-test/o/final%2Fpart-00000.parquet"
    for path, token in zip(paths[1:], gcs.rewrite_tokens):
        assert path == paths[0] + "?rewriteToken=" + urllib.parse.quote(token, safe="-._~")


@pytest.mark.parametrize("setup, chunks, result", [
    # Two chunks, each acknowledged exactly.
    (None, [(0, CHUNK, "more"), (CHUNK, MiB + 5, "final")], "ok"),
    # A 308 without a Range confirms nothing the client can read.
    (dict(range_faults=[{"chunk": 0, "status": 308, "range": None}]), [(0, CHUNK, "more")],
     "error Transfer gcs chunk upload: 308 confirmed bytes up to None, expected 8388607 — resumable session out of sync"),
    # An acknowledgement beyond the chunk.
    (dict(range_faults=[{"chunk": 0, "status": 308, "range": "bytes=0-9999999999"}]), [(0, CHUNK, "more")],
     "error Transfer gcs chunk upload: 308 confirmed bytes up to Some(9999999999), expected 8388607 — resumable "
     "session out of sync"),
    (dict(range_faults=[{"chunk": 0, "status": 200}]), [(0, CHUNK, "more")],
     "error Transfer gcs chunk upload (200 OK, final=false): "),
    (dict(range_faults=[{"chunk": 0, "status": 308, "range": "bytes=0-99"}]), [(0, 100, "final")],
     "error Transfer gcs chunk upload (308 Permanent Redirect, final=true): "),
], ids=["exact", "no-range", "range-outside", "200-to-more", "308-to-final"])
def test_chunk_answers(gcs, probe, setup, chunks, result):
    for key, value in (setup or {}).items():
        setattr(gcs.uploads, key, value)
    actions = ["--begin", "obj/part-00000.csv.gz"]
    for offset, length, kind in chunks:
        actions += ["--chunk", str(offset), str(length), kind, str(offset + length)]
    out = probe(*actions)
    assert out[0].startswith("session " + gcs.base + "/upload/storage/v1/b/quarry-test/o?uploadType=resumable")
    assert out[-1].startswith(result), out
    if result == "ok":
        assert gcs.objects()["obj/part-00000.csv.gz"] == pattern(0, CHUNK + MiB + 5)
    puts = requests(gcs, "PUT")
    # The session URL authorises the chunks: no token goes with them.
    assert puts and not any(e["auth"] for e in puts)
    assert puts[0]["range"] == ("bytes 0-8388607/*" if chunks[0][2] == "more" else "bytes 0-99/100")


def test_empty_chunks(gcs, probe):
    out = probe("--begin", "o", "--chunk", "0", "262144", "more", "0", "--chunk", "262144", "0", "more", "0",
                "--chunk", "262144", "0", "final", "262144")
    assert out[1:] == ["ok", "ok", "ok"]
    # The empty chunk that is not the last sends nothing; the last closes the upload.
    assert [e["range"] for e in requests(gcs, "PUT")] == ["bytes 0-262143/*", "bytes */262144"]
    assert gcs.objects()["o"] == pattern(0, 262144)


@pytest.mark.parametrize("setup", [
    # The service keeps only the first 256 KiB of the first chunk: the rest goes again.
    dict(short_range=[{"chunk": 0, "keep": 262144}]),
    # The first chunk's answer is lost after the peer kept its bytes: the
    # client sends it again at once on a new connection (the pooled one it
    # went out on looks closed), where the answer is lost once more; the
    # session is then asked how far it got, and the upload goes on from there.
    dict(faults=[{"method": "PUT", "contains": "upload_id", "when": "after", "status": None, "times": 2}]),
    # 503 twice on the last chunk.
    dict(chunk_faults=[{"chunk": 1, "status": 503, "times": 2}]),
    # 429 twice on the last chunk: the same ladder.
    dict(chunk_faults=[{"chunk": 1, "status": 429, "times": 2}]),
], ids=["short-ack", "lost-answer", "503-503-200", "429-429-200"])
def test_chunks_resume_to_the_same_bytes(gcs, probe, setup):
    for key, value in setup.items():
        setattr(gcs if key == "faults" else gcs.uploads, key, value)
    total = 2 * CHUNK + 3
    out = probe("--put", "obj/x", str(total), str(CHUNK))
    assert "ok" in out, out
    assert gcs.objects()["obj/x"] == pattern(0, total)
    assert gcs.uploads.upload_errors == [] or all(e.startswith("overlap") for e in gcs.uploads.upload_errors)
    ranges = [e["range"] for e in requests(gcs, "PUT")]
    if "faults" in setup:
        assert "bytes */*" in ranges
    if "chunk_faults" in setup:
        assert [line for line in out if line.startswith("wait")] == ["wait 500", "wait 1000"]


def test_chunk_faults_past_the_ladder(gcs, probe):
    gcs.uploads.chunk_faults = [{"chunk": 0, "status": 503, "times": 3}]
    out = probe("--begin", "o", "--chunk", "0", str(CHUNK), "more", "0")
    assert out[1:3] == ["wait 500", "wait 1000"]
    assert out[3].startswith("error Transfer gcs chunk upload (503 Service Unavailable, final=false): ")
    gcs.reset()
    gcs.faults = [{"method": "PUT", "contains": "upload_id", "status": None, "times": 10}]
    out = probe("--begin", "o2", "--chunk", "0", "100", "final", "100")
    assert out[-1].startswith("error Transfer gcs chunk upload: ")


def test_requests_go_again_whole_when_the_peer_closes_pooled_connections(gcs, probe):
    """The peer closes each kept-alive connection under the next request on
    it: every request goes again on a new connection, its body whole, the
    chunks of a resumable upload included."""
    gcs.served.drop_reused = True
    total = CHUNK + 3
    out = probe("--upload", "a", "hello", "--put", "obj/x", str(total), str(CHUNK),
                "--compose", "c", "a", "--", "--list", "")
    assert [line for line in out if not line.startswith("rss_kb ")] == [
        "ok", "ok", "ok", "names 3", "name a", "name c", "name obj/x"]
    assert gcs.objects() == {"a": b"hello", "c": b"hello", "obj/x": pattern(0, total)}
    assert gcs.served.dropped >= 5


def test_begin_without_location(gcs, probe):
    gcs.no_location = True
    assert probe("--begin", "o") == ["error Transfer gcs resumable begin: no session Location"]


def test_token_reused_until_3300_seconds(gcs, probe):
    out = probe("--list", "", "--age", "3299", "--list", "", "--age", "3300", "--list", "", "--list", "")
    assert out == ["names 0", "ok", "names 0", "ok", "names 0", "names 0"]
    # One token while parsing, one more at 3,300 s; the peer took each request's token as issued.
    assert gcs.oauth.requests == 2
    assert len(requests(gcs, "GET")) == 4


@pytest.mark.parametrize("fault, result, tokens, gets", [
    # The token expires while the listing waits between its attempts: the
    # 401 renews it and the request goes again at once.
    ({"status": 503, "expire": True}, ["wait 500", "names 0"], 2, 3),
    # A renewed token refused again is final: one renewal per operation.
    ({"status": 401, "times": 2}, ["error Transfer gcs list (401 Unauthorized): "], 2, 2),
], ids=["expires-between-attempts", "refused-twice"])
def test_a_refused_token_is_renewed_once(gcs, probe, fault, result, tokens, gets):
    gcs.faults = [{"method": "GET", "contains": "/o?", **fault}]
    out = probe("--list", "p/")
    assert out[:-1] == result[:-1]
    assert out[-1].startswith(result[-1])
    assert gcs.oauth.requests == tokens
    assert len(requests(gcs, "GET")) == gets


def test_an_answer_that_echoes_the_request_shows_no_token(gcs, probe):
    gcs.faults = [{"method": "GET", "contains": "/o?", "status": 403, "echo": True}]
    out = probe("--list", "p/")
    # The probe fixture checks that no issued token appears anywhere in the output.
    assert out[0].startswith("error Transfer gcs list (403 Forbidden): ")
    assert "Authorization: Bearer <hidden>" in out[0]


def test_token_endpoint_refusal_shows_no_secret(gcs, probe):
    gcs.oauth.mode = "error400"
    out = probe("--list", "")
    assert out[0].startswith("error ") and "invalid_grant" in out[0]
