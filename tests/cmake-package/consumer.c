/*
 * consumer.c - the smallest program on the installed icrw library.
 *
 * It converts a value with the library and asks for the message of an
 * open on a port that does not exist, so it proves that the header
 * compiles as C, that the library links and loads, and that its calls
 * work. Prints "icrw consumer ok" and exits 0 when all holds.
 */
#include <stdio.h>
#include <string.h>

#include <icrw/icrw.h>
#include <icrw/icrw_posix.h>

int main(void) {
    char hex[9] = {0};
    char message[64] = {0};
    int32_t number;

    if (ulongtohex(0x1A2B3C4Du, hex) != 0 || strcmp(hex, "1A2B3C4D") != 0) {
        fprintf(stderr, "ulongtohex gave \"%s\"\n", hex);
        return 1;
    }
    if (icrw_map_port(7, "/nonexistent/icrw-consumer") != 0) return 1;
    if (open_reader(7, "20240101000000") != -1) {
        fprintf(stderr, "open_reader on a missing device did not fail as a link failure\n");
        return 1;
    }
    number = getwyicerror(message);
    if (number != 10019) {
        fprintf(stderr, "getwyicerror gave %d\n", (int)number);
        return 1;
    }
    printf("icrw consumer ok\n");
    return 0;
}
