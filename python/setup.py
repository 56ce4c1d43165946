"""Builds the icrw Python package with setuptools: the module icrw.py and,
inside the wheel, the shared library the module loads with ctypes.

The wheel carries the module's type stub icrw.pyi (written by
scripts/gen-python-stub.py) as the stub-only package icrw-stubs/ that
PEP 561 describes, and the library as icrw.libs/libicrw.so.0, beside the
library's LICENSE, and is tagged py3-none-PLATFORM: it holds machine code,
but no Python extension, so any Python 3 of that platform can load it. The
library comes from, first match:

1. ICRW_WHEEL_LIBRARY, a libicrw.so.0 already built (./run dist gives the
   one of the Debian package, so that the library is compiled once);
2. a CMake build of the C sources (the library alone: no tools, no tests),
   those the sdist carries in library/, or, in a checkout, the tree above
   python/.

The sdist holds the module, its tests, and library/ with what CMake needs
to build the library. On Windows the wheel holds the module alone, which
loads icrw.dll from the Windows bundle (see README.md).
"""

import os
import re
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_DIR = "icrw.libs"
LIBRARY_NAME = "libicrw.so.0"
STUB_PACKAGE = "icrw-stubs"
# What the library's CMake build reads, relative to the top of the sources.
LIBRARY_SOURCES = ["CMakeLists.txt", "LICENSE", "cmake", "include", "packaging", "src"]
CARRIES_LIBRARY = os.name != "nt"


def library_source() -> str:
    """The top of the C sources: the sdist's library/, or the checkout."""
    for folder in (os.path.join(HERE, "library"), os.path.dirname(HERE)):
        if all(os.path.exists(os.path.join(folder, name)) for name in LIBRARY_SOURCES):
            return folder
    raise SystemExit("icrw: the library's sources (%s) are neither in library/ nor above python/: "
                     "build from a checkout or from the sdist, or set ICRW_WHEEL_LIBRARY"
                     % ", ".join(LIBRARY_SOURCES))


def cmake(*arguments: str) -> None:
    print("icrw: cmake " + " ".join(arguments), flush=True)
    subprocess.run(["cmake", *arguments], check=True)


def build_library(work: str) -> str:
    """Builds libicrw.so.0 with CMake in work; returns its path."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    cmake("-S", library_source(), "-B", work, *generator, "-DCMAKE_BUILD_TYPE=Release",
          "-DICRW_BUILD_TESTS=OFF", "-DICRW_BUILD_TOOLS=OFF", "-DICRW_BUILD_BENCHMARKS=OFF")
    # CMAKE_BUILD_PARALLEL_LEVEL, when set, says how many jobs.
    jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["--parallel", str(os.cpu_count() or 1)]
    cmake("--build", work, "--target", "icrw", *jobs)
    return os.path.join(work, LIBRARY_NAME)


class build_py_with_library(build_py):
    """The module, its type stub in icrw-stubs/, and icrw.libs/ with the
    library and its license."""

    def run(self) -> None:
        super().run()
        # A single-file module has no place for PEP 561's py.typed, and mypy
        # reads no bare stub in site-packages: the hints go in a stub-only
        # package beside the module, icrw-stubs/__init__.pyi.
        stubs = os.path.join(self.build_lib, STUB_PACKAGE)
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(os.path.join(HERE, "icrw.pyi"), os.path.join(stubs, "__init__.pyi"))
        if not CARRIES_LIBRARY:
            return
        library = os.environ.get("ICRW_WHEEL_LIBRARY")
        if library:
            if not os.path.isfile(library):
                raise SystemExit("icrw: ICRW_WHEEL_LIBRARY names %s, which is no file" % library)
        else:
            work = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp), "libicrw")
            library = build_library(work)
        target = os.path.join(self.build_lib, LIBRARY_DIR)
        os.makedirs(target, exist_ok=True)
        # The file itself, not a link: a wheel holds no symbolic links.
        shutil.copyfile(os.path.realpath(library), os.path.join(target, LIBRARY_NAME))
        shutil.copyfile(os.path.join(library_source(), "LICENSE"), os.path.join(target, "LICENSE"))


class LibraryDistribution(Distribution):
    """A distribution whose wheel holds machine code: installed as platlib."""

    def has_ext_modules(self) -> bool:
        return CARRIES_LIBRARY


class platform_wheel(bdist_wheel):
    """py3-none-PLATFORM when the wheel carries the library, else py3-none-any."""

    def get_tag(self):
        if not CARRIES_LIBRARY:
            return "py3", "none", "any"
        return "py3", "none", super().get_tag()[2]


class sdist_with_library(sdist):
    """The sdist, and library/ with the C sources the wheel's library is built from."""

    def make_release_tree(self, base_dir: str, files) -> None:
        super().make_release_tree(base_dir, files)
        source = library_source()
        target = os.path.join(base_dir, "library")
        for name in LIBRARY_SOURCES:
            path = os.path.join(source, name)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(target, name),
                                ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            else:
                os.makedirs(target, exist_ok=True)
                shutil.copyfile(path, os.path.join(target, name))


def module_version() -> str:
    """The module's __version__: the package's version, written in one place."""
    with open(os.path.join(HERE, "icrw.py"), encoding="utf-8") as file:
        match = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if not match:
        raise SystemExit("icrw: icrw.py has no __version__ line")
    return match.group(1)


setup(py_modules=["icrw"], version=module_version(), distclass=LibraryDistribution,
      cmdclass={"build_py": build_py_with_library, "bdist_wheel": platform_wheel, "sdist": sdist_with_library})
