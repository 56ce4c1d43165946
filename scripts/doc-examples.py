#!/usr/bin/env python3
"""The code examples of the documents, as files a compiler takes.

    doc-examples.py OUT_DIR [DOC...]

Every fenced block in C, C#, Pascal or Python of the DOCs (default: the
docs/ folder and both READMEs) is written to OUT_DIR, and one line for each
goes to standard output, tab-separated:

    KIND  LANGUAGE  FILE  WHERE  DEVICES

KIND is "program" for a whole program, "service" for a whole program that
runs until it is stopped (```c service: a kiosk loop), which is built but
not run, or "fragment" for a block whose info
string says so (```c fragment): a few statements that stand in a program the
reader writes around them. A fragment is written inside the smallest program
that holds it (the icrw headers and main in C, a class with Main in C#, a
program using the icrw unit in Pascal), so that it still compiles: a fragment
that calls a function with the wrong arguments fails like a program does.
WHERE is DOC:LINE of the block's first line; in C and C# a #line directive
in the file makes the compiler name that line (Free Pascal has none). DEVICES are the serial devices the
block names (/dev/ttyUSB0, ...), comma-separated, in the order they first
appear: the test gives each a simulated reader.

A block in a language the test cannot tell (```cs, ```py, an unknown word
after the language) stops the script with status 2, so that no example is
left out unnoticed.
"""
import glob
import os
import re
import sys

# The languages checked, by their info-string word: the file's extension.
LANGUAGES = {"c": "c", "csharp": "cs", "pascal": "pas", "python": "py"}
# Words meaning one of those, which the test would otherwise pass by.
ALIASES = {"cs": "csharp", "c#": "csharp", "py": "python", "python3": "python",
           "pas": "pascal", "delphi": "pascal", "h": "c"}
FLAGS = {"fragment", "service"}
FENCE = re.compile(r"^( *)```([^\n`]*)\n(.*?)^\1```[ \t]*$", re.S | re.M)
DEVICE = re.compile(r"/dev/(?:tty[A-Za-z]+\d+|pts/\d+)")


def default_docs():
    return sorted(glob.glob("docs/*.md")) + ["README.md", "README.zh-CN.md"]


def dedent(body, indent):
    """The block's lines without the indentation of its fence (a block in a
    list item is indented with it)."""
    return "".join(line[len(indent):] if line.startswith(indent) else line
                   for line in body.splitlines(keepends=True))


def wrap_fragment(language, body, line, doc):
    """A program that holds the fragment, its own lines numbered as in DOC."""
    where = '#line %d "%s"\n' % (line, doc)
    if language == "c":
        return ("#include <stdio.h>\n#include <icrw/icrw.h>\n#include <icrw/icrw_ext.h>\n"
                "int main(void) {\n" + where + body + "    return 0;\n}\n")
    if language == "csharp":
        # Its using directives go before the class, blank lines in their place.
        lines = body.splitlines(keepends=True)
        usings = [l for l in lines if re.match(r"^using [\w.]+;\s*$", l)]
        rest = ["\n" if l in usings else l for l in lines]
        return ("".join(usings) + "static class Fragment\n{\n    static void Main()\n    {\n"
                + where + "".join(rest) + "    }\n}\n")
    if language == "pascal":
        return ("program fragment;\n{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}\nuses SysUtils, icrw;\nbegin\n"
                + body + "end.\n")
    return body  # Python: compiled as it stands.


def program_text(language, body, line, doc):
    if language in ("c", "csharp"):
        return '#line %d "%s"\n' % (line, doc) + body
    return body


def examples(doc):
    text = open(doc, encoding="utf-8").read()
    for match in FENCE.finditer(text):
        indent, info, body = match.groups()
        words = info.split()
        if not words:
            continue
        language, flags = words[0].lower(), words[1:]
        line = text.count("\n", 0, match.start()) + 2
        where = "%s:%d" % (doc, line)
        if language in ALIASES:
            raise SystemExit("%s: write ```%s, which the example test knows, not ```%s"
                             % (where, ALIASES[language], language))
        if language not in LANGUAGES:
            continue
        unknown = [f for f in flags if f not in FLAGS]
        if unknown:
            raise SystemExit("%s: unknown word %r after ```%s (known: %s)"
                             % (where, unknown[0], language, ", ".join(sorted(FLAGS))))
        kind = "fragment" if "fragment" in flags else "service" if "service" in flags else "program"
        yield language, kind, dedent(body, indent), line, where


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out, docs = argv[1], argv[2:] or default_docs()
    os.makedirs(out, exist_ok=True)
    for doc in docs:
        for n, (language, kind, body, line, where) in enumerate(examples(doc)):
            name = re.sub(r"[^\w.-]", "_", os.path.basename(doc)[:-3]) + "-%d-%d" % (line, n)
            if language == "pascal":
                name = name.replace("-", "_").replace(".", "_")  # a Pascal program's name
            path = os.path.join(out, name + "." + LANGUAGES[language])
            make = wrap_fragment if kind == "fragment" else program_text
            with open(path, "w", encoding="utf-8") as f:
                f.write(make(language, body, line, doc))
            devices = list(dict.fromkeys(DEVICE.findall(body)))
            print("\t".join([kind, language, path, where,
                             ",".join(devices) or "-"]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except SystemExit as stop:
        if isinstance(stop.code, str):
            sys.stderr.write("doc-examples: " + stop.code + "\n")
            sys.exit(2)
        raise
