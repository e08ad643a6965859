"""The test-only Parquet tool (tests/tools/parquet_tool.cpp) as a fixture:
it drives the Parquet lane encoder over binary COPY files and decodes
footers, so that pytest can read the files it writes with pyarrow and DuckDB.
"""
from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest


@dataclass
class ParquetTool:
    binary: Path

    def encode(self, cols: list[tuple[str, str]], source: Path, prefix: Path, *options: str) -> dict:
        """Encodes a binary COPY file; the JSON report of the tool (files,
        rows, watermark, or an error)."""
        args = [str(self.binary), "encode"]
        for name, kind in cols:
            args += ["--col", f"{name}={kind}"]
        args += [*options, str(source), str(prefix)]
        out = subprocess.run(args, capture_output=True, text=True, timeout=300)
        if out.returncode not in (0, 2):
            raise RuntimeError(out.stderr)
        return json.loads(out.stdout)

    def encode_many(self, manifest: Path) -> list[dict]:
        out = subprocess.run([str(self.binary), "encode-many", str(manifest)],
                             capture_output=True, text=True, timeout=300, check=True)
        return [json.loads(line) for line in out.stdout.splitlines()]

    def footer(self, path: Path) -> dict:
        out = subprocess.run([str(self.binary), "footer", str(path)],
                             capture_output=True, text=True, timeout=60)
        return json.loads(out.stdout)


@pytest.fixture(scope="session")
def parquet_tool(quarry_build_dir) -> ParquetTool:
    binary = quarry_build_dir / "parquet_tool"
    if not binary.exists():
        pytest.skip("parquet_tool not built")
    return ParquetTool(binary)


def copy_out(pg, query: str, path: Path) -> None:
    """Writes the binary COPY of a query, as the server sends it, to a file."""
    with pg.connect() as conn, conn.cursor() as cur, open(path, "wb") as f:
        with cur.copy(f"COPY ({query}) TO STDOUT (FORMAT binary)") as copy:
            for chunk in copy:
                f.write(chunk)
