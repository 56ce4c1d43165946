#!/usr/bin/env bash
# An application that knows only the 68 functions (plain_application),
# built once, reaches the simulator's TCP line through the configured port
# map alone: ICRW_PORTS, then the configuration file (a file named by
# ICRW_CONFIG natively; icrw.ini beside the DLL under Wine), the
# environment winning over the file, refused entries ignored and said.
#
#   configured_ports.sh native APP SIM ICRW    (ICRW: the icrw tool, for ports --config)
#   configured_ports.sh wine APP.exe SIM       (WINE, WINEPREFIX from the caller; icrw.dll beside APP.exe)
#
# Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
MODE=$1 APP=$2 SIM=$3 ICRW=${4:-}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
WINE=${WINE:-wine}
WORK=$(mktemp -d)
SIM_PID=
cleanup() {
  exec 3>&- 2>/dev/null
  [[ -n $SIM_PID ]] && kill "$SIM_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/sim.in"
"$SIM" --listen 127.0.0.1:0 --pace off <"$WORK/sim.in" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
exec 3>"$WORK/sim.in"
for _ in $(seq 100); do [[ -s $WORK/sim.out ]] && break; sleep 0.05; done
URL=$(head -1 "$WORK/sim.out")
[[ $URL == tcp://* ]] || { echo "icrw-sim did not start: $(cat "$WORK/sim.err")"; exit 1; }

# The program where a Windows application sits: its folder holds the DLL
# and the icrw.ini beside it.
if [[ $MODE == wine ]]; then
  mkdir "$WORK/app"
  cp "$APP" "$(dirname "$APP")/icrw.dll" "$WORK/app/"
  CONFIG_FILE=$WORK/app/icrw.ini
else
  CONFIG_FILE=$WORK/ports.conf
fi
# run_app VAR=VALUE...: the application on COM 5 with that environment.
run_app() {
  if [[ $MODE == wine ]]; then
    (cd "$WORK/app" && env "$@" timeout 120 "$WINE" icrw_plain_application.exe 5)
  else
    env ICRW_CONFIG="$CONFIG_FILE" "$@" "$APP" 5
  fi
}
write_config() {
  printf '%b' "$1" >"$CONFIG_FILE"
  chmod 600 "$CONFIG_FILE"
}
READ='card 1A2B3C4D5E'

rm -f "$CONFIG_FILE"
check "ICRW_PORTS points COM 5 at the simulator" 0 "$READ" run_app ICRW_PORTS="5=$URL"
write_config "; the station's reader\n[ports]\n5 = $URL\n"
check "the configuration file points COM 5 at the simulator" 0 "$READ" run_app
write_config "[ports]\n5 = tcp://127.0.0.1:1\n"
check "ICRW_PORTS wins over the file" 0 "$READ" run_app ICRW_PORTS="5=$URL"
write_config "[ports]\nfive = $URL\n5 = ftp://nowhere\n5 = $URL\n"
check "malformed entries are ignored, the good one used" 0 "$READ" run_app
check "a refused entry falls back to the file" 0 "$READ" run_app ICRW_PORTS="5=tcp://nohost"
rm -f "$CONFIG_FILE"
check "a refused entry leaves the number unmapped" 1 "open_reader: result -1" run_app ICRW_PORTS="5=tcp://nohost"

if [[ $MODE == native ]]; then
  ports_config() { env ICRW_CONFIG="$CONFIG_FILE" "$@" "$ICRW" ports --config; }
  write_config "[ports]\nfive = $URL\n5 = ftp://nowhere\n5 = $URL\n"
  check "ports --config names each refused line and why" 0 \
    "line 2: refused 'five = .*': the COM number must be 1 to 256" ports_config
  check "ports --config names the entry used" 0 "line 4: COM 5 = $URL" ports_config
  chmod 664 "$CONFIG_FILE"
  check "a file its group may write is not read" 1 "open_reader: result -1" run_app
  check "ports --config says why the file was not read" 0 "not read: writable by its group or by others" ports_config
  if [[ $(id -u) -eq 0 ]]; then
    chmod 600 "$CONFIG_FILE"
    chown nobody "$CONFIG_FILE"
    check "a file of another user is not read" 0 "owned by another user" ports_config
  fi
  check "ICRW_CONFIG naming no file is said" 0 "no such file \\(named by ICRW_CONFIG\\)" \
    env ICRW_CONFIG="$WORK/missing.conf" "$ICRW" ports --config
fi
finish
