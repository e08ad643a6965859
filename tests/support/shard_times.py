"""The seconds each integration file takes, as the last whole sharded run
measured them: what `--shard` deals the files out by."""
from __future__ import annotations

import fcntl
import json
from collections import defaultdict
from pathlib import Path

_measured: dict[str, float] = defaultdict(float)


def load(path: Path) -> dict[str, int]:
    try:
        return {str(k): int(v) for k, v in json.loads(path.read_text()).items()}
    except FileNotFoundError:
        return {}


def note(report) -> None:
    """Adds a test phase's time (set-up, call or tear-down) to its file's."""
    _measured[Path(report.fspath).name] += report.duration


def save(path: Path) -> None:
    """Writes this process's files' seconds into the table, keeping the other
    files' entries (the shards running beside it write theirs under the same
    lock)."""
    if not _measured:
        return
    with open(path.with_suffix(".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        table = load(path)
        table.update({name: max(1, round(secs)) for name, secs in _measured.items()})
        tmp = path.with_suffix(".tmp")
        tmp.write_text(json.dumps(dict(sorted(table.items())), indent=1) + "\n")
        tmp.replace(path)
