"""A throwaway certificate authority for the TLS tests, made with the openssl CLI."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from support.procs import run


@dataclass(frozen=True)
class TestCA:
    ca_file: Path        # the CA certificate (SSL_CERT_FILE / sslrootcert)
    ca_key: Path
    server_cert: Path    # CN=localhost, SAN DNS:localhost, IP:127.0.0.1
    server_key: Path
    wrong_cert: Path     # CN=wrong.example, SAN DNS:wrong.example only
    wrong_key: Path


def _issue(folder: Path, name: str, cn: str, san: str, ca: Path, ca_key: Path) -> tuple[Path, Path]:
    key, csr, cert, ext = (folder / f"{name}.{s}" for s in ("key", "csr", "pem", "ext"))
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
         "-subj", f"/CN={cn}"])
    ext.write_text(f"subjectAltName={san}\n")
    run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
         "-CAcreateserial", "-out", str(cert), "-days", "3650", "-extfile", str(ext)])
    key.chmod(0o600)
    return cert, key


def make_test_ca(folder: Path) -> TestCA:
    folder.mkdir(parents=True, exist_ok=True)
    ca, ca_key = folder / "ca.pem", folder / "ca.key"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key),
         "-out", str(ca), "-days", "3650", "-subj", "/CN=quarry test CA"])
    server_cert, server_key = _issue(folder, "server", "localhost",
                                     "DNS:localhost,IP:127.0.0.1", ca, ca_key)
    wrong_cert, wrong_key = _issue(folder, "wrong", "wrong.example", "DNS:wrong.example", ca, ca_key)
    return TestCA(ca, ca_key, server_cert, server_key, wrong_cert, wrong_key)
