// Request queues: how buffers reach a block driver, and how it hands them back.
//
// Drivers complete requests in their interrupt handlers, so queues, requests and the elevator's counts
// change only with interrupts off, and a queue's routines are called that way.
#pragma once

#include <kavro/block/block_device.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/boot_table.h>
#include <kavro/vfs/buffer.h>

struct request_queue;

enum class request_status : int { free = -1, active = 1 };

// A run of adjacent sectors, read into or written from a chain of buffers.
struct request {
    list_link requests;
    u32 elv_seq = 0; // the elevator's sequence number by which it must be served
    request_status rq_status = request_status::free;
    dev_t rq_dev = 0;
    io_command cmd = io_command::read;
    int error_count = 0;
    u32 sector = 0;
    u32 nr_sectors = 0;
    u32 nr_segments = 0; // runs of buffers that are adjacent in memory
    u32 hw_segments = 0;
    u32 cur_sectors = 0;  // left in the first buffer,
    char* data = nullptr; // and where they go
    void* driver_data = nullptr;
    semaphore* sem = nullptr; // released when the request ends
    buffer_head* bh = nullptr;
    buffer_head* bh_tail = nullptr;
    request_queue* q = nullptr; // while the elevator counts it
};

using request_list = list<request, &request::requests>;

// Puts a new request into the queue, behind `in_service` if there is one, and gives it its deadline.
using elevator_insertion = void (*)(request_queue& queue, request& added, request* in_service, int latency);
void elevator_insert_request(request_queue& queue, request& added, request* in_service, int latency);

// Latencies count the segments that may overtake a request.
struct elevator {
    u32 sequence = 0; // one more for each buffer accepted
    int read_latency = 128;
    int write_latency = 8192;
    int max_bomb_segments = 4; // what a write may grow to while reads wait
    u32 nr_segments = 0;
    int read_pendings = 0;
    elevator_insertion insert = elevator_insert_request;
};

using request_routine = void (*)(request_queue& queue);
using plug_routine = void (*)(request_queue& queue, dev_t device);

// Positive when it has only changed `b_rdev` and `b_rsector`, and the buffer is to travel on.
using make_request_routine = int (*)(request_queue& queue, io_command command, buffer_head& buffer);

// These tell whether the merge is allowed, and if so count its segments.
using buffer_merge_routine = bool (*)(request_queue&, request& host, buffer_head& added, u32 max_segments);
using request_merge_routine = bool (*)(request_queue&, request& first, request& second, u32 max_segments);

struct request_queue {
    request_list requests;
    struct elevator elevator;
    request_routine do_request = nullptr;
    buffer_merge_routine back_merge = nullptr;
    buffer_merge_routine front_merge = nullptr;
    request_merge_routine merge_two = nullptr;
    make_request_routine make_request = nullptr; // for a driver that takes buffers without queueing them
    plug_routine plug = nullptr;                 // called when a buffer finds the queue empty
    void* driver_data = nullptr;
    tq_entry plug_task;
    bool plugged = false;     // held back until `tq_disk` runs, so that requests can collect
    bool head_active = false; // the driver leaves the request that it works on in the queue
};

struct blk_dev_entry {
    request_queue queue;
    request_queue* (*queue_of)(dev_t device) = nullptr; // for a driver with queues of its own
    void* driver_data = nullptr;
};

// Made by `blk_boot_init`.
extern boot_table<blk_dev_entry, block_major_count> blk_dev;

// Only modules refer to it: turning interrupts off is the lock.
extern u32 io_request_lock;

void blk_init_queue(request_queue& queue, request_routine do_request);
void blk_cleanup_queue(request_queue& queue);
void blk_queue_headactive(request_queue& queue, bool active);
void blk_queue_pluggable(request_queue& queue, plug_routine plug);
void blk_queue_make_request(request_queue& queue, make_request_routine make_request);

// Null when no driver serves the device.
request_queue* blk_queue_of(dev_t device);

// Lets the driver start on a queue that was held back.
void blk_unplug_queue(request_queue& queue);

// Queues one locked buffer whose `b_rdev` and `b_rsector` are set. May sleep for a free request.
void generic_make_request(request_queue& queue, io_command command, buffer_head& buffer);

// Ends the first buffer, and tells whether others remain. After a success it is for the driver to have
// advanced `sector` and `nr_sectors`. `name` is the driver's, for the message about a failure.
bool end_that_request_first(request& served, bool uptodate, const char* name);

// A request without buffers is taken off its queue, and then ended.
void blk_dequeue_request(request& served);
void end_that_request_last(request& served);

void drive_stat_acct(dev_t device, io_command command, u32 sectors, bool new_request);

// Start-up: the pool and every major's queue, then the drivers.
void blk_boot_init();
void blk_request_slots_init();

// The device set-up of the init thread, character devices first.
void device_boot_init();
