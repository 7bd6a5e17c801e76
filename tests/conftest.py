import pytest

from tessarline import _tessarline


@pytest.fixture(scope="session")
def t():
    """The native module."""
    return _tessarline


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# AddressSanitizer reserves terabytes of address space, so limits on it
# (RLIMIT_AS) cannot be used to make allocations or thread starts fail.
needs_address_limit = pytest.mark.skipif(
    under_address_sanitizer(), reason="address-space limits do not work under AddressSanitizer"
)

# Memory figures (peak RSS) mean nothing under AddressSanitizer's own allocator.
needs_plain_allocator = pytest.mark.skipif(
    under_address_sanitizer(), reason="peak memory is not measurable under AddressSanitizer"
)
