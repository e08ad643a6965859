"""A local stand-in for Google's OAuth 2.0 token endpoint (JWT bearer grant).

It keeps real state: the service accounts it knows (each with the public
half of a key pair made for the test session), the tokens it issued, and a
count of requests. An assertion is accepted only when its RS256 signature
verifies, its header is exactly {"typ":"JWT","alg":"RS256"}, the form holds
grant_type then assertion, iss is a known account, scope is one asked for,
aud is this endpoint's URL, and exp is iat + 3600 with iat near now.

`mode` scripts the answer instead: "ok", "error400" (400 with a JSON error
body wrapped in white space), "empty200", "number_token", "null_token",
"deep[" and "deep{" (200 with a body nested 100,000 levels deep, of arrays or
of objects: support.served.deep_json).
"""
from __future__ import annotations

import base64
import json
import secrets
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from support.served import QuietHandler, Served, deep_json

GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
HEADER = b'{"typ":"JWT","alg":"RS256"}'


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@dataclass
class ServiceAccount:
    email: str
    # Kept out of the repr, so that no test report shows the key.
    private_pem: str = field(repr=False)
    public_key: rsa.RSAPublicKey = field(repr=False)

    @classmethod
    def generate(cls, email: str) -> "ServiceAccount":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
        return cls(email, pem, key.public_key())

    def key_file(self, path: Path, token_uri: str | None, **extra) -> Path:
        doc = {"type": "service_account", "project_id": "quarry-test", "private_key_id": "0123abcd",
               "private_key": self.private_pem, "client_email": self.email, "client_id": "1234", **extra}
        if token_uri is not None:
            doc["token_uri"] = token_uri
        path.write_text(json.dumps(doc, indent=2))
        return path


@dataclass
class OAuthFake:
    scopes: set[str]
    accounts: dict[str, ServiceAccount] = field(default_factory=dict, repr=False)
    mode: str = "ok"
    requests: int = 0
    issued: list[str] = field(default_factory=list, repr=False)
    assertions: list[str] = field(default_factory=list, repr=False)
    refusals: list[str] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def start(self) -> "OAuthFake":
        fake = self

        class Handler(QuietHandler):
            def do_POST(self):
                body = self.body().decode()
                with fake.lock:
                    fake.requests += 1
                status, answer = fake._answer(self.path, self.headers.get("Content-Type", ""), body)
                data = answer.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._served = Served(Handler)
        return self

    def stop(self):
        self._served.stop()

    @property
    def token_uri(self) -> str:
        return f"http://127.0.0.1:{self._served.port}/token"

    def _refuse(self, why: str) -> tuple[int, str]:
        self.refusals.append(why)
        return 400, json.dumps({"error": "invalid_grant", "error_description": why})

    def _answer(self, path: str, ctype: str, body: str) -> tuple[int, str]:
        if self.mode == "error400":
            return 400, '\n  {"error": "invalid_grant", "error_description": "Invalid JWT Signature."}\n\n'
        if self.mode == "empty200":
            return 200, ""
        if self.mode.startswith("deep"):
            return 200, deep_json(self.mode[4:])
        if self.mode in ("number_token", "null_token"):
            return 200, json.dumps({"access_token": 42 if self.mode == "number_token" else None,
                                    "expires_in": 3599, "token_type": "Bearer"})
        if path != "/token":
            return 404, "{}"
        if ctype != "application/x-www-form-urlencoded":
            return self._refuse(f"content type {ctype!r}")
        fields = urllib.parse.parse_qsl(body, keep_blank_values=True)
        if [name for name, _ in fields] != ["grant_type", "assertion"]:
            return self._refuse("form fields must be grant_type then assertion")
        form = dict(fields)
        if form["grant_type"] != GRANT:
            return self._refuse("grant_type")
        assertion = form["assertion"]
        self.assertions.append(assertion)
        try:
            head64, claims64, sig64 = assertion.split(".")
            claims = json.loads(b64url_decode(claims64))
        except ValueError:
            return self._refuse("malformed assertion")
        if b64url_decode(head64) != HEADER:
            return self._refuse("header")
        account = self.accounts.get(claims.get("iss"))
        if account is None:
            return self._refuse("unknown iss")
        try:
            account.public_key.verify(b64url_decode(sig64), f"{head64}.{claims64}".encode(),
                                      padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return self._refuse("Invalid JWT Signature.")
        if list(claims) != ["iss", "scope", "aud", "iat", "exp"]:
            return self._refuse("claims")
        if claims["scope"] not in self.scopes:
            return self._refuse("scope")
        if claims["aud"] != self.token_uri:
            return self._refuse("aud")
        if claims["exp"] != claims["iat"] + 3600 or abs(claims["iat"] - time.time()) > 300:
            return self._refuse("iat/exp")
        token = "ya29.fake-" + secrets.token_urlsafe(24)
        self.issued.append(token)
        return 200, json.dumps({"access_token": token, "expires_in": 3599, "token_type": "Bearer"})
