"""What the benchmarks read of a running process."""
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
