import pytest
from hypothesis import settings

from tessarline import _tessarline

# Property tests check results, never time: a loaded machine or a sanitizer build
# must not fail one for a slow example (speed is measured by `make bench`).
settings.register_profile("tessarline", deadline=None)
settings.load_profile("tessarline")


@pytest.fixture(scope="session")
def t():
    """The native module."""
    return _tessarline
