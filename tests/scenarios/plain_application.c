/*
 * plain_application.c - a card application as one built years ago: it
 * includes icrw.h alone, calls only the 68 functions and opens the COM
 * number it is given. The configured port map (ICRW_PORTS, the
 * configuration file) is the only way to point it at another device; the
 * tests build it once and run it natively and under Wine.
 *
 *   plain_application PORT
 *
 * Prints "card SERIAL" and "block 4 DATA", then exits 0; on a failure it
 * prints the call, its result and the error number, and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>

#include "icrw/icrw.h"

static int failed(const char *call, int32_t result) {
    char message[21] = "";
    const int32_t error = getwyicerror(message);
    printf("%s: result %d, error %d\n", call, (int)result, (int)error);
    close_reader();
    return 1;
}

int main(int argc, char **argv) {
    char now[16], serial[11], block[33];
    int32_t result;
    if (argc != 2) {
        fprintf(stderr, "usage: plain_application PORT\n");
        return 2;
    }
    get_time(now);
    if ((result = open_reader(atoi(argv[1]), now)) != 0) return failed("open_reader", result);
    if ((result = opencard_h(serial)) != 0) return failed("opencard_h", result);
    printf("card %s\n", serial);
    if ((result = loadkey_h(0, 1, "FFFFFFFFFFFF")) != 0) return failed("loadkey_h", result);
    if ((result = readblock_h(0, 4, block)) != 0) return failed("readblock_h", result);
    printf("block 4 %s\n", block);
    close_reader();
    return 0;
}
