"""checklist.py: the checks of a test script, each printed as it is made;
the failed ones kept for the script's verdict."""

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)
    return ok
