#!/usr/bin/env bash
# Builds the jar of the Java binding (bindings/java) in the Maven layout,
# with the JDK's javac and jar and Debian's JNA (libjna-java): the classes,
# the POM (also inside the jar, under META-INF/maven) and the native
# libraries of the builds there are under JNA's resource path
# (linux-x86-64/libicrw.so from build/native, win32-x86/icrw.dll from
# build/win32, win32-x86-64/icrw.dll from build/win64).
#   scripts/pack-java.sh OUT_DIR [--all]
# writes OUT_DIR/org/icrw/icrw/VERSION/icrw-VERSION.jar and .pom and prints
# the jar's path; --all stops when one of the three libraries is not built.
# The libraries come from the builds (build/native/libicrw.so.0,
# build/win32/icrw.dll, build/win64/icrw.dll) unless ICRW_PACK_LINUX,
# ICRW_PACK_WIN32 and ICRW_PACK_WIN64 name others (the release's stripped
# copies).
set -euo pipefail
cd "$(dirname "$0")/.."
LINUX_LIB=${ICRW_PACK_LINUX:-build/native/libicrw.so.0}
WIN32_DLL=${ICRW_PACK_WIN32:-build/win32/icrw.dll}
WIN64_DLL=${ICRW_PACK_WIN64:-build/win64/icrw.dll}
out=$1
all=${2:-}
JNA_JAR=${JNA_JAR:-/usr/share/java/jna.jar}
[[ -f $JNA_JAR ]] || { echo "pack-java: $JNA_JAR missing (apt-get install libjna-java)" >&2; exit 1; }
version=$(sed -n 's|^  <version>\(.*\)</version>|\1|p' bindings/java/pom.xml)
project=$(cat build/native/icrw-version.txt 2>/dev/null || echo "")
[[ -z $project || $version == "$project" ]] || { echo "pack-java: bindings/java/pom.xml is version $version, the build $project" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
classes=$stage/classes
mkdir -p "$classes/META-INF/maven/org.icrw/icrw"
javac -Xlint:all -Werror --release 17 -encoding UTF-8 -cp "$JNA_JAR" -d "$classes" bindings/java/src/main/java/org/icrw/*.java
cp bindings/java/pom.xml "$classes/META-INF/maven/org.icrw/icrw/pom.xml"
# "file:JNA resource prefix:name in the jar"
for entry in "$LINUX_LIB:linux-x86-64:libicrw.so" "$WIN32_DLL:win32-x86:icrw.dll" \
    "$WIN64_DLL:win32-x86-64:icrw.dll"; do
    IFS=: read -r file prefix name <<<"$entry"
    if [[ ! -f $file ]]; then
        if [[ $all == --all ]]; then
            echo "pack-java: $file is not built" >&2
            exit 1
        fi
        continue
    fi
    mkdir -p "$classes/$prefix"
    cp -L "$file" "$classes/$prefix/$name"
done
repo=$out/org/icrw/icrw/$version
mkdir -p "$repo"
repo=$(cd "$repo" && pwd)
jar --create --file "$repo/icrw-$version.jar" -C "$classes" .
cp bindings/java/pom.xml "$repo/icrw-$version.pom"
echo "$repo/icrw-$version.jar"
