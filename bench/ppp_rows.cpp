// The handheld online: TCP payload through the independent PPP peer to a server on the host, measured in
// simulated time by the bulk-transfer scenario of the tests. The peer keeps the host's time.
#include "bench.h"

namespace {

using namespace bench;

constexpr double line_payload = 11520; // bytes a second of a 115200-baud line, ten bits a byte

} // namespace

// The map of control characters to escape is empty only where it was negotiated so: towards the handheld,
// which asks for that. The peer asks for none, so the handheld escapes every control character it sends.
BENCH_HOST_TIMED("TCP payload over PPP at 115200 baud, empty map", "bytes a second",
                 at_least(0.9 * line_payload))
{
    std::map<std::string, double> values = run_scenario("ppp", "ppp/bulk_transfer.each_way_arrives_intact/*");
    double slowest = line_payload;
    for (const char* way : {"vj_down", "no_vj_down"}) {
        auto found = values.find(way);
        if (found == values.end())
            throw std::runtime_error(std::string("the bulk transfer recorded no ") + way);
        slowest = std::min(slowest, found->second);
    }
    return slowest;
}
