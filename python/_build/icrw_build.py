"""Build backend of the icrw Python package, standard library only.

pip (or any front end of the standard build interface) calls these hooks
to turn python/ into a wheel, an editable wheel or a source archive. The
package is one pure-Python module, so a wheel is a zip file of that module
and a dist-info folder: writing it here takes a page, and spares the user
a download of a general backend, which an offline machine cannot do.

Metadata comes from the [project] table of pyproject.toml; the version is
the module's __version__, so that it is written in one place.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WHEEL_TAG = "py3-none-any"

# Files of the source archive, relative to python/.
SDIST_FILES = ["pyproject.toml", "README.md", "_build/icrw_build.py"]
SDIST_FOLDERS = ["tests"]


def _toml_loader() -> Any:
    if sys.version_info >= (3, 11):
        import tomllib
        return tomllib
    import tomli  # named by get_requires_for_build_* on these versions
    return tomli


def _pyproject(root: str = HERE) -> Dict[str, Any]:
    with open(os.path.join(root, "pyproject.toml"), "rb") as file:
        return _toml_loader().load(file)


def _version(module_path: str) -> str:
    with open(module_path, encoding="utf-8") as file:
        match = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.MULTILINE)
    if not match:
        raise RuntimeError("%s has no __version__ line" % module_path)
    return match.group(1)


class Project:
    """What pyproject.toml and the module say about the package."""

    def __init__(self, root: str = HERE) -> None:
        data = _pyproject(root)
        self.root = root
        self.project: Dict[str, Any] = data["project"]
        self.module: str = data["tool"]["icrw-build"]["module"]
        self.name: str = self.project["name"]
        self.version = _version(os.path.join(root, self.module))
        # Distribution names in file names: runs of -_. become one _.
        self.file_name = re.sub(r"[-_.]+", "_", self.name).lower()
        self.dist_info = "%s-%s.dist-info" % (self.file_name, self.version)

    def metadata(self) -> str:
        """The core metadata (PKG-INFO, METADATA) of the package."""
        p = self.project
        lines = ["Metadata-Version: 2.1", "Name: " + self.name, "Version: " + self.version]
        if "description" in p:
            lines.append("Summary: " + p["description"])
        if p.get("keywords"):
            lines.append("Keywords: " + ",".join(p["keywords"]))
        lines += ["Classifier: " + c for c in p.get("classifiers", [])]
        if "requires-python" in p:
            lines.append("Requires-Python: " + p["requires-python"])
        body = ""
        if "readme" in p:
            lines.append("Description-Content-Type: text/markdown")
            with open(os.path.join(self.root, p["readme"]), encoding="utf-8") as file:
                body = file.read()
        return "\n".join(lines) + "\n\n" + body


# zip's first day, 1980-01-01: archive members get it (or SOURCE_DATE_EPOCH)
# so that two builds of the same files are the same bytes.
_ZIP_EPOCH = 315532800


def _epoch() -> int:
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", _ZIP_EPOCH)), _ZIP_EPOCH)


def _record_line(path: str, data: bytes) -> List[str]:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return [path, "sha256=" + digest, str(len(data))]


def _write_wheel(directory: str, project: Project, members: List[Tuple[str, bytes]]) -> str:
    """Writes the wheel of members plus its dist-info; returns the file name."""
    wheel_text = "Wheel-Version: 1.0\nGenerator: icrw_build\nRoot-Is-Purelib: true\nTag: %s\n" % WHEEL_TAG
    members = members + [
        (project.dist_info + "/METADATA", project.metadata().encode("utf-8")),
        (project.dist_info + "/WHEEL", wheel_text.encode("utf-8")),
    ]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data in members:
        writer.writerow(_record_line(path, data))
    record_path = project.dist_info + "/RECORD"
    writer.writerow([record_path, "", ""])
    members.append((record_path, record.getvalue().encode("utf-8")))

    name = "%s-%s-%s.whl" % (project.file_name, project.version, WHEEL_TAG)
    stamp = time.gmtime(_epoch())[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in members:
            info = zipfile.ZipInfo(path, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


# ---- the hooks --------------------------------------------------------

def _requires() -> List[str]:
    return [] if sys.version_info >= (3, 11) else ["tomli>=1.1"]


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return _requires()


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return _requires()


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return _requires()


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    """The wheel: the module at the top of site-packages."""
    project = Project()
    module = _read(os.path.join(project.root, project.module))
    return _write_wheel(wheel_directory, project, [(project.module, module)])


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """An editable wheel: a .pth file that puts this folder on sys.path."""
    project = Project()
    pth = (os.path.abspath(project.root) + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, project, [("__editable__.%s.pth" % project.file_name, pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    """The source archive: what building the wheel again needs, and the tests."""
    project = Project()
    base = "%s-%s" % (project.file_name, project.version)
    files = SDIST_FILES + [project.module]
    for folder in SDIST_FOLDERS:
        for parent, _, names in sorted(os.walk(os.path.join(project.root, folder))):
            files += sorted(os.path.relpath(os.path.join(parent, n), project.root)
                            for n in names if n.endswith(".py"))
    members = [(f.replace(os.sep, "/"), _read(os.path.join(project.root, f))) for f in files]
    members.append(("PKG-INFO", project.metadata().encode("utf-8")))
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path, data in members:
            info = tarfile.TarInfo(base + "/" + path)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = _epoch()
            archive.addfile(info, io.BytesIO(data))
    return name
