#!/usr/bin/env bash
# The NuGet package of the C# binding: made by scripts/pack-nuget.sh as the
# zip a .nupkg is, its parts and metadata are checked
# (tests/bindings/check_nupkg.py), and the wrapper it carries runs the C#
# session test with mono against the package's Linux library and icrw-sim,
# from a fresh folder holding only what the package gives. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build/native}
LIBRARY=$ROOT/$BUILD_DIR/libicrw.so
SIM_BIN=$ROOT/$BUILD_DIR/icrw-sim
SIM_WORK=$(mktemp -d)
WORK=$SIM_WORK
export LC_ALL=C.UTF-8
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
trap 'sim_stop; rm -rf "$WORK"' EXIT
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

if [[ ! -f $LIBRARY || ! -x $SIM_BIN ]]; then
    record fail "library and simulator built" "libicrw.so and icrw-sim are not built in $BUILD_DIR"
    finish
fi
VERSION=$(cat "$BUILD_DIR/icrw-version.txt")
nupkg=$(bash scripts/pack-nuget.sh "$WORK/pack" | tail -n 1)
rids=(linux-x64)
[[ -f build/win32/icrw.dll ]] && rids+=(win-x86)
[[ -f build/win64/icrw.dll ]] && rids+=(win-x64)
out=$(python3 tests/bindings/check_nupkg.py "$nupkg" "$VERSION" "${rids[@]}" 2>&1)
while IFS= read -r line; do
    case $line in
        "ok   "*) record ok "nupkg: ${line#ok   }" ;;
        "FAIL "*) record fail "nupkg: ${line#FAIL }" "" ;;
        *) record fail "nupkg check" "$line" "$out" ;;
    esac
done <<<"$out"

# A version that is not the project's stops the package.
tree=$WORK/tree
mkdir -p "$tree/scripts" "$tree/build/native"
cp -r bindings "$tree/"
cp scripts/pack-nuget.sh "$tree/scripts/"
echo 9.9.9 >"$tree/build/native/icrw-version.txt"
check "a .nuspec of another version than the build stops the package" 1 "is version $VERSION, the build 9.9.9" \
    bash "$tree/scripts/pack-nuget.sh" "$WORK/other"

APP=$WORK/app
mkdir -p "$APP"
unzip -q -j "$nupkg" lib/net45/Icrw.dll runtimes/linux-x64/native/libicrw.so -d "$APP"
check "the C# session test compiles against the package's Icrw.dll" 0 "" \
    mcs -nologo -warnaserror -r:"$APP/Icrw.dll" -out:"$APP/SessionTest.exe" tests/bindings/csharp/SessionTest.cs
if [[ -f $APP/SessionTest.exe ]] && sim_start nuget; then
    ICRW_EXPORTS=$(nm -D --defined-only "$LIBRARY" | awk '$2 == "T" { print $3 }')
    out=$(cd "$APP" && env -u LD_LIBRARY_PATH -u ICRW_LIBRARY ICRW_EXPORTS="$ICRW_EXPORTS" ICRW_SIM="$SIM_BIN" \
        timeout 120 mono SessionTest.exe "$SIM_DEVICE" 2>&1)
    rc=$?
    sim_stop
    if [[ $rc == 0 ]] && grep -q "csharp: all checks passed" <<<"$out"; then
        record ok "the package's wrapper and library run the C# session"
    else
        record fail "the package's wrapper and library run the C# session" "exit $rc" "$out"
    fi
fi
finish
