# shellcheck shell=bash
# Starting, steering and stopping icrw-sim for the demo, the tool's tests
# and the benchmarks.
#
# Sourced, with SIM_BIN (the simulator) and SIM_WORK (a temporary folder)
# set. sim_start NAME [OPTIONS...] starts one simulator with a fresh card
# image SIM_WORK/NAME.img and sets SIM_DEVICE to its pseudo-terminal (a
# SIM_PREFIX array, say (taskset -c 3), goes before the program);
# sim_control LINE sends it a control line (remove, present [IMAGE],
# swap IMAGE, fault OPTION..., see docs/simulator.md); sim_status prints
# its status line (JSON); sim_stop ends it by closing its standard input,
# which is how icrw-sim is told to save and quit, and kills it only if it
# does not. One simulator runs at a time.

SIM_PID=
SIM_FD=
SIM_OUT=

sim_start() {
    local name=$1
    shift
    local fifo=$SIM_WORK/$name.in
    SIM_OUT=$SIM_WORK/$name.out
    rm -f "$fifo"
    mkfifo "$fifo"
    ${SIM_PREFIX[@]+"${SIM_PREFIX[@]}"} "$SIM_BIN" --card "$SIM_WORK/$name.img" "$@" <"$fifo" >"$SIM_OUT" 2>"$SIM_WORK/$name.err" &
    SIM_PID=$!
    exec {SIM_FD}>"$fifo"
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $SIM_OUT ]] && break
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    SIM_DEVICE=$(head -n 1 "$SIM_OUT" 2>/dev/null || true)
    if [[ -z $SIM_DEVICE ]]; then
        echo "icrw-sim did not start: $(cat "$SIM_WORK/$name.err" 2>/dev/null)" >&2
        sim_stop
        return 1
    fi
}

sim_control() {
    [[ -n $SIM_FD ]] || return 1
    printf '%s\n' "$*" >&"$SIM_FD"
}

# The answer to "status" is the next line on the simulator's output; it
# also shows that every control line sent before it has been carried out.
sim_status() {
    local before i
    before=$(wc -l <"$SIM_OUT")
    sim_control status || return 1
    for ((i = 0; i < 100; i++)); do
        if (($(wc -l <"$SIM_OUT") > before)); then
            tail -n 1 "$SIM_OUT"
            return 0
        fi
        sleep 0.02
    done
    return 1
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
