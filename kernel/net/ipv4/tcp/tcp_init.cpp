// TCP's start-up: its slab caches, and the established and bind tables, sized with the memory, which
// also scales the limits on ports, orphans, TIME-WAIT buckets and half-open connections.
#include <kavro/core/log.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/net/ipv4/tcp.h>

constinit object_cache<open_request> tcp_open_request_cache;
constinit object_cache<tcp_bind_bucket> tcp_bind_bucket_cache;
constinit object_cache<tcp_tw_bucket> tcp_tw_bucket_cache;

namespace {

inline constexpr unsigned largest_table_order = 10;

unsigned table_order()
{
    u32 goal = num_physpages / 2048;
    unsigned order = 0;
    while (goal > 1 && (u32{1} << order) < goal)
        order++;
    return order;
}

template <typename Bucket>
Bucket* allocate_table(unsigned order, size_t count)
{
    if (order >= largest_table_order)
        return nullptr;
    auto* table = static_cast<Bucket*>(get_free_pages(MEM_ATOMIC, order));
    if (table)
        for (size_t i = 0; i < count; i++)
            construct<Bucket>(&table[i]);
    return table;
}

void make_caches()
{
    if (!tcp_open_request_cache.create("tcp_open_request"))
        panic("tcp_init: Cannot alloc open_request cache.");
    if (!tcp_bind_bucket_cache.create("tcp_bind_bucket"))
        panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
    if (!tcp_tw_bucket_cache.create("tcp_tw_bucket"))
        panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");
}

// Smaller machines get fewer local ports, orphans, TIME-WAIT buckets and half-open connections.
void tune_to_memory(unsigned order)
{
    if (order >= 5) {
        local_port_range = {32768, 61000};
        sysctl_tcp_max_orphans = 4096 << (order - 4);
        sysctl_tcp_max_tw_buckets = 180000;
        sysctl_tcp_max_syn_backlog = 1024;
    } else if (order < 3) {
        unsigned k = 3 - order;
        local_port_range.low = int(k * 1024);
        sysctl_tcp_max_syn_backlog = 128;
        sysctl_tcp_max_tw_buckets >>= k;
        sysctl_tcp_max_orphans >>= k;
    }
    tcp_port_rover = local_port_range.low - 1;
}

} // namespace

void tcp_init()
{
    make_caches();

    unsigned order = table_order();
    tcp_ehash_bucket* established;
    for (;;) {
        tcp_hashinfo.ehash_size = int((PAGE_SIZE << order) / 16);
        established = allocate_table<tcp_ehash_bucket>(order, 2 * tcp_hashinfo.ehash_size);
        if (established || order == 0)
            break;
        order--;
    }
    if (!established)
        panic("Failed to allocate TCP established hash table\n");
    tcp_hashinfo.ehash = established;

    tcp_bhash_bucket* bound;
    for (;;) {
        tcp_hashinfo.bhash_size = int((PAGE_SIZE << order) / 8);
        bound = tcp_hashinfo.bhash_size > 65536 && order > 0
                    ? nullptr
                    : allocate_table<tcp_bhash_bucket>(order, tcp_hashinfo.bhash_size);
        if (bound || order == 0)
            break;
        order--;
    }
    if (!bound)
        panic("Failed to allocate TCP bind hash table\n");
    tcp_hashinfo.bhash = bound;

    tune_to_memory(order);
    printk("TCP: Hash tables configured (established %d bind %d)\n", 2 * tcp_hashinfo.ehash_size,
           tcp_hashinfo.bhash_size);
}
