"""Stops a private test server once the test process that owns it is gone.

Run as `python -m support.reaper OWNER_PID KIND BASE`; it polls the owner and,
when the owner has exited without removing BASE, stops the server and removes
the folder. It exits at once when the owner cleaned up by itself.
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

from support import procs


def main() -> None:
    owner, kind, base = int(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    while procs.pid_alive(owner):
        if not base.exists():
            return
        time.sleep(1.0)
    if not base.exists():
        return
    stop_leftover(kind, base)


def stop_leftover(kind: str, base: Path) -> None:
    if kind == "pg":
        from support import pg

        pg.stop_leftover(base)
    elif kind == "mariadb":
        from support import mariadb

        mariadb.stop_leftover(base)
    elif kind == "clickhouse":
        from support import clickhouse

        clickhouse.stop_leftover(base)
    elif kind == "s3":
        from support import s3

        s3.stop_leftover(base)
    procs.remove_tree(base)


if __name__ == "__main__":
    main()
