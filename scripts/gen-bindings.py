#!/usr/bin/env python3
"""Writes the language declarations under bindings/ from the C headers.

The headers include/icrw/icrw.h and include/icrw/icrw_ext.h are the one
description of the library's functions: every declaration
"ICRW_API int32_t ICRW_CALL name(args);" is read from them with its
arguments, in header order, and the comment before it is carried over to
every language. The numbers icrw_ext.h defines before its functions (error
numbers, reader status bytes, the card's layout, ports, fixed buffer sizes
as ICRW_SIZE_<FUNCTION>_<ARGUMENT>) go to every language under their C
names: the bindings, a marked block of python/icrw.py and one of the
workbench page's script (tools/ui/page/app.js). Each fixed buffer size is
checked against the header's prose: its evidence must appear in the
comments of the function's section, every output buffer of every function
must have a size (a number of the header, or an expression in
BUFFER_SIZES below), and no size may name a function or argument the
headers do not have. So a change of the headers either regenerates
cleanly or stops this script.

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

# Output and fixed-size input buffers whose size is not one of the header's
# ICRW_SIZE_<FUNCTION>_<ARGUMENT> numbers: "function.argument" -> (size,
# evidence). size is an expression of other arguments, or None for a buffer
# whose fixed size the header names (the entry then only gives the
# evidence); evidence is the phrase of the header comment that states it
# (the size itself when omitted). A buffer with a named fixed size and no
# entry here has its number as the evidence.
BUFFER_SIZES = {
    "hextoascii.out": ("strlen(text)/2 + 1", None),
    "asciitohex.out": ("2*length + 1", None),
    "straxorstrb.out": ("length", "length bytes"),
    "straxorstrb_h.out": ("strlen(first) + 1", None),
    "loadkey.key": (None, "key: 6 bytes"),
    "loadkey_h.key": (None, "12\nhex characters"),
    "writeblock.data": (None, "data: 16 bytes"),
    "writeblock_h.data": (None, "32 hex characters"),
    "writekey.data": (None, "data: 16 bytes"),
    "writekey_h.data": (None, "32 hex characters"),
    "readfile.out": ("count + 1", None),
    "readfile_h.out": ("2 * count + 1", None),
    "readfile_x.out": ("count + 1", None),
    "readfile_x_h.out": ("2 * count + 1", None),
    "decrement.out": (None, "out (9 bytes)"),
    "increment.out": (None, "out (9 bytes)"),
    "prodecrement.data": (None, "data is 7 bytes"),
    "prodecrement.out": (None, "4 bytes and a zero byte"),
    "prodecrement_h.data": (None, "14 hex characters"),
    "prodecrement_h.out": (None, "8 hex characters and NUL"),
    "sam_reset.out": (None, "253 bytes raw"),
    "sam_reset_h.out": (None, "505 bytes hex"),
    "icrw_last_os_error.text": ("text_size", "text_size bytes"),
    "icrw_last_os_error.device": ("device_size", "device_size bytes"),
    "icrw_last_explanation.text": ("text_size", "text_size bytes"),
    "icrw_error_explanation.text": ("text_size", "text_size bytes"),
    "icrw_key_b_readable.trailer": (None, "16 bytes"),
    "icrw_wait_card.serial": (None, "at least 11 bytes"),
    "icrw_wait_removal.serial": (None, "(11 bytes"),
    "icrw_port_config.out": ("size", "size bytes"),
    "icrw_layout_reason.text": ("text_size", "text (text_size bytes"),
    "icrw_mad_decode.aids": ("aids_size", "aids (30 bytes)"),
    "icrw_mad_encode.blocks": ("blocks_size", "blocks, 32 bytes"),
    "icrw_layout_trailer.key_b": (None, "key_b (6 bytes)"),
    "icrw_layout_trailer.trailer": ("trailer_size", "The trailer (16 bytes)"),
    "icrw_ndef_sectors.sectors": ("sectors_size", "sectors_size bytes"),
    "icrw_ndef_tlv_decode.message": ("message_size", "message_size bytes"),
    "icrw_ndef_tlv_encode.area": ("area_size", "area_size bytes"),
    "icrw_ndef_record_decode.type": ("type_size", "type_size bytes"),
    "icrw_ndef_record_decode.id": ("id_size", "id_size bytes"),
    "icrw_ndef_record_decode.payload": ("payload_size", "payload_size"),
    "icrw_ndef_record_append.message": ("message_size", "message_size bytes"),
    "icrw_ndef_uri_encode.payload": ("payload_size", "payload_size"),
    "icrw_ndef_uri_decode.uri": ("uri_size", "uri_size bytes"),
    "icrw_ndef_text_encode.payload": ("payload_size", "payload_size bytes"),
    "icrw_ndef_text_decode.language": ("language_size", "language_size bytes"),
    "icrw_ndef_text_decode.text": ("text_size", "text_size"),
    "icrw_value_encode.block": ("block_size", "16 bytes"),
    "icrw_access_encode.bytes": ("bytes_size", "3 bytes"),
    "icrw_access_decode.conditions": ("conditions_size", "4 bytes"),
}

# The header's numbers: "#define ICRW_NAME value /* what it is */" outside
# the function block; value a number or an expression of earlier numbers.
FACTS_HEADER = "icrw_ext.h"
NOT_FACTS = {"ICRW_ICRW_EXT_H"}
SIZE_PREFIX = "ICRW_SIZE_"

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


class Fact:
    """One number of the header: its name, value, what it is, and its section."""

    def __init__(self, name, value, note, section):
        self.name, self.value, self.note, self.section = name, value, note, section


DEFINE = re.compile(r"#define\s+(ICRW_\w+)\s+(.+?)\s*(?:/\*\s*(.*?)\s*\*/)?")
FACT_SECTION = re.compile(r"/\*\s*-+\s*(.*?)\s*-+\s*\*/")


def evaluate(expression, values, where):
    """The value of a number or of an expression of earlier numbers, or
    the text of a plain string literal (no escapes, no quotes inside, so
    that every language writes it as it stands)."""
    text = re.fullmatch(r'"([ !#-&(-\[\]-~]*)"', expression)
    if text:
        return text.group(1)
    if expression.startswith('"'):
        raise HeaderError("%s: a text holds printable ASCII without quotes or backslashes: %r" % (where, expression))
    text = re.sub(r"\bICRW_\w+\b", lambda m: str(values[m.group(0)]) if m.group(0) in values else "?",
                  expression)
    if not re.fullmatch(r"[0-9a-fA-FxX()*+\- ]+", text):
        raise HeaderError("%s: value not understood: %r" % (where, expression))
    try:
        return int(eval(text, {"__builtins__": {}}))  # digits and operators only, checked above
    except (SyntaxError, ValueError) as error:
        raise HeaderError("%s: value not understood: %r (%s)" % (where, expression, error))


def parse_facts(path):
    """The numbers the header defines before its functions, in order."""
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    end = text.find('extern "C" {')
    facts, values, section = [], {}, None
    for line in text[:end].splitlines():
        title = FACT_SECTION.fullmatch(line.strip())
        if title:
            section = title.group(1)
            continue
        m = DEFINE.fullmatch(line.strip())
        if not m or m.group(1) in NOT_FACTS:
            continue
        if m.group(1) in values:
            raise HeaderError("%s: %s is defined twice" % (name, m.group(1)))
        value = evaluate(m.group(2), values, "%s: %s" % (name, m.group(1)))
        values[m.group(1)] = value
        facts.append(Fact(m.group(1), value, m.group(3) or "", section))
    return facts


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


def attach_sizes(sections, facts):
    """Puts each buffer's size on its argument, from the header's
    ICRW_SIZE_ numbers and BUFFER_SIZES, and checks it against the header
    text; returns the list of problems."""
    problems = []
    seen = set()
    named = {f.name: f.value for f in facts if f.name.startswith(SIZE_PREFIX)}
    named_seen = set()
    for section in sections:
        for group in section.groups:
            docs = normalised(section.docs_up_to(group))
            for fn in group.functions:
                for arg in fn.args:
                    key = "%s.%s" % (fn.name, arg.name)
                    macro = "%s%s_%s" % (SIZE_PREFIX, fn.name.upper(), arg.name.upper())
                    entry = BUFFER_SIZES.get(key)
                    size, evidence = entry if entry else (None, None)
                    if entry:
                        seen.add(key)
                    if macro in named:
                        named_seen.add(macro)
                        if size is not None:
                            problems.append("%s: sized by %s and by an expression" % (key, macro))
                        size = str(named[macro])
                    elif entry and size is None:
                        problems.append("%s: the header names no %s" % (key, macro))
                        continue
                    if size is None:
                        if arg.kind in ("text_out", "bytes_out"):
                            problems.append("%s: output buffer without a size" % key)
                        continue
                    if not contains_phrase(docs, normalised(evidence or size)):
                        problems.append("%s: the header comment no longer says %r" % (key, evidence or size))
                    arg.size = size
    for key in sorted(set(BUFFER_SIZES) - seen):
        problems.append("%s: size listed for an argument the headers do not have" % key)
    for macro in sorted(set(named) - named_seen):
        problems.append("%s: names an argument the headers do not have" % macro)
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


FACTS_TITLE = "The numbers of include/icrw/icrw_ext.h; buffer sizes in bytes (input texts: characters)."


def fact_lines(facts, comment, template, types=("", ""), quote='"', blank=""):
    """One declaration per number (or text) of the header, under its
    section's title, with what it is as a comment beside it. types: the
    language's names of an integer and of a text, for {type}."""
    lines, section = [], None
    for fact in facts:
        if fact.section != section:
            section = fact.section
            lines += [blank, "%s ---- %s ----" % (comment, section)]
        is_text = isinstance(fact.value, str)
        value = quote + fact.value + quote if is_text else fact.value
        line = template.format(name=fact.name, value=value, type=types[1] if is_text else types[0])
        lines.append(line + ("  %s %s" % (comment.strip(), fact.note) if fact.note else ""))
    return lines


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


def generate_csharp(description, current=None):
    sections = description.sections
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
    lines += ["    }", "", "    // " + FACTS_TITLE, "    public static class IcrwConstants", "    {"]
    lines += fact_lines(description.facts, "        //", "        public const {type} {name} = {value};", ("int", "string"))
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


def generate_vbnet(description, current=None):
    sections = description.sections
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
    lines += ["    End Class", "", "    ' " + FACTS_TITLE, "    Public NotInheritable Class IcrwConstants",
              "        Private Sub New()", "        End Sub"]
    lines += fact_lines(description.facts, "        '", "        Public Const {name} As {type} = {value}", ("Integer", "String"))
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


def generate_pascal(description, current=None):
    sections = description.sections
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
        "  { " + FACTS_TITLE + " }",
    ]
    lines += fact_lines(description.facts, "  //", "  {name} = {value};", quote="'")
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


def generate_vb6(description, current=None):
    sections = description.sections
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
        "' " + FACTS_TITLE,
    ]
    lines += fact_lines(description.facts, "'", "Public Const {name} As {type} = {value}", ("Long", "String"))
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


# ---- Python and the workbench page: a generated block in a file ---------
#
# The Python module stays one file, and so does the page's script: the
# numbers go between two marker lines that this script alone writes.

PY_BEGIN = "# BEGIN generated by scripts/gen-bindings.py from include/icrw/icrw_ext.h"
PY_END = "# END generated by scripts/gen-bindings.py"
JS_BEGIN = "// BEGIN generated by scripts/gen-bindings.py from include/icrw/icrw_ext.h"
JS_END = "// END generated by scripts/gen-bindings.py"


class BlockError(HeaderError):
    pass


def replace_block(current, begin, end, block, name):
    start = -1 if current is None else current.find(begin)
    stop = -1 if start < 0 else current.find(end, start)
    if stop < 0:
        raise BlockError("%s has no generated markers (%s ... %s)" % (name, begin, end))
    return current[:start] + block + current[stop + len(end):]


def generate_python(description, current):
    lines = [PY_BEGIN, "# " + DO_NOT_EDIT, "# " + FACTS_TITLE]
    lines += fact_lines(description.facts, "#", "{name} = {value}")
    return replace_block(current, PY_BEGIN, PY_END, "\n".join(lines + [PY_END]), "python/icrw.py")


def generate_javascript(description, current):
    lines = [JS_BEGIN, "// " + DO_NOT_EDIT, "// " + FACTS_TITLE]
    lines += fact_lines(description.facts, "//", "const {name} = {value};")
    return replace_block(current, JS_BEGIN, JS_END, "\n".join(lines + [JS_END]), "tools/ui/page/app.js")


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


def generate_node(description, current=None):
    sections = description.sections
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
    lines += ["};", "", "// " + FACTS_TITLE]
    lines += fact_lines(description.facts, "//", "const {name} = {value};")
    lines += ["", "const FACTS = {"]
    lines += ["    %s," % fact.name for fact in description.facts]
    lines += [
        "};",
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
        "module.exports = { FUNCTIONS, FACTS, convention, declare };",
    ]
    return "\n".join(lines) + "\n"


def generate_node_types(description, current=None):
    sections = description.sections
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
              "", "export declare const FACTS: {"]
    for fact in description.facts:
        value = js_string(fact.value) if isinstance(fact.value, str) else str(fact.value)
        lines.append("    readonly %s: %s;" % (fact.name, value))
    lines += [
        "};",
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


# ---- Java (JNA) --------------------------------------------------------------

# JNA's Java type of each kind of argument: a buffer the library writes is
# the caller's byte[]; an integer it writes an IntByReference.
JAVA_TYPES = {
    "int": "int",
    "uint": "int",
    "text_in": "String",
    "text_out": "byte[]",
    "bytes_in": "byte[]",
    "bytes_out": "byte[]",
    "int_out": "IntByReference",
    "uint_out": "IntByReference",
}
JAVA_RESERVED = {"default", "class", "new", "final", "package", "public", "private", "static", "int", "char",
                 "byte", "long", "short", "double", "float", "boolean", "this", "super", "switch", "case"}


def java_name(name):
    return name + "_" if name in JAVA_RESERVED else name


def java_fact(fact):
    if isinstance(fact.value, str):
        return "    String %s = %s;" % (fact.name, js_string(fact.value))
    return "    int %s = %d;" % (fact.name, fact.value)


def generate_java(description, current=None):
    sections = description.sections
    lines = [
        "// " + GENERATED_BY,
        "// " + DO_NOT_EDIT,
        "//",
        "// The C functions of icrw as a JNA interface, one method per function, in",
        "// the order of the headers. The 32-bit Windows DLL is called through",
        "// IcrwLibrary.StdCall (a StdCallLibrary), everything else through",
        "// IcrwLibrary itself; no function mapper is used, since the DLL exports",
        "// plain names. Every buffer the library writes is the caller's byte[] of",
        "// the size given beside the function (the ICRW_SIZE_ numbers below); texts",
        "// come back NUL-terminated, messages in GBK.",
        "package org.icrw;",
        "",
        "import com.sun.jna.Library;",
        "import com.sun.jna.ptr.IntByReference;",
        "import com.sun.jna.win32.StdCallLibrary;",
        "",
        "public interface IcrwLibrary extends Library {",
        "    // " + FACTS_TITLE,
    ]
    lines += [java_fact(f) + ("  // " + f.note if f.note else "") for f in description.facts]
    lines += [
        "",
        "    /** The 32-bit Windows DLL's calling convention: stdcall, plain names. */",
        "    interface StdCall extends IcrwLibrary, StdCallLibrary {",
        "    }",
        "",
        "    /** The interface to load the library through on a platform. */",
        "    static Class<? extends IcrwLibrary> interfaceFor(boolean windows, boolean is64Bit) {",
        "        return windows && !is64Bit ? StdCall.class : IcrwLibrary.class;",
        "    }",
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
                args = ", ".join("%s %s" % (JAVA_TYPES[a.kind], java_name(a.name)) for a in fn.args)
                lines.append("    int %s(%s);" % (fn.name, args))
    lines.append("}")
    return "\n".join(lines) + "\n"


OUTPUTS = [
    ("bindings/csharp/NativeMethods.g.cs", generate_csharp),
    ("bindings/vbnet/NativeMethods.g.vb", generate_vbnet),
    ("bindings/pascal/icrw.pas", generate_pascal),
    ("bindings/vb6/icrw.bas", generate_vb6),
    ("python/icrw.py", generate_python),
    ("tools/ui/page/app.js", generate_javascript),
    ("bindings/node/lib/native.g.js", generate_node),
    ("bindings/node/lib/native.g.d.ts", generate_node_types),
    ("bindings/java/src/main/java/org/icrw/IcrwLibrary.java", generate_java),
]


class Description:
    """What the headers say: their functions, by section, and their numbers."""

    def __init__(self, sections, facts):
        self.sections, self.facts = sections, facts


def read_description(include_dir):
    sections = []
    for header in HEADERS:
        sections += parse_header(os.path.join(include_dir, header))
    names = [fn.name for fn in all_functions(sections)]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise HeaderError("declared twice: " + ", ".join(duplicates))
    facts = parse_facts(os.path.join(include_dir, FACTS_HEADER))
    problems = attach_sizes(sections, facts)
    if problems:
        raise HeaderError("buffer sizes do not match the headers:\n  " + "\n  ".join(problems))
    return Description(sections, facts)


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
        description = read_description(options.include)
    except HeaderError as error:
        print("gen-bindings: %s" % error, file=sys.stderr)
        return 2
    stale = []
    for relative, generate in OUTPUTS:
        path = os.path.join(options.out, relative)
        current = None
        if os.path.exists(path):
            with open(path, encoding="utf-8", newline="") as f:
                current = f.read()
        try:
            text = generate(description, current)
        except BlockError as error:
            print("gen-bindings: %s" % error, file=sys.stderr)
            return 2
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
    print("gen-bindings: %d functions and %d numbers, declarations up to date"
          % (len(all_functions(description.sections)), len(description.facts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
