#!/usr/bin/env python3
"""Writes the language declarations under bindings/ from the C headers.

The headers include/icrw/icrw.h and include/icrw/icrw_ext.h are the one
description of the library's functions: every declaration
"ICRW_API int32_t ICRW_CALL name(args);" is read from them with its
arguments, in header order, and the comment before it is carried over to
every language. What the headers say only in prose, the buffer sizes, is
listed in BUFFER_SIZES below, and each entry is checked against the text of
the header: its evidence must appear in the comments of the function's
section, every output buffer of every function must have an entry, and no
entry may name a function or argument the headers do not have. So a change
of the headers either regenerates cleanly or stops this script.

    scripts/gen-bindings.py            write the files
    scripts/gen-bindings.py --check    exit 1 and name the files that differ
                                       from what would be written now
Options --include DIR and --out DIR read other headers and write elsewhere
(the drift test uses them).
"""

import argparse
import difflib
import json
import os
import re
import sys

HEADERS = ["icrw.h", "icrw_ext.h"]

# Output and fixed-size input buffers: "function.argument" -> (size, evidence).
# size is a number of bytes (characters for a text, without its NUL for an
# input text) or an expression of other arguments; evidence is the phrase of
# the header comment that states it (the size itself when omitted).
BUFFER_SIZES = {
    "getwyicerror.message": ("21", None),
    "hextoascii.out": ("strlen(text)/2 + 1", None),
    "asciitohex.out": ("2*length + 1", None),
    "ulongtohex.out": ("9", None),
    "ulongtoascii.out": ("4", None),
    "uinttohex.out": ("5", None),
    "straxorstrb.out": ("length", "length bytes"),
    "straxorstrb_h.out": ("strlen(first) + 1", None),
    "longtoascii.out": ("4", None),
    "get_time.out": ("15", None),
    "ltimetostime.out": ("16", None),
    "getreaderinfo.out": ("7", None),
    "opencard.out": ("6", None),
    "opencard_h.out": ("11", None),
    "opencard_x.out": ("6", None),
    "opencard_x_h.out": ("11", None),
    "open_more_card.out": ("6", None),
    "open_more_card_h.out": ("11", None),
    "loadkey.key": ("6", "key: 6 bytes"),
    "loadkey_h.key": ("12", "12\nhex characters"),
    "readblock.out": ("17", None),
    "readblock_h.out": ("33", None),
    "writeblock.data": ("16", "data: 16 bytes"),
    "writeblock_h.data": ("32", "32 hex characters"),
    "writekey.data": ("16", "data: 16 bytes"),
    "writekey_h.data": ("32", "32 hex characters"),
    "readfile.out": ("count + 1", None),
    "readfile_h.out": ("2 * count + 1", None),
    "readfile_x.out": ("count + 1", None),
    "readfile_x_h.out": ("2 * count + 1", None),
    "decrement.out": ("9", "out (9 bytes)"),
    "increment.out": ("9", "out (9 bytes)"),
    "prodecrement.data": ("7", "data is 7 bytes"),
    "prodecrement.out": ("5", "4 bytes and a zero byte"),
    "prodecrement_h.data": ("14", "14 hex characters"),
    "prodecrement_h.out": ("9", "8 hex characters and NUL"),
    "pro_command.out": ("253", None),
    "pro_command_h.out": ("505", None),
    "sam_command.out": ("253", None),
    "sam_command_h.out": ("505", None),
    "sam_reset.out": ("253", "253 bytes raw"),
    "sam_reset_h.out": ("505", "505 bytes hex"),
    "icrw_last_os_error.text": ("text_size", "text_size bytes"),
    "icrw_last_os_error.device": ("device_size", "device_size bytes"),
}

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class HeaderError(Exception):
    pass


class Arg:
    """One argument: C type, name, and the kind the bindings map."""

    def __init__(self, ctype, name, kind):
        self.ctype, self.name, self.kind = ctype, name, kind
        self.size = None  # from BUFFER_SIZES

    @property
    def is_output(self):
        return self.kind in ("text_out", "bytes_out", "int_out", "uint_out")

    @property
    def fixed_size(self):
        return self.size if self.size and self.size.isdigit() else None


class Function:
    def __init__(self, name, args, header):
        self.name, self.args, self.header = name, args, header


class Group:
    """Functions that share one header comment."""

    def __init__(self, comment):
        self.comment, self.functions = comment, []


class Section:
    def __init__(self, title, header):
        self.title, self.header, self.groups = title, header, []

    def docs_up_to(self, group):
        texts = []
        for g in self.groups:
            if g.comment:
                texts.append(g.comment)
            if g is group:
                break
        return "\n".join(texts)


# C argument types the headers use, and the kind each one is.
ARG_KINDS = [
    (r"int32_t", "int"),
    (r"uint32_t", "uint"),
    (r"const char\s*\*", "text_in"),
    (r"char\s*\*", "text_out"),
    (r"const unsigned char\s*\*", "bytes_in"),
    (r"unsigned char\s*\*", "bytes_out"),
    (r"int32_t\s*\*", "int_out"),
    (r"uint32_t\s*\*", "uint_out"),
]

TOKEN = re.compile(
    r"(?P<comment>/\*.*?\*/)"
    r"|ICRW_API\s+int32_t\s+ICRW_CALL\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;",
    re.S,
)
SECTION_TITLE = re.compile(r"^-+\s*(.*?)\s*-+$")


def parse_arg(text, where):
    text = " ".join(text.split())
    for pattern, kind in ARG_KINDS:
        m = re.fullmatch(r"(%s)\s*(\w+)" % pattern, text)
        if m:
            return Arg(" ".join(m.group(1).split()), m.group(2), kind)
    raise HeaderError("%s: argument type not understood: %r" % (where, text))


def comment_text(raw):
    """The text of a C comment, without its markers and leading stars."""
    body = raw[2:-2]
    lines = [re.sub(r"^\s*\* ?", "", line).rstrip() for line in body.split("\n")]
    return "\n".join(lines).strip()


def parse_header(path):
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find('extern "C" {')
    if start < 0:
        raise HeaderError("%s: no extern \"C\" block" % name)
    end = text.rfind("#ifdef __cplusplus")
    if end < start:
        raise HeaderError("%s: the extern \"C\" block is not closed" % name)
    # A header without section headings is one section, named by its first
    # line ("icrw_ext.h - extensions of ...").
    first_line = re.search(r"/\*\s*\*?\s*%s - ([^\n]*?)\.?\n" % re.escape(name), text)
    title = first_line.group(1) if first_line else name
    sections = []
    section = Section(title[:1].upper() + title[1:], name)
    group = None
    for m in TOKEN.finditer(text, start, end):
        if m.group("comment"):
            body = comment_text(m.group("comment"))
            title = SECTION_TITLE.match(body)
            if title:
                if section.groups:
                    sections.append(section)
                section = Section(title.group(1), name)
                group = None
            else:
                group = Group(body)
                section.groups.append(group)
            continue
        if group is None:
            group = Group(None)
            section.groups.append(group)
        where = "%s: %s" % (name, m.group("name"))
        arg_text = m.group("args").strip()
        args = [] if arg_text == "void" else [parse_arg(a, where) for a in arg_text.split(",")]
        group.functions.append(Function(m.group("name"), args, name))
    if section.groups:
        sections.append(section)
    return sections


def normalised(text):
    """Text with one space between words and none around operators, so
    that "2 * count + 1" and "2*count + 1" compare equal."""
    return re.sub(r"\s*([-*/+()])\s*", r"\1", " ".join(text.split()))


def contains_phrase(docs, phrase):
    """True when phrase occurs in docs and not as part of a longer word or
    number ("6" is not found in "16")."""
    before = r"(?<!\w)" if re.match(r"\w", phrase) else ""
    after = r"(?!\w)" if re.search(r"\w$", phrase) else ""
    return re.search(before + re.escape(phrase) + after, docs) is not None


def attach_sizes(sections):
    """Puts each BUFFER_SIZES entry on its argument and checks it against the
    header text; returns the list of problems."""
    problems = []
    seen = set()
    for section in sections:
        for group in section.groups:
            docs = normalised(section.docs_up_to(group))
            for fn in group.functions:
                for arg in fn.args:
                    key = "%s.%s" % (fn.name, arg.name)
                    entry = BUFFER_SIZES.get(key)
                    if entry is None:
                        if arg.kind in ("text_out", "bytes_out"):
                            problems.append("%s: output buffer without a size" % key)
                        continue
                    seen.add(key)
                    size, evidence = entry
                    evidence = normalised(evidence or size)
                    if not contains_phrase(docs, evidence):
                        problems.append("%s: the header comment no longer says %r" % (key, entry[1] or size))
                    arg.size = size
    for key in sorted(set(BUFFER_SIZES) - seen):
        problems.append("%s: size listed for an argument the headers do not have" % key)
    return problems


def size_note(arg):
    """What a buffer argument is, in words, for the generated comments."""
    if arg.kind in ("int_out", "uint_out"):
        return "%s: receives a 32-bit integer" % arg.name
    unit = "characters" if arg.kind == "text_in" else "bytes"
    if arg.is_output:
        return "%s: output buffer of %s bytes" % (arg.name, arg.size)
    return "%s: %s %s" % (arg.name, arg.size, unit)


def buffer_notes(fn):
    return [size_note(a) for a in fn.args if a.size or a.kind in ("int_out", "uint_out")]


def constants(sections):
    """(function, argument, size) of every buffer with a fixed size."""
    out = []
    for fn in all_functions(sections):
        for arg in fn.args:
            if arg.fixed_size:
                out.append((fn.name, arg.name, int(arg.fixed_size)))
    return out


def all_functions(sections):
    return [fn for s in sections for g in s.groups for fn in g.functions]


GENERATED_BY = "Generated by scripts/gen-bindings.py from include/icrw/icrw.h and include/icrw/icrw_ext.h."
DO_NOT_EDIT = "Do not edit: change the headers and run scripts/gen-bindings.py."


def comment_lines(prefix, text):
    return [(prefix + " " + line).rstrip() for line in text.split("\n")]


# ---- C# ------------------------------------------------------------------

CS_KEYWORDS = {"out", "in", "ref", "base", "checked", "fixed", "string", "object", "lock",
               "params", "event", "operator"}
CS_TYPES = {
    "int": "int {0}",
    "uint": "uint {0}",
    "text_in": "[MarshalAs(UnmanagedType.LPStr)] string {0}",
    "text_out": "[Out] byte[] {0}",
    "bytes_in": "[In] byte[] {0}",
    "bytes_out": "[Out] byte[] {0}",
    "int_out": "out int {0}",
    "uint_out": "out uint {0}",
}


def cs_name(name):
    return "@" + name if name in CS_KEYWORDS else name


def generate_csharp(sections):
    lines = [
        "// <auto-generated>",
        "// " + GENERATED_BY,
        "// " + DO_NOT_EDIT,
        "// </auto-generated>",
        "//",
        "// The C functions of icrw as P/Invoke declarations, one per function, in",
        "// the order of the headers. Text arguments the library reads are ANSI",
        "// strings; every buffer the library writes is a byte[] of the size given",
        "// beside the function (IcrwBufferSize has the fixed sizes): texts come",
        "// back NUL-terminated, messages in GBK (code page 936).",
        "using System.Runtime.InteropServices;",
        "",
        "namespace Icrw",
        "{",
        "    public static partial class NativeMethods",
        "    {",
        "        public const string Library = \"icrw\";",
    ]
    for section in sections:
        lines += ["", "        // ---- %s (%s) ----" % (section.title, section.header)]
        for group in section.groups:
            lines.append("")
            if group.comment:
                lines += comment_lines("        //", group.comment)
            for fn in group.functions:
                for note in buffer_notes(fn):
                    lines.append("        // " + note)
                lines.append('        [DllImport(Library, EntryPoint = "%s", CallingConvention = '
                             "CallingConvention.StdCall, ExactSpelling = true)]" % fn.name)
                args = ", ".join(CS_TYPES[a.kind].format(cs_name(a.name)) for a in fn.args)
                lines.append("        public static extern int %s(%s);" % (fn.name, args))
    lines += ["    }", "", "    // Fixed buffer sizes, in bytes (input texts: characters), by function and argument.",
              "    public static class IcrwBufferSize", "    {"]
    for fn_name, arg_name, size in constants(sections):
        lines.append("        public const int %s_%s = %d;" % (fn_name, arg_name, size))
    lines += ["    }", "}"]
    return "\n".join(lines) + "\n"


# ---- VB.NET --------------------------------------------------------------

VB_RESERVED = {"on", "option", "error", "step", "out", "end", "in", "to", "of", "and", "or",
               "not", "is", "let", "get", "set", "call", "date", "string", "object", "integer"}
VB_TYPES = {
    "int": "ByVal {0} As Integer",
    "uint": "ByVal {0} As UInteger",
    "text_in": "<MarshalAs(UnmanagedType.LPStr)> ByVal {0} As String",
    "text_out": "<Out> ByVal {0} As Byte()",
    "bytes_in": "<[In]> ByVal {0} As Byte()",
    "bytes_out": "<Out> ByVal {0} As Byte()",
    "int_out": "<Out> ByRef {0} As Integer",
    "uint_out": "<Out> ByRef {0} As UInteger",
}


def vb_name(name):
    return "[%s]" % name if name.lower() in VB_RESERVED else name


def generate_vbnet(sections):
    lines = [
        "' " + GENERATED_BY,
        "' " + DO_NOT_EDIT,
        "'",
        "' The C functions of icrw as P/Invoke declarations, one per function, in the",
        "' order of the headers. Text arguments the library reads are ANSI strings;",
        "' every buffer the library writes is a Byte() of the size given beside the",
        "' function (IcrwBufferSize has the fixed sizes): texts come back",
        "' NUL-terminated, messages in GBK (code page 936).",
        "Imports System.Runtime.InteropServices",
        "",
        "Namespace Icrw",
        "",
        "    Public NotInheritable Class NativeMethods",
        "        Private Sub New()",
        "        End Sub",
        "",
        "        Public Const Library As String = \"icrw\"",
    ]
    for section in sections:
        lines += ["", "        ' ---- %s (%s) ----" % (section.title, section.header)]
        for group in section.groups:
            lines.append("")
            if group.comment:
                lines += comment_lines("        '", group.comment)
            for fn in group.functions:
                for note in buffer_notes(fn):
                    lines.append("        ' " + note)
                lines.append('        <DllImport(Library, EntryPoint:="%s", CallingConvention:='
                             "CallingConvention.StdCall, ExactSpelling:=True)>" % fn.name)
                args = ", ".join(VB_TYPES[a.kind].format(vb_name(a.name)) for a in fn.args)
                lines.append("        Public Shared Function %s(%s) As Integer" % (fn.name, args))
                lines.append("        End Function")
    lines += ["    End Class", "",
              "    ' Fixed buffer sizes, in bytes (input texts: characters), by function and argument.",
              "    Public NotInheritable Class IcrwBufferSize", "        Private Sub New()",
              "        End Sub"]
    for fn_name, arg_name, size in constants(sections):
        lines.append("        Public Const %s_%s As Integer = %d" % (fn_name, arg_name, size))
    lines += ["    End Class", "", "End Namespace"]
    return "\r\n".join(lines) + "\r\n"


# ---- Free Pascal / Delphi ------------------------------------------------

PAS_RESERVED = {"out", "on", "file", "type", "label", "set", "string", "begin", "end", "var",
                "const", "array", "record", "object", "in", "to", "do", "of", "or", "and",
                "not", "mod", "div", "with", "case", "packed", "program", "unit", "uses"}
PAS_TYPES = {
    "int": "{0}: Int32",
    "uint": "{0}: UInt32",
    "text_in": "{0}: PAnsiChar",
    "text_out": "{0}: PAnsiChar",
    "bytes_in": "{0}: PByte",
    "bytes_out": "{0}: PByte",
    "int_out": "var {0}: Int32",
    "uint_out": "var {0}: UInt32",
}


def pas_name(name):
    return "&" + name if name.lower() in PAS_RESERVED else name


def generate_pascal(sections):
    lines = [
        "{ " + GENERATED_BY,
        "  " + DO_NOT_EDIT,
        "",
        "  The C functions of icrw as stdcall external declarations, one per",
        "  function, in the order of the headers. Every buffer the library writes",
        "  is the caller's, of the size given beside the function (the constants",
        "  ICRW_SIZE_* have the fixed sizes); texts come back NUL-terminated,",
        "  messages in GBK (code page 936). The library is icrw.dll on Windows",
        "  (x86 or x64 as the program) and libicrw.so elsewhere. }",
        "unit icrw;",
        "",
        "{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}",
        "",
        "interface",
        "",
        "const",
        "{$IFDEF MSWINDOWS}",
        "  ICRW_LIBRARY = 'icrw.dll';",
        "{$ELSE}{$IFDEF FPC}",
        "  ICRW_LIBRARY = 'icrw';",
        "{$ELSE}",
        "  ICRW_LIBRARY = 'libicrw.so';",
        "{$ENDIF}{$ENDIF}",
        "",
        "  { Fixed buffer sizes, in bytes (input texts: characters), by function and argument. }",
    ]
    for fn_name, arg_name, size in constants(sections):
        lines.append("  ICRW_SIZE_%s_%s = %d;" % (fn_name.upper(), arg_name.upper(), size))
    for section in sections:
        lines += ["", "{ ---- %s (%s) ---- }" % (section.title, section.header)]
        for group in section.groups:
            lines.append("")
            if group.comment:
                lines += comment_lines("//", group.comment)
            for fn in group.functions:
                for note in buffer_notes(fn):
                    lines.append("// " + note)
                args = "; ".join(PAS_TYPES[a.kind].format(pas_name(a.name)) for a in fn.args)
                sig = "(%s)" % args if args else ""
                lines.append("function %s%s: Int32; stdcall; external ICRW_LIBRARY name '%s';"
                             % (fn.name, sig, fn.name))
    lines += ["", "implementation", "", "end."]
    return "\n".join(lines) + "\n"


# ---- VB6 -----------------------------------------------------------------

VB6_RESERVED = VB_RESERVED | {"text", "second", "length", "key", "data", "value", "len", "name"}
VB6_TYPES = {
    "int": "ByVal {0} As Long",
    "uint": "ByVal {0} As Long",
    "text_in": "ByVal {0} As String",
    "text_out": "ByVal {0} As String",
    "bytes_in": "ByRef {0} As Byte",
    "bytes_out": "ByRef {0} As Byte",
    "int_out": "ByRef {0} As Long",
    "uint_out": "ByRef {0} As Long",
}


def vb6_name(name):
    return name + "Arg" if name.lower() in VB6_RESERVED else name


def generate_vb6(sections):
    lines = [
        'Attribute VB_Name = "icrw"',
        "' " + GENERATED_BY,
        "' " + DO_NOT_EDIT,
        "'",
        "' The C functions of icrw.dll (32-bit) as Declare statements, one per",
        "' function, in the order of the headers. Strings pass as ANSI texts: for",
        "' an output text pass a String of the size given beside the function,",
        "' e.g. String$(ICRW_SIZE_READBLOCK_H_OUT, vbNullChar), and cut it at its",
        "' first vbNullChar. Byte buffers pass as their first element: buf(0).",
        "' Messages come back in GBK (code page 936). uint32_t values are Long.",
        "Option Explicit",
        "",
        "' Fixed buffer sizes, in bytes (input texts: characters), by function and argument.",
    ]
    for fn_name, arg_name, size in constants(sections):
        lines.append("Public Const ICRW_SIZE_%s_%s As Long = %d" % (fn_name.upper(), arg_name.upper(), size))
    for section in sections:
        lines += ["", "' ---- %s (%s) ----" % (section.title, section.header)]
        for group in section.groups:
            lines.append("")
            if group.comment:
                lines += comment_lines("'", group.comment)
            for fn in group.functions:
                for note in buffer_notes(fn):
                    lines.append("' " + note)
                args = ", ".join(VB6_TYPES[a.kind].format(vb6_name(a.name)) for a in fn.args)
                lines.append('Public Declare Function %s Lib "icrw.dll" (%s) As Long' % (fn.name, args))
    return "\r\n".join(lines) + "\r\n"


# ---- Node (koffi) ----------------------------------------------------------

# koffi's type of each kind of argument. Text the library writes is a
# Buffer (uint8_t *) the caller allocates, of the size beside the function;
# an integer it writes is an Int32Array or Uint32Array of one element.
NODE_TYPES = {
    "int": "int32_t",
    "uint": "uint32_t",
    "text_in": "const char *",
    "text_out": "uint8_t *",
    "bytes_in": "const uint8_t *",
    "bytes_out": "uint8_t *",
    "int_out": "int32_t *",
    "uint_out": "uint32_t *",
}
TS_TYPES = {
    "int": "number",
    "uint": "number",
    "text_in": "string | null",
    "text_out": "Buffer | null",
    "bytes_in": "Uint8Array | null",
    "bytes_out": "Buffer | null",
    "int_out": "Int32Array | null",
    "uint_out": "Uint32Array | null",
}


def js_string(text):
    return json.dumps(text, ensure_ascii=False)


def read_explanations():
    """[(error number, message, English)] of tools/common/explanations.tsv."""
    sys.path.insert(0, HERE)
    import importlib
    table = importlib.import_module("gen-explanations").read_table(os.path.join(ROOT, EXPLANATIONS_TABLE))
    sys.path.pop(0)
    return table


EXPLANATIONS_TABLE = os.path.join("tools", "common", "explanations.tsv")


def generate_node(sections):
    lines = [
        "// " + GENERATED_BY,
        "// " + DO_NOT_EDIT,
        "//",
        "// The C functions of icrw as koffi declarations, one per function, in the",
        "// order of the headers, each with the argument types koffi passes: every",
        "// function returns int32_t. declare() binds them to a loaded library with",
        "// the stdcall convention for the 32-bit Windows DLL (win32-ia32) and the",
        "// platform's default elsewhere; the DLL exports plain names. Every buffer",
        "// the library writes is the caller's Buffer of the size given beside the",
        "// function (BUFFER_SIZES has the fixed ones); texts come back",
        "// NUL-terminated, messages in GBK.",
        "'use strict';",
        "",
        "const FUNCTIONS = {",
    ]
    for section in sections:
        lines += ["", "    // ---- %s (%s) ----" % (section.title, section.header)]
        for group in section.groups:
            lines.append("")
            if group.comment:
                lines += comment_lines("    //", group.comment)
            for fn in group.functions:
                for note in buffer_notes(fn):
                    lines.append("    // " + note)
                args = ", ".join("[%s, %s]" % (js_string(NODE_TYPES[a.kind]), js_string(a.name))
                                 for a in fn.args)
                lines.append("    %s: [%s]," % (fn.name, args))
    lines += ["};", "", "// Fixed buffer sizes, in bytes (input texts: characters), by function and argument.",
              "const BUFFER_SIZES = {"]
    for fn_name, arg_name, size in constants(sections):
        lines.append("    %s_%s: %d," % (fn_name, arg_name, size))
    lines += ["};", "",
              "// [error number, message, English]: every pair getwyicerror gives, with the",
              "// English beside it (a port message holds %d for the port's number), from",
              "// " + EXPLANATIONS_TABLE.replace(os.sep, "/") + ".",
              "const EXPLANATIONS = ["]
    for number, message, english in read_explanations():
        lines.append("    [%d, %s, %s]," % (number, js_string(message), js_string(english)))
    lines += [
        "];",
        "",
        "// The calling convention of the library on this platform and architecture.",
        "function convention(platform, arch) {",
        "    return platform === 'win32' && arch === 'ia32' ? '__stdcall' : '';",
        "}",
        "",
        "// Binds every function the library exports; { functions, missing } with the",
        "// names of those it lacks (an older library).",
        "function declare(lib, platform = process.platform, arch = process.arch) {",
        "    const call = convention(platform, arch);",
        "    const functions = {};",
        "    const missing = [];",
        "    for (const [name, args] of Object.entries(FUNCTIONS)) {",
        "        const types = args.map(([type]) => type);",
        "        try {",
        "            functions[name] = call ? lib.func(call, name, 'int32_t', types) : lib.func(name, 'int32_t', types);",
        "        } catch (error) {",
        "            missing.push(name);",
        "        }",
        "    }",
        "    return { functions, missing };",
        "}",
        "",
        "module.exports = { FUNCTIONS, BUFFER_SIZES, EXPLANATIONS, convention, declare };",
    ]
    return "\n".join(lines) + "\n"


def generate_node_types(sections):
    lines = [
        "// " + GENERATED_BY,
        "// " + DO_NOT_EDIT,
        "//",
        "// Types of lib/native.g.js: the C functions as koffi calls them.",
        "",
        "export type ArgumentType = " + " | ".join(sorted({js_string(t) for t in NODE_TYPES.values()})) + ";",
        "",
        "export interface NativeFunctions {",
    ]
    for fn in all_functions(sections):
        args = ", ".join("%s: %s" % (a.name, TS_TYPES[a.kind]) for a in fn.args)
        lines.append("    %s(%s): number;" % (fn.name, args))
    lines += ["}", "", "export declare const FUNCTIONS: { readonly [name in keyof NativeFunctions]: ReadonlyArray<readonly [ArgumentType, string]> };",
              "", "export declare const BUFFER_SIZES: {"]
    for fn_name, arg_name, size in constants(sections):
        lines.append("    readonly %s_%s: %d;" % (fn_name, arg_name, size))
    lines += [
        "};",
        "",
        "export declare const EXPLANATIONS: ReadonlyArray<readonly [number, string, string]>;",
        "",
        "export declare function convention(platform: string, arch: string): '__stdcall' | '';",
        "",
        "export interface KoffiLibrary {",
        "    func(name: string, result: string, args: string[]): unknown;",
        "    func(convention: string, name: string, result: string, args: string[]): unknown;",
        "}",
        "",
        "export declare function declare(lib: KoffiLibrary, platform?: string, arch?: string):",
        "    { functions: Partial<NativeFunctions>; missing: string[] };",
    ]
    return "\n".join(lines) + "\n"


OUTPUTS = [
    ("bindings/csharp/NativeMethods.g.cs", generate_csharp),
    ("bindings/vbnet/NativeMethods.g.vb", generate_vbnet),
    ("bindings/pascal/icrw.pas", generate_pascal),
    ("bindings/vb6/icrw.bas", generate_vb6),
    ("bindings/node/lib/native.g.js", generate_node),
    ("bindings/node/lib/native.g.d.ts", generate_node_types),
]


def read_description(include_dir):
    sections = []
    for header in HEADERS:
        sections += parse_header(os.path.join(include_dir, header))
    names = [fn.name for fn in all_functions(sections)]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise HeaderError("declared twice: " + ", ".join(duplicates))
    problems = attach_sizes(sections)
    if problems:
        raise HeaderError("buffer sizes do not match the headers:\n  " + "\n  ".join(problems))
    return sections


# The Basic samples are written by hand beside generated modules that end
# their lines in CRLF, as the VB6 and Visual Studio editors do: a sample
# with bare LF lines would load as one long line in the VB6 IDE.
CRLF_SAMPLES = [os.path.join("bindings", "vb6", "Sample.bas"), os.path.join("bindings", "vbnet", "Sample.vb")]


def check_line_endings(out_dir, check):
    """The CRLF samples with a bare LF: named (check) or rewritten."""
    wrong = []
    for relative in CRLF_SAMPLES:
        path = os.path.join(out_dir, relative)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        if data.replace(b"\r\n", b"").count(b"\n") == 0:
            continue
        if check:
            print("%s: lines that do not end in CRLF" % relative)
            wrong.append(relative)
            continue
        with open(path, "wb") as f:
            f.write(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        print("wrote %s" % relative)
    return wrong


def main():
    parser = argparse.ArgumentParser(description="Write the language declarations from the C headers.")
    parser.add_argument("--include", default=os.path.join(ROOT, "include", "icrw"))
    parser.add_argument("--out", default=ROOT)
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 if a file differs from what would be written")
    options = parser.parse_args()
    try:
        sections = read_description(options.include)
    except HeaderError as error:
        print("gen-bindings: %s" % error, file=sys.stderr)
        return 2
    stale = []
    for relative, generate in OUTPUTS:
        path = os.path.join(options.out, relative)
        text = generate(sections)
        current = None
        if os.path.exists(path):
            with open(path, encoding="utf-8", newline="") as f:
                current = f.read()
        if current == text:
            continue
        if options.check:
            stale.append(relative)
            old = (current or "").splitlines(keepends=True)
            diff = difflib.unified_diff(old, text.splitlines(keepends=True), relative, "generated", n=1)
            sys.stdout.writelines(list(diff)[:40])
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        print("wrote %s" % relative)
    stale += check_line_endings(options.out, options.check)
    if stale:
        print("gen-bindings: out of date (run scripts/gen-bindings.py): " + ", ".join(stale), file=sys.stderr)
        return 1
    print("gen-bindings: %d functions, declarations up to date" % len(all_functions(sections)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
