// Sockets of the local family, driven by guest programs.
#include "net_root.h"

TEST_F(net_root, socket_calls_direct_and_multiplexed)
{
    run_guest("calls");
}

TEST_F(net_root, megabytes_over_path_abstract_and_paired_sockets)
{
    // Three streams of 1 MiB and three datagram runs of 256 KiB make 3.75 MiB, under a limit above
    // run_guest's default of 120 seconds.
    run_guest("transfer", 300s);
}

TEST_F(net_root, descriptors_credentials_and_collected_cycles)
{
    run_guest("passing");
}

TEST_F(net_root, a_full_send_buffer)
{
    run_guest("full_buffer");
}

TEST_F(net_root, stream_connections_backlogs_resets_and_shutdown)
{
    run_guest("connections");
}
