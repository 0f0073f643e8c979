// Socket buffers: heads from a small pool or their cache, data areas from kmalloc.
//
// The data area ends in the count of heads that share it. Heads and counts change with interrupts off,
// since drivers allocate and free in their handlers.

#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/bug.h>
#include <kavro/memory/slab.h>
#include <kavro/net/dst.h>
#include <kavro/net/netdevice.h>
#include <kavro/net/skbuff.h>

// Free heads, kept constructed for the next allocation. The slab counts them as in use.
constinit list<skbuff, &skbuff::link> skb_head_pool = {};
constinit u32 skb_head_pool_length = 0;

namespace {

constexpr u32 sysctl_hot_list_len = 128;
constexpr int nonatomic_interrupt_reports_shown = 4;

constinit object_cache<skbuff> head_cache;
constinit int nonatomic_interrupt_reports = 0;

skbuff* take_head(mem_flags priority)
{
    {
        irq_guard atomic;
        if (skbuff* pooled = skb_head_pool.first()) {
            pooled->link.unlink();
            skb_head_pool_length--;
            return construct<skbuff>(pooled);
        }
    }
    return head_cache.alloc(priority);
}

void give_back_head(skbuff& skb)
{
    skb.~skbuff();
    irq_guard atomic;
    if (skb_head_pool_length < sysctl_hot_list_len) {
        construct<skbuff>(&skb);
        skb_head_pool.push_front(skb);
        skb_head_pool_length++;
        return;
    }
    head_cache.free(skb);
}

// The data area and its count of users. Null when the size would wrap.
u8* alloc_data(size_t size, size_t& rounded, mem_flags priority)
{
    size_t total;
    if (!checked_round_up<size_t>(size, 16, rounded) || !checked_add(rounded, sizeof(atomic_count), total))
        return nullptr;
    return static_cast<u8*>(kmalloc(total, priority));
}

void set_data(skbuff& skb, u8* data, size_t rounded)
{
    skb.head = skb.data = skb.tail = data;
    skb.end = data + rounded;
    skb.len = 0;
    skb.mem_charge = static_cast<int>(rounded + sizeof(skbuff));
    *construct<atomic_count>(skb.end) = atomic_count(1);
}

// A fresh copy takes over what describes the packet, but not its owner, its queue or its receiving device,
// and not what is known of its checksum.
void copy_header_fields(skbuff& copy, const skbuff& skb)
{
    auto moved = [&](u8* header) { return header ? copy.data + (header - skb.data) : nullptr; };
    copy.dev = skb.dev;
    copy.priority = skb.priority;
    copy.protocol = skb.protocol;
    copy.security = skb.security;
    if (skb.dst) {
        ref_acquire(*skb.dst);
        copy.dst = skb.dst;
    }
    copy.transport_header = moved(skb.transport_header);
    copy.network_header = moved(skb.network_header);
    copy.link_header = moved(skb.link_header);
    copy.control_block = skb.control_block;
    copy.used = skb.used;
    copy.packet_class = skb.packet_class;
    copy.stamp = skb.stamp;
}

bool in_interrupt_context()
{
    return irq_nesting || bh_disable_count;
}

} // namespace

skb_ref alloc_skb(size_t size, mem_flags priority)
{
    if (in_interrupt_context() && priority.has(mem_flag::wait)) {
        if (nonatomic_interrupt_reports < nonatomic_interrupt_reports_shown) {
            nonatomic_interrupt_reports++;
            printk(KERN_ERR "alloc_skb called nonatomically from interrupt %p\n",
                   __builtin_return_address(0));
            force_kernel_fault();
        }
        priority.clear(mem_flag::wait);
    }
    skbuff* skb = take_head(priority);
    if (!skb)
        return nullptr;
    size_t rounded = 0;
    u8* data = alloc_data(size, rounded, priority);
    if (!data) {
        give_back_head(*skb);
        return nullptr;
    }
    set_data(*skb, data, rounded);
    return adopt_ref(skb);
}

void kfree_skbmem(skbuff& skb)
{
    if (!skb.cloned || --skb_data_users(skb) == 0)
        kfree(skb.head);
    give_back_head(skb);
}

void __kfree_skb(skbuff& skb)
{
    if (skb.list) {
        printk(KERN_WARNING "Warning: kfree_skb passed an skb still on a list (from %p).\n",
               __builtin_return_address(0));
        force_kernel_fault();
    }
    if (dst_cache_entry* dst = exchange(skb.dst, nullptr))
        ref_release(*dst);
    if (skb.destructor) {
        if (irq_nesting)
            printk("<4>Warning: kfree_skb on hard IRQ %p\n", __builtin_return_address(0));
        skb.destructor(skb);
    }
    if (netdevice* dev = exchange(skb.rx_dev, nullptr))
        ref_release(*dev);
    kfree_skbmem(skb);
}

skb_ref skb_clone(skbuff& skb, mem_flags priority)
{
    skbuff* copy = take_head(priority);
    if (!copy)
        return nullptr;
    {
        irq_guard atomic;
        // A head that was never shared counts its data as one user.
        ++skb_data_users(skb);
        skb.cloned = true;
    }
    *copy = skb;
    copy->link = {};
    copy->list = nullptr;
    copy->sk = nullptr;
    copy->rx_dev = nullptr;
    copy->is_clone = true;
    copy->cloned = true;
    copy->users = atomic_count(1);
    copy->destructor = nullptr;
    if (copy->dst)
        ref_acquire(*copy->dst);
    return adopt_ref(copy);
}

skb_ref skb_copy_expand(const skbuff& skb, size_t headroom, size_t tailroom, mem_flags priority)
{
    size_t size;
    if (!checked_add(headroom, size_t(skb.tail - skb.data), size) || !checked_add(size, tailroom, size))
        return nullptr;
    skb_ref copy = alloc_skb(size, priority);
    if (!copy)
        return nullptr;
    skb_reserve(*copy, headroom);
    memcpy(skb_put(*copy, skb.len), skb.data, skb.len);
    copy_header_fields(*copy, skb);
    return copy;
}

// The whole area, so that headers built in front of the data come along.
skb_ref skb_copy(const skbuff& skb, mem_flags priority)
{
    size_t area = skb.end - skb.head;
    skb_ref copy = alloc_skb(area, priority);
    if (!copy)
        return nullptr;
    skb_reserve(*copy, skb_headroom(skb));
    skb_put(*copy, skb.len);
    memcpy(copy->head, skb.head, area);
    copy->checksum = skb.checksum;
    copy_header_fields(*copy, skb);
    return copy;
}

// Both print without a level or a line end: the oops report that follows completes the line.
void skb_over_panic(const skbuff& skb, size_t count)
{
    printk("skput:over: %p:%u put:%u dev:%s", __builtin_return_address(0), skb.len, unsigned(count),
           skb.dev ? skb.dev->name : "<NULL>");
    force_kernel_fault();
}

void skb_under_panic(const skbuff& skb, size_t count)
{
    printk("skput:under: %p:%u put:%u dev:%s", __builtin_return_address(0), skb.len, unsigned(count),
           skb.dev ? skb.dev->name : "<NULL>");
    force_kernel_fault();
}

void skb_queue_head(skb_queue& queue, skb_ref skb)
{
    irq_guard atomic;
    __skb_queue_head(queue, move(skb));
}

void skb_queue_tail(skb_queue& queue, skb_ref skb)
{
    irq_guard atomic;
    __skb_queue_tail(queue, move(skb));
}

void skb_insert(skbuff& before, skb_ref skb)
{
    irq_guard atomic;
    __skb_insert(before, move(skb));
}

void skb_append(skbuff& after, skb_ref skb)
{
    irq_guard atomic;
    __skb_append(after, move(skb));
}

skb_ref skb_unlink(skbuff& skb)
{
    irq_guard atomic;
    return __skb_unlink(skb);
}

skb_ref skb_dequeue(skb_queue& queue)
{
    irq_guard atomic;
    return __skb_dequeue(queue);
}

void skb_queue_purge(skb_queue& queue)
{
    while (skb_ref skb = skb_dequeue(queue))
        ;
}

void skb_init()
{
    if (!head_cache.create("skbuff_head_cache"))
        panic("skbuff: cannot create skbuff cache");
}
