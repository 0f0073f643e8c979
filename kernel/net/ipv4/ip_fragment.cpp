// Reassembly of the fragments of datagrams for this host.
//
// A datagram under way is a queue in one of 64 chains, with its fragments sorted by offset. New queues go
// to the front of a chain, so each chain's last queue is its oldest, which the evictor frees first. Each
// queue expires 30 seconds after its latest fragment.
//
// Everything here runs in the receive soft interrupt or in a queue's timer, which never meet on one
// processor; only the memory count is shared with interrupt handlers, through the buffers' charges.
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/statistics.h>

namespace {

inline constexpr size_t ipfrag_hash_size = 64;
inline constexpr int ipfrag_high_thresh = 256 * KB;
inline constexpr int ipfrag_low_thresh = 192 * KB;
inline constexpr u32 ipfrag_time = 30 * HZ;

// The largest header with options, and the first eight bytes of its data.
inline constexpr size_t header_copy_size = 72;

struct ipfrag_entry {
    list_link link = {};
    int offset = 0; // of its first data byte in the datagram
    int end = 0;    // one past its last
    int len = 0;    // what is left after its successors took their share
    skb_ref skb = nullptr;
    u8* data_start = nullptr; // of what is left, in `skb`
};

struct ipfrag_queue {
    list_link link = {};
    u8* header_copy = nullptr; // from the offset-0 fragment once that has come
    list<ipfrag_entry, &ipfrag_entry::link> fragments = {};
    int len = 0; // of the data; 0 until the last fragment has come
    s16 ihlen = 0;
    kernel_timer timer = {};
    netdevice* dev = nullptr;

    ipv4_header& header() const { return header_at<ipv4_header>(header_copy); }
};

list<ipfrag_queue, &ipfrag_queue::link> ipfrag_hash[ipfrag_hash_size];
atomic_count ipfrag_mem = 0;

void charge(int bytes)
{
    ipfrag_mem += bytes;
}

size_t ipfrag_hashfn(const ipv4_header& header)
{
    u32 id = be16(header.id).raw();
    return ((id >> 1) ^ header.saddr.raw() ^ header.daddr.raw() ^ header.protocol) % ipfrag_hash_size;
}

bool same_datagram(const ipv4_header& one, const ipv4_header& other)
{
    return one.id == other.id && one.saddr == other.saddr && one.daddr == other.daddr &&
           one.protocol == other.protocol;
}

// A truncated fragment may have fewer than eight data bytes.
void copy_header(ipfrag_queue& queue, ipv4_header& header)
{
    size_t length = min<size_t>(header.length() + 8, header.tot_len);
    memcpy(queue.header_copy, header.bytes(), length);
    queue.ihlen = header.length();
}

void free_entry(ipfrag_entry& entry)
{
    charge(-(entry.skb->mem_charge + int(sizeof(ipfrag_entry))));
    entry.link.unlink();
    entry.~ipfrag_entry();
    kfree_s(&entry, sizeof(ipfrag_entry));
}

void ipfrag_queue_free(ipfrag_queue& queue)
{
    del_timer(queue.timer);
    queue.link.unlink();
    while (ipfrag_entry* entry = queue.fragments.first())
        free_entry(*entry);
    kfree_s(queue.header_copy, header_copy_size);
    charge(-int(header_copy_size + sizeof(ipfrag_queue)));
    queue.~ipfrag_queue();
    kfree_s(&queue, sizeof(ipfrag_queue));
}

void ipfrag_expire_timer(ipfrag_queue& queue)
{
    if (ipfrag_entry* first = queue.fragments.first()) {
        ip_statistics->ReasmTimeout++;
        ip_statistics->ReasmFails++;
        icmp_send(*first->skb, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME);
    }
    ipfrag_queue_free(queue);
}

ipfrag_queue* ipfrag_queue_create(skbuff& skb, ipv4_header& header)
{
    auto* queue = kmalloc_object<ipfrag_queue>(MEM_ATOMIC);
    u8* copy = queue ? static_cast<u8*>(kmalloc(header_copy_size, MEM_ATOMIC)) : nullptr;
    if (!copy) {
        if (queue) {
            queue->~ipfrag_queue();
            kfree_s(queue, sizeof(ipfrag_queue));
        }
        printk(KERN_ERR "IP: create: no memory left !\n");
        return nullptr;
    }
    charge(header_copy_size + sizeof(ipfrag_queue));
    queue->header_copy = copy;
    copy_header(*queue, header);
    queue->dev = skb.dev;
    timer_init<ipfrag_expire_timer>(queue->timer, *queue);
    ipfrag_hash[ipfrag_hashfn(header)].push_front(*queue);
    return queue;
}

ipfrag_entry* frag_create(int offset, int end, skb_ref skb, u8* data_start)
{
    auto* entry = kmalloc_object<ipfrag_entry>(MEM_ATOMIC);
    if (!entry) {
        printk(KERN_ERR "IP: frag_create: no memory left !\n");
        return nullptr;
    }
    charge(sizeof(ipfrag_entry) + skb->mem_charge);
    entry->offset = offset;
    entry->end = end;
    entry->len = end - offset;
    entry->skb = move(skb);
    entry->data_start = data_start;
    return entry;
}

ipfrag_queue* ipfrag_find(ipv4_header& header)
{
    for (ipfrag_queue& queue : ipfrag_hash[ipfrag_hashfn(header)])
        if (same_datagram(queue.header(), header))
            return &queue;
    return nullptr;
}

// Whole when the fragments leave no hole and reach the end that the last fragment gave.
bool ipfrag_queue_complete(const ipfrag_queue& queue)
{
    if (!queue.len)
        return false;
    int reached = 0;
    for (const ipfrag_entry& entry : queue.fragments) {
        if (entry.offset > reached)
            return false;
        reached = max(reached, entry.end);
    }
    return reached >= queue.len;
}

skb_ref queue_glue(ipfrag_queue& queue)
{
    size_t total = queue.ihlen + queue.len;
    ipv4_header& header = queue.header();
    if (total > ip_max_length) {
        if (net_ratelimit())
            printk(KERN_INFO "Oversized IP packet from %s.\n", dotted(header.saddr).text);
        ip_statistics->ReasmFails++;
        return nullptr;
    }
    skb_ref skb = alloc_skb(total + 16, MEM_ATOMIC);
    if (!skb) {
        printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", static_cast<void*>(&queue));
        ip_statistics->ReasmFails++;
        return nullptr;
    }
    skb_reserve(*skb, 16);
    skb->link_header = skb->network_header = skb->data;
    u8* to = skb_put(*skb, total);
    memcpy(to, queue.header_copy, queue.ihlen);

    size_t count = queue.ihlen;
    skbuff* first = nullptr;
    for (ipfrag_entry& entry : queue.fragments) {
        if (entry.len <= 0 || count + entry.len > total) {
            printk(KERN_ERR "Invalid fragment list: Fragment over size.\n");
            ip_statistics->ReasmFails++;
            return nullptr;
        }
        memcpy(to + queue.ihlen + entry.offset, entry.data_start, entry.len);
        if (!first) {
            first = entry.skb.get();
            if (first->dst)
                skb_set_dst(*skb, share_ref(first->dst));
            skb->dev = first->dev;
        }
        count += entry.len;
    }
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a whole queue holds at least one fragment
    skb->packet_class = first->packet_class;
    skb->protocol = first->protocol;
    skb->security = first->security;

    ipv4_header& glued = ip_header(*skb);
    glued.frag_off = 0;
    glued.tot_len = count;
    ip_statistics->ReasmOKs++;
    return skb;
}

// Frees the oldest queue of each chain in turn until the memory is down to the low mark.
void ip_evictor()
{
    for (;;) {
        bool progress = false;
        for (auto& chain : ipfrag_hash) {
            if (ipfrag_mem <= ipfrag_low_thresh)
                return;
            if (ipfrag_queue* oldest = chain.last()) {
                ipfrag_queue_free(*oldest);
                progress = true;
            }
        }
        if (!progress)
            panic("ip_evictor: memcount");
    }
}

void restart_timer(ipfrag_queue& queue)
{
    mod_timer(queue.timer, jiffies + ipfrag_time);
}

skb_ref defrag_failed(ipfrag_queue* queue)
{
    ip_statistics->ReasmFails++;
    if (queue)
        restart_timer(*queue);
    return nullptr;
}

} // namespace

skb_ref ip_defrag(skb_ref skb)
{
    ip_statistics->ReasmReqds++;
    if (ipfrag_mem > ipfrag_high_thresh)
        ip_evictor();

    ipv4_header& header = ip_header(*skb);
    ipfrag_queue* queue = ipfrag_find(header);
    if (queue)
        del_timer(queue->timer);

    bool more = header.frag_off & IP_MF;
    int offset = header.fragment_offset();
    int ihl = header.length();

    if (!queue) {
        if (offset == 0 && !more)
            return skb;
        queue = ipfrag_queue_create(*skb, header);
        if (!queue)
            return defrag_failed(nullptr);
    } else if (offset == 0) {
        if (!more) {
            // A whole copy of the datagram makes its fragments pointless.
            ipfrag_queue_free(*queue);
            return skb;
        }
        copy_header(*queue, header);
    }

    if (size_t(header.tot_len + offset) > ip_max_length) {
        if (net_ratelimit())
            printk(KERN_INFO "Oversized packet received from %s\n", dotted(header.saddr).text);
        return defrag_failed(queue);
    }

    int end = offset + header.tot_len - ihl;
    if (!more)
        queue->len = end;

    ipfrag_entry* next = nullptr;
    ipfrag_entry* prev = nullptr;
    for (ipfrag_entry& entry : queue->fragments) {
        if (entry.offset >= offset) {
            next = &entry;
            break;
        }
        prev = &entry;
    }

    u8* data = skb->data + ihl;
    if (prev && offset < prev->end) {
        int overlap = prev->end - offset;
        offset += overlap;
        data += overlap;
    }
    if (end <= offset) {
        // Nothing of it is new: the queue keeps what it has.
        restart_timer(*queue);
        return nullptr;
    }

    while (next && next->offset < end) {
        int overlap = end - next->offset;
        next->len -= overlap;
        next->offset += overlap;
        next->data_start += overlap;
        if (next->len > 0)
            break;
        ipfrag_entry* covered = next;
        next = queue->fragments.next(*covered);
        free_entry(*covered);
    }

    ipfrag_entry* entry = frag_create(offset, end, move(skb), data);
    if (!entry)
        return defrag_failed(queue);
    if (next)
        queue->fragments.insert_before(*next, *entry);
    else
        queue->fragments.push_back(*entry);

    if (ipfrag_queue_complete(*queue)) {
        skb_ref whole = queue_glue(*queue);
        ipfrag_queue_free(*queue);
        return whole;
    }
    restart_timer(*queue);
    return nullptr;
}
