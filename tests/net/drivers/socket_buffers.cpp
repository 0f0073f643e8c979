// Socket buffers and plain sock lists from inside the kernel: what the two copies take over, when a dead
// sock on a list is freed, and how misuse of a buffer stops the kernel. "buffers=" on the command line
// names one misuse to commit; without it, the checks run.
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/string.h>
#include <kavro/net/skbuff.h>
#include <kavro/net/sock.h>
#include <support/check.h>

namespace {

char misuse[48];

BOOT_CODE bool option_buffers(char* value)
{
    copy_string(misuse, value);
    return true;
}
BOOT_OPTION("buffers=", option_buffers);

constexpr size_t headroom = 32;
constexpr size_t data_length = 40;
constexpr size_t link_header_length = 14;

// A buffer whose whole area holds a pattern, with a link header built in front of its data.
skb_ref patterned_buffer()
{
    skb_ref skb = alloc_skb(100, MEM_KERNEL);
    for (u8* at = skb->head; at < skb->end; at++)
        *at = static_cast<u8>((at - skb->head) ^ 0x5a);
    skb_reserve(*skb, headroom);
    skb_put(*skb, data_length);
    skb->link_header = skb->data - link_header_length;
    skb->network_header = skb->data;
    skb->transport_header = skb->data + 20;
    skb->used = true;
    skb->checksum = 0x12345;
    skb->csum_state = csum_state::verified;
    skb->priority = 3;
    skb->packet_class = packet_class::broadcast;
    return skb;
}

void copies()
{
    skb_ref skb = patterned_buffer();
    size_t area = skb->end - skb->head;

    // A copy has the whole area, the header in front of the data included, and the sum of the data.
    skb_ref copy = skb_copy(*skb, MEM_KERNEL);
    CHECK_EQ(size_t(copy->end - copy->head), area);
    CHECK_EQ(skb_headroom(*copy), headroom);
    CHECK_EQ(copy->len, data_length);
    CHECK_EQ(memcmp(copy->head, skb->head, area), 0);
    CHECK_EQ(copy->link_header + link_header_length, copy->data);
    CHECK_EQ(copy->transport_header, copy->data + 20);
    CHECK(copy->used);
    CHECK_EQ(copy->checksum, 0x12345u);
    CHECK_EQ(copy->priority, 3u);
    CHECK(copy->packet_class == packet_class::broadcast);
    // What was known of the checksum belongs to the original's data.
    CHECK(copy->csum_state == csum_state::none);

    // A copy with other room has the data alone, and no sum of them.
    skb_ref wider = skb_copy_expand(*skb, 64, 8, MEM_KERNEL);
    CHECK_EQ(skb_headroom(*wider), 64u);
    CHECK_GE(skb_tailroom(*wider), 8u);
    CHECK_EQ(wider->len, data_length);
    CHECK_EQ(memcmp(wider->data, skb->data, data_length), 0);
    CHECK_EQ(wider->link_header + link_header_length, wider->data);
    CHECK(wider->used);
    CHECK_EQ(wider->checksum, 0u);
    CHECK(wider->csum_state == csum_state::none);

    // A copy of a clone has data of its own, and leaves the count of the shared data alone.
    skb_ref clone = skb_clone(*skb, MEM_KERNEL);
    int sharing = skb_data_users(*skb);
    skb_ref of_clone = skb_copy(*clone, MEM_KERNEL);
    CHECK(!of_clone->cloned);
    CHECK(!of_clone->is_clone);
    CHECK(of_clone->head != skb->head);
    CHECK_EQ(int(skb_data_users(*of_clone)), 1);
    CHECK_EQ(int(skb_data_users(*skb)), sharing);
}

u32 destroyed_at;
bool destroyed;

void note_destruction(sock&)
{
    destroyed = true;
    destroyed_at = jiffies;
}

void sleep_until(u32 time)
{
    if (time_before(jiffies, time))
        sleep_ticks(long(time - jiffies));
}

// A sock leaves its list at once, but it is freed only once it is dead and its buffers have come back,
// which is looked at again every ten seconds.
void destroys_from_a_list()
{
    constexpr long never = -1;
    struct {
        const char* what;
        long sent_back_after;  // ticks until its send buffer is freed
        bool received_waiting; // a received buffer waits on its queue
        long dies_after;       // ticks until it is dead
        long destroyed_after;
    } cases[] = {
        {"dead, with nothing out", never, false, 0, 0},
        {"dead, with a received buffer still queued", never, true, 0, 0},
        {"a send buffer back within ten seconds", 500, false, 0, 1000},
        {"a send buffer back after fifteen seconds", 1500, false, 0, 2000},
        {"alive for fifteen seconds", never, false, 1500, 2000},
    };
    for (auto& c : cases) {
        sock* sk = sk_alloc(AF_UNIX, MEM_KERNEL);
        if (!CHECK(sk != nullptr))
            return;
        sock_init_data(nullptr, *sk);
        sk->destruct = note_destruction;
        sk->dead = c.dies_after == 0;
        sock_list list;
        sklist_insert_socket(list, *sk);
        skb_ref out = c.sent_back_after != never ? sock_wmalloc(*sk, 100, false, MEM_KERNEL) : nullptr;
        if (c.received_waiting)
            skb_queue_tail(sk->receive_queue, sock_rmalloc(*sk, 100, false, MEM_KERNEL));
        destroyed = false;
        u32 start = jiffies;
        sklist_destroy_socket(&list, *sk);
        CHECK(list.empty());
        if (c.sent_back_after != never) {
            sleep_until(start + c.sent_back_after);
            out.reset();
        }
        if (c.dies_after) {
            sleep_until(start + c.dies_after);
            sk->dead = true;
        }
        sleep_until(start + 2100);
        if (!CHECK(destroyed) || !CHECK_EQ(long(destroyed_at - start), c.destroyed_after))
            NOTE(c.what);
    }
}

// Each ends in the oops report.
void commit_misuse()
{
    printk("misusing buffers: %s\n", misuse);
    skb_ref skb = alloc_skb(64, MEM_KERNEL);
    if (strings_equal(misuse, "sleeping_allocation_in_interrupt")) {
        bh_guard in_soft_interrupt_context;
        skb_ref more = alloc_skb(64, MEM_KERNEL);
    } else if (strings_equal(misuse, "freeing_a_queued_buffer")) {
        skb_queue queue;
        skbuff& queued = *skb;
        skb_queue_tail(queue, move(skb));
        kfree_skb(queued);
    } else if (strings_equal(misuse, "putting_past_the_end")) {
        skb_put(*skb, skb_tailroom(*skb) + 1);
    } else if (strings_equal(misuse, "pushing_past_the_front")) {
        skb_reserve(*skb, 16);
        skb_push(*skb, 17);
    }
    printk("the kernel went on\n");
}

void run_buffer_checks()
{
    if (misuse[0]) {
        commit_misuse();
        return;
    }
    copies();
    destroys_from_a_list();
    checks_done();
}
INITCALL(run_buffer_checks);

} // namespace
