"""The engine's Signature Version 4 signatures equal botocore's for the same
S3 requests."""
import datetime
import hashlib
import subprocess
from unittest import mock

import pytest

botocore = pytest.importorskip("botocore")
from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5)
AMZ_DATE = "20260102T030405Z"

CASES = {
    "get-no-query": dict(method="GET", host="bucket.s3.eu-west-1.amazonaws.com", path="/data/part-0.parquet"),
    "list-query-encoded-and-sorted": dict(
        method="GET", host="bucket.s3.amazonaws.com", path="/",
        query=[("prefix", "a b/"), ("list-type", "2"), ("continuation-token", "x~y"), ("delimiter", "")]),
    "percent-sorts-before-dash": dict(method="GET", host="h.example", path="/",
                                      query=[("a-b", "1"), ("a%b", "2"), ("é", "=&")]),
    "session-token": dict(method="PUT", host="bucket.s3.amazonaws.com", path="/k%20ey", token="FwoGZXIvYXdzEXAMPLE",
                          body=b"hello"),
    "extra-headers-blanks-around": dict(
        method="PUT", host="127.0.0.1:9000", path="/bucket/key", body=b"x" * 100,
        headers=[("x-amz-meta-note", "  two words\t"), ("content-type", " application/octet-stream "),
                 ("range", "bytes=0-9")]),
    "unsigned-payload": dict(method="PUT", host="bucket.s3.amazonaws.com", path="/big", unsigned=True,
                             query=[("partNumber", "3"), ("uploadId", "u/p+id")], token="tok"),
}


def botocore_authorization(case) -> str:
    query = case.get("query", [])
    body = case.get("body", b"")
    scheme = "https" if case.get("unsigned") else "http"
    req = AWSRequest(method=case["method"], url=f"{scheme}://{case['host']}{case['path']}", data=body,
                     params=query, headers=dict(case.get("headers", [])))
    if case.get("unsigned"):
        req.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    creds = Credentials(KEY, SECRET, case.get("token"))
    with mock.patch("botocore.auth.get_current_datetime", return_value=WHEN):
        S3SigV4Auth(creds, "s3", "eu-west-1").add_auth(req)
    return req.headers["Authorization"]


@pytest.mark.parametrize("name", sorted(CASES))
def test_signature_equals_botocore(quarry_build_dir, name):
    probe = quarry_build_dir / "sigv4_probe"
    if not probe.exists():
        pytest.skip("sigv4_probe not built")
    case = CASES[name]
    payload = "UNSIGNED-PAYLOAD" if case.get("unsigned") else hashlib.sha256(case.get("body", b"")).hexdigest()
    args = [str(probe), KEY, SECRET, case.get("token", "-"), case["method"], case["host"], case["path"],
            "eu-west-1", AMZ_DATE, payload]
    for flag, pairs in (("--q", case.get("query", [])), ("--h", case.get("headers", []))):
        for n, v in pairs:
            args += [flag, n, v]
    ours = subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()
    assert ours == botocore_authorization(case)
