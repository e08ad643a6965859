"""The demo: copies a sample table between throwaway local servers.

Until the first complete route (PostgreSQL to PostgreSQL) lands it only shows
that the freshly built module loads.
"""
import os
import sys
from pathlib import Path

build = Path(os.environ.get("QUARRY_BUILD_DIR", "build/release"))
sys.path.insert(0, str(build))

import _quarry  # noqa: E402

print(f"quarry {_quarry.__version__}: the module builds and loads.")
print("No route can run yet: the first one (PostgreSQL to PostgreSQL) is still being built.")
