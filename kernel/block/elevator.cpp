// The elevator: which request a new buffer joins, and where a new request goes.
//
// A queue is a sequence of runs that ascend by device and sector. Every request has a deadline, and may be
// overtaken until it is due. Deadlines come from a budget of segments: a newcomer's latency, less all that
// will be served before it. Reads have the small latency, so they pass writes, but only for so long.

#include "elevator.h"
#include "request_pool.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/vfs/device.h>

namespace {

// Merges buffers into queued requests and places new requests, weighing disk order against waiting
// time. elevator_merge is tried on a buffer, and elevator_add queues a request, which it places
// through the queue's own insert function. Both walk from the tail towards the front, giving back
// to a budget the segments of the requests they pass, and stop at the request in service, at one
// without a queue, or at one that is due. Deadlines are compared with a sequence number that moves
// on with each merge and each added request.
constexpr u32 usual_max_segments = 128;
constexpr unsigned audit_period = 100;

struct merge_limits {
    u32 sectors;
    u32 segments;
};

int latency_of(const elevator& sorter, io_command command)
{
    return command == io_command::read ? sorter.read_latency : sorter.write_latency;
}

// The request that the driver has in hand: nothing may change it or get ahead of it.
request* request_in_service(const request_queue& queue)
{
    // The result may be null. choose_place relies on that: with nothing in service, its walk stops
    // when it runs off the front of the queue.
    return queue.head_active && !queue.plugged ? queue.requests.first() : nullptr;
}

bool is_due(const elevator& sorter, const request& queued)
{
    // An elv_seq equal to the sequence is not yet due; the request becomes due one merge or
    // insertion later.
    return seq_before(queued.elv_seq, sorter.sequence);
}

void advance_deadline(request& queued, u32 deadline)
{
    // Deadlines move only towards the present. A merged buffer with more time left must not
    // lengthen the wait of those already in the request.
    if (seq_before(deadline, queued.elv_seq))
        queued.elv_seq = deadline;
}

bool sorts_before(const request& a, const request& b)
{
    return a.rq_dev != b.rq_dev ? a.rq_dev < b.rq_dev : a.sector < b.sector;
}

// A buffer that has closed the gap between two requests makes one of them.
void blk_merge_with_next(request_queue& queue, request& first, merge_limits limits)
{
    request* second = queue.requests.next(first);
    // The second request is given back to the pool below, and nothing here raises its semaphore,
    // so one that somebody waits on must stay as it is. merge_two comes last because its consent
    // is acted on at once.
    if (!second || first.sector + first.nr_sectors != second->sector || first.cmd != second->cmd ||
        first.rq_dev != second->rq_dev || first.nr_sectors + second->nr_sectors > limits.sectors ||
        second->sem || !queue.merge_two(queue, first, *second, limits.segments))
        return;

    advance_deadline(first, second->elv_seq);
    // Two reads have become one, and elevator_audit counts reads by request, not by buffer.
    if (first.cmd == io_command::read)
        queue.elevator.read_pendings--;
    first.bh_tail->b_reqnext = second->bh;
    first.bh_tail = second->bh_tail;
    first.nr_sectors += second->nr_sectors;
    request_list::remove(*second);
    release_request(*second);
}

void count_merged(request& host, const buffer_head& buffer)
{
    host.nr_sectors += sectors_in(buffer);
    drive_stat_acct(host.rq_dev, host.cmd, sectors_in(buffer), false);
}

bool append(request_queue& queue, request& host, buffer_head& buffer, int budget, merge_limits limits)
{
    if (!queue.back_merge(queue, host, buffer, limits.segments))
        return false;
    // The old tail is linked to the buffer in the same step that makes the buffer the new tail.
    exchange(host.bh_tail, &buffer)->b_reqnext = &buffer;
    count_merged(host, buffer);
    // The buffer is served after the rest of its host, so the host's segments come off the budget
    // again. prepend leaves them in, since its buffer goes first.
    advance_deadline(host, queue.elevator.sequence + budget - host.nr_segments);
    blk_merge_with_next(queue, host, limits);
    queue.elevator.sequence++;
    return true;
}

bool prepend(request_queue& queue, request& host, buffer_head& buffer, int budget, merge_limits limits)
{
    if (!queue.front_merge(queue, host, buffer, limits.segments))
        return false;
    // The request now begins at this buffer, so its data pointer, current sector count and start
    // sector must all follow.
    buffer.b_reqnext = exchange(host.bh, &buffer);
    host.data = buffer.b_data;
    host.cur_sectors = sectors_in(buffer);
    host.sector = buffer.b_rsector;
    count_merged(host, buffer);
    advance_deadline(host, queue.elevator.sequence + budget);
    // If the host is first, earlier is null. The request in service is then null too, since it
    // could only have been the host, which elevator_merge does not offer. One comparison thus
    // covers both cases.
    if (request* earlier = queue.requests.prev(host); earlier != request_in_service(queue))
        blk_merge_with_next(queue, *earlier, limits);
    queue.elevator.sequence++;
    return true;
}

// Behind which request a newcomer goes (none: at the front), and the budget that it has left there.
struct queue_place {
    request* behind;
    int budget;
};

queue_place choose_place(const request_queue& queue, const request& added, request* in_service, int latency)
{
    // The budget at the tail is the latency less all queued segments. With latency 8 and requests
    // of 3, 4 and 5 segments it starts at -4, is 1 behind the second request, 5 behind the first
    // and 8 at the front.
    queue_place at = {queue.requests.last(), latency - static_cast<int>(queue.elevator.nr_segments)};
    queue_place last_affordable = {};
    request* passed = nullptr;
    while (at.behind != in_service) {
        request& queued = *at.behind;
        // Remembers the place nearest the tail that the newcomer can afford, for use when the walk
        // finds no place in sector order.
        if (!last_affordable.behind && at.budget >= 0)
            last_affordable = at;
        if (!queued.q || is_due(queue.elevator, queued))
            break;
        // Going backwards, a step to a request that does not sort before the one just passed means
        // a new run began there. With sectors 50, 90, 10, 30 and a newcomer at 5, the walk stops
        // at 90, and 5 goes in before 10. A newcomer at 20 stops at 10 instead.
        bool ends_a_run = passed && !sorts_before(queued, *passed);
        if (at.budget >= 0 && (sorts_before(queued, added) || ends_a_run))
            return at;
        passed = &queued;
        at = {queue.requests.prev(queued), at.budget + static_cast<int>(queued.nr_segments)};
    }
    // If no place was affordable, the newcomer goes as far forward as the walk could get, possibly
    // with a negative budget, which makes it due at once.
    return last_affordable.behind ? last_affordable : at;
}

template <typename Count>
void correct_count(Count& stored, Count counted, const char* what, dev_t device)
{
    if (stored != counted)
        printk(KERN_WARNING "%s: elevator %s %d should be %d\n", kdevname(device), what, stored, counted);
    stored = counted;
}

} // namespace

void elevator_reset(elevator& sorter)
{
    sorter = {};
}

bool elevator_merge(request_queue& queue, io_command command, buffer_head& buffer)
{
    const elevator& sorter = queue.elevator;
    // A write that grows while reads are queued delays them, so its segments are held to the
    // smaller, adjustable limit.
    bool holds_up_reads = command == io_command::write && sorter.read_pendings;
    merge_limits limits = {
        .sectors = static_cast<u32>(device_entry(max_sectors, buffer.b_rdev, usual_max_sectors)),
        .segments = holds_up_reads ? sorter.max_bomb_segments : usual_max_segments,
    };
    u32 count = sectors_in(buffer);
    int budget = latency_of(sorter, command) - static_cast<int>(sorter.nr_segments);
    request* in_service = request_in_service(queue);

    for (request& host : queue.requests.reversed()) {
        if (&host == in_service || !host.q)
            break;
        budget += host.nr_segments;
        bool due = is_due(sorter, host);
        if (budget >= 0 && !host.sem && host.cmd == command && host.rq_dev == buffer.b_rdev &&
            host.nr_sectors + count <= limits.sectors) {
            if (host.sector + host.nr_sectors == buffer.b_rsector)
                return append(queue, host, buffer, budget, limits);
            // A due request may still grow at its end, but not at its front, where the new buffer
            // would be served before the part that is already late.
            if (host.sector - count == buffer.b_rsector)
                return !due && prepend(queue, host, buffer, budget, limits);
        }
        if (due)
            break;
    }
    return false;
}

void elevator_insert_request(request_queue& queue, request& added, request* in_service, int latency)
{
    queue_place place = choose_place(queue, added, in_service, latency);
    if (place.behind)
        request_list::insert_after(*place.behind, added);
    else
        queue.requests.push_front(added);
    // The budget left becomes the deadline: with 5 left at sequence 100, the request is due once
    // the sequence has passed 105.
    added.elv_seq = queue.elevator.sequence + place.budget;
}

void elevator_add(request_queue& queue, request& added)
{
    elevator& sorter = queue.elevator;
    sorter.insert(queue, added, request_in_service(queue), latency_of(sorter, added.cmd));
    sorter.sequence++;
    sorter.nr_segments++;
    if (added.cmd == io_command::read)
        sorter.read_pendings++;
}

void elevator_audit(request_queue& queue, dev_t device)
{
    // Counts down to the next check: the first call makes one, and then every hundredth.
    static unsigned calls_to_check = 1;
    if (--calls_to_check != 0)
        return;
    // The countdown is static and so shared by all queues; which queue gets checked depends on
    // whose call is the hundredth.
    calls_to_check = audit_period;

    int reads = 0;
    u32 segments = 0;
    for (request& queued : queue.requests) {
        bool moves_buffers = queued.cmd == io_command::read || queued.cmd == io_command::write;
        if (!moves_buffers && (queued.q || queued.nr_segments))
            printk(KERN_WARNING "%s: elevator req->cmd %d req->nr_segments %u req->q %p\n", kdevname(device),
                   to_underlying(queued.cmd), queued.nr_segments, queued.q);
        if (queued.q) {
            reads += queued.cmd == io_command::read;
            segments += queued.nr_segments;
        } else if (queued.nr_segments) {
            printk(KERN_WARNING "%s: elevator req->q NULL req->nr_segments %u\n", kdevname(device),
                   queued.nr_segments);
        }
    }
    correct_count(queue.elevator.read_pendings, reads, "read_pendings", device);
    correct_count(queue.elevator.nr_segments, segments, "nr_segments", device);
}

int blk_elevator_get(const elevator& sorter, user_ptr<blkelv_ioctl_arg> settings)
{
    return put_user(
        {address_of(&sorter), sorter.read_latency, sorter.write_latency, sorter.max_bomb_segments}, settings);
}

int blk_elevator_set(elevator& sorter, user_ptr<const blkelv_ioctl_arg> settings)
{
    blkelv_ioctl_arg wanted;
    if (int error = get_user(wanted, settings))
        return error;
    // All three values are checked before one is stored, so a refused call changes nothing. A
    // latency of 0 is allowed, a segment limit of 0 is not.
    if (wanted.read_latency < 0 || wanted.write_latency < 0 || wanted.max_bomb_segments <= 0)
        return -EINVAL;
    sorter.read_latency = wanted.read_latency;
    sorter.write_latency = wanted.write_latency;
    sorter.max_bomb_segments = wanted.max_bomb_segments;
    return 0;
}
