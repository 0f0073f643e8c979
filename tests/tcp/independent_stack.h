// An independent TCP/IP stack as the host at the far end of the Ethernet test device, 10.0.0.2: it runs in
// the scenario program, on the scenario's simulated clock and only when the scenario hands it frames or
// runs its timers, so a run repeats like any other.
//
// The stack's headers are seen only by the scenario files that include this one, and a program includes it
// from one file alone: it answers the stack's questions for the time and for its lock.
#pragma once

#include <tcp/wire_peer.h>

#include <chrono>
#include <functional>

// The stack's configuration declares some of its routines without C linkage of its own.
extern "C" {
#include <lwip/etharp.h>
#include <lwip/init.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/timeouts.h>
#include <netif/ethernet.h>
}

namespace wire {

// Milliseconds of simulated time, as the scenario last saw them.
inline u32_t stack_clock_ms = 0;

} // namespace wire

extern "C" u32_t sys_now(void)
{
    return wire::stack_clock_ms;
}

extern "C" void sys_check_core_locking(void) {}

namespace wire {

// The stack's one interface, with the peer's hardware address. Frames it sends go to `output`.
class stack_interface {
public:
    netif interface = {};
    std::function<void(const bytes& frame)> output;

    void start()
    {
        static bool initialised = false;
        if (!initialised) {
            lwip_init();
            initialised = true;
        }
        ip4_addr_t address, mask, gateway;
        IP4_ADDR(&address, 10, 0, 0, 2);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gateway, 0, 0, 0, 0);
        netif_add(&interface, &address, &mask, &gateway, this, setup, ethernet_input);
        netif_set_default(&interface);
        netif_set_up(&interface);
        netif_set_link_up(&interface);
    }

    void stop() { netif_remove(&interface); }

    // The stack's pool buffers are not what its headers describe; buffers from its heap are.
    void deliver(const bytes& frame)
    {
        pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(frame.size()), PBUF_RAM);
        if (!p)
            return;
        pbuf_take(p, frame.data(), u16_t(frame.size()));
        if (interface.input(p, &interface) != ERR_OK)
            pbuf_free(p);
    }

    static void set_clock(board::duration now)
    {
        stack_clock_ms = u32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

private:
    static err_t link_output(netif* n, pbuf* p)
    {
        auto& self = *static_cast<stack_interface*>(n->state);
        bytes frame(p->tot_len, '\0');
        pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
        if (self.output)
            self.output(frame);
        return ERR_OK;
    }

    static err_t setup(netif* n)
    {
        n->hwaddr_len = 6;
        std::memcpy(n->hwaddr, peer_mac, 6);
        n->mtu = 1500;
        n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
        n->output = etharp_output;
        n->linkoutput = link_output;
        n->name[0] = 'w';
        n->name[1] = 'r';
        return ERR_OK;
    }
};

} // namespace wire
