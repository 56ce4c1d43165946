#!/usr/bin/env bash
# Tests of the network lines that need programs beside the library: the
# reader behind ser2net behind a TLS tunnel (stunnel on the server's side
# and on the application's, a throw-away CA and certificates made by
# openssl here, the server's certificate verified, and a server with a
# certificate of another CA turned away), over raw TCP and RFC 2217;
# ser2net resetting a client that comes right after another, on both
# lines; and a core of a process (gcore) searched for key B after a raw
# TCP trailer read whose answer never ended. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
sim_stage
ICRW=$BUILD_DIR/icrw
LIB_DIR=$BUILD_DIR
STUNNEL=$(command -v stunnel4 || command -v stunnel || true)
SER2NET=$(command -v ser2net || echo /usr/sbin/ser2net)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; sim_stop; rm -rf "$WORK"' EXIT

for tool in "$ICRW" "$SIM_BIN" "$SER2NET"; do
    [[ -x $tool ]] || { record fail "$tool is there" "missing"; finish; }
done
[[ -n $STUNNEL ]] || { record fail "stunnel4 is installed" "missing (Debian: stunnel4)"; finish; }

# free_port: a port of 127.0.0.1 that was free a moment ago.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_listening PORT: until something listens on 127.0.0.1:PORT (seen in
# /proc/net/tcp, without connecting: a connection makes ser2net open the
# device), for at most 5 s.
wait_listening() {
    local want i
    want=$(printf '0100007F:%04X' "$1")
    for ((i = 0; i < 100; i++)); do
        awk -v w="$want" '$2 == w && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
        sleep 0.05
    done
    return 1
}

# ---- Certificates: a CA, the server's certificate, and a stranger's -----
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$1" \
        -keyout "$WORK/$1.key" -out "$WORK/$1.pem" 2>/dev/null
}
# make_cert NAME CA: a certificate for 127.0.0.1 and localhost signed by CA.
make_cert() {
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
        -keyout "$WORK/$1.key" -out "$WORK/$1.csr" 2>/dev/null &&
        printf 'subjectAltName = DNS:localhost, IP:127.0.0.1\n' >"$WORK/$1.ext" &&
        openssl x509 -req -in "$WORK/$1.csr" -CA "$WORK/$2.pem" -CAkey "$WORK/$2.key" -CAcreateserial \
            -days 1 -extfile "$WORK/$1.ext" -out "$WORK/$1.pem" 2>/dev/null &&
        chmod 600 "$WORK/$1.key"
}
if make_ca ca && make_cert server ca && make_ca stranger && make_cert impostor stranger; then
    record ok "openssl makes a throw-away CA and certificates"
else
    record fail "openssl makes a throw-away CA and certificates" "openssl failed"
    finish
fi

# ---- The reader behind ser2net, behind both tunnel ends ------------------
sim_start reader || { record fail "icrw-sim starts" "no pty"; finish; }
raw=$(free_port) telnet=$(free_port)
printf '%s\n' "connection: &raw" "  accepter: tcp,127.0.0.1,$raw" \
    "  connector: serialdev,$SIM_DEVICE,115200n81,local" "  options:" "    kickolduser: true" "    chardelay: false" \
    "connection: &rfc2217" "  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet" \
    "  connector: serialdev,$SIM_DEVICE,115200n81,local" "  options:" "    kickolduser: true" "    chardelay: false" \
    >"$WORK/ser2net.yaml"
"$SER2NET" -n -u -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" >"$WORK/ser2net.log" 2>&1 &
PIDS+=($!)

far_raw=$(free_port) far_telnet=$(free_port) far_impostor=$(free_port)
near_raw=$(free_port) near_telnet=$(free_port) near_impostor=$(free_port)
# The server's end: TLS in, the device server's ports out.
cat >"$WORK/far.conf" <<EOF
foreground = yes
pid =
[raw]
accept = 127.0.0.1:$far_raw
connect = 127.0.0.1:$raw
cert = $WORK/server.pem
key = $WORK/server.key
[rfc2217]
accept = 127.0.0.1:$far_telnet
connect = 127.0.0.1:$telnet
cert = $WORK/server.pem
key = $WORK/server.key
[impostor]
accept = 127.0.0.1:$far_impostor
connect = 127.0.0.1:$raw
cert = $WORK/impostor.pem
key = $WORK/impostor.key
EOF
# The application's end: plain TCP in on 127.0.0.1, TLS out, the server's
# certificate checked against the CA and the name.
cat >"$WORK/near.conf" <<EOF
foreground = yes
pid =
client = yes
[raw]
accept = 127.0.0.1:$near_raw
connect = 127.0.0.1:$far_raw
CAfile = $WORK/ca.pem
verifyChain = yes
checkHost = localhost
[rfc2217]
accept = 127.0.0.1:$near_telnet
connect = 127.0.0.1:$far_telnet
CAfile = $WORK/ca.pem
verifyChain = yes
checkHost = localhost
[impostor]
accept = 127.0.0.1:$near_impostor
connect = 127.0.0.1:$far_impostor
CAfile = $WORK/ca.pem
verifyChain = yes
checkHost = localhost
EOF
"$STUNNEL" "$WORK/far.conf" >"$WORK/far.log" 2>&1 &
PIDS+=($!)
"$STUNNEL" "$WORK/near.conf" >"$WORK/near.log" 2>&1 &
PIDS+=($!)
ready=1
for p in "$raw" "$telnet" "$far_raw" "$far_telnet" "$far_impostor" "$near_raw" "$near_telnet" "$near_impostor"; do
    wait_listening "$p" || ready=0
done
if ((ready)); then
    record ok "ser2net and both stunnel ends listen"
else
    record fail "ser2net and both stunnel ends listen" "not all ports listen" \
        "$(cat "$WORK/ser2net.log" "$WORK/far.log" "$WORK/near.log")"
    finish
fi

CHECK_WRAP=(timeout 60)
for line in "tcp:$near_raw" "rfc2217:$near_telnet"; do
    url="${line%%:*}://127.0.0.1:${line#*:}"
    check "$url through the tunnel: info" 0 "reader information" "$ICRW" --device "$url" info
    check "$url through the tunnel: card" 0 "serial|[0-9A-F]{8}" "$ICRW" --device "$url" card
    check "$url through the tunnel: a block read" 0 "" env ICRW_KEY=FFFFFFFFFFFF "$ICRW" --device "$url" read 4
done
# A far end whose certificate the CA did not sign: the near end drops the
# connection, and the open fails as a link failure, never as a silent reader.
check "a server with a stranger's certificate is turned away" 3 "Connection reset" \
    "$ICRW" --device "tcp://127.0.0.1:$near_impostor" info
if grep -qiE "certificate verify failed|verify error|CERT" "$WORK/near.log"; then
    record ok "the near end names the failed verification"
else
    record fail "the near end names the failed verification" "not in its log" "$(tail -20 "$WORK/near.log")"
fi
CHECK_WRAP=()

# ---- URLs as the tool takes them -----------------------------------------
CHECK_WRAP=(timeout 60)
check "a URL without a port says what is missing" 2 "rfc2217://localhost as port 1: malformed URL: no port" \
    "$ICRW" --device rfc2217://localhost info
check "a port with text after it says so" 2 "text after the port" "$ICRW" --device "tcp://127.0.0.1:$raw/x" info
check "a scheme in capitals reaches the server" 0 "reader information" "$ICRW" --device "TCP://127.0.0.1:$raw" info
CHECK_WRAP=()

# ---- ser2net turning a client away ---------------------------------------
# ser2net resets a client that connects while it still closes the device
# for the client before (here: the other accepter of the same device, at
# once). open_reader connects once more after a pause, on either line.
cat >"$WORK/switch.c" <<'EOF'
#include <stdio.h>
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
/* Opens and closes the reader through argv[1], then at once through
 * argv[2], five times: prints the failures of the second open. */
int main(int argc, char **argv) {
    (void)argc;
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
        char message[64] = {0}, text[256] = {0};
        icrw_map_port(9, argv[1]);
        if (open_reader(9, "20240102030405") != 0) return 2;
        close_reader();
        icrw_map_port(9, argv[2]);
        if (open_reader(9, "20240102030405") != 0) {
            ++failures;
            printf("error %d: %s\n", getwyicerror(message), icrw_last_os_error(text, sizeof text, NULL, 0) ? text : "");
        }
        close_reader();
    }
    printf("%d failed\n", failures);
    return failures != 0;
}
EOF
LIB_RPATH=$(cd "$LIB_DIR" && pwd)
if cc -I include "$WORK/switch.c" -L "$LIB_DIR" -licrw -Wl,-rpath,"$LIB_RPATH" -o "$WORK/switch" 2>"$WORK/cc.log"; then
    CHECK_WRAP=(timeout 60)
    check "ser2net resets a raw TCP client right after an RFC 2217 one: the open connects again" 0 "^0 failed" \
        "$WORK/switch" "rfc2217://127.0.0.1:$telnet" "tcp://127.0.0.1:$raw"
    check "ser2net resets an RFC 2217 client right after a raw TCP one: the open connects again" 0 "^0 failed" \
        "$WORK/switch" "tcp://127.0.0.1:$raw" "rfc2217://127.0.0.1:$telnet"
    CHECK_WRAP=()
else
    record fail "the switching program compiles" "cc failed" "$(cat "$WORK/cc.log")"
fi

# ---- A core after a raw TCP trailer read that timed out ------------------
# A server that answers the clock-set request and then sends a trailer
# answer with key B but no BCC and end byte: the read times out with every
# key byte served by the port. The program then stops itself, and its core
# must hold no run of key B.
key_b=C75E912AD368
cut_port=$(free_port)
python3 - "$cut_port" "$key_b" >"$WORK/cut-server.log" 2>&1 <<'EOF' &
import socket, sys
port, key = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
conn, _ = listener.accept()
answers = [bytes.fromhex("6001016003"), bytes.fromhex("601101") + bytes(6) + bytes.fromhex("FF078069") + key]
for answer in answers:
    if not conn.recv(512):
        break
    conn.sendall(answer)
while conn.recv(512):
    pass
EOF
PIDS+=($!)
wait_listening "$cut_port"
cat >"$WORK/cut.c" <<'EOF'
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
int main(int argc, char **argv) {
    (void)argc;
    char text[40] = {0}, message[64] = {0};
    if (icrw_map_port(9, argv[1]) != 0 || open_reader(9, "20240102030405") != 0) return 2;
    const int result = readblock_h(0, 7, text);
    printf("%d %d\n", result, getwyicerror(message));
    fflush(stdout);
    raise(SIGSTOP);
    return 0;
}
EOF
if cc -I include "$WORK/cut.c" -L "$LIB_DIR" -licrw -Wl,-rpath,"$LIB_RPATH" -o "$WORK/cut" 2>"$WORK/cc.log"; then
    "$WORK/cut" "tcp://127.0.0.1:$cut_port" >"$WORK/cut.out" 2>&1 &
    cut_pid=$!
    PIDS+=("$cut_pid")
    for ((i = 0; i < 200; i++)); do
        [[ $(ps -o stat= -p "$cut_pid" 2>/dev/null) == T* ]] && break
        sleep 0.05
    done
    if grep -q "^-1 10021" "$WORK/cut.out"; then
        record ok "the cut trailer answer times out (10021)"
    else
        record fail "the cut trailer answer times out (10021)" "not so" "$(cat "$WORK/cut.out")"
    fi
    if gcore -o "$WORK/core" "$cut_pid" >"$WORK/gcore.log" 2>&1; then
        found=$(python3 - "$WORK/core.$cut_pid" "$key_b" <<'EOF'
import sys
core, key = open(sys.argv[1], "rb").read(), bytes.fromhex(sys.argv[2])
# Key B's bytes, and its text in either case.
print(sum(core.count(run) for run in (key, key.hex().encode(), key.hex().upper().encode())))
EOF
)
        if [[ $found == 0 ]]; then
            record ok "no key B in the core after the timed-out trailer read"
        else
            record fail "no key B in the core after the timed-out trailer read" "$found runs of it"
        fi
    else
        record fail "gcore takes a core of the program" "gcore failed" "$(cat "$WORK/gcore.log")"
    fi
    kill -KILL "$cut_pid" 2>/dev/null
    wait "$cut_pid" 2>/dev/null
else
    record fail "the core program compiles" "cc failed" "$(cat "$WORK/cc.log")"
fi

finish
