// The IPv4 settings of devices: the global record, and the template that new devices copy.
//
// Nothing changes them after boot.
#include <kavro/net/ipv4/in_device.h>

inet_dev_config inet_conf_global = {
    .rx_redirects = 1,
    .tx_redirects = 1,
    .redirect_known_gw_only = 1,
    .shared_medium = 1,
};

inet_dev_config inet_conf_default = {
    .rx_redirects = 1,
    .tx_redirects = 1,
    .redirect_known_gw_only = 1,
    .shared_medium = 1,
    .source_route_ok = 1,
};
