// Sockets of the local family, driven by guest programs.
#include "net_root.h"

TEST_F(net_root, socket_calls_direct_and_multiplexed)
{
    run_guest("calls");
}
