// Processes are created, stopped and ended, and their parents learn of it.
#include "process_root.h"

TEST_F(process_root, fork_exit_and_wait)
{
    run_guest("lifecycle");
}

TEST_F(process_root, signals_are_sent_queued_and_delivered)
{
    run_guest("signals");
}

TEST_F(process_root, identities_groups_and_limits)
{
    run_guest("identity");
}

TEST_F(process_root, mappings_copy_on_write_and_the_stack)
{
    run_guest("memory");
}
