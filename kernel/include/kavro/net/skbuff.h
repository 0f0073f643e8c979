// Socket buffers: a head that describes one packet, and a data area that clones of the head share.
//
//     head <= data <= tail <= end        `len` bytes lie between `data` and `tail`
//
// Whoever takes an `skb_ref` by value owns the packet, and drops it by letting it go out of scope.
// A queue keeps the references that it is given. Any context may allocate, queue and free.
#pragma once

#include <kavro/abi/packet.h>
#include <kavro/abi/time.h>
#include <kavro/lib/opaque.h>
#include <kavro/memory/slab.h>
#include <kavro/net/common.h>

struct dst_cache_entry;
struct netdevice;
struct skb_queue;
struct sock;

// What is known of a received packet's transport checksum.
enum class csum_state : u8 { none, by_device, verified };

struct skbuff {
    list_link link = {};
    skb_queue* list = nullptr; // the queue that it is on
    sock* sk = nullptr;        // to which it is charged
    timeval stamp = {};
    netdevice* dev = nullptr;    // by which it came or leaves
    netdevice* rx_dev = nullptr; // holds a reference
    u8* transport_header = nullptr;
    u8* network_header = nullptr;
    u8* link_header = nullptr;
    dst_cache_entry* dst = nullptr; // holds a reference
    opaque<48> control_block = {};  // for the layer that owns the buffer
    u32 len = 0;
    u32 checksum = 0;  // a partial sum
    bool used = false; // a reader has consumed it
    bool is_clone = false;
    bool cloned = false; // the data area has been shared
    enum packet_class packet_class = packet_class::host;
    enum csum_state csum_state = csum_state::none;
    u32 priority = 0;
    atomic_count users = 1;
    be16 protocol = 0; // of the link level
    u16 security = 0;
    int mem_charge = 0;
    u8* head = nullptr;
    u8* data = nullptr;
    u8* tail = nullptr;
    u8* end = nullptr;
    void (*destructor)(skbuff& skb) = nullptr;
};

void __kfree_skb(skbuff& skb);
void kfree_skbmem(skbuff& skb);

inline void kfree_skb(skbuff& skb)
{
    // Nobody can add a reference to the only one.
    if (skb.users == 1) {
        __kfree_skb(skb);
        return;
    }
    if (--skb.users == 0)
        __kfree_skb(skb);
}

inline void ref_acquire(skbuff& skb)
{
    ++skb.users;
}

inline void ref_release(skbuff& skb)
{
    kfree_skb(skb);
}

using skb_ref = ref<skbuff>;

// All give null without memory. A clone is a second head on the same data; a copy has its own data.
skb_ref alloc_skb(size_t size, mem_flags priority);
skb_ref skb_clone(skbuff& skb, mem_flags priority);
skb_ref skb_copy(const skbuff& skb, mem_flags priority);
skb_ref skb_copy_expand(const skbuff& skb, size_t headroom, size_t tailroom, mem_flags priority);

// The number of heads that use the data area lies just behind it.
inline atomic_count& skb_data_users(const skbuff& skb)
{
    return *reinterpret_cast<atomic_count*>(skb.end);
}

inline bool skb_data_shared(const skbuff& skb)
{
    return skb.cloned && skb_data_users(skb) != 1;
}

// Gives back the charge now.
inline void skb_orphan(skbuff& skb)
{
    if (auto destructor = exchange(skb.destructor, nullptr))
        destructor(skb);
    skb.sk = nullptr;
}

inline size_t skb_headroom(const skbuff& skb)
{
    return skb.data - skb.head;
}

inline size_t skb_tailroom(const skbuff& skb)
{
    return skb.end - skb.tail;
}

[[noreturn, gnu::cold]] void skb_over_panic(const skbuff& skb, size_t count);
[[noreturn, gnu::cold]] void skb_under_panic(const skbuff& skb, size_t count);

// Adds bytes at the end, and gives their place.
inline u8* skb_put(skbuff& skb, size_t count)
{
    if (count > skb_tailroom(skb)) [[unlikely]]
        skb_over_panic(skb, count);
    skb.len += count;
    return exchange(skb.tail, skb.tail + count);
}

// Adds bytes at the front, and gives their place.
inline u8* skb_push(skbuff& skb, size_t count)
{
    if (count > skb_headroom(skb)) [[unlikely]]
        skb_under_panic(skb, count);
    skb.len += count;
    return skb.data -= count;
}

// Removes bytes from the front. Gives null, and changes nothing, when there are not so many.
inline u8* skb_pull(skbuff& skb, size_t count)
{
    if (count > skb.len)
        return nullptr;
    skb.len -= count;
    return skb.data += count;
}

// Makes the data begin at a header, whether that lies before them or within them.
inline void skb_start_at(skbuff& skb, u8* header)
{
    skb.data = header;
    skb.len = skb.tail - header;
}

// Leaves headroom in an empty buffer.
inline void skb_reserve(skbuff& skb, size_t count)
{
    skb.data += count;
    skb.tail += count;
}

inline void skb_trim(skbuff& skb, size_t length)
{
    if (length < skb.len) {
        skb.len = length;
        skb.tail = skb.data + length;
    }
}

// A header in a packet. Packets may lie at any address, so its fields must have byte alignment.
template <typename Header>
Header& header_at(u8* place)
{
    static_assert(alignof(Header) == 1);
    return *reinterpret_cast<Header*>(place);
}

// Constructed in place, or set up in raw memory by `skb_queue_head_init`.
struct skb_queue {
    list<skbuff, &skbuff::link> buffers = {};
    u32 qlen = 0;

    auto begin() const { return buffers.begin(); }
    auto end() const { return buffers.end(); }
};

inline void skb_queue_head_init(skb_queue& queue)
{
    construct<skb_queue>(&queue);
}

inline bool skb_queue_empty(const skb_queue& queue)
{
    return queue.buffers.empty();
}

// These four take no reference, and give null past either end.
inline skbuff* skb_peek(const skb_queue& queue)
{
    return queue.buffers.first();
}

inline skbuff* skb_peek_tail(const skb_queue& queue)
{
    return queue.buffers.last();
}

inline skbuff* skb_next(const skbuff& skb)
{
    return skb.list->buffers.next(skb);
}

inline skbuff* skb_prev(const skbuff& skb)
{
    return skb.list->buffers.prev(skb);
}

// The forms with underscores are for queues that no interrupt can touch meanwhile.
inline skbuff& skb_enrol(skb_queue& queue, skb_ref skb)
{
    skb->list = &queue;
    queue.qlen++;
    return *skb.detach();
}

inline void __skb_queue_head(skb_queue& queue, skb_ref skb)
{
    queue.buffers.push_front(skb_enrol(queue, move(skb)));
}

inline void __skb_queue_tail(skb_queue& queue, skb_ref skb)
{
    queue.buffers.push_back(skb_enrol(queue, move(skb)));
}

inline void __skb_insert(skbuff& before, skb_ref skb)
{
    before.list->buffers.insert_before(before, skb_enrol(*before.list, move(skb)));
}

inline void __skb_append(skbuff& after, skb_ref skb)
{
    after.list->buffers.insert_after(after, skb_enrol(*after.list, move(skb)));
}

// Gives the queue's reference; null for a buffer that is on no queue.
inline skb_ref __skb_unlink(skbuff& skb)
{
    if (!skb.list)
        return nullptr;
    exchange(skb.list, nullptr)->qlen--;
    skb.link.unlink();
    return adopt_ref(&skb);
}

inline skb_ref __skb_dequeue(skb_queue& queue)
{
    skbuff* first = skb_peek(queue);
    return first ? __skb_unlink(*first) : nullptr;
}

void skb_queue_head(skb_queue& queue, skb_ref skb);
void skb_queue_tail(skb_queue& queue, skb_ref skb);
void skb_insert(skbuff& before, skb_ref skb);
void skb_append(skbuff& after, skb_ref skb);
skb_ref skb_unlink(skbuff& skb);
skb_ref skb_dequeue(skb_queue& queue);
void skb_queue_purge(skb_queue& queue);

void skb_init();
