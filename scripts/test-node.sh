#!/usr/bin/env bash
# The Node binding as its users get it: the package made with npm pack
# (scripts/pack-node.sh) is installed from its .tgz into a fresh folder,
# with koffi (the version package.json pins) and its per-platform package
# from the npm registry, and tests/bindings/node/session.test.js runs there
# against icrw-sim; the type declarations are compiled with tsc --strict.
# The machine's node is used as it is (18 or later). Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build/native}
LIBRARY=$ROOT/$BUILD_DIR/libicrw.so
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# The TypeScript compiler and Node's types, for the declarations' check.
TYPESCRIPT=typescript@7.1.2
NODE_TYPES=@types/node@20.19.43

if ! command -v node >/dev/null 2>&1 || (($(node -p 'process.versions.node.split(".")[0]') < 18)); then
    record fail "node 18 or later" "node: $(node --version 2>&1)"
    finish
fi
if [[ ! -f $LIBRARY || ! -x $ROOT/$BUILD_DIR/icrw-sim ]]; then
    record fail "library and simulator built" "libicrw.so and icrw-sim are not built in $BUILD_DIR"
    finish
fi
check "generated Node declarations match the headers" 0 "up to date" python3 scripts/gen-bindings.py --check

# The 32-bit DLL's import table: the win32 build's, or made the same way.
IMPORT_DEF=$ROOT/build/win32/icrw-import.def
if [[ ! -f $IMPORT_DEF ]]; then
    IMPORT_DEF=$WORK/icrw-import.def
    python3 cmake/import_def.py --def src/entry/icrw.def --header include/icrw/icrw.h \
        --header include/icrw/icrw_ext.h --arch i686 --out "$IMPORT_DEF" >/dev/null
fi

tgz=$(bash scripts/pack-node.sh "$WORK/pack" | tail -n 1)
check "npm pack makes the package with the Linux library" 0 "native/linux-x64/libicrw.so.0" tar tzf "$tgz"

APP=$WORK/app
mkdir -p "$APP"
cp tests/bindings/node/session.test.js tests/bindings/node/consumer.ts "$APP/"
(cd "$APP" && npm init -y >/dev/null)
check "the .tgz installs into a fresh folder with koffi from the registry" 0 "" \
    bash -c 'cd "$1" && npm install --no-audit --no-fund --loglevel=error "$2" 2>&1 && test -d node_modules/koffi' _ "$APP" "$tgz"

EXPORTS=$(nm -D --defined-only "$LIBRARY" | awk '$2 == "T" { print $3 }')
out=$(cd "$APP" && env -u ICRW_LIBRARY -u LD_LIBRARY_PATH ICRW_SIM="$ROOT/$BUILD_DIR/icrw-sim" ICRW_EXPORTS="$EXPORTS" \
    ICRW_IMPORT_DEF="$IMPORT_DEF" timeout 300 node --test --test-reporter=tap session.test.js 2>&1)
rc=$?
# One check per test of the file, as node's TAP reporter names them.
while IFS= read -r line; do
    case $line in
        "ok "*) record ok "node: ${line#ok * - }" ;;
        "not ok "*) record fail "node: ${line#not ok * - }" "" "$out" ;;
    esac
done < <(grep -E '^(not )?ok [0-9]+ - ' <<<"$out")
if [[ $rc == 0 ]]; then
    record ok "node session tests run to their end"
else
    record fail "node session tests run to their end" "exit $rc" "$out"
fi

if (cd "$APP" && npm install --no-audit --no-fund --loglevel=error "$TYPESCRIPT" "$NODE_TYPES" >/dev/null 2>&1); then
    check "the type declarations compile with tsc --strict" 0 "" \
        bash -c 'cd "$1" && npx tsc --strict --noEmit --module commonjs --target es2020 --types node consumer.ts' _ "$APP"
else
    echo "skip tsc --strict: $TYPESCRIPT not to be had from the npm registry"
fi
finish
