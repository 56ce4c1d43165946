#!/usr/bin/env python3
"""README.md and README.zh-CN.md as one document in two languages.

Checks that the two have the same sections in the same order (each English
heading beside its Chinese one in SECTIONS below: a new section gets a row
here and a heading in both), that each section's shell commands are the
same in both (comments aside), and that the install sections name every
Debian package of debian/control, and the same ones. Prints "ok", or one
line for each difference and exits 1.

usage: scripts/check-readmes.py [--en FILE] [--zh FILE] [--control FILE]
"""
import argparse
import re
import sys

# English heading, Chinese heading, in the READMEs' order.
SECTIONS = [
    ("Two commands", "两条命令"),
    ("Using the library from C", "在 C 中使用"),
    ("C# and the other languages", "C# 及其他语言"),
    ("Install", "安装"),
    ("Use from Python", "在 Python 中使用"),
    ("Use from the command line", "在命令行中使用"),
    ("In a browser: the workbench", "在浏览器中使用：工作台"),
    ("Without a reader: the simulator", "没有读写器：模拟器"),
    ("With a real reader", "连接真实读写器"),
    ("PC/SC applications", "PC/SC 应用程序"),
    ("Layout", "目录结构"),
    ("License", "许可证"),
]
INSTALL = ("Install", "安装")


def sections(text):
    """The document's "## " sections outside code blocks: (heading, body) pairs."""
    found, heading, body, fenced = [], None, [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        if not fenced and line.startswith("## "):
            if heading is not None:
                found.append((heading, "\n".join(body)))
            heading, body = line[3:].strip(), []
        elif heading is not None:
            body.append(line)
    if heading is not None:
        found.append((heading, "\n".join(body)))
    return found


def shell_commands(body):
    """The lines of the section's sh blocks, each without its comment."""
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", body, re.S):
        for line in block.splitlines():
            line = re.sub(r"\s+#\s.*$", "", line).rstrip()
            if line and not line.startswith("#"):
                commands.append(line)
    return commands


def packages(control):
    return re.findall(r"^Package:\s*(\S+)", control, re.M)


def compare(en_text, zh_text, control):
    problems = []
    en, zh = sections(en_text), sections(zh_text)
    want_en = [e for e, _ in SECTIONS]
    want_zh = [z for _, z in SECTIONS]
    got_en, got_zh = [h for h, _ in en], [h for h, _ in zh]
    if got_en != want_en:
        problems.append("README.md's sections are %s, not %s" % (got_en, want_en))
    if got_zh != want_zh:
        problems.append("README.zh-CN.md's sections are %s, not %s" % (got_zh, want_zh))
    en_body, zh_body = dict(en), dict(zh)
    for e, z in SECTIONS:
        if e in en_body and z in zh_body:
            a, b = shell_commands(en_body[e]), shell_commands(zh_body[z])
            if a != b:
                problems.append('"%s" / "%s": the commands differ: %s against %s' % (e, z, a, b))
    names = packages(control)
    mentioned = {}
    for label, body, heading in (("README.md", en_body, INSTALL[0]), ("README.zh-CN.md", zh_body, INSTALL[1])):
        text = body.get(heading, "")
        mentioned[label] = [n for n in names if re.search(r"(?<![\w-])" + re.escape(n) + r"(?![\w-])", text)]
        for name in names:
            if name not in mentioned[label]:
                problems.append("%s: the install section does not name the package %s" % (label, name))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--en", default="README.md")
    parser.add_argument("--zh", default="README.zh-CN.md")
    parser.add_argument("--control", default="debian/control")
    args = parser.parse_args()
    read = lambda path: open(path, encoding="utf-8").read()
    problems = compare(read(args.en), read(args.zh), read(args.control))
    for problem in problems:
        print(problem)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
