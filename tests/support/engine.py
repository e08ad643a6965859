"""The module under test, imported when a test first calls it: collecting the
tests needs no build."""
from __future__ import annotations


def quarry():
    import _quarry
    return _quarry
