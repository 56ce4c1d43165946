#!/usr/bin/env python3
"""Checks the table of explanations and the error references against the
library's message tables.

Every pair of error number and message the library can give (the outer
messages of the error query in src/core/report.cpp, the message groups in
src/core/messages.cpp, their texts in src/core/message_texts.h decoded from
GBK) must have exactly one row in the tools' table of English explanations
(src/core/explanations.tsv), which holds no other row besides those of a
number alone; and must appear
in each reference, outside the section generated from that table: a table
row whose first cell is the number and which quotes the message. A row that
quotes a message under a number the library never gives is an error too.

    scripts/check-error-docs.py [--table FILE] docs/errors.md docs/errors.zh-CN.md
Prints "ok"/"FAIL" for the table and per reference, and exits 1 when one
fails.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
gen = __import__("gen-explanations")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = os.path.join(ROOT, "src", "core")


def read(name):
    with open(os.path.join(CORE, name), encoding="utf-8") as f:
        return f.read()


def c_bytes(literal):
    """The bytes of the body of one C string literal (\\xHH and plain ASCII)."""
    out = bytearray()
    i = 0
    while i < len(literal):
        if literal.startswith("\\x", i):
            out.append(int(literal[i + 2:i + 4], 16))
            i += 4
        elif literal[i] == "\\":
            out += {"n": b"\n", "\\": b"\\", '"': b'"'}[literal[i + 1]]
            i += 2
        else:
            out += literal[i].encode("ascii")
            i += 1
    return bytes(out)


def message_texts():
    """Constant name -> text, decoded from the GBK bytes the library returns."""
    texts = {}
    for m in re.finditer(r"constexpr char (k\w+)\[\] = ((?:\s*\"(?:[^\"\\]|\\.)*\")+);", read("message_texts.h")):
        pieces = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(2))
        texts[m.group(1)] = b"".join(c_bytes(p) for p in pieces).decode("gbk")
    return texts


def header_numbers():
    """The numbers the public header names (ICRW_E_..., ICRW_READER_...)."""
    with open(os.path.join(ROOT, "include", "icrw", "icrw_ext.h"), encoding="utf-8") as f:
        return {n: int(v, 0) for n, v in re.findall(r"#define (ICRW_\w+) (0x[0-9A-Fa-f]+|\d+)\b", f.read())}


def library_pairs():
    texts = message_texts()
    names = header_numbers()
    number = r"(-?\d+|ICRW_\w+)"

    def value(token):
        return names[token] if token in names else int(token)

    pairs = set()
    # Message groups: {status, kText, error number}, fallbacks included.
    for _, name, n in re.findall(r"\{\s*%s,\s*(k\w+),\s*%s\s*\}" % (number, number), read("messages.cpp")):
        pairs.add((value(n), texts[name]))
    # Outer messages: {ST_CODE, text::kText, ...}; the error number is the code.
    codes = dict((n, value(v)) for n, v in re.findall(r"(ST_\w+) = %s;" % number, read("status.h")))
    for code, name in re.findall(r"\{\s*(ST_\w+),\s*text::(k\w+),", read("report.cpp")):
        pairs.add((codes[code], texts[name]))
    if len(pairs) < 40:
        raise SystemExit("check-error-docs: the message tables were not found (%d pairs)" % len(pairs))
    return pairs


def table_problems(path, pairs):
    listed = {(number, message) for number, message, _ in gen.message_rows(gen.read_table(path))}
    problems = ["error %d with \"%s\" has no explanation" % p for p in sorted(pairs - listed)]
    problems += ["error %d with \"%s\" is not a message the library gives" % p for p in sorted(listed - pairs)]
    return problems


def without_generated(text):
    """The reference without the section written from the table of explanations."""
    start = text.find(gen.MD_BEGIN)
    stop = text.find(gen.MD_END, start + 1)
    return text if start < 0 or stop < 0 else text[:start] + text[stop + len(gen.MD_END):]


def doc_rows(path):
    """Error number -> the table rows of the reference that begin with it."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in without_generated(f.read()).splitlines(True):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if line.startswith("|") and re.fullmatch(r"-?\d+", cells[0]) and '"' in line:
                rows.setdefault(int(cells[0]), []).append(line)
    return rows


def check(path, pairs):
    rows = doc_rows(path)
    problems = []
    for number, text in sorted(pairs):
        if not any('"%s"' % text in row for row in rows.get(number, [])):
            problems.append("error %d with \"%s\" is missing" % (number, text))
    numbers = {n for n, _ in pairs}
    for number in sorted(set(rows) - numbers):
        problems.append("error %d is not one the library gives" % number)
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description="checks the explanations and the error references")
    parser.add_argument("--table", default=os.path.join(ROOT, gen.TABLE))
    parser.add_argument("docs", nargs="*")
    args = parser.parse_args(argv)
    pairs = library_pairs()
    failed = False
    problems = table_problems(args.table, pairs)
    name = os.path.relpath(args.table, ROOT)
    if problems:
        failed = True
        print("FAIL %s explains every error number and message: %s" % (name, "; ".join(problems)))
    else:
        print("ok   %s explains every error number and message (%d pairs)" % (name, len(pairs)))
    for path in args.docs:
        problems = check(path, pairs)
        name = os.path.relpath(path, ROOT)
        if problems:
            failed = True
            print("FAIL %s lists every error number and message: %s" % (name, "; ".join(problems)))
        else:
            print("ok   %s lists every error number and message (%d pairs)" % (name, len(pairs)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
