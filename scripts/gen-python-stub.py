#!/usr/bin/env python3
"""Writes python/icrw.pyi, the type stub shipped beside the module icrw.py.

    gen-python-stub.py           write the stub
    gen-python-stub.py --check   exit 1 if the stub is not what the module gives

The module stays a single file (docs/behaviour.md), and PEP 561's py.typed
marker is for packages only, so the wheel, cmake --install and the Debian
package carry the module's hints as this stub, in the stub-only package
icrw-stubs/ beside the module, where a user's mypy finds them. The stub is made from the
module's own hints by mypy's stubgen (Debian: mypy), which keeps the names
of __all__; __version__ is added to them, as users read it, and the
defaults of NamedTuple fields, which stubgen leaves out. The Python tests
hold the stub to the module with mypy's stubtest.
"""
import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = os.path.join(ROOT, "python", "icrw.py")
STUB = os.path.join(ROOT, "python", "icrw.pyi")
HEADER = ("# The type hints of icrw.py for the module's users, written from the module\n"
          "# by scripts/gen-python-stub.py with mypy's stubgen: do not edit.\n")


def named_tuple_defaults() -> dict:
    """{class: [field, ...]} of the module's NamedTuple fields that have a
    default, which stubgen writes without one."""
    with open(MODULE, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(getattr(b, "id", None) == "NamedTuple" for b in node.bases):
            found[node.name] = [s.target.id for s in node.body
                                if isinstance(s, ast.AnnAssign) and s.value is not None and isinstance(s.target, ast.Name)]
    return found


def with_defaults(body: str) -> str:
    """The stub with "= ..." after each NamedTuple field that has a default."""
    for name, fields in named_tuple_defaults().items():
        head = re.search(r"^class %s\(NamedTuple\):\n((?:    .*\n)*)" % re.escape(name), body, re.M)
        if head is None:
            raise SystemExit("gen-python-stub: stubgen wrote no class %s" % name)
        block = head.group(1)
        for field in fields:
            block = re.sub(r"^(    %s: [^=\n]+)$" % re.escape(field), r"\1 = ...", block, count=1, flags=re.M)
        body = body[:head.start(1)] + block + body[head.end(1):]
    return body


def stub_text() -> str:
    stubgen = shutil.which("stubgen")
    if stubgen is None:
        raise SystemExit("gen-python-stub: stubgen is not installed (Debian: mypy)")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([stubgen, "--quiet", "-o", out, MODULE], check=True)
        with open(os.path.join(out, "icrw.pyi"), encoding="utf-8") as file:
            body = file.read()
    # After the imports: the first line that is neither an import nor blank.
    lines = body.splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.strip() and not line.startswith(("import ", "from ")))
    return with_defaults(HEADER + "".join(lines[:at]) + "__version__: str\n\n" + "".join(lines[at:]))


def main() -> int:
    text = stub_text()
    if sys.argv[1:] == ["--check"]:
        with open(STUB, encoding="utf-8") as file:
            if file.read() != text:
                print("out of date: python/icrw.pyi (run scripts/gen-python-stub.py)")
                return 1
        print("python/icrw.pyi is up to date")
        return 0
    with open(STUB, "w", encoding="utf-8") as file:
        file.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
