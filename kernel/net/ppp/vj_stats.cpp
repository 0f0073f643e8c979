// The header compressor's counters, printed to the kernel log for diagnosis.

#include <kavro/core/log.h>
#include <kavro/net/slhc.h>

// Formats the counters of one compressor state into log lines, one for the receiving side and two
// for the sending side; a null state prints nothing, so callers need no check of their own.
void slhc_print_in_stats(const slhc_state* state)
{
    if (state)
        printk("\t%d Cmp, %d Uncmp, %d Bad, %d Tossed\n", state->in_compressed, state->in_uncompressed,
               state->in_errors, state->in_tossed);
}

void slhc_print_out_stats(const slhc_state* state)
{
    if (!state)
        return;
    printk("\t%d Cmp, %d Uncmp, %d AsIs, %d NotTCP\n", state->out_compressed, state->out_uncompressed,
           state->out_tcp_as_is, state->out_not_tcp);
    printk("\t%10d Searches, %10d Misses\n", state->out_searches, state->out_misses);
}
