#!/usr/bin/env bash
# The documents against the code they describe: the error references
# docs/errors.md and docs/errors.zh-CN.md, and the table of English
# explanations the tools print beside the messages, list every error number
# and message of the library's message tables, and what is written from
# that table is up to date; README.md and README.zh-CN.md have the same
# sections, commands and packages; docs/cli.md names every command,
# option, environment variable and exit code of icrw; and the examples of
# README.md and README.zh-CN.md run as shown against icrw-sim, the
# simulator's pseudo-terminal standing for the reader's device. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
sim_stage
ICRW=$BUILD_DIR/icrw

echo "-- error references"
for doc in docs/errors.md docs/errors.zh-CN.md; do
    check "$doc lists every error number and message" 0 "^ok" python3 scripts/check-error-docs.py "$doc"
done
grep -v '钱包格式错误。' docs/errors.md >"$WORK/dropped.md"
check "a dropped message is noticed" 1 'error 31 with "钱包格式错误。" is missing' \
    python3 scripts/check-error-docs.py "$WORK/dropped.md"
{ cat docs/errors.md; echo '| 11 | "读数据块失败。" | never given | - |'; } >"$WORK/extra.md"
check "a number the library never gives is noticed" 1 "error 11 is not one the library gives" \
    python3 scripts/check-error-docs.py "$WORK/extra.md"

echo "-- the English beside the messages"
check "the library's table, the Python module and the references are written from the table" 0 "up to date" \
    python3 scripts/gen-explanations.py --check
mkdir -p "$WORK/drift/src/core" "$WORK/drift/python" "$WORK/drift/docs"
cp src/core/explanations.inc "$WORK/drift/src/core/"
cp docs/errors.md docs/errors.zh-CN.md "$WORK/drift/docs/"
sed 's/"no card in the field"/"no card"/' python/icrw.py >"$WORK/drift/python/icrw.py"
check "an edited generated block is noticed" 1 "^out of date .*: python/icrw.py$" \
    python3 scripts/gen-explanations.py --check --out "$WORK/drift"
grep -v '钱包格式错误。' src/core/explanations.tsv >"$WORK/short.tsv"
check "a message without an explanation is noticed" 1 'error 31 with "钱包格式错误。" has no explanation' \
    python3 scripts/check-error-docs.py --table "$WORK/short.tsv"
grep -v '^1	\*	' src/core/explanations.tsv >"$WORK/no-number.tsv"
check "a number with several messages and no explanation of its own is noticed" 1 \
    'error 1 has several messages and no row' python3 scripts/gen-explanations.py --check --table "$WORK/no-number.tsv"
{ cat src/core/explanations.tsv; printf '11\t读数据块失败。\tnever given\n'; } >"$WORK/long.tsv"
check "an explanation of a pair the library never gives is noticed" 1 \
    'error 11 with "读数据块失败。" is not a message the library gives' \
    python3 scripts/check-error-docs.py --table "$WORK/long.tsv"
# The section written from the table does not stand in for the reference's own rows.
python3 - "$WORK/hand.md" <<'PY'
import re, sys
text = open("docs/errors.md", encoding="utf-8").read()
head, generated = text.split("<!-- BEGIN generated", 1)
open(sys.argv[1], "w", encoding="utf-8").write(head.replace('"钱包格式错误。"', '"?"') + "<!-- BEGIN generated" + generated)
PY
check "a message missing outside the generated section is noticed" 1 'error 31 with "钱包格式错误。" is missing' \
    python3 scripts/check-error-docs.py "$WORK/hand.md"

echo "-- the two READMEs"
check "README.md and README.zh-CN.md are one document in two languages" 0 '^ok$' python3 scripts/check-readmes.py
# Each row: what is changed in a copy of README.zh-CN.md (a sed script),
# and what the check must say of it.
while IFS='|' read -r edit want; do
    sed "$edit" README.zh-CN.md >"$WORK/zh.md"
    check "noticed: $want" 1 "$want" python3 scripts/check-readmes.py --zh "$WORK/zh.md"
done <<'ROWS'
/^## 目录结构$/d|README.zh-CN.md's sections are
/^## 安装$/,/^## /s/libifd-icrw//g|README.zh-CN.md: the install section does not name the package libifd-icrw
s/^\.\/run test    #/.\/run test --quick    #/|"Two commands" / "两条命令": the commands differ
ROWS
# names_every_package DOC: DOC names every package of debian/control.
names_every_package() {
    local package missing=()
    for package in $(sed -n 's/^Package: *//p' debian/control); do
        grep -qF "\`$package\`" "$1" || missing+=("$package")
    done
    ((${#missing[@]} == 0)) || { echo "missing: ${missing[*]}"; return 1; }
}
check "docs/behaviour.md names every Debian package" 0 '' names_every_package docs/behaviour.md
sed 's/`libifd-icrw`/the driver/g' docs/behaviour.md >"$WORK/behaviour.md"
check "noticed: a Debian package the log of decisions leaves out" 1 '^missing: libifd-icrw$' \
    names_every_package "$WORK/behaviour.md"
printf 'Package: libicrw-extra\n' | cat debian/control - >"$WORK/control"
check "noticed: a package of debian/control that neither README names" 1 \
    'README.md: the install section does not name the package libicrw-extra' \
    python3 scripts/check-readmes.py --control "$WORK/control"

if [[ ! -x $ICRW || ! -x $SIM_BIN ]]; then
    record fail "icrw and icrw-sim are built" "not in $BUILD_DIR"
    finish
fi

echo "-- docs/cli.md"
# cli_docs_cover DOC: DOC names every command and option that icrw --help
# lists (at every level), every ICRW_ variable the tool reads and every
# exit code it defines; prints what it misses.
cli_docs_cover() {
    python3 - "$1" "$ICRW" <<'PY'
import glob, re, subprocess, sys
doc = open(sys.argv[1], encoding="utf-8").read()
icrw = sys.argv[2]
missing = []
def word(text):
    return re.search(r"(?<![\w-])" + re.escape(text) + r"(?![\w-])", doc) is not None
def walk(path):
    out = subprocess.run([icrw, *path, "--help"], capture_output=True, text=True).stdout
    section = None
    for line in out.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line[:-1]
            continue
        if section == "Options":
            for option in re.findall(r"^  (?:-\w,)?(--[\w-]+)", line):
                if not word(option):
                    missing.append("option %s of %s" % (option, " ".join(path) or "icrw"))
        elif section == "Subcommands":
            m = re.match(r"^  (\S+)", line)
            if m:
                command = path + [m.group(1)]
                if not re.search("`" + re.escape(" ".join(command)) + r"\b", doc):
                    missing.append("command %s" % " ".join(command))
                walk(command)
walk([])
sources = "".join(open(f, encoding="utf-8").read() for f in glob.glob("tools/*/*.cpp"))
for variable in sorted(set(re.findall(r'getenv\("(ICRW_\w+)"\)', sources))):
    if not word(variable):
        missing.append("environment variable " + variable)
for code in re.findall(r"constexpr int kExit\w+ = (\d+);", open("tools/common/failure.h").read()):
    if "\n| %s |" % code not in doc:
        missing.append("exit code " + code)
print("\n".join("missing: " + m for m in missing) or "ok")
sys.exit(1 if missing else 0)
PY
}
check "docs/cli.md names every command, option, variable and exit code" 0 '^ok$' cli_docs_cover docs/cli.md
grep -v 'ICRW_BAUD' docs/cli.md | sed 's/^| 5 |/| five |/' >"$WORK/cli-short.md"
check "a variable or exit code left out is noticed" 1 '^missing: environment variable ICRW_BAUD$' \
    cli_docs_cover "$WORK/cli-short.md"
check "and the exit code too" 1 '^missing: exit code 5$' cli_docs_cover "$WORK/cli-short.md"

# readme_exit_codes DOC WORD: the paragraph of DOC that starts with WORD
# ("Exit codes:") names every exit code the tool defines; prints those it
# misses.
readme_exit_codes() {
    python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
paragraph = re.search(re.escape(sys.argv[2]) + r"(.*?)(?:\n\n|$)", text, re.S).group(1)
named = set(re.findall(r"(?:^|[\s:：,，])(\d+) ", paragraph))
codes = re.findall(r"constexpr int kExit\w+ = (\d+);", open("tools/common/failure.h").read())
missing = [c for c in codes if c not in named]
print("\n".join("missing: exit code " + c for c in missing) or "ok")
sys.exit(1 if missing else 0)
PY
}
check "README.md names every exit code" 0 '^ok$' readme_exit_codes README.md "Exit codes:"
check "README.zh-CN.md names every exit code" 0 '^ok$' readme_exit_codes README.zh-CN.md "退出码："
sed 's/, 6 a partial dump/./' README.md >"$WORK/readme-short.md"
check "an exit code left out of the README is noticed" 1 '^missing: exit code 6$' \
    readme_exit_codes "$WORK/readme-short.md" "Exit codes:"

# example FILE HEADING LANGUAGE: the fenced LANGUAGE blocks of the section
# HEADING of FILE, with the reader's device in them (/dev/ttyUSB0 and
# the /dev/pts/3 of the simulator's example) replaced by SIM_DEVICE.
example() {
    python3 - "$@" "${SIM_DEVICE:-}" <<'PY'
import re, sys
path, heading, language, device = sys.argv[1:5]
text = open(path, encoding="utf-8").read()
section = text.split("\n" + heading + "\n", 1)[1]
section = re.split(r"\n## ", section, maxsplit=1)[0]
blocks = re.findall(r"```" + re.escape(language) + r"\n(.*?)```", section, re.S)
code = "".join(blocks)
if device:
    code = code.replace("/dev/ttyUSB0", device).replace("/dev/pts/3", device)
sys.stdout.write(code)
PY
}

# run_in DIR FILE: runs FILE with bash in DIR, the built tools first on the
# PATH; what it prints is also kept in DIR/output.
run_in() {
    (cd "$1" && PATH=$ROOT/$BUILD_DIR:$PATH bash -e -o pipefail "$2" 2>&1 | tee output)
}

echo "-- README examples"
sim_start readme || finish
mkdir -p "$WORK/cli"
for s in $(seq 0 15); do echo "$s FFFFFFFFFFFF FFFFFFFFFFFF"; done >"$WORK/cli/keys.txt"
# A key file is refused unless its owner alone may read it.
chmod 600 "$WORK/cli/keys.txt"
example README.md "## Use from the command line" sh >"$WORK/cli/example.sh"
check "README: the command-line examples run" 0 '^[0-9]+ records$' run_in "$WORK/cli" example.sh
check "README: probe found the reader" 0 "^$SIM_DEVICE: a reader answered at 115200 bps" cat "$WORK/cli/output"
check "README: card --wait found the card" 0 '^serial number: 1A2B3C4D5E$' cat "$WORK/cli/output"
check "README: the dump wrote the 1024-byte image" 0 '^1024$' sh -c 'wc -c <"$1"' _ "$WORK/cli/card.bin"
check "README: the purse was checked and debited" 0 '"value":1000.*debited by 300: value 1000 -> 700' \
    sh -c 'tr "\n" " " <"$1"' _ "$WORK/cli/output"
check "README: a session of several APDUs" 0 '^<- 00 00 27 10  SW 90 00$' cat "$WORK/cli/output"

example README.md "## Use from Python" python >"$WORK/example.py"
check "README: the Python example runs" 0 '^[0-9a-f]{32}$' \
    env PYTHONPATH="$ROOT/python" ICRW_LIBRARY="$ROOT/$BUILD_DIR/libicrw.so" python3 "$WORK/example.py"
# pip installs from the package's folder offline: Debian's setuptools and
# wheel build it (the venv sees the system's site packages, and
# PIP_NO_BUILD_ISOLATION=0 turns the isolation off), and the wheel carries
# the build's library rather than compiling its own.
/usr/bin/python3 -m venv --system-site-packages "$WORK/venv"
example README.md "## Use from Python" sh >"$WORK/pip.sh"
check "README: pip install ./python" 0 'Successfully installed icrw' \
    env PATH="$WORK/venv/bin:$PATH" PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_BUILD_ISOLATION=0 \
    ICRW_WHEEL_LIBRARY="$ROOT/$BUILD_DIR/libicrw.so.0" bash -e "$WORK/pip.sh"
check "README: the installed module imports from another folder" 0 "^$WORK/venv/.*icrw.py$" \
    sh -c 'cd "$1" && "$1/venv/bin/python" -c "import icrw; print(icrw.__file__)"' _ "$WORK"

for readme in README.md README.zh-CN.md; do
    heading="## Using the library from C"
    pattern='^block 4: [0-9A-F]{32}$'
    if [[ $readme == README.zh-CN.md ]]; then
        heading="## 在 C 中使用"
        pattern='^第 4 块：[0-9A-F]{32}$'
    fi
    example "$readme" "$heading" c >"$WORK/example-$readme.c"
    check "$readme: the C example builds" 0 "" \
        cc -Wall -Wextra -Werror -Iinclude "$WORK/example-$readme.c" -L"$BUILD_DIR" -licrw \
        -Wl,-rpath,"$ROOT/$BUILD_DIR" -o "$WORK/example-$readme"
    check "$readme: and reads the card" 0 "$pattern" "$WORK/example-$readme"
done

example README.md "## Without a reader: the simulator" sh | grep '^build/native/icrw ' >"$WORK/sim.sh"
check "README: the simulator's example" 0 '^reader information: ' bash -e "$WORK/sim.sh"
sim_stop

# The install line, into a staging folder rather than the machine's.
example README.md "## Install" sh | grep '^cmake --install' >"$WORK/install.sh"
check "README: cmake --install" 0 "" env DESTDIR="$WORK/stage" bash -e "$WORK/install.sh"
PREFIX=$WORK/stage/usr/local
check "README: it installs what the README says" 0 "" \
    ls "$PREFIX/lib/libicrw.so" "$PREFIX/include/icrw/icrw.h" "$PREFIX/include/icrw/icrw_ext.h" \
    "$PREFIX/include/icrw/icrw_posix.h" "$PREFIX/bin/icrw" "$PREFIX/bin/icrw-sim" \
    "$PREFIX/lib/cmake/icrw/icrw-config.cmake" "$PREFIX/lib/pkgconfig/icrw.pc"

# The README's first command tells a newcomer what it builds, and a build
# that fails shows its errors whole, not only an exit code.
check "./run demo says what it builds before the session" 0 \
    "^== building the native preset: the demo runs" ./run demo
check "a failing build shows the build's own errors" 1 'No such preset.*nosuch|nosuch.*[Pp]reset' \
    bash -c 'source ./run && build_for nosuch "a test"'

finish
