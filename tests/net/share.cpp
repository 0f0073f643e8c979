// The memory of all sockets, shared among users: a hoard by one leaves the others and root their room.
#include "net_root.h"

TEST_F(net_root, one_users_hoard_leaves_root_and_the_others_their_room)
{
    hardware.ram_megabytes = 16;
    run_guest("share");
}
