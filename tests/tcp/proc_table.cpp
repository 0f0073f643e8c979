// /proc/net/tcp and the counts of sockets and of TCP's caches, read by a program over "lo".
#include <net/net_root.h>

namespace {

class tcp_proc_root : public net_root {
protected:
    tcp_proc_root() { guest_folder = "tcp"; }
};

TEST_F(tcp_proc_root, the_table_shows_each_socket_and_time_wait_leaves_nothing_behind)
{
    run_guest("tcp_table", 180s);
}

} // namespace
