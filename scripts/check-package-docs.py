#!/usr/bin/env python3
"""Checks that a Debian package ships the documents its files point to.

    check-package-docs.py TREE PACKAGE

TREE is the package unpacked (dpkg-deb -x). Its files name documents as
"docs/NAME.md" of the sources (a header, the manual pages, the pcsc-lite
configuration, the Python module), and its documents link to others by
name ("[errors.zh-CN.md](errors.zh-CN.md)", "![...](workbench.png)"). Each
such document must be in the package's own /usr/share/doc/PACKAGE/, as NAME
or, compressed by dh_compress, NAME.gz. Prints what each file points to and
what is missing; exits 1 when something is.
"""
import gzip
import os
import re
import sys

# "docs/cli.md" in any file; "](errors.md)" in a document.
SOURCE_REFERENCE = re.compile(rb"docs/([\w.-]+\.(?:md|png))")
LINK = re.compile(rb"\]\(([\w.-]+\.(?:md|png))(?:#[^)]*)?\)")


def contents(path):
    with open(path, "rb") as file:
        data = file.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


def references(path, is_document):
    data = contents(path)
    found = set(SOURCE_REFERENCE.findall(data))
    if is_document:
        found |= set(LINK.findall(data))
    return {name.decode() for name in found}


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    tree, package = argv[1], argv[2]
    doc_dir = os.path.join(tree, "usr", "share", "doc", package)
    missing = []
    for folder, _, names in os.walk(tree):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            is_document = folder == doc_dir and re.search(r"\.md(\.gz)?$", name) is not None
            for wanted in sorted(references(path, is_document)):
                shipped = any(os.path.isfile(os.path.join(doc_dir, wanted + z)) for z in ("", ".gz"))
                where = os.path.relpath(path, tree)
                print("%s: %s -> %s" % ("ok  " if shipped else "MISS", where, wanted))
                if not shipped:
                    missing.append("%s points to %s, which /usr/share/doc/%s/ lacks" % (where, wanted, package))
    for line in missing:
        print("missing: " + line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
