#!/usr/bin/env python3
"""Checks that every relative link of the given Markdown files leads to a file or folder
that exists, as a reader who follows it would find it:

    check_links.py FILE.md...

Links are [text](target) and ![alt](target), outside code; addresses (https:, mailto:)
and links within the same page (#...) are left alone. Prints each broken link as
FILE:LINE: target and exits with 1 if there is one."""

import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
ADDRESS = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")


def relative_links(path):
    """(line number, target) of each relative link in the Markdown file `path`."""
    links = []
    fenced = False
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced or line.startswith("    "):
                continue
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                if ADDRESS.match(target) or target.startswith("#"):
                    continue
                links.append((number, target))
    return links


def broken_links(paths):
    broken = []
    for path in paths:
        folder = os.path.dirname(os.path.abspath(path))
        for number, target in relative_links(path):
            file = target.split("#", 1)[0]
            if not os.path.exists(os.path.join(folder, file)):
                broken.append(f"{path}:{number}: {target}")
    return broken


def main(paths):
    if not paths:
        sys.exit(__doc__)
    broken = broken_links(paths)
    for line in broken:
        print(line)
    if broken:
        sys.exit(1)
    print(f"{len(paths)} files: every relative link leads to a file")


if __name__ == "__main__":
    main(sys.argv[1:])
