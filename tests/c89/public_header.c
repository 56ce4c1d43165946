/* The public headers as a C89 program sees them: their numbers, texts and
 * declarations compile under -std=c89 -pedantic-errors, and the numbers
 * are constant expressions a C program can size its buffers with. */
#include "icrw/icrw_ext.h"

static char message[ICRW_SIZE_GETWYICERROR_MESSAGE];
static char block_text[ICRW_SIZE_READBLOCK_H_OUT];
static char english[ICRW_EXPLANATION_SIZE];
static unsigned char trailer[ICRW_SIZE_ICRW_KEY_B_READABLE_TRAILER];

int main(void) {
    const char* hint = ICRW_KEY_B_READABLE_HINT;
    int32_t number = getwyicerror(message);
    if (number == ICRW_E_AUTHENTICATION && readblock_h(0, ICRW_BLOCKS - 1, block_text) == 0)
        return icrw_key_b_readable(trailer) + (int)hint[0];
    return icrw_error_explanation(number, english, (int32_t)sizeof english) > 0 ? 0 : ICRW_PORT_MAX;
}
