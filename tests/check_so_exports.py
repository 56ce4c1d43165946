#!/usr/bin/env python3
"""The functions a shared library exports, against the headers that declare them.

libicrw.so must define exactly the functions its public headers declare
(ICRW_CALL name): none missing, as when a source is left out of the build,
and no internal function visible. Read with nm -D. With --readelf, also
that dlclose can unload it: no GNU unique symbol (which makes the dynamic
linker keep a library loaded for good) and no NODELETE flag.

Prints "ok"/"not ok" per check and "so-exports: N passed, M failed".
"""
import argparse
import re
import subprocess
import sys


def declared_functions(headers):
    names = []
    for header in headers:
        text = open(header, encoding="utf-8").read()
        names += re.findall(r"ICRW_CALL\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(", text)
    return names


def exported_functions(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[2] for line in out.splitlines()
            if len(line.split()) == 3 and line.split()[1] in ("T", "W", "i")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readelf")
    parser.add_argument("--header", action="append", required=True)
    parser.add_argument("library")
    args = parser.parse_args()

    declared = declared_functions(args.header)
    exported = exported_functions(args.nm, args.library)
    checks = []
    if args.readelf:
        symbols = subprocess.run([args.readelf, "-Ws", args.library], check=True, capture_output=True,
                                 text=True).stdout
        dynamic = subprocess.run([args.readelf, "-d", args.library], check=True, capture_output=True,
                                 text=True).stdout
        unique = [line.split()[-1] for line in symbols.splitlines() if " UNIQUE " in line]
        checks += [(not unique, "no GNU unique symbols", f"{unique[:5]}"),
                   ("NODELETE" not in dynamic, "no NODELETE flag", "readelf -d shows NODELETE")]
    failed = 0
    for ok, name, why in checks + [
        (len(declared) == len(set(declared)), "each function declared once", "duplicates"),
        (not set(declared) - exported, "every declared function is exported",
         f"missing {sorted(set(declared) - exported)}"),
        (not exported - set(declared), "nothing else is exported",
         f"extra {sorted(exported - set(declared))[:10]}"),
    ]:
        print(f"ok - {name}" if ok else f"not ok - {name}: {why}")
        failed += not ok
    print(f"so-exports: {len(checks) + 3 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
