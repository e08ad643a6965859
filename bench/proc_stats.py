"""What the benchmarks read of a running process."""
import os
import time
from pathlib import Path


def vm_hwm(pid):
    """The process's peak resident set in KiB (its own, not inherited across exec)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_all(procs):
    """Waits for every process, polling their peak memory; returns (seconds, peak MiB of the largest).
    A process that fails raises RuntimeError with its standard error."""
    t0 = time.monotonic()
    peak = 0
    pending = {p.pid: p for p in procs}
    while pending:
        for pid in list(pending):
            peak = max(peak, vm_hwm(pid))
            done, status, _usage = os.wait4(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                proc = pending.pop(pid)
                proc.returncode = code
                if code != 0:
                    err = proc.stderr.read().decode() if proc.stderr else ""
                    raise RuntimeError(f"{proc.args[0]} failed ({code}): {err}")
        time.sleep(0.005)
    return time.monotonic() - t0, peak / 1024


def quarry_transfer(src_url, dst_url, table, env=None, **options):
    """One `_quarry.transfer` in a process of its own, its lane count checked
    against `parallel` when given; returns (seconds, peak MiB)."""
    import subprocess
    import sys

    build = os.environ.get("QUARRY_BUILD_DIR", str(Path(__file__).resolve().parent.parent / "build" / "release"))
    args = ", ".join(f"{k}={v!r}" for k, v in options.items())
    check = f"assert r[2] == {options['parallel']}, r" if "parallel" in options else "pass"
    script = (f"import sys; sys.path.insert(0, {build!r}); import _quarry; "
              f"r = _quarry.transfer({src_url!r}, {dst_url!r}, {table!r}, {args}); {check}")
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", script], stderr=subprocess.PIPE,
                            env={**os.environ, "QUARRY_PROGRESS": "0", **(env or {})})
    _secs, peak = wait_all([proc])
    return time.monotonic() - t0, peak
