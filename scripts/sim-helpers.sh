# Starting and stopping icrw-sim for the demo and the tool's tests.
#
# Sourced, with SIM_BIN (the simulator) and SIM_WORK (a temporary folder)
# set. sim_start NAME [OPTIONS...] starts one simulator with a fresh card
# image SIM_WORK/NAME.img and sets SIM_DEVICE to its pseudo-terminal;
# sim_stop ends it by closing its standard input, which is how icrw-sim is
# told to save and quit, and kills it only if it does not. One simulator
# runs at a time.

SIM_PID=
SIM_FD=

sim_start() {
    local name=$1
    shift
    local fifo=$SIM_WORK/$name.in out=$SIM_WORK/$name.out
    rm -f "$fifo"
    mkfifo "$fifo"
    "$SIM_BIN" --card "$SIM_WORK/$name.img" "$@" <"$fifo" >"$out" 2>"$SIM_WORK/$name.err" &
    SIM_PID=$!
    exec {SIM_FD}>"$fifo"
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $out ]] && break
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    SIM_DEVICE=$(head -n 1 "$out" 2>/dev/null || true)
    if [[ -z $SIM_DEVICE ]]; then
        echo "icrw-sim did not start: $(cat "$SIM_WORK/$name.err" 2>/dev/null)" >&2
        sim_stop
        return 1
    fi
}

sim_stop() {
    [[ -n $SIM_PID ]] || return 0
    if [[ -n $SIM_FD ]]; then
        exec {SIM_FD}>&-
        SIM_FD=
    fi
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
}
