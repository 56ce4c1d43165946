#!/usr/bin/env python3
"""The tools' link structure, read from their objects with nm.

    link_check.py --nm NM --library LIB DEP... [--library ...] --objects OBJECT...

1. Every symbol of the project that a tool library (LIB) leaves undefined
   is defined in LIB itself or in the libraries it stands on (DEP...): no
   tool library needs what only a program defines. A symbol of the
   project is one that any of the libraries named defines, or one in the
   project's namespaces (icrw::, sim::); anything else is the system's.
2. No object file of the tools' targets (OBJECT...) defines a strong
   symbol that another defines too: no source of the tools is compiled
   into two targets.

Prints what it finds and "link structure: ok", exiting 1 on a fault.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

DEFINED = set("TDBRVWGSiu")
STRONG = set("TDBRGS")
# Mangled names in icrw:: or sim::, their vtables and type information too.
PROJECT_NAMESPACES = re.compile(r"^_Z(T[VIS])?NK?(4icrw|3sim)")


def symbols(nm, path):
    """(defined, strong, undefined) symbol names of an object or archive."""
    out = subprocess.run([nm, "-P", "-g", path], capture_output=True, text=True, check=True).stdout
    defined, strong, undefined = set(), set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0].endswith(":") or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in DEFINED:
            defined.add(name)
            if kind in STRONG:
                strong.add(name)
    return defined, strong, undefined


def in_project_namespace(name):
    return PROJECT_NAMESPACES.match(name) is not None


def check_libraries(nm, groups):
    faults = []
    cache = {}

    def load(path):
        if path not in cache:
            cache[path] = symbols(nm, path)
        return cache[path]

    everything = set()
    for group in groups:
        for path in group:
            everything |= load(path)[0]
    for library, *deps in groups:
        available = set(load(library)[0])
        for dep in deps:
            available |= load(dep)[0]
        for name in sorted(load(library)[2] - available):
            if name in everything or in_project_namespace(name):
                faults.append("%s needs %s, which neither it nor what it stands on defines"
                              % (os.path.basename(library), name))
    return faults


def check_objects(nm, objects):
    owners = collections.defaultdict(list)
    # A target's objects include its precompiled header (.gch), which is
    # no object file.
    for path in (p for p in objects if p.endswith((".o", ".obj"))):
        for name in symbols(nm, path)[1]:
            owners[name].append(path)
    faults = []
    for name, paths in sorted(owners.items()):
        if len(paths) > 1:
            faults.append("%s is defined by %s" % (name, " and ".join(sorted(paths))))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--objects", nargs="+", required=True)
    parser.add_argument("--library", nargs="+", action="append", required=True)
    args = parser.parse_args()
    faults = check_libraries(args.nm, args.library) + check_objects(args.nm, args.objects)
    for fault in faults:
        print("link structure: " + fault)
    print("link structure: " + ("ok" if not faults else "%d faults" % len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
