"""A log_based call in a process of its own, for the tests that signal or
kill it: the process prints "done {rows} {seconds}" when the call returns."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from typing import Callable

SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import _quarry
    t0 = time.monotonic()
    rows, _ms, _lanes = _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based")
    print("done", rows, round(time.monotonic() - t0, 1), flush=True)
""")


def start(build_dir, src_url: str, dst_url: str, table: str, **env: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", SCRIPT, str(build_dir), src_url, dst_url, table],
                            env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def terminate_after(proc: subprocess.Popen, meanwhile: Callable[[], None]) -> tuple[str, str, float]:
    """Runs `meanwhile`, sends SIGTERM and waits for the process (killed if it
    outlives the wait): its output and the seconds it took to end."""
    try:
        meanwhile()
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        return out, err, time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
