#!/usr/bin/env python3
"""The export and import tables of the Windows build, read back with objdump.

icrw.dll must export exactly the 68 functions that include/icrw/icrw.h
declares, under their undecorated names, at ordinals 1 to 68 in the byte
order of the names (SelectCardType first, writekey_h last), and after them
the extensions that include/icrw/icrw_ext.h declares, each at its published
ordinal (EXTENSION_ORDINALS: programs that import by ordinal rely on it). icrw.dll and
every other binary given must import only Windows system DLLs: libgcc,
libstdc++ and winpthread are linked in statically.

With --dll-debug (the DLL's separate debug information), also that the DLL
holds no code of winpthreads, the posix thread model's thread layer, whose
TLS slots an unload never gives back.

With --import-def, --static-lib and --lib, also the import libraries'
source: the decorated name of each export in icrw-import.def is the symbol
that the compiler gave the library's own definition (read from the static
library with nm), and icrw.lib (read with llvm-readobj) holds one import
member per export, under that symbol, importing the export's plain name.

Prints "ok"/"not ok" per check and "dll-tables: N passed, M failed".
"""
import argparse
import re
import subprocess
import sys

# DLLs that every Windows installation has; nothing else may be imported.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               "ws2_32.dll", "shell32.dll", "ole32.dll", "version.dll"}

results = {"passed": 0, "failed": 0}


def check(ok, name, why=""):
    results["passed" if ok else "failed"] += 1
    print(f"ok - {name}" if ok else f"not ok - {name}: {why}", flush=True)


# The published ordinals of the extensions, which never change. A declared
# extension must stand here; one that is listed but not declared (yet) is
# simply absent.
EXTENSION_ORDINALS = {
    "icrw_last_os_error": 69,
    "icrw_last_reader_status": 70,
    "icrw_map_port": 71,
    "icrw_line_speed": 72,
    "icrw_session_new": 73,
    "icrw_session_use": 74,
    "icrw_session_free": 75,
    "icrw_last_explanation": 76,
    "icrw_error_explanation": 77,
    "icrw_key_b_readable": 78,
    "icrw_wait_card": 79,
    "icrw_wait_removal": 80,
    "icrw_wait_cancel": 81,
    "icrw_set_poll_interval": 82,
    "icrw_poll_interval": 83,
    "icrw_port_config": 84,
    "icrw_layout_reason": 85,
    "icrw_mad_decode": 86,
    "icrw_mad_encode": 87,
    "icrw_layout_trailer": 88,
    "icrw_ndef_sectors": 89,
    "icrw_ndef_tlv_decode": 90,
    "icrw_ndef_tlv_encode": 91,
    "icrw_ndef_record_count": 92,
    "icrw_ndef_record_decode": 93,
    "icrw_ndef_record_append": 94,
    "icrw_ndef_uri_encode": 95,
    "icrw_ndef_uri_decode": 96,
    "icrw_ndef_text_encode": 97,
    "icrw_ndef_text_decode": 98,
    "icrw_value_encode": 99,
    "icrw_value_decode": 100,
    "icrw_access_encode": 101,
    "icrw_access_decode": 102,
}


def declared_functions(header):
    text = open(header, encoding="utf-8").read()
    return re.findall(r"ICRW_CALL\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(", text)


def objdump(tool, binary):
    return subprocess.run([tool, "-p", binary], check=True, capture_output=True,
                          text=True).stdout


def exports_of(dump):
    """(ordinal, name) pairs of the export name table."""
    base = re.search(r"^Ordinal Base\s+(\d+)", dump, re.M)
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[.*\n)*)", dump)
    if not base or not table:
        return []
    pairs = []
    for line in table.group(1).splitlines():
        m = re.match(r"\s+\[\s*(\d+)\]\s+(?:\+base\[\s*(\d+)\]\s+[0-9a-fA-F]+\s+)?(\S+)", line)
        if m:
            # objdump prints the biased index (ordinal - base), and newer
            # versions the ordinal itself after "+base".
            ordinal = int(m.group(2)) if m.group(2) else int(m.group(1)) + int(base.group(1))
            pairs.append((ordinal, m.group(3)))
    return sorted(pairs)


def def_exports(path):
    """(ordinal, name) pairs of a .def file."""
    pairs = re.findall(r"^\s+([A-Za-z_][\w@]*)\s+@(\d+)", open(path, encoding="utf-8").read(), re.M)
    return sorted((int(o), n) for n, o in pairs)


def defined_symbols(nm, library):
    out = subprocess.run([nm, "--defined-only", library], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if re.search(r" T ", line)}


def import_members(readobj, lib):
    """(symbol, name type) of each short import member of a COFF import library."""
    out = subprocess.run([readobj, lib], check=True, capture_output=True, text=True).stdout
    members = []
    for block in out.split("File: ")[1:]:
        if "COFF-import-file" not in block:
            continue
        kind = re.search(r"Name type: (\w+)", block)
        symbols = re.findall(r"Symbol: (\S+)", block)
        members.append((kind.group(1) if kind else "", symbols))
    return members


def check_import_libraries(args, exports):
    decorated = def_exports(args.import_def)
    plain = [(o, n.split("@")[0]) for o, n in decorated]
    check(plain == exports, "import_def_matches_export_table", f"{plain[:3]} ... against {exports[:3]} ...")
    i686 = any("@" in n for _, n in decorated)
    # The compiler's symbol for each function: _name@N on i686, name on x86_64.
    symbols = defined_symbols(args.nm, args.static_lib)
    want = {("_" + n if i686 else n) for _, n in decorated}
    check(want <= symbols, "decorated_names_are_the_compiled_symbols", f"not defined: {sorted(want - symbols)[:5]}")

    members = import_members(args.readobj, args.lib)
    by_symbol = {}
    for kind, syms in members:
        for sym in syms:
            by_symbol[sym] = kind
    expected_kind = "undecorate" if i686 else "name"
    wrong = [n for n in want if by_symbol.get("__imp_" + n) != expected_kind]
    check(len(members) == len(decorated) and not wrong, "icrw_lib_one_member_per_export",
          f"{len(members)} members for {len(decorated)} exports; wrong or missing: {sorted(wrong)[:5]}")


def check_no_thread_layer(nm, debug_file):
    out = subprocess.run([nm, debug_file], check=True, capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    layer = [s for s in symbols if "pthread" in s]
    check(bool(symbols) and not layer, "no_winpthreads_in_dll",
          f"{len(symbols)} symbols, winpthreads code: {layer[:5]}")


def imports_of(dump):
    return re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--ext-header", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--dll-debug")
    parser.add_argument("--import-def")
    parser.add_argument("--static-lib")
    parser.add_argument("--lib")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("binaries", nargs="*")
    args = parser.parse_args()

    names = declared_functions(args.header)
    check(len(names) == 68 and len(set(names)) == 68, "header_declares_68_functions",
          f"{len(names)} declared")
    base = list(enumerate(sorted(names, key=lambda n: n.encode()), start=1))
    extensions = [n for n in declared_functions(args.ext_header) if n not in names]
    check(bool(extensions) and len(set(extensions)) == len(extensions), "ext_header_declares_extensions",
          f"{extensions}")
    unpublished = [n for n in extensions if n not in EXTENSION_ORDINALS]
    check(not unpublished, "every_extension_has_a_published_ordinal", f"{unpublished}")
    expected = base + sorted((EXTENSION_ORDINALS[n], n) for n in extensions if n in EXTENSION_ORDINALS)
    all_names = names + extensions

    dump = objdump(args.objdump, args.dll)
    exports = exports_of(dump)
    check([e for e in exports if e[0] <= 68] == base, "export_table_68_names_at_ordinals_in_byte_order",
          f"misplaced {[(o, n) for o, n in exports if o <= 68 and (o, n) not in base][:5]}")
    check(exports == expected, "extensions_at_their_published_ordinals_and_nothing_else",
          f"missing {sorted(set(all_names) - {n for _, n in exports})}, "
          f"extra {sorted({n for _, n in exports} - set(all_names))}, "
          f"misplaced {[(o, n) for o, n in exports if (o, n) not in expected][:5]}")
    check(bool(exports) and exports[0][1] == "SelectCardType" and (68, "writekey_h") in exports,
          "first_selectcardtype_68_writekey_h",
          f"first {exports[:1]}, at 68 {[e for e in exports if e[0] == 68]}")
    check(not any("@" in n for _, n in exports), "no_decorated_names",
          str([n for _, n in exports if "@" in n]))
    count = re.search(r"Export Address Table\s+([0-9a-fA-F]+)", dump)
    check(count is not None and int(count.group(1), 16) == expected[-1][0],
          f"export_address_table_holds_{expected[-1][0]}",
          count.group(1) if count else "no export table")

    if args.import_def:
        check_import_libraries(args, exports)
    if args.dll_debug:
        check_no_thread_layer(args.nm, args.dll_debug)

    for binary in [args.dll] + args.binaries:
        dlls = imports_of(objdump(args.objdump, binary))
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
        check(bool(dlls) and not foreign, f"imports_only_system_dlls:{binary.rsplit('/', 1)[-1]}",
              f"imports {dlls}")

    print(f"dll-tables: {results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
