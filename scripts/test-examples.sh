#!/usr/bin/env bash
# Every C, C#, Pascal and Python example of docs/ and both READMEs, as a
# newcomer copies it (scripts/doc-examples.py finds them): a whole C program
# is built with the warnings as errors and run against icrw-sim natively,
# then built with MinGW and run under Wine against icrw.dll of each Windows
# preset built; a Python program runs against icrw-sim; C# is compiled with
# Mono's mcs against bindings/csharp, Pascal with Free Pascal against
# bindings/pascal. A block marked as a fragment (```c fragment) is compiled
# inside the smallest program that holds it, natively and with MinGW, and
# counted like the others. The serial devices an example names
# (/dev/ttyUSB0, ...) are each given a simulated reader, under Wine as
# COM7, COM8, ... Then the check itself is shown to catch the faults it is
# for. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
sim_stage
# No example waits longer than a minute (Wine's first start two).
CHECK_WRAP=(timeout --kill-after=10 120)
LIBRARY=$ROOT/$BUILD_DIR/libicrw.so
WINEPREFIX=
cleanup() {
    sims_stop
    [[ -n $WINEPREFIX ]] && { WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---- Simulated readers, one per device an example names ----------------------
SIM_PIDS=() SIM_FDS=() SIM_DEVICES=() SIM_RUNS=0
# sims_start NAME COUNT: COUNT simulators, their devices in SIM_DEVICES.
sims_start() {
    local i
    for ((i = 0; i < $2; i++)); do
        SIM_RUNS=$((SIM_RUNS + 1))
        sim_start "sim-$SIM_RUNS" || return 1
        SIM_PIDS+=("$SIM_PID") SIM_FDS+=("$SIM_FD") SIM_DEVICES+=("$SIM_DEVICE")
        SIM_PID="" SIM_FD=""
    done
}
sims_stop() {
    local i
    for i in "${!SIM_PIDS[@]}"; do
        SIM_PID=${SIM_PIDS[$i]} SIM_FD=${SIM_FDS[$i]}
        sim_stop
    done
    SIM_PIDS=() SIM_FDS=() SIM_DEVICES=()
}

# with_devices SOURCE OUT DEVICES NAME...: OUT is SOURCE with each of the
# comma-separated DEVICES replaced by the NAME in its place.
with_devices() {
    python3 - "$@" <<'PY'
import sys
source, out, devices, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
text = open(source, encoding="utf-8").read()
for device, name in zip([d for d in devices.split(",") if d != "-"], names):
    text = text.replace(device, name)
open(out, "w", encoding="utf-8").write(text)
PY
}

device_count() {
    if [[ $1 == - ]]; then echo 0; else tr ',' '\n' <<<"$1" | wc -l; fi
}

# run_against NAME DEVICES SOURCE OUT COMMAND...: starts a simulator for
# each device, writes OUT from SOURCE with their pseudo-terminals, and
# checks that COMMAND exits 0.
run_against() {
    local name=$1 devices=$2 source=$3 out=$4
    shift 4
    if ! sims_start "$name" "$(device_count "$devices")"; then
        record fail "$name" "icrw-sim did not start"
        sims_stop
        return
    fi
    with_devices "$source" "$out" "$devices" ${SIM_DEVICES[@]+"${SIM_DEVICES[@]}"}
    check "$name" 0 "" "$@"
    sims_stop
}

# ---- Wine ---------------------------------------------------------------------
# Every Windows preset this tree defines: one not built is a failure, not a
# skip, so that no example goes untried under Wine unnoticed.
WINE_PRESETS=()
for preset in win32 win64; do
    grep -q "\"name\": \"$preset\"" CMakePresets.json && WINE_PRESETS+=("$preset")
done
wine_ready() {
    [[ -n $WINEPREFIX ]] && return 0
    command -v wine >/dev/null || return 1
    WINEPREFIX=$(mktemp -d -t icrw-examples-wine.XXXXXX)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1
}
mingw_arch() { [[ $1 == win32 ]] && echo i686 || echo x86_64; }

# run_under_wine NAME DEVICES SOURCE PRESET: builds the C program SOURCE
# with MinGW against the preset's icrw.dll and runs it under Wine, each
# device a simulator linked as COM7, COM8, ...
run_under_wine() {
    local name=$1 devices=$2 source=$3 preset=$4 arch dir i names=()
    arch=$(mingw_arch "$preset")
    dir=$WORK/wine-$preset
    mkdir -p "$dir"
    cp "build/$preset/icrw.dll" "$dir/"
    if ! sims_start "$name" "$(device_count "$devices")"; then
        record fail "$name" "icrw-sim did not start"
        sims_stop
        return
    fi
    for i in "${!SIM_DEVICES[@]}"; do
        ln -sfn "${SIM_DEVICES[$i]}" "$WINEPREFIX/dosdevices/com$((7 + i))"
        names+=("\\\\\\\\.\\\\COM$((7 + i))")
    done
    local exe
    exe=$dir/$(basename "$source" .c).exe
    with_devices "$source" "$dir/example.c" "$devices" ${names[@]+"${names[@]}"}
    rm -f "$exe"
    check "$name: builds with MinGW" 0 "" "$arch-w64-mingw32-gcc" -Wall -Wextra -Werror -Iinclude -static -pthread \
        "$dir/example.c" "build/$preset/libicrw.dll.a" -o "$exe"
    if [[ -f $exe ]]; then
        check "$name: runs under Wine" 0 "" sh -c 'cd "$1" && exec wine "$2"' _ "$dir" "$exe"
    fi
    sims_stop
}

# ---- One example of each language ------------------------------------------
CS_BINDING=(bindings/csharp/NativeMethods.g.cs bindings/csharp/NativeMethods.Loader.cs bindings/csharp/IcrwReader.cs)

# example_check KIND LANGUAGE FILE WHERE DEVICES: the checks of one example.
example_check() {
    local kind=$1 language=$2 file=$3 where=$4 devices=$5 name="$4 ($2 $1)"
    local base=${file%.*}
    case $language:$kind in
        c:program)
            check "$name: builds" 0 "" cc -Wall -Wextra -Werror -pthread -Iinclude "$file" \
                -L"$BUILD_DIR" -licrw -Wl,-rpath,"$ROOT/$BUILD_DIR" -o "$base"
            run_against "$name: runs against the simulator" "$devices" "$file" "$base.run.c" \
                sh -c 'cc -Wall -Wextra -Werror -pthread -Iinclude "$1" -L"$2" -licrw -Wl,-rpath,"$3" -o "$4" && exec "$4"' \
                _ "$base.run.c" "$BUILD_DIR" "$ROOT/$BUILD_DIR" "$base.run"
            local preset
            for preset in "${WINE_PRESETS[@]}"; do
                if wine_ready; then
                    run_under_wine "$name: $preset" "$devices" "$file" "$preset"
                else
                    record fail "$name: $preset" "Wine could not make its prefix"
                fi
            done
            ;;
        c:fragment)
            check "$name: compiles" 0 "" cc -Wall -Wextra -Werror -Iinclude -c "$file" -o "$base.o"
            local preset
            for preset in "${WINE_PRESETS[@]}"; do
                check "$name: compiles with MinGW ($preset)" 0 "" "$(mingw_arch "$preset")-w64-mingw32-gcc" \
                    -Wall -Wextra -Werror -Iinclude -c "$file" -o "$base.$preset.o"
            done
            ;;
        c:service)
            # A program that runs until it is stopped: built natively and
            # compiled for each Windows build, not run.
            check "$name: builds" 0 "" cc -Wall -Wextra -Werror -pthread -Iinclude "$file" \
                -L"$BUILD_DIR" -licrw -Wl,-rpath,"$ROOT/$BUILD_DIR" -o "$base"
            local preset
            for preset in "${WINE_PRESETS[@]}"; do
                check "$name: compiles with MinGW ($preset)" 0 "" "$(mingw_arch "$preset")-w64-mingw32-gcc" \
                    -Wall -Wextra -Werror -Iinclude -c "$file" -o "$base.$preset.o"
            done
            ;;
        csharp:program | csharp:service)
            check "$name: compiles with mcs" 0 "" mcs -nologo -warnaserror -out:"$base.exe" "${CS_BINDING[@]}" "$file" ;;
        csharp:fragment)
            # A fragment's results are the reader's to use: unused variables are no fault.
            check "$name: compiles with mcs" 0 "" mcs -nologo -warnaserror -nowarn:168,219 -out:"$base.exe" \
                "${CS_BINDING[@]}" "$file" ;;
        pascal:*)
            check "$name: compiles with fpc" 0 "" fpc -Mdelphi -vew -Sew -FU"$WORK" -FE"$WORK" -Fubindings/pascal \
                -Fl"$ROOT/$BUILD_DIR" "$file" ;;
        python:program)
            run_against "$name: runs against the simulator" "$devices" "$file" "$base.run.py" \
                env PYTHONPATH="$ROOT/python" ICRW_LIBRARY="$LIBRARY" python3 "$base.run.py" ;;
        python:fragment | python:service)
            check "$name: compiles" 0 "" python3 -m py_compile "$file" ;;
    esac
}

if [[ ! -f $LIBRARY || ! -x $SIM_BIN ]]; then
    record fail "the library and icrw-sim are built" "not in $BUILD_DIR"
    finish
fi

for preset in "${WINE_PRESETS[@]}"; do
    check "the $preset preset is built" 0 "" test -f "build/$preset/icrw.dll" -a -f "build/$preset/libicrw.dll.a"
done

echo "-- the examples"
if ! python3 scripts/doc-examples.py "$WORK/examples" >"$WORK/examples.tsv" 2>"$WORK/examples.err"; then
    record fail "the documents' examples are found" "$(cat "$WORK/examples.err")"
    finish
fi
echo "$(wc -l <"$WORK/examples.tsv") examples: $(grep -c '^program' "$WORK/examples.tsv") programs," \
    "$(grep -c '^service' "$WORK/examples.tsv") services, $(grep -c '^fragment' "$WORK/examples.tsv") fragments; Windows presets: ${WINE_PRESETS[*]:-none defined}"
while IFS=$'\t' read -r kind language file where devices; do
    example_check "$kind" "$language" "$file" "$where" "$devices"
done <"$WORK/examples.tsv"

echo "-- the check catches what it is for"
mkdir -p "$WORK/bad"
# Each row: a document, what its examples' check must say.
cat >"$WORK/bad/clock.md" <<'MD'
  ```c fragment
  icrw_map_port(3, "\\\\.\\COM12");
  open_reader(3, 115200);
  ```
MD
cat >"$WORK/bad/sizes.md" <<'MD'
```csharp fragment
using Icrw;
var serial = new byte[NativeMethods.opencard_h_out];
```
MD
cat >"$WORK/bad/pascal.md" <<'MD'
```pascal fragment
  WriteLn(open_reader(3, 115200));
```
MD
printf '```cs\nclass A {}\n```\n' >"$WORK/bad/alias.md"
printf '```c fragmnet\nint x;\n```\n' >"$WORK/bad/flag.md"
printf '```pascal fragment\n  WriteLn(ICRW_SIZE_OPENCARD_H_OUT);\n```\n' >"$WORK/bad/good.md"
check "a language word the check would pass by stops it" 2 'bad/alias.md:2: write ```csharp' \
    python3 scripts/doc-examples.py "$WORK/bad/out" "$WORK/bad/alias.md"
check "an unknown word after the language stops it" 2 "bad/flag.md:2: unknown word 'fragmnet'" \
    python3 scripts/doc-examples.py "$WORK/bad/out" "$WORK/bad/flag.md"
python3 scripts/doc-examples.py "$WORK/bad/out" "$WORK/bad/clock.md" "$WORK/bad/sizes.md" \
    "$WORK/bad/pascal.md" "$WORK/bad/good.md" >"$WORK/bad.tsv"
while IFS=$'\t' read -r kind language file where devices; do
    case $where in
        *clock.md*) check "a C fragment passing a number for the clock fails, at its line" 1 "clock.md:3:.*open_reader" \
            cc -Wall -Wextra -Werror -Iinclude -c "$file" -o "$WORK/bad/clock.o" ;;
        *sizes.md*) check "a C# fragment naming a size NativeMethods lacks fails" 1 "opencard_h_out" \
            mcs -nologo -warnaserror -out:"$WORK/bad/sizes.exe" "${CS_BINDING[@]}" "$file" ;;
        *pascal.md*) check "a Pascal fragment with a wrong argument fails" 1 "Incompatible type" \
            fpc -Mdelphi -vew -Sew -FU"$WORK/bad" -FE"$WORK/bad" -Fubindings/pascal -Fl"$ROOT/$BUILD_DIR" "$file" ;;
        *good.md*) check "a sound Pascal fragment compiles" 0 "" \
            fpc -Mdelphi -vew -Sew -FU"$WORK/bad" -FE"$WORK/bad" -Fubindings/pascal -Fl"$ROOT/$BUILD_DIR" "$file" ;;
    esac
done <"$WORK/bad.tsv"

finish
