"""The local GitHub answers as the service does: paging through Link
headers, filters, media types, rate limits, errors and its switches."""
from __future__ import annotations

import json
import urllib.error
import urllib.request

import pytest

from support.github import item


def get(url: str, token: str | None = None, accept: str | None = None):
    req = urllib.request.Request(url)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    if accept:
        req.add_header("Accept", accept)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers.items()), json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers.items()), json.loads(e.read() or b"null")


def next_link(headers: dict) -> str | None:
    for piece in (headers.get("Link") or headers.get("link") or "").split(","):
        url, _, rel = piece.partition(";")
        if 'rel="next"' in rel:
            return url.strip().strip("<>")
    return None


def test_pages_250_objects_over_three_pages_by_link(github):
    github.repo("acme", "widgets", items={"labels": [item("labels", n, "2024-01-01T00:00:00Z")
                                                     for n in range(250)]})
    url = f"{github.api}/repos/acme/widgets/labels?per_page=100"
    seen, pages = [], []
    while url:
        status, headers, body = get(url)
        assert status == 200
        link = headers.get("link") or ""
        pages.append(link)
        seen += [o["id"] for o in body]
        url = next_link(headers)
        if url:
            assert url.startswith(github.api + "/repositories/")
    assert seen == [60_000 + n for n in range(250)]
    assert len(pages) == 3
    # The middle page lists its previous page before its next one.
    assert pages[1].index('rel="prev"') < pages[1].index('rel="next"')


def test_since_sort_media_type_and_member(github):
    github.repo("acme", "widgets", items={
        "issues": [item("issues", 1, "2024-01-03T00:00:00Z"), item("issues", 2, "2024-01-01T00:00:00Z"),
                   item("issues", 3, "2024-01-02T00:00:00Z", state="closed")],
        "stargazers": [item("stargazers", 1, "2024-02-01T00:00:00Z")],
        "actions/runs": [item("actions/runs", 1, "2024-02-01T00:00:00Z")]})
    base = f"{github.api}/repos/acme/widgets"
    _, _, body = get(f"{base}/issues?state=all&sort=updated&direction=asc&since=2024-01-02T00:00:00Z")
    assert [o["number"] for o in body] == [3, 1]
    _, _, body = get(f"{base}/issues")
    assert [o["number"] for o in body] == [1, 2]  # open only, newest first by default
    _, _, body = get(f"{base}/stargazers", accept="application/vnd.github.star+json")
    assert body == [{"starred_at": "2024-02-01T00:00:00Z", "user": {"login": "user1", "id": 501}}]
    _, _, body = get(f"{base}/stargazers")
    assert body == [{"login": "user1", "id": 501}]
    _, _, body = get(f"{base}/actions/runs")
    assert body["total_count"] == 1 and body["workflow_runs"][0]["id"] == 50_001
    status, _, body = get(base)
    assert status == 200 and body["open_issues_count"] == 2 and body["stargazers_count"] == 1


def test_an_edit_between_pages_moves_objects_as_offset_paging_does(github):
    """Pages are offsets into the list as it is at each request: after an
    edit on page 1, an order by last change reads the edited object again
    at the end and never shows the first object of page 2. Commits list
    from a given sha; a push at the head does not move that history."""
    issues = [item("issues", n, f"2024-01-01T00:{n // 60:02d}:{n % 60:02d}Z") for n in range(1, 251)]
    commits = [item("commits", n, "2024-01-01T00:00:00Z") for n in range(1, 151)]
    github.repo("acme", "widgets", items={"issues": issues, "commits": commits})
    base = f"{github.api}/repos/acme/widgets"
    github.fault(contains="/widgets/issues?", mode="edit", path="issues", match={"number": 5},
                 set={"updated_at": "now", "title": "edited"})
    url, seen = f"{base}/issues?per_page=100&state=all&sort=updated&direction=asc", []
    while url:
        _, headers, body = get(url)
        seen += [o["number"] for o in body]
        url = next_link(headers)
    assert len(seen) == 250 and seen.count(5) == 2 and 101 not in seen
    assert next(o for o in get(f"{base}/issues?state=all&per_page=100")[2] if o["number"] == 5)["title"] == "edited"

    head = commits[0]["sha"]
    github.fault(contains="/widgets/commits?", mode="edit", path="commits",
                 insert=[item("commits", 900, "2024-02-01T00:00:00Z")])
    _, _, first = get(f"{base}/commits?per_page=100&sha={head}")
    _, _, second = get(f"{base}/commits?per_page=100&sha={head}&page=2")
    assert [c["sha"] for c in first + second] == [c["sha"] for c in commits]
    assert get(f"{base}/commits?per_page=1")[2][0]["sha"] == item("commits", 900, "")["sha"]
    assert get(f"{base}/commits?per_page=1&sha=main")[2][0]["sha"] == item("commits", 900, "")["sha"]
    status, _, body = get(f"{base}/commits?sha={'f' * 40}")
    assert status == 404 and body["message"] == f"No commit found for SHA: {'f' * 40}"


@pytest.mark.parametrize("require, token, want", [
    ("none", None, 200),
    ("none", "wrong", 401),
    ("401", None, 401),
    ("401", "good", 200),
    ("404", None, 404),
    ("404", "good", 200),
])
def test_token_switches(github, require, token, want):
    github.repo("acme", "widgets")
    github.auth(tokens=["good"], require=require)
    status, _, body = get(f"{github.api}/repos/acme/widgets", token=token)
    assert status == want
    if want == 401:
        assert body["message"] in ("Bad credentials", "Requires authentication")
    log = github.requests()
    assert log[-1][3] == (f"Bearer {token}" if token else "")


def test_rate_limit_headers_and_exhaustion(github):
    github.repo("acme", "widgets")
    github.auth(limit=2)
    s1, h1, _ = get(f"{github.api}/repos/acme/widgets")
    s2, h2, _ = get(f"{github.api}/repos/acme/widgets")
    s3, h3, body = get(f"{github.api}/repos/acme/widgets")
    assert (s1, s2, s3) == (200, 200, 403)
    assert (h1["x-ratelimit-remaining"], h2["x-ratelimit-remaining"], h3["x-ratelimit-remaining"]) == ("1", "0", "0")
    assert "rate limit" in body["message"]
    assert int(h3["x-ratelimit-reset"]) > 0


def test_faults(github):
    github.repo("acme", "widgets")
    base = f"{github.api}/repos/acme/widgets"
    github.fault(contains="/widgets", status=429, headers={"retry-after": "7"}, body={"message": "slow"})
    status, headers, body = get(base)
    assert (status, headers["retry-after"], body) == (429, "7", {"message": "slow"})
    github.fault(mode="redirect")
    req = urllib.request.Request(base)
    with pytest.raises(urllib.error.HTTPError):
        # urllib follows the 302 to the raw server, which has no such file.
        urllib.request.urlopen(req, timeout=10)
    assert github.requests("raw")[-1][2] == "/repos/acme/widgets"
    github.fault(mode="next", location="http://127.0.0.2:1/x")
    _, headers, _ = get(f"{base}/labels")
    assert next_link(headers) == "http://127.0.0.2:1/x"
    assert get(base)[0] == 200  # faults are used up
