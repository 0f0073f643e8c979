// The pool of requests. Writes may take only two thirds of it, so that a read always finds room soon.

#include "request_pool.h"

#include <kavro/core/log.h>

namespace {

constexpr int pool_size = 256;
constexpr int write_share = pool_size * 2 / 3;

// Their drivers serve one request by making others.
constexpr unsigned loop_major = 7;
constexpr unsigned network_block_major = 43;

boot_table<request, pool_size> request_slots;
constinit wait_queue wait_for_request;

// A search goes on from where the last one ended, if that covered the same range.
int slot_search_limit;
int slot_search_last;

int usable_slots(io_command command, dev_t device)
{
    int share = command == io_command::read ? pool_size : write_share;
    bool stacked = major_of(device) == loop_major || major_of(device) == network_block_major;
    return stacked ? share / 2 : share;
}

request* find_free_slot(int limit)
{
    if (limit <= 0)
        panic("get_request(%d): impossible!\n", limit);
    if (exchange(slot_search_limit, limit) != limit)
        slot_search_last = 0;

    int slot = slot_search_last;
    do {
        slot = (slot == 0 ? limit : slot) - 1;
        if (request_slots[slot].rq_status == request_status::free) {
            slot_search_last = slot;
            return &request_slots[slot];
        }
    } while (slot != slot_search_last);
    return nullptr;
}

} // namespace

request* get_request(io_command command, dev_t device)
{
    request* slot = find_free_slot(usable_slots(command, device));
    if (slot)
        *slot = {.rq_status = request_status::active, .rq_dev = device, .cmd = command};
    return slot;
}

request& get_request_or_wait(io_command command, dev_t device)
{
    scoped_waiter waiter(wait_for_request, task_state::uninterruptible | task_state::exclusive);
    for (;;) {
        // Before the task is marked asleep, because a request routine may itself wait for memory.
        irq_enable();
        task_queue_run(tq_disk);
        irq_disable();
        waiter.prepare();
        if (request* slot = get_request(command, device))
            return *slot;
        waiter.sleep();
    }
}

void blk_request_slots_init()
{
    request_slots.make();
    slot_search_limit = slot_search_last = 0;
}

void release_request(request& ended)
{
    ended.rq_status = request_status::free;
    wake_queue(wait_for_request);
}
