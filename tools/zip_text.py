#!/usr/bin/env python3
"""zip_text.py: a text file of the source tree as the Windows ZIP holds it.

    zip_text.py SOURCE_DIR NAME OUT

The ZIP's README.md, LICENSE and doc/*.md get CR LF line ends (Notepad
before Windows 10 1809 shows a file with LF ends as one line), and what
they point to that the ZIP does not hold is named as the source tree's:
the manual page is doc\\veltra1.txt there, not `man veltra1`. tests/
zip_check.py holds the ZIP to this same function.
"""

import re
import sys

# Files the ZIP holds, as a link names them from the top of the folder.
IN_ZIP = {"README.md", "LICENSE", "CHANGELOG.md", "doc/behaviour.md", "doc/scheduling.md",
          "doc/windows.md", "doc/record.md", "doc/running-as-root.md"}
# The texts of the ZIP that are made from the source tree by zip_text.
TEXTS = sorted(IN_ZIP)


def zip_text(name, text):
    """The bytes the ZIP holds for the source file name whose text is text."""
    base = name.rsplit("/", 1)[0] + "/" if "/" in name else ""

    def link(m):
        label, target = m.group(1), m.group(2)
        if re.match(r"[a-z]+:", target):
            return m.group(0)
        path = target.split("#", 1)[0]
        whole = base + path if path else name
        while "/../" in "/" + whole:
            whole = re.sub(r"(^|/)[^/]+/\.\./", r"\1", whole, count=1)
        if not path or whole in IN_ZIP:
            return m.group(0)
        # Not in the ZIP: named as the source tree's file.
        return "%s (%s in the source tree)" % (label, whole) if label != whole else "%s (in the source tree)" % label

    text = re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", link, text)
    text = text.replace("`man veltra1`", "`doc\\veltra1.txt`")
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def main():
    source, name, out = sys.argv[1:4]
    with open("%s/%s" % (source, name), encoding="utf-8") as f:
        text = f.read()
    with open(out, "wb") as f:
        f.write(zip_text(name, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
