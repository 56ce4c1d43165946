#!/usr/bin/env python3
"""Writes python/icrw.pyi, the type stub shipped beside the module icrw.py.

    gen-python-stub.py           write the stub
    gen-python-stub.py --check   exit 1 if the stub is not what the module gives

The module stays a single file (docs/behaviour.md), and PEP 561's py.typed
marker is for packages only, so the wheel, cmake --install and the Debian
package carry the module's hints as this stub, in the stub-only package
icrw-stubs/ beside the module, where a user's mypy finds them. The stub is made from the
module's own hints by mypy's stubgen (Debian: mypy), which keeps the names
of __all__; __version__ is added to them, as users read it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = os.path.join(ROOT, "python", "icrw.py")
STUB = os.path.join(ROOT, "python", "icrw.pyi")
HEADER = ("# The type hints of icrw.py for the module's users, written from the module\n"
          "# by scripts/gen-python-stub.py with mypy's stubgen: do not edit.\n")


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
    return HEADER + "".join(lines[:at]) + "__version__: str\n\n" + "".join(lines[at:])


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
