#!/usr/bin/env python3
"""Checks a .nupkg as NuGet reads it: a zip whose OPC parts name the
.nuspec, whose content types cover every file, and whose .nuspec holds the
metadata a package needs (id, version, authors, a license expression, a
description, a readme that is in the package), with the native libraries
under runtimes/<rid>/native.

    check_nupkg.py PACKAGE VERSION RID...

Prints one "ok   ..." or "FAIL ...: why" line per check; exits 1 on a failure.
"""
import posixpath
import sys
import xml.etree.ElementTree as ET
import zipfile

NUSPEC_NS = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
TYPES_NS = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELS_NS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
MANIFEST = "http://schemas.microsoft.com/packaging/2010/07/manifest"
NATIVE = {"win-x86": "icrw.dll", "win-x64": "icrw.dll", "linux-x64": "libicrw.so"}

failed = 0


def check(name, condition, why=""):
    global failed
    if not condition:
        failed += 1
    print(("ok   %s" if condition else "FAIL %s: " + why) % name)


def main():
    path, version, rids = sys.argv[1], sys.argv[2], sys.argv[3:]
    with zipfile.ZipFile(path) as package:
        names = [n for n in package.namelist() if not n.endswith("/")]
        types = ET.fromstring(package.read("[Content_Types].xml"))
        extensions = {d.get("Extension").lower() for d in types.iter(TYPES_NS + "Default")}
        untyped = [n for n in names if n != "[Content_Types].xml"
                   and posixpath.splitext(n)[1][1:].lower() not in extensions
                   and posixpath.basename(n) != ".rels"]
        check("every part has a content type", not untyped and "rels" in extensions, ", ".join(untyped))
        rels = ET.fromstring(package.read("_rels/.rels"))
        manifests = [r.get("Target").lstrip("/") for r in rels.iter(RELS_NS + "Relationship") if r.get("Type") == MANIFEST]
        check("the relationships name the .nuspec", len(manifests) == 1 and manifests[0] in names, str(manifests))
        nuspecs = [n for n in names if "/" not in n and n.endswith(".nuspec")]
        check("one .nuspec at the root", len(nuspecs) == 1, str(nuspecs))
        metadata = ET.fromstring(package.read(nuspecs[0])).find(NUSPEC_NS + "metadata")

        def field(tag):
            element = metadata.find(NUSPEC_NS + tag)
            return element if element is not None else ET.Element(tag)

        check("id", field("id").text == "Icrw" and nuspecs[0] == "Icrw.nuspec", str(field("id").text))
        check("version is the project's", field("version").text == version, str(field("version").text))
        check("authors", bool((field("authors").text or "").strip()))
        license_ = field("license")
        check("license is an expression", license_.get("type") == "expression" and license_.text == "MIT",
              "%s %s" % (license_.get("type"), license_.text))
        check("description", len((field("description").text or "").strip()) > 40)
        readme = field("readme").text
        check("the readme is in the package", readme in names, str(readme))
        check("the wrapper for .NET Framework 4.5 and Mono", "lib/net45/Icrw.dll" in names)
        for rid in rids:
            part = "runtimes/%s/native/%s" % (rid, NATIVE[rid])
            check("native library " + part, part in names and package.getinfo(part).file_size > 0)
        stray = [n for n in names if n.startswith("runtimes/") and n.split("/")[1] not in rids]
        check("no other runtime", not stray, ", ".join(stray))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
