"""A log_based call in a process of its own, for the tests that signal or
kill it: the process prints "done {rows} {seconds}" when the call returns."""
from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager
from typing import Callable, Iterator

SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import _quarry
    t0 = time.monotonic()
    rows, _ms, _lanes = _quarry.transfer(sys.argv[2], sys.argv[3], sys.argv[4], mode="log_based",
                                         changelog=sys.argv[5:] == ["changelog"])
    print("done", rows, round(time.monotonic() - t0, 1), flush=True)
""")

MANY = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _quarry
    _quarry.transfer_many(sys.argv[2], sys.argv[3], tables=sys.argv[4:], mode="log_based")
    print("done", flush=True)
""")


def start(build_dir, src_url: str, dst_url: str, table: str, changelog: bool = False, **env: str) -> subprocess.Popen:
    """The call in a process of its own; `changelog`: into a change log."""
    return subprocess.Popen([sys.executable, "-c", SCRIPT, str(build_dir), src_url, dst_url, table,
                             *(["changelog"] if changelog else [])],
                            env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def start_many(build_dir, src_url: str, dst_url: str, tables: list[str], **env: str) -> subprocess.Popen:
    """A log_based call of several tables (transfer_many) in a process of its own."""
    return subprocess.Popen([sys.executable, "-c", MANY, str(build_dir), src_url, dst_url, *tables],
                            env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@contextmanager
def running(build_dir, src_url: str, dst_url: str, table: str, changelog: bool = False,
            **env: str) -> Iterator[subprocess.Popen]:
    """`start` for a `with` block: the process is killed at the block's end
    if it still runs, so a failed assertion leaves no follow behind."""
    proc = start(build_dir, src_url, dst_url, table, changelog, **env)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def wait_while_running(proc: subprocess.Popen, condition: Callable[[], bool], what: str,
                       timeout: float = 60) -> None:
    """Waits until `condition()` holds while the follow runs: the test fails,
    saying `what`, if the follow ends first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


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


def timed_follow(build_dir, src_url: str, dst_url: str, table: str, secs: int,
                 meanwhile: Callable[[subprocess.Popen], None]) -> tuple[str, str, float]:
    """A follow of `secs` seconds (QUARRY_FOLLOW_SECS) in a process of its own
    while `meanwhile` runs, waited for to its end (killed, and the test
    failed, when it outlives the follow time by a minute): its output and the
    CPU seconds it used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = start(build_dir, src_url, dst_url, table, QUARRY_FOLLOW_SECS=str(secs))
    try:
        meanwhile(proc)
        out, err = proc.communicate(timeout=secs + 60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert proc.returncode == 0, err[-3000:]
    return out, err, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def stopped_and_resumed(build_dir, src_url: str, dst_url: str, table: str, *, change: Callable[[], None],
                        applied: Callable[[], bool], while_stopped: Callable[[], None], **env: str) -> str:
    """A follow whose claim is taken while it is stopped: starts the follow,
    makes `change` and waits (30 s at most) until `applied` says it landed,
    stops the process (SIGSTOP), runs `while_stopped` (which lets the claim
    lapse and has another run collect it), resumes the process and waits for
    it to end by itself with the lost claim (killed, and the test failed, when
    it outlives 120 s). Returns its standard error."""
    proc = start(build_dir, src_url, dst_url, table, **env)
    try:
        change()
        deadline = time.monotonic() + 30
        while not applied():
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the follow never applied a window"
            time.sleep(0.1)
        proc.send_signal(signal.SIGSTOP)
        while_stopped()
        proc.send_signal(signal.SIGCONT)
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("the resumed run went on after losing its claim: " + err[-3000:])
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.kill()
            proc.wait()
    assert proc.returncode != 0, out + err
    assert "LockedError" in err and "no longer holds the table" in err, err
    return err


def signal_taken(proc: subprocess.Popen, sig: int, timeout: float = 30) -> None:
    """Waits until `sig`, sent to `proc`, is no longer pending there: one of
    its threads has taken it and run its handler. A second signal of the kind
    sent before that would merge into the first."""
    bit = 1 << (sig - 1)
    deadline = time.monotonic() + timeout
    while True:
        pending = 0
        try:
            for task in os.listdir(f"/proc/{proc.pid}/task"):
                with open(f"/proc/{proc.pid}/task/{task}/status") as status:
                    for line in status:
                        if line.startswith(("SigPnd:", "ShdPnd:")):
                            pending |= int(line.split()[1], 16)
        except FileNotFoundError:
            return  # the process (or a thread of it) is gone: nothing is pending
        if not pending & bit:
            return
        assert proc.poll() is None and time.monotonic() < deadline, f"signal {sig} never taken"
        time.sleep(0.01)


def once_slot_free(src_url: str, dst_url: str, table: str | list[str], timeout: float = 60) -> None:
    """The next log_based call in this process after a run was killed (of
    several tables, with transfer_many, for a list): the source lets go of
    the killed run's replication connection a little later, so the call is
    made again while it is refused for a slot still active."""
    import _quarry

    deadline = time.monotonic() + timeout
    while True:
        try:
            if isinstance(table, list):
                _quarry.transfer_many(src_url, dst_url, tables=table, mode="log_based")
            else:
                _quarry.transfer(src_url, dst_url, table, mode="log_based")
            return
        except Exception as e:  # noqa: BLE001 - only the slot still held is waited out
            if "active" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.5)
