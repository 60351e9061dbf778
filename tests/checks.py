"""checks.py: what the Python tests of the programs share: a check that
is counted instead of stopping the test, and the end that reports them.
"""

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAILED:", what)


def finish(passed):
    """The test's status: 1 with the count of failed checks, or 0 and the
    line that says what held."""
    print("%d failed" % len(FAILURES) if FAILURES else passed)
    return 1 if FAILURES else 0
