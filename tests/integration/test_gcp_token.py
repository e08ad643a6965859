"""Google access tokens from a service-account key, against the local token
endpoint: the assertion is checked there as the real one would check it."""
import hashlib
import socket
import threading

import pytest

pytest.importorskip("cryptography")

from support.fixtures_http import SCOPE  # noqa: E402
from support.oauthfake import ServiceAccount  # noqa: E402


def no_secrets(res, fake, account):
    text = "\n".join(res.lines) + res.stderr
    pem_body = "".join(account.private_pem.splitlines()[1:-1])
    assert pem_body[100:160] not in text.replace("\n", "")
    for secret in fake.issued + fake.assertions:
        assert secret not in text


def test_a_valid_assertion_gets_a_token(http_probe, oauth_fake, gcp_account, tmp_path):
    key = gcp_account.key_file(tmp_path / "key.json", oauth_fake.token_uri)
    res = http_probe("--token", str(key), SCOPE, "--token", str(key), SCOPE)
    assert oauth_fake.refusals == []
    assert res.errors == []
    assert [line for line in res.lines if line.startswith("token ")] == [
        f"token sha256={hashlib.sha256(t.encode()).hexdigest()}" for t in oauth_fake.issued]
    assert oauth_fake.requests == 2 and len(set(oauth_fake.issued)) == 2
    no_secrets(res, oauth_fake, gcp_account)


@pytest.mark.parametrize("mode,message", [
    ("error400", 'google token exchange failed (400 Bad Request): '
                 '{"error": "invalid_grant", "error_description": "Invalid JWT Signature."}'),
    ("empty200", "google token response: expected JSON, found no content"),
    ("number_token", "google token response missing access_token"),
    ("null_token", "google token response missing access_token"),
])
def test_each_error_answer_has_its_message(http_probe, oauth_fake, gcp_account, tmp_path, mode, message):
    oauth_fake.mode = mode
    key = gcp_account.key_file(tmp_path / "key.json", oauth_fake.token_uri)
    res = http_probe("--token", str(key), SCOPE)
    assert res.lines == [f"error Transfer {message}"]
    assert oauth_fake.requests == 1


def test_a_key_the_endpoint_does_not_trust_is_refused_by_it(http_probe, oauth_fake, gcp_account, tmp_path):
    # Same account name, another key pair: only the signature check can tell.
    impostor = ServiceAccount.generate(gcp_account.email)
    key = impostor.key_file(tmp_path / "key.json", oauth_fake.token_uri)
    res = http_probe("--token", str(key), SCOPE)
    assert oauth_fake.refusals == ["Invalid JWT Signature."]
    assert res.errors == ['google token exchange failed (400 Bad Request): '
                          '{"error": "invalid_grant", "error_description": "Invalid JWT Signature."}']
    no_secrets(res, oauth_fake, impostor)


class Listener:
    """A TCP port on 127.0.0.1 that keeps whatever a client sends it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(0.5)
            try:
                while chunk := conn.recv(65536):
                    self.received += chunk
            except OSError:
                pass
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


@pytest.mark.parametrize("scheme", ["telnet", "file", "http-remote", "ftp"])
def test_a_token_uri_that_would_carry_the_assertion_in_clear_is_refused_naming_the_key(
        http_probe, gcp_account, tmp_path, scheme):
    listener = Listener()
    target = tmp_path / "assertion.txt"
    uri = {"telnet": f"telnet://127.0.0.1:{listener.port}/", "file": f"file://{target}",
           "http-remote": "http://oauth2.example.com/token", "ftp": f"ftp://127.0.0.1:{listener.port}/x"}[scheme]
    try:
        key = gcp_account.key_file(tmp_path / "key.json", uri)
        res = http_probe("--token", str(key), SCOPE)
    finally:
        listener.close()
    shown = {"telnet": f"telnet://127.0.0.1:{listener.port}", "file": "file://<empty>",
             "http-remote": "http://oauth2.example.com", "ftp": f"ftp://127.0.0.1:{listener.port}"}[scheme]
    assert res.lines == [f"error InvalidInput Google service-account key {key}: its token_uri must be https, or "
                         f"http to a loopback host, so the signed assertion never travels in clear (got {shown})"]
    # Nothing was sent anywhere, and nothing written.
    assert listener.received == b"" and not target.exists()


@pytest.mark.parametrize("url", ["telnet://127.0.0.1:{port}/", "file://{path}", "ftp://127.0.0.1:{port}/x"])
def test_the_client_speaks_only_http_and_https(http_probe, tmp_path, url):
    listener = Listener()
    target = tmp_path / "written.txt"
    try:
        res = http_probe("--post", url.format(port=listener.port, path=target), "assertion=secret")
    finally:
        listener.close()
    assert len(res.errors) == 1 and "not supported" in res.errors[0], res.lines
    assert listener.received == b"" and not target.exists()


def test_unreachable_endpoint_and_unreadable_key(http_probe, http_peer, gcp_account, silent_port, tmp_path):
    key = gcp_account.key_file(tmp_path / "key.json", f"http://127.0.0.1:{silent_port}/token")
    res = http_probe("--token", str(key), SCOPE, "--token", str(tmp_path / "absent.json"), SCOPE,
                     env={"QUARRY_HTTP_CONNECT_TIMEOUT": "1"})
    assert res.lines == [
        f"error Transfer google token exchange: POST http://127.0.0.1:{silent_port}: no connection within 1 s",
        f"error InvalidInput can't read gcs credentials {tmp_path / 'absent.json'}: No such file or directory",
    ]
