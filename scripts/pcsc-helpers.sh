# shellcheck shell=bash
# pcscd and simulators for the driver's test and benchmark, sourced as
#     source scripts/pcsc-helpers.sh "$0" "$@"
# from the top of the tree. The first time, it runs the sourcing script
# again in a private mount namespace (unshare -m), where
# pcsc_private_run mounts a tmpfs on /run/pcscd, so that the pcscd it
# starts never meets a system pcscd: the daemon's socket is always
# /run/pcscd/pcscd.comm. Then it sets BUILD_DIR (default build/native),
# SIM_BIN, ICRW, DRIVER, PY (Debian's python3, which has pyscard) and
# WORK (a temporary folder), and gives
#   sim_up NAME [OPTIONS...], sim_say NAME LINE, sim_down NAME, sim_card NAME SERIAL
#   pcscd_up NAME READER..., pcscd_down [SIGNAL]
#   vpcd_pcscd_up NAME [READER...], vpcd_serve SIM [ARGS...], vpcd_stop
#   pycheck COMMAND ARGS..., key_runs FILE...
# with cleanup at exit.

if [[ -z ${ICRW_PCSC_NAMESPACE:-} ]]; then
    # Root makes the mount namespace itself; anyone else as root of a user
    # namespace of their own.
    namespace=(unshare -m)
    [[ $(id -u) -eq 0 ]] || namespace=(unshare -r -m)
    exec "${namespace[@]}" env ICRW_PCSC_NAMESPACE=1 bash "$@"
fi

BUILD_DIR=${BUILD_DIR:-build/native}
SIM_BIN=$BUILD_DIR/icrw-sim
# shellcheck disable=SC2034 # for the scripts that source this file
ICRW=$BUILD_DIR/icrw
DRIVER=$(realpath "$BUILD_DIR/libifd-icrw.so" 2>/dev/null || true)
PY=/usr/bin/python3
WORK=$(mktemp -d)
export LC_ALL=C.UTF-8

# A /run/pcscd of our own: a tmpfs on it, or on /run where it is missing
# (this namespace's /run then holds nothing but it).
pcsc_private_run() {
    if [[ -d /run/pcscd ]]; then
        mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
    else
        mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/pcscd
    fi
}

# ---- simulators, by name ---------------------------------------------------
declare -A SIM_PID SIM_FD
# sim_up NAME [OPTIONS...]: starts a simulator on WORK/NAME.img (made by
# sim_card, or the default card) and points the link WORK/NAME.tty at its
# pty. SIM_AS, an array, goes before the program (to run it as another user).
sim_up() {
    local name=$1 dir=${SIM_DIR:-$WORK}
    shift
    rm -f "$dir/$name.in" "$dir/$name.out"
    mkfifo "$dir/$name.in"
    ${SIM_AS[@]+"${SIM_AS[@]}"} "${SIM_EXE:-$SIM_BIN}" --card "$dir/$name.img" "$@" \
        <"$dir/$name.in" >"$dir/$name.out" 2>"$dir/$name.err" &
    SIM_PID[$name]=$!
    local fd
    exec {fd}>"$dir/$name.in"
    SIM_FD[$name]=$fd
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $dir/$name.out ]] && break
        sleep 0.05
    done
    local pty
    pty=$(head -n 1 "$dir/$name.out" 2>/dev/null)
    [[ -n $pty ]] || { echo "icrw-sim $name did not start: $(cat "$dir/$name.err")" >&2; return 1; }
    ln -sfn "$pty" "$dir/$name.tty"
}
sim_say() { printf '%s\n' "$2" >&"${SIM_FD[$1]}"; }
sim_down() {
    local name=$1
    [[ -n ${SIM_PID[$name]:-} ]] || return 0
    # Bash takes an array element for the descriptor's variable.
    # shellcheck disable=SC1083,SC2093
    exec {SIM_FD[$name]}>&-
    local i
    for ((i = 0; i < 60; i++)); do kill -0 "${SIM_PID[$name]}" 2>/dev/null || break; sleep 0.05; done
    kill "${SIM_PID[$name]}" 2>/dev/null
    wait "${SIM_PID[$name]}" 2>/dev/null
    unset "SIM_PID[$name]" "SIM_FD[$name]"
}
# sim_card NAME SERIAL: a card image whose serial number is SERIAL (10 hex
# digits), the rest the default card.
sim_card() {
    local dir=${SIM_DIR:-$WORK}
    "$SIM_BIN" --card "$dir/$1.img" </dev/null >/dev/null 2>&1
    local serial=$2 xor=0 i
    for ((i = 0; i < 10; i += 2)); do xor=$((xor ^ 16#${serial:i:2})); done
    sed -i -E "s/^block 00 .{12}/block 00 ${serial}$(printf '%02X' $xor)/" "$dir/$1.img"
}

# ---- pcscd ------------------------------------------------------------------
PCSCD_PID=
# pcscd_up NAME READER...: a configuration folder WORK/NAME.conf whose one
# file names the readers in order (FRIENDLYNAME "icrw", DEVICENAME the
# reader's link: pcscd reads the files of a folder in no set order), and
# pcscd on it, logging to WORK/NAME.log; waits until every slot is up.
pcscd_up() {
    local name=$1 reader
    shift
    local conf=$WORK/$name.conf
    mkdir -p "$conf"
    for reader in "$@"; do
        printf 'FRIENDLYNAME "icrw"\nDEVICENAME %s\nLIBPATH %s\nCHANNELID 0\n' \
            "${SIM_DIR:-$WORK}/$reader.tty" "$DRIVER" >>"$conf/icrw"
    done
    ICRW_IFD_TRACE=$WORK pcscd -f -d -c "$conf" >"$WORK/$name.log" 2>&1 &
    PCSCD_PID=$!
    local i want=$((2 * $#))
    for ((i = 0; i < 100; i++)); do
        [[ $("$PY" -c 'import smartcard.System as s; print(len(s.readers()))' 2>/dev/null) == "$want" ]] && return 0
        kill -0 "$PCSCD_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "pcscd did not bring up $want slots; its log ends:" >&2
    tail -n 20 "$WORK/$name.log" >&2
    return 1
}
# shellcheck disable=SC2120 # test-pcsc.sh passes -KILL
pcscd_down() {
    [[ -n $PCSCD_PID ]] || return 0
    kill "${1:--TERM}" "$PCSCD_PID" 2>/dev/null
    wait "$PCSCD_PID" 2>/dev/null
    PCSCD_PID=
}

# ---- vsmartcard's vpcd and icrw vpcd ---------------------------------------
# VPCD_LIB: Debian's vpcd driver (vsmartcard-vpcd), copied per pcscd and
# never edited; VPCD: its reader's name.
VPCD_LIB=$(dpkg -L vsmartcard-vpcd 2>/dev/null | grep '/libifdvpcd\.so$' | head -n 1)
VPCD=${VPCD:-"Virtual PCD"}
# vpcd_pcscd_up NAME [READER...]: pcscd on a folder WORK/NAME.conf naming
# vpcd's reader (its own copy of the library) and then icrw readers on the
# simulators READER..., logging to WORK/NAME.log; waits for every slot.
vpcd_pcscd_up() {
    local name=$1 reader
    shift
    local conf=$WORK/$name.conf
    mkdir -p "$conf"
    # One library file per reader: two readers on one file share its state.
    cp "$VPCD_LIB" "$WORK/libifdvpcd-$name.so"
    printf 'FRIENDLYNAME "%s"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH %s\nCHANNELID 0x8C7B\n' \
        "$VPCD" "$WORK/libifdvpcd-$name.so" >"$conf/readers"
    for reader in "$@"; do
        printf 'FRIENDLYNAME "icrw"\nDEVICENAME %s\nLIBPATH %s\nCHANNELID 0\n' \
            "$WORK/$reader.tty" "$DRIVER" >>"$conf/readers"
    done
    pcscd -f -d -c "$conf" >"$WORK/$name.log" 2>&1 &
    PCSCD_PID=$!
    local i want=$((2 + 2 * $#))
    for ((i = 0; i < 100; i++)); do
        [[ $("$PY" -c 'import smartcard.System as s; print(len(s.readers()))' 2>/dev/null) == "$want" ]] && return 0
        kill -0 "$PCSCD_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "pcscd did not bring up $want slots; its log ends:" >&2
    tail -n 20 "$WORK/$name.log" >&2
    return 1
}

VPCD_PID=
# vpcd_serve SIM [ARGS...]: icrw vpcd on the simulator's link, its output
# in WORK/vpcd.out, the library's trace in WORK/reader0.trace.
vpcd_serve() {
    local sim=$1
    shift
    ICRW_IFD_TRACE=$WORK "$ICRW" --device "$WORK/$sim.tty" vpcd "$@" >>"$WORK/vpcd.out" 2>&1 &
    VPCD_PID=$!
}
vpcd_stop() {
    [[ -n $VPCD_PID ]] || return 0
    kill -INT "$VPCD_PID" 2>/dev/null
    local rc=0
    wait "$VPCD_PID" || rc=$?
    VPCD_PID=
    return "$rc"
}
# pycheck COMMAND ARGS...: one group of the checks of CHECKS (set by the
# sourcing script); each line it prints counts as one check.
pycheck() {
    local out line
    out=$(timeout 120 "$PY" "$CHECKS" "$@" 2>&1)
    local rc=$?
    while IFS= read -r line; do
        case $line in
            "ok   "*) record ok "${line#ok   }" ;;
            "FAIL "*) record fail "${line#FAIL }" ;;
            *) [[ -n $line ]] && echo "     | $line" ;;
        esac
    done <<<"$out"
    [[ $rc -eq 0 || $out == *FAIL* ]] || record fail "$1 ran to its end" "exit $rc"
}

# key_runs FILE...: fails when two bytes of KEY (hex) stand side by side in
# any of the files, as bytes or as hex text in any of its usual spellings.
key_runs() {
    "$PY" - "$KEY" "$@" <<'PY'
import sys
key = bytes.fromhex(sys.argv[1])
found = []
for path in sys.argv[2:]:
    data = open(path, "rb").read()
    lower = data.lower()
    for i in range(len(key) - 1):
        pair = key[i:i + 2]
        forms = [pair, pair.hex().encode(), pair.hex(" ").encode(), pair.hex(":").encode()]
        if any(form.lower() in lower for form in forms):
            found.append("%s: %s" % (path, pair.hex(" ")))
print("\n".join(found) or "no two key bytes side by side")
sys.exit(1 if found else 0)
PY
}

cleanup() {
    vpcd_stop
    pcscd_down
    local name
    for name in "${!SIM_PID[@]}"; do sim_down "$name"; done
    # SHARED: a folder every user may enter, when the sourcing script made one.
    rm -rf "$WORK" "${SHARED:-}"
}
trap cleanup EXIT

