#!/usr/bin/env bash
# Makes the npm package of the Node binding (bindings/node) with npm pack:
# the module, its types and the native libraries of the builds there are,
# each in native/<platform>-<arch>/ as the module looks for it (linux-x64
# from build/native, win32-ia32 from build/win32, win32-x64 from
# build/win64).
#   scripts/pack-node.sh OUT_DIR [--all]
# writes OUT_DIR/icrw-VERSION.tgz and prints its path; --all stops when one
# of the three libraries is not built (the release needs every one).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
all=${2:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r bindings/node "$stage/icrw"
rm -rf "$stage/icrw/node_modules"
# "folder:file:platform-arch:name in the package"
for entry in "build/native:libicrw.so.0:linux-x64:libicrw.so.0" "build/win32:icrw.dll:win32-ia32:icrw.dll" \
    "build/win64:icrw.dll:win32-x64:icrw.dll"; do
    IFS=: read -r dir file target name <<<"$entry"
    if [[ ! -f $dir/$file ]]; then
        if [[ $all == --all ]]; then
            echo "pack-node: $dir/$file is not built" >&2
            exit 1
        fi
        continue
    fi
    mkdir -p "$stage/icrw/native/$target"
    cp -L "$dir/$file" "$stage/icrw/native/$target/$name"
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
tgz=$(cd "$stage/icrw" && npm pack --silent --pack-destination "$out")
echo "$out/$tgz"
