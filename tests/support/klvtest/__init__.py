"""What the Python test scripts share: running one case of a table per run, klvsim on a
pseudo-terminal, a stream's lines collected on a thread, a fixture sysfs tree, and the
Wine prefix and X display of the tests that run Windows programs.

A script finds this package through its own location:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

so that it runs the same from the source tree and when ctest starts it from the build
folder. A shell script runs `python3 -m klvtest.wine` with tests/support on PYTHONPATH.
"""


class Failure(Exception):
    """A step of a test did not go as it must; the message says what happened."""
