"""The extension module loads and says what it is."""
import _quarry


def test_version():
    assert _quarry.__version__ == "0.61.0"
