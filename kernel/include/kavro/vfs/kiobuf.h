// Transfers between a device and pages that are pinned in memory, past all caches.
//
// Completions count `pending` down in interrupts; all else belongs to the task that made the record.
#pragma once

#include <asm/page.h>
#include <kavro/core/wait_queue.h>
#include <kavro/vfs/buffer.h>

// What the embedded list can describe, at any alignment.
inline constexpr size_t kiobuf_embedded_bytes = 64 * KB;
inline constexpr int kiobuf_embedded_pages = kiobuf_embedded_bytes / PAGE_SIZE + 1;

struct kiobuf : pinned {
    int page_count = 0;
    int list_capacity = kiobuf_embedded_pages;
    int offset = 0; // of the data in the first page
    int length = 0;
    page** pages = embedded_pages;
    bool locked = false;       // by `lock_kiovec`
    bool lock_pending = false; // by a call of it that may yet have to undo that
    page* embedded_pages[kiobuf_embedded_pages] = {};
    int pending = 0; // buffers in flight
    int status = 0;  // -EIO once one has failed
    void (*on_done)(kiobuf& transfer) = nullptr;
    wait_queue wait;
};

void kiobuf_init(kiobuf& transfer);

// These two give 0 or -ENOMEM, and then have changed nothing.
int alloc_kiovec(int count, kiobuf** vector);
int expand_kiobuf(kiobuf& transfer, int wanted_pages);

void free_kiovec(int count, kiobuf** vector);

// Reads or writes, and waits. `blocks` has one number for every `size` bytes of all the records in turn.
// Gives the bytes before the first failure, or the error when there are none.
int brw_kiovec(io_command command, int count, kiobuf** vector, dev_t device, const u32* blocks, size_t size);

void kio_request_done(kiobuf& transfer, bool uptodate);
void wait_for_kio(kiobuf& transfer);

void kiobuf_cache_init();
