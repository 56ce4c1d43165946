#!/usr/bin/env bash
# Makes the npm package of the Node binding (bindings/node) with npm pack:
# the module, its types and the native libraries of the builds there are,
# each in native/<platform>-<arch>/ as the module looks for it (linux-x64
# from build/native, win32-ia32 from build/win32, win32-x64 from
# build/win64).
#   scripts/pack-node.sh OUT_DIR [--all]
# writes OUT_DIR/icrw-VERSION.tgz and prints its path; --all stops when one
# of the three libraries is not built (the release needs every one).
# The libraries come from the builds (build/native/libicrw.so.0,
# build/win32/icrw.dll, build/win64/icrw.dll) unless ICRW_PACK_LINUX,
# ICRW_PACK_WIN32 and ICRW_PACK_WIN64 name others (the release's stripped
# copies).
set -euo pipefail
cd "$(dirname "$0")/.."
LINUX_LIB=${ICRW_PACK_LINUX:-build/native/libicrw.so.0}
WIN32_DLL=${ICRW_PACK_WIN32:-build/win32/icrw.dll}
WIN64_DLL=${ICRW_PACK_WIN64:-build/win64/icrw.dll}
version=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' bindings/node/package.json)
project=$(cat build/native/icrw-version.txt 2>/dev/null || echo "")
[[ -z $project || $version == "$project" ]] || { echo "pack-node: bindings/node/package.json is version $version, the build $project" >&2; exit 1; }
out=$1
all=${2:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r bindings/node "$stage/icrw"
rm -rf "$stage/icrw/node_modules"
# The package's readme is the Node page of the documents, in both languages.
cp docs/node.md "$stage/icrw/README.md"
cp docs/node.zh-CN.md "$stage/icrw/README.zh-CN.md"
# "file:platform-arch:name in the package"
for entry in "$LINUX_LIB:linux-x64:libicrw.so.0" "$WIN32_DLL:win32-ia32:icrw.dll" \
    "$WIN64_DLL:win32-x64:icrw.dll"; do
    IFS=: read -r file target name <<<"$entry"
    if [[ ! -f $file ]]; then
        if [[ $all == --all ]]; then
            echo "pack-node: $file is not built" >&2
            exit 1
        fi
        continue
    fi
    mkdir -p "$stage/icrw/native/$target"
    cp -L "$file" "$stage/icrw/native/$target/$name"
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
tgz=$(cd "$stage/icrw" && npm pack --silent --pack-destination "$out")
echo "$out/$tgz"
