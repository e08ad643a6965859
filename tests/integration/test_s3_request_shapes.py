"""The requests the S3 client sends equal botocore's for the same calls: the
URL (key and query encoded as botocore's S3 client encodes them) and every
signed header (authorization, x-amz-date, x-amz-content-sha256, the session
token, extra headers), for path-style and virtual-hosted addressing."""
import datetime
import hashlib
import subprocess
from unittest import mock
from urllib.parse import quote

import pytest

botocore = pytest.importorskip("botocore")
from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.utils import percent_encode  # noqa: E402

KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5)
AMZ_DATE = "20260102T030405Z"
BUCKET = "quarry-bkt"

CASES = {
    "list-with-query-pairs": dict(
        method="GET", key=None, endpoint="http://127.0.0.1:9000", region="eu-west-1",
        query=[("list-type", "2"), ("prefix", "a b/\u00e9&="), ("continuation-token", "x~y/+=")]),
    "put-with-body-hash": dict(method="PUT", key="run/a b&c<d>'\"\u00e9.parquet", endpoint="http://127.0.0.1:9000/",
                               body="hello world"),
    "unsigned-part-upload": dict(method="PUT", key="staging/part-00001.parquet", endpoint="https://127.0.0.1:9443",
                                 unsigned=True, body="x" * 1000,
                                 query=[("partNumber", "3"), ("uploadId", "u/p+id=")]),
    "copy-source-header": dict(method="PUT", key="dst/part-00000.parquet", endpoint="http://127.0.0.1:9000",
                               headers=[("x-amz-copy-source", f"/{BUCKET}/src/a%20b%26c.parquet")]),
    "session-token": dict(method="GET", key="k", endpoint="http://127.0.0.1:9000", token="FwoG/Zx+y=="),
    "virtual-hosted": dict(method="DELETE", key="a/b c", endpoint=None, region="ap-south-1",
                           query=[("uploadId", "abc")], token="tok"),
}


def s3_url(case) -> str:
    url = f"s3://{BUCKET}?access_key_id={KEY}&secret_access_key={quote(SECRET, safe='')}"
    if case.get("endpoint"):
        url += "&endpoint=" + quote(case["endpoint"], safe="")
    if case.get("region"):
        url += "&region=" + case["region"]
    if case.get("token"):
        url += "&session_token=" + quote(case["token"], safe="")
    return url


def expected_url(case) -> str:
    region = case.get("region", "us-east-1")
    if case.get("endpoint"):
        base = case["endpoint"].rstrip("/") + "/" + BUCKET
    else:
        base = f"https://{BUCKET}.s3.{region}.amazonaws.com"
    # The key as botocore's S3 serializer writes it into the path.
    path = "/" + percent_encode(case["key"], safe="/~") if case["key"] is not None else ("" if case.get("endpoint") else "/")
    query = "&".join(f"{percent_encode(n, safe='-_.~')}={percent_encode(v, safe='-_.~')}"
                     for n, v in case.get("query", []))
    return base + path + ("?" + query if query else "")


def botocore_headers(case, url: str) -> dict[str, str]:
    req = AWSRequest(method=case["method"], url=url, data=case.get("body", "").encode(),
                     headers=dict(case.get("headers", [])))
    if case.get("unsigned"):
        req.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    creds = Credentials(KEY, SECRET, case.get("token"))
    with mock.patch("botocore.auth.get_current_datetime", return_value=WHEN):
        S3SigV4Auth(creds, "s3", case.get("region", "us-east-1")).add_auth(req)
    return {k.lower(): v for k, v in req.headers.items()}


@pytest.mark.parametrize("name", sorted(CASES))
def test_request_equals_botocore(quarry_build_dir, name):
    probe = quarry_build_dir / "s3_request_probe"
    if not probe.exists():
        pytest.skip("s3_request_probe not built")
    case = CASES[name]
    args = [str(probe), s3_url(case), AMZ_DATE, case["method"],
            "root" if case["key"] is None else "key=" + case["key"], case.get("body", ""),
            "unsigned" if case.get("unsigned") else "hash"]
    for flag, pairs in (("--q", case.get("query", [])), ("--h", case.get("headers", []))):
        for n, v in pairs:
            args += [flag, n, v]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.splitlines()
    url, ours = out[0], dict(line.split(": ", 1) for line in out[1:])
    assert url == expected_url(case)
    theirs = botocore_headers(case, url)
    payload = "UNSIGNED-PAYLOAD" if case.get("unsigned") else hashlib.sha256(case.get("body", "").encode()).hexdigest()
    assert ours["x-amz-content-sha256"] == payload
    assert ours == {k: theirs[k] for k in ours}
    assert ("x-amz-security-token" in ours) == ("token" in case)
