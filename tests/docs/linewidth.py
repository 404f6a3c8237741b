#!/usr/bin/env python3
"""Fails naming each line of the given Markdown files (or of those under given folders) that
is wider than 100 characters: the docs are read in terminals and diffs as often as rendered."""

import os
import sys

WIDTH = 100


def markdown_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for folder, _, files in sorted(os.walk(path)):
                for name in sorted(files):
                    if name.endswith(".md"):
                        yield os.path.join(folder, name)
        else:
            yield path


def main(paths):
    wide = 0
    for path in markdown_files(paths):
        with open(path, encoding="utf-8") as fh:
            for number, line in enumerate(fh, 1):
                line = line.rstrip("\n")
                if len(line) > WIDTH:
                    wide += 1
                    print(f"{path}:{number}: {len(line)} characters (at most {WIDTH}): {line[:60]}...")
    return 1 if wide else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
