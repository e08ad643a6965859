"""The github+api source through the module: its URL is read and its source
built without a request; its rows are not read yet, so the route stays
refused."""
from __future__ import annotations

import pytest


def test_built_without_a_request(github):
    import _quarry

    github.repo("acme", "widgets")
    github.use_token("tok-never-sent")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer("github+api://acme/widgets", "gcs://bucket", "issues")
    assert str(caught.value) == "the github+api source is not built yet"
    assert github.requests() == []


@pytest.mark.parametrize("url, message", [
    ("github+api://./widgets", "github+api url: '.' is not an owner or repository name: github+api://<owner>/<repo>"),
    ("github+api://acme", "github+api url needs exactly owner/repo: github+api://<owner>/<repo>"),
    ("github+api://acme/widgets?token=abc",
     "unknown github+api url parameter 'token' (auth goes in the GITHUB_TOKEN env var, never the url)"),
])
def test_url_refusals(github, url, message):
    import _quarry

    with pytest.raises(ValueError) as caught:
        _quarry.transfer(url, "gcs://bucket", "issues")
    assert str(caught.value) == message
    assert github.requests() == []


def test_plain_http_base_only_on_loopback(github, monkeypatch):
    import _quarry

    monkeypatch.setenv("QUARRY_GITHUB_API_URL", "http://example.com:8080")
    with pytest.raises(ValueError) as caught:
        _quarry.transfer("github+api://acme/widgets", "gcs://bucket", "issues")
    assert "QUARRY_GITHUB_API_URL" in str(caught.value)
