"""The test-only Avro tool (tests/tools/avro_tool.cpp) as a fixture: it
writes manifests and manifest lists with the engine's writers and reads files
back with its readers, so that pytest can check them against fastavro and
pyiceberg."""
from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest


@dataclass
class AvroTool:
    binary: Path
    work: Path

    def _run(self, *args: str) -> dict:
        out = subprocess.run([str(self.binary), *args], capture_output=True, text=True, timeout=300)
        if out.returncode not in (0, 2):
            raise RuntimeError(out.stderr)
        return json.loads(out.stdout)

    def _request(self, name: str, body: dict) -> str:
        path = self.work / name
        path.write_text(json.dumps(body))
        return str(path)

    def write_manifest(self, out: Path, **request) -> dict:
        """The manifest-list entry of the manifest written to `out`, or {"error": ...}."""
        return self._run("write-manifest", self._request("manifest.json", request), str(out))

    def write_list(self, out: Path, snapshot_id: int, parent: int | None, sequence_number: int,
                   manifests: list[dict]) -> dict:
        return self._run("write-list", self._request("list.json", {
            "snapshot_id": snapshot_id, "parent": parent, "sequence_number": sequence_number,
            "manifests": manifests}), str(out))

    def read_list(self, path: Path, format_version: int = 2) -> dict:
        return self._run("read-list", str(path), str(format_version))

    def read_manifest(self, path: Path, listed: dict | None = None) -> dict:
        args = [str(path)]
        if listed is not None:
            args.append(self._request("listed.json", listed))
        return self._run("read-manifest", *args)

    def roundtrip(self, cases: list[dict], outdir: Path) -> list[dict]:
        path = self.work / "cases.jsonl"
        path.write_text("".join(json.dumps(c) + "\n" for c in cases))
        outdir.mkdir(exist_ok=True)
        out = subprocess.run([str(self.binary), "roundtrip", str(path), str(outdir)],
                             capture_output=True, text=True, timeout=600, check=True)
        return [json.loads(line) for line in out.stdout.splitlines()]


@pytest.fixture
def avro_tool(quarry_build_dir, tmp_path) -> AvroTool:
    binary = quarry_build_dir / "avro_tool"
    if not binary.exists():
        pytest.fail(f"{binary} is not built: run make build")
    return AvroTool(binary, tmp_path)
