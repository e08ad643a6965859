"""Process helpers shared by the private test servers."""
from __future__ import annotations

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

TMP_ROOT = Path(os.environ.get("QUARRY_TEST_TMP", "/tmp"))


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_root() -> bool:
    return os.geteuid() == 0


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def as_user(user: str | None, argv: list[str]) -> list[str]:
    """argv run as `user` when we are root (initdb and pg_ctl refuse root)."""
    if user and is_root():
        return ["runuser", "-u", user, "--", *argv]
    return argv


def chown_tree(path: Path, user: str) -> None:
    if not is_root():
        return
    pw = pwd.getpwnam(user)
    for root, dirs, files in os.walk(path):
        os.chown(root, pw.pw_uid, pw.pw_gid)
        for name in files:
            os.chown(os.path.join(root, name), pw.pw_uid, pw.pw_gid)


def run(argv: list[str], **kw) -> subprocess.CompletedProcess:
    res = subprocess.run(argv, capture_output=True, text=True, **kw)
    if res.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({res.returncode}): {res.stdout}\n{res.stderr}")
    return res


def wait_until(check, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    last: Exception | None = None
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception as exc:  # noqa: BLE001 - keep polling until the deadline
            last = exc
        time.sleep(0.1)
    raise TimeoutError(f"{what} not ready after {timeout}s: {last}")


def kill_once(proc: subprocess.Popen, ready, timeout: float = 60) -> None:
    """SIGKILLs `proc` (started with stderr=PIPE) as soon as `ready()` holds;
    fails with its standard error when it ends first, or when `ready` never
    holds within `timeout` seconds. The process is killed and reaped in
    every case."""
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            assert proc.poll() is None, proc.stderr.read().decode()
            assert time.monotonic() < deadline, "the load never started"
            time.sleep(0.01)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def make_base(prefix: str) -> Path:
    """A fresh folder for one private server, tagged with the owning process so
    that a later session can tell a leftover from a live one."""
    TMP_ROOT.mkdir(parents=True, exist_ok=True)
    base = Path(os.path.realpath(TMP_ROOT)) / f"{prefix}{os.getpid()}-{time.monotonic_ns()}"
    base.mkdir(mode=0o755)
    (base / "owner.pid").write_text(str(os.getpid()))
    return base


def leftovers(prefix: str) -> list[Path]:
    """Server folders whose owning test process is gone."""
    found = []
    for base in TMP_ROOT.glob(f"{prefix}*"):
        owner = base / "owner.pid"
        try:
            pid = int(owner.read_text())
        except (OSError, ValueError):
            continue
        if not pid_alive(pid):
            found.append(base)
    return found


def kill_pidfile(pidfile: Path, sig: int = signal.SIGKILL) -> None:
    try:
        pid = int(pidfile.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def start_reaper(kind: str, base: Path) -> subprocess.Popen:
    """A watchdog that stops the server and removes its folder if this test
    process dies without cleaning up (SIGKILL, a crash)."""
    return subprocess.Popen(
        [sys.executable, "-m", "support.reaper", str(os.getpid()), kind, str(base)],
        cwd=str(Path(__file__).resolve().parent.parent),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )


def remove_tree(base: Path) -> None:
    shutil.rmtree(base, ignore_errors=True)
