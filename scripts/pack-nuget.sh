#!/usr/bin/env bash
# Makes the NuGet package of the C# binding (bindings/csharp) as the zip a
# .nupkg is, since Debian's nuget cannot write a license expression or a
# readme: the OPC parts ([Content_Types].xml, _rels/.rels), the .nuspec,
# the wrapper compiled with mcs (lib/net45/Icrw.dll), the package's readme
# (bindings/csharp/README.md) and the native libraries of the builds there
# are (runtimes/linux-x64/native/libicrw.so from build/native,
# runtimes/win-x86/native/icrw.dll from build/win32,
# runtimes/win-x64/native/icrw.dll from build/win64).
#   scripts/pack-nuget.sh OUT_DIR [--all]
# writes OUT_DIR/Icrw.VERSION.nupkg and prints its path; --all stops when
# one of the three libraries is not built.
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
NUSPEC=bindings/csharp/icrw.nuspec
version=$(sed -n 's|^    <version>\(.*\)</version>|\1|p' "$NUSPEC")
project=$(cat build/native/icrw-version.txt 2>/dev/null || echo "")
[[ -z $project || $version == "$project" ]] || { echo "pack-nuget: $NUSPEC is version $version, the build $project" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib/net45" "$stage/_rels"
mcs -nologo -warnaserror -target:library -out:"$stage/lib/net45/Icrw.dll" \
    bindings/csharp/NativeMethods.g.cs bindings/csharp/NativeMethods.Loader.cs bindings/csharp/IcrwReader.cs
cp "$NUSPEC" "$stage/Icrw.nuspec"
cp bindings/csharp/README.md "$stage/README.md"
# "file:runtime identifier:name in the package"
for entry in "$LINUX_LIB:linux-x64:libicrw.so" "$WIN32_DLL:win-x86:icrw.dll" \
    "$WIN64_DLL:win-x64:icrw.dll"; do
    IFS=: read -r file rid name <<<"$entry"
    if [[ ! -f $file ]]; then
        if [[ $all == --all ]]; then
            echo "pack-nuget: $file is not built" >&2
            exit 1
        fi
        continue
    fi
    mkdir -p "$stage/runtimes/$rid/native"
    cp -L "$file" "$stage/runtimes/$rid/native/$name"
done
cat >"$stage/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet-stream" />
  <Default Extension="dll" ContentType="application/octet-stream" />
  <Default Extension="so" ContentType="application/octet-stream" />
  <Default Extension="md" ContentType="application/octet-stream" />
</Types>
XML
cat >"$stage/_rels/.rels" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Icrw.nuspec" Id="R0" />
</Relationships>
XML
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/Icrw.$version.nupkg"
(cd "$stage" && zip -qr -X -D "$out/Icrw.$version.nupkg" '[Content_Types].xml' _rels Icrw.nuspec README.md lib runtimes)
echo "$out/Icrw.$version.nupkg"
