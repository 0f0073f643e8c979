// IPv4 over the loopback device, driven by guest programs that run as the system's only command.
#include <net/net_root.h>

namespace {

class ipv4_root : public net_root {
protected:
    ipv4_root() { guest_folder = "ipv4"; }
};

TEST_F(ipv4_root, datagrams_and_pings_over_loopback)
{
    run_guest("loopback");
}

} // namespace

namespace {

TEST_F(ipv4_root, socket_calls_pings_options_and_counters)
{
    run_guest("cases");
}

} // namespace

namespace {

TEST_F(ipv4_root, fragments_in_any_order_make_one_datagram)
{
    run_guest("fragments");
}

} // namespace

namespace {

TEST_F(ipv4_root, crafted_headers_are_counted_and_dropped)
{
    run_guest("headers");
}

} // namespace

namespace {

TEST_F(ipv4_root, binding_lookups_groups_errors_and_privilege)
{
    run_guest("socket_table");
}

} // namespace
