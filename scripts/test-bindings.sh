#!/usr/bin/env bash
# The language bindings under bindings/: the generated declarations are what
# scripts/gen-bindings.py makes from the headers now, and the generator
# notices a changed header; the C# binding (Mono) and the Pascal unit (Free
# Pascal, Delphi mode) are compiled and run against libicrw.so and a fresh
# icrw-sim through a whole card session, with their samples. VB.NET is
# compiled when a VB compiler is installed; VB6 has no compiler here and is
# drift-checked only. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build/native}
LIBRARY=$ROOT/$BUILD_DIR/libicrw.so
SIM_BIN=$ROOT/$BUILD_DIR/icrw-sim
SIM_WORK=$(mktemp -d)
WORK=$SIM_WORK
# Messages are compared as UTF-8.
export LC_ALL=C.UTF-8
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
trap 'sim_stop; rm -rf "$WORK"' EXIT

# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# expect NAME EXIT PATTERN COMMAND...: a check whose output must match.
expect() { check "$@"; }

# ---- The generated files and the generator ---------------------------------

expect "generated declarations match the headers" 0 "up to date" python3 scripts/gen-bindings.py --check

# Each row: a change to a copy of the headers, the exit code of --check
# against the files of the repository, and what it must name.
drift_case() {
    local name=$1 edit=$2 want=$3 pattern=$4
    local include=$WORK/include-$RANDOM
    cp -r include/icrw "$include"
    (cd "$include" && eval "$edit")
    expect "drift: $name" "$want" "$pattern" python3 scripts/gen-bindings.py --check --include "$include"
}
drift_case "a new function is noticed" \
    'python3 -c "import sys; s = open(sys.argv[1]).read(); i = s.rfind(\"#ifdef __cplusplus\");
open(sys.argv[1], \"w\").write(s[:i] + \"/* New. */\\nICRW_API int32_t ICRW_CALL icrw_new(int32_t a);\\n\" + s[i:])" icrw_ext.h' \
    1 "out of date.*NativeMethods.g.cs.*NativeMethods.g.vb.*icrw.pas.*icrw.bas.*bindings/node/lib/native.g.js.*bindings/node/lib/native.g.d.ts.*IcrwLibrary.java"
drift_case "a changed argument is noticed" \
    'sed -i "s/readblock_h(int32_t key_mode, int32_t block, char\* out)/readblock_h(int32_t key_mode, uint32_t block, char* out)/" icrw.h' \
    1 "out of date"
drift_case "a buffer size changed in the comment stops the generator" \
    'sed -i "s/or 33 in the _h form/or 65 in the _h form/" icrw.h' \
    2 "readblock_h.out: the header comment no longer says '33'"
drift_case "an output buffer without a size stops the generator" \
    'sed -i "s/ICRW_API int32_t ICRW_CALL close_pro(void);/ICRW_API int32_t ICRW_CALL close_pro(char* out);/" icrw.h' \
    2 "close_pro.out: output buffer without a size"
drift_case "a changed number is noticed in every language" \
    'sed -i "s/^#define ICRW_E_AUTHENTICATION 21 /#define ICRW_E_AUTHENTICATION 29 /" icrw_ext.h' \
    1 "out of date.*NativeMethods.g.cs.*NativeMethods.g.vb.*icrw.pas.*icrw.bas.*python/icrw.py.*tools/ui/page/app.js"
drift_case "a buffer size that disagrees with the comment stops the generator" \
    'sed -i "s/^#define ICRW_SIZE_READBLOCK_H_OUT 33/#define ICRW_SIZE_READBLOCK_H_OUT 34/" icrw_ext.h' \
    2 "readblock_h.out: the header comment no longer says '34'"
drift_case "a buffer size for an argument the headers do not have stops the generator" \
    'sed -i "s/^#define ICRW_SIZE_READBLOCK_H_OUT 33/&\n#define ICRW_SIZE_READBLOCK_H_KEY 12/" icrw_ext.h' \
    2 "ICRW_SIZE_READBLOCK_H_KEY: names an argument the headers do not have"
drift_case "a fixed buffer without its number stops the generator" \
    'sed -i "/^#define ICRW_SIZE_LOADKEY_KEY /d" icrw_ext.h' \
    2 "loadkey.key: the header names no ICRW_SIZE_LOADKEY_KEY"

# The numbers' block in the Python module, edited by hand, is noticed.
block_tree=$WORK/edited-block
mkdir -p "$block_tree/python" "$block_tree/tools/ui/page"
cp -r bindings "$block_tree/"
cp tools/ui/page/app.js "$block_tree/tools/ui/page/"
sed 's/^ICRW_BLOCKS_PER_SECTOR = 4/ICRW_BLOCKS_PER_SECTOR = 5/' python/icrw.py >"$block_tree/python/icrw.py"
expect "drift: an edited generated block is noticed" 1 "out of date.*: python/icrw.py$" \
    python3 scripts/gen-bindings.py --check --out "$block_tree"

# A Basic sample saved with bare LF lines (an editor or a checkout that
# converted it) is named by the drift check, like a stale declaration.
lf_tree=$WORK/lf-samples
mkdir -p "$lf_tree/python" "$lf_tree/tools/ui/page"
cp -r bindings "$lf_tree/"
cp python/icrw.py "$lf_tree/python/"
cp tools/ui/page/app.js "$lf_tree/tools/ui/page/"
sed -i 's/\r$//' "$lf_tree/bindings/vb6/Sample.bas"
expect "drift: a Basic sample without CRLF lines is noticed" 1 "bindings/vb6/Sample.bas: lines that do not end in CRLF" \
    python3 scripts/gen-bindings.py --check --out "$lf_tree"

if [[ ! -f $LIBRARY || ! -x $SIM_BIN ]]; then
    record fail "library and simulator built" "libicrw.so and icrw-sim are not built in $BUILD_DIR"
    finish
fi
EXPORTS=$(nm -D --defined-only "$LIBRARY" | awk '$2 == "T" { print $3 }')
export ICRW_EXPORTS=$EXPORTS

# run_session NAME PATTERN COMMAND...: runs the command with the device of a
# fresh simulator as its last argument; it must exit 0 and its output, read
# as one line, must match PATTERN.
# Every "ok"/"FAIL" line it prints counts as a check of its own.
run_session() {
    local name=$1 pattern=$2
    shift 2
    if ! sim_start "$name"; then
        record fail "$name" "icrw-sim did not start"
        return
    fi
    local out rc=0 line
    out=$(timeout 120 "$@" "$SIM_DEVICE" 2>&1) || rc=$?
    sim_stop
    while IFS= read -r line; do
        case $line in
            "ok   "*) record ok "$name: ${line#ok   }" ;;
            "FAIL "*) record fail "$name: ${line#FAIL }" "" ;;
        esac
    done <<<"$out"
    if [[ $rc == 0 ]] && tr '\n' ' ' <<<"$out" | grep -qE -- "$pattern"; then
        record ok "$name runs to its end"
    else
        record fail "$name runs to its end" "exit $rc, output should match /$pattern/" "$out"
    fi
}

# The session the samples show, as they print it, in this order.
SAMPLE_PATTERN='card serial number: 1A2B3C4D5E.*after a debit of 10: 990.*block 20 without its key: error 21, 卡片认证失败。.*reader closed'

# ---- C# on Mono -------------------------------------------------------------

# The library goes beside the programs, as an application ships it; Mono
# maps DllImport("icrw") to the libicrw.so it finds there.
CS=$WORK/csharp
mkdir -p "$CS"
# The card events' check starts a simulator of its own, to drive its field.
export ICRW_SIM=$SIM_BIN
cp "$LIBRARY" "$CS/libicrw.so"
CS_BINDING=(bindings/csharp/NativeMethods.g.cs bindings/csharp/NativeMethods.Loader.cs bindings/csharp/IcrwReader.cs)
expect "C# binding and sample compile" 0 "" \
    mcs -nologo -warnaserror -out:"$CS/Sample.exe" "${CS_BINDING[@]}" bindings/csharp/Sample.cs
expect "C# session test compiles" 0 "" \
    mcs -nologo -warnaserror -out:"$CS/SessionTest.exe" "${CS_BINDING[@]}" tests/bindings/csharp/SessionTest.cs
if [[ -f $CS/SessionTest.exe ]]; then
    run_session "C# session" "csharp: all checks passed" env -u LD_LIBRARY_PATH mono "$CS/SessionTest.exe"
fi
if [[ -f $CS/Sample.exe ]]; then
    run_session "C# sample" "$SAMPLE_PATTERN" env -u LD_LIBRARY_PATH mono "$CS/Sample.exe"
fi

# ---- Free Pascal, Delphi mode -----------------------------------------------

PAS=$WORK/pascal
mkdir -p "$PAS"
fpc_build() {
    fpc -Mdelphi -vew -Sew -FU"$PAS" -FE"$PAS" -Fubindings/pascal -Fl"$ROOT/$BUILD_DIR" "$1"
}
expect "Pascal unit and sample compile" 0 "" fpc_build bindings/pascal/sample.dpr
expect "Pascal session test compiles" 0 "" fpc_build tests/bindings/pascal/session_test.dpr
export LD_LIBRARY_PATH=$ROOT/$BUILD_DIR
[[ -x $PAS/session_test ]] && run_session "Pascal session" "pascal: all checks passed" "$PAS/session_test"
[[ -x $PAS/sample ]] && run_session "Pascal sample" "$SAMPLE_PATTERN" "$PAS/sample"
unset LD_LIBRARY_PATH

# ---- VB.NET and VB6 ---------------------------------------------------------

if command -v vbnc >/dev/null 2>&1; then
    expect "VB.NET declarations and sample compile" 0 "" \
        vbnc -nologo -out:"$WORK/SampleVb.exe" bindings/vbnet/NativeMethods.g.vb bindings/vbnet/Sample.vb
else
    echo "skip VB.NET compile: no VB compiler (vbnc) installed; the declarations are drift-checked only"
fi
echo "skip VB6 compile: no VB6 compiler on this system; the module is drift-checked only"

finish
