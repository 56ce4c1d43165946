#!/usr/bin/env bash
# The Java binding as its users get it: the jar in the Maven layout made by
# scripts/pack-java.sh (Debian's OpenJDK 17 and libjna-java, no download)
# is checked for its POM and natives, and tests/bindings/java/SessionTest.java
# is compiled and run in a fresh folder with only the jar and JNA on the
# class path, against icrw-sim. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build/native}
JNA_JAR=${JNA_JAR:-/usr/share/java/jna.jar}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
export LC_ALL=C.UTF-8

if ! command -v javac >/dev/null 2>&1 || [[ ! -f $JNA_JAR ]]; then
    record fail "JDK and JNA installed" "javac or $JNA_JAR missing (apt-get install openjdk-17-jdk-headless libjna-java)"
    finish
fi
if [[ ! -f $BUILD_DIR/libicrw.so.0 || ! -x $BUILD_DIR/icrw-sim ]]; then
    record fail "library and simulator built" "libicrw.so and icrw-sim are not built in $BUILD_DIR"
    finish
fi
check "generated Java interface matches the headers" 0 "up to date" python3 scripts/gen-bindings.py --check

IMPORT_DEF=$ROOT/build/win32/icrw-import.def
if [[ ! -f $IMPORT_DEF ]]; then
    IMPORT_DEF=$WORK/icrw-import.def
    python3 cmake/import_def.py --def src/entry/icrw.def --header include/icrw/icrw.h \
        --header include/icrw/icrw_ext.h --arch i686 --out "$IMPORT_DEF" >/dev/null
fi

jar=$(bash scripts/pack-java.sh "$WORK/repository" | tail -n 1)
check "the jar and its POM stand in the Maven layout" 0 "" \
    test -f "$WORK/repository/org/icrw/icrw/0.1.0/icrw-0.1.0.jar" -a -f "$WORK/repository/org/icrw/icrw/0.1.0/icrw-0.1.0.pom"
check "the jar carries the Linux library under JNA's resource path and its POM" 0 "" \
    bash -c 'unzip -l "$1" | grep -q " linux-x86-64/libicrw.so$" && unzip -l "$1" | grep -q " META-INF/maven/org.icrw/icrw/pom.xml$"' _ "$jar"

APP=$WORK/app
mkdir -p "$APP"
cp tests/bindings/java/SessionTest.java "$APP/"
check "the session test compiles against the jar" 0 "" \
    javac -encoding UTF-8 -cp "$jar:$JNA_JAR" -d "$APP" "$APP/SessionTest.java"
out=$(cd "$APP" && env -u ICRW_LIBRARY -u LD_LIBRARY_PATH timeout 300 java -cp "$jar:$JNA_JAR:." SessionTest \
    "$ROOT/$BUILD_DIR/icrw-sim" "$IMPORT_DEF" "$WORK" 2>&1)
rc=$?
while IFS= read -r line; do
    case $line in
        "ok   "*) record ok "java: ${line#ok   }" ;;
        "FAIL "*) record fail "java: ${line#FAIL }" "" ;;
    esac
done <<<"$out"
if [[ $rc == 0 ]] && grep -q "java: all checks passed" <<<"$out"; then
    record ok "java session runs to its end"
else
    record fail "java session runs to its end" "exit $rc" "$out"
fi
finish
