#!/usr/bin/env python3
"""The .def files of icrw.dll's import libraries, made from the export table.

src/entry/icrw.def names every export and its ordinal. An application
compiled with the headers calls each function under its C name, which on
32-bit Windows is decorated for stdcall: _name@N, where N is the bytes of
its arguments. The import library must map that symbol to the undecorated
export, so this script writes a .def with name@N for each export, taking N
from the function's argument list in the headers (every argument of the
interface is one 32-bit word: an int32_t, a uint32_t or a pointer). For
64-bit Windows the names stay plain.

    import_def.py --def icrw.def --header icrw.h [--header ...] --arch i686|x86_64 --out FILE

Fails with a message when an export is not declared in a header, or an
argument is not one 32-bit word.
"""
import argparse
import re
import sys

DECLARATION = re.compile(r"ICRW_API\s+int32_t\s+ICRW_CALL\s+([A-Za-z_]\w*)\s*\(([^)]*)\)\s*;", re.S)
WORD_TYPES = re.compile(r"^(const\s+)?(int32_t|uint32_t|(unsigned\s+)?char\s*\*|\w+\s*\*)\s*\w*$")


def argument_bytes(name, arguments):
    arguments = " ".join(arguments.split())
    if arguments in ("", "void"):
        return 0
    total = 0
    for argument in arguments.split(","):
        argument = argument.strip()
        if not WORD_TYPES.match(argument):
            sys.exit(f"import_def.py: argument '{argument}' of {name} is not one 32-bit word")
        total += 4
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--def", dest="def_file", required=True)
    parser.add_argument("--header", action="append", required=True)
    parser.add_argument("--arch", choices=["i686", "x86_64"], required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    sizes = {}
    for header in args.header:
        for name, arguments in DECLARATION.findall(open(header, encoding="utf-8").read()):
            sizes[name] = argument_bytes(name, arguments)

    lines = ["; Made by cmake/import_def.py from src/entry/icrw.def and the headers.",
             "LIBRARY icrw.dll", "EXPORTS"]
    exports = re.findall(r"^\s+([A-Za-z_]\w*)\s+@(\d+)", open(args.def_file, encoding="utf-8").read(), re.M)
    if not exports:
        sys.exit("import_def.py: no exports in the .def")
    for name, ordinal in exports:
        if name not in sizes:
            sys.exit(f"import_def.py: export {name} is declared in no header")
        symbol = f"{name}@{sizes[name]}" if args.arch == "i686" else name
        lines.append(f"    {symbol} @{ordinal}")
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
