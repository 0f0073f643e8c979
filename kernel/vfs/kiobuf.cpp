// Kernel I/O vectors, and the transfers that move them straight to and from a device.

#include "buffer_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/kiobuf.h>

namespace {

// Moves data directly between a device and the pages listed in a kiobuf. brw_kiovec checks the
// whole vector, then a kio_batch cuts the transfers into blocks, gives each block a temporary
// buffer head, and submits and awaits them a batch at a time. Each finished block reaches
// kio_request_done, which keeps the transfer's pending count and first error and wakes its waiters
// at zero. The remaining functions create, grow and free the kiobufs themselves.
constinit object_cache<kiobuf> kiobuf_cache;

void free_page_list(kiobuf& transfer)
{
    // The list starts out inside the kiobuf and is on the heap only after expand_kiobuf has
    // replaced it.
    if (transfer.pages != transfer.embedded_pages)
        kfree(transfer.pages);
}

void kio_buffer_done(buffer_head& buffer, bool uptodate)
{
    buffer_io_done(buffer, uptodate);
    kio_request_done(*buffer.b_kiobuf, uptodate);
}

// Lends the blocks of a transfer heads that are in no cache, and moves them a batch at a time.
class kio_batch : pinned {
public:
    kio_batch(io_command command, dev_t device, const u32* blocks, size_t size)
        : writing_(command == io_command::write), device_(device), next_block_(blocks), size_(size)
    {}

    // Frees the heads that were prepared but not submitted when add fails midway; after run there
    // are none left.
    ~kio_batch() { release_heads(); }

    int transferred() const { return transferred_; }

    int add(kiobuf& transfer)
    {
        transfer.status = 0;
        // The end is cut to the pages present. With offset 512, length 1024 and size 512, the loop
        // visits 512 and 1024.
        size_t end = min<size_t>(transfer.offset + transfer.length, transfer.page_count * PAGE_SIZE);
        for (size_t at = transfer.offset; at < end; at += size_) {
            page* memory = transfer.pages[at >> PAGE_SHIFT];
            if (!memory)
                return -EFAULT;
            if (!add_block(transfer, *memory, offset_in_page(at)))
                return -ENOMEM;
            // A full array must be run before the next block is added, or add_block would write
            // past its end.
            if (int error = count_ == array_size(heads_) ? run() : 0)
                return error;
        }
        return 0;
    }

    // Only the bytes before the first failure count.
    int run()
    {
        span<buffer_head*> batch(heads_, count_);
        for (buffer_head* head : batch) {
            // The whole batch is counted before any of it is submitted; otherwise an early
            // completion could bring `pending` to zero and report the transfer done too soon.
            // Completions change the same count, hence the guard.
            irq_guard guard;
            head->b_kiobuf->pending++;
        }
        ll_rw_block(writing_ ? io_command::raw_write : io_command::read, batch);

        // The last is likely to end last, so waiting for it first saves the other sleeps.
        size_t good = count_;
        for (size_t i = count_; i-- > 0;) {
            wait_on_buffer(*heads_[i]);
            // Walking backwards leaves `good` at the lowest failed index: if blocks 5 and 2 of 8
            // fail, it ends at 2, so two blocks are added to the total and -EIO is returned.
            if (!buffer_uptodate(*heads_[i]))
                good = i;
        }
        transferred_ += good * size_;
        release_heads();
        return good == batch.size() ? 0 : -EIO;
    }

private:
    bool add_block(kiobuf& transfer, page& memory, size_t offset)
    {
        buffer_head* head = take_buffer_head(head_supply::ordinary);
        if (!head)
            return false;
        head->b_size = size_;
        head->b_this_page = head;
        head->b_kiobuf = &transfer;
        set_buffer_page(*head, memory, offset);
        init_buffer(*head, kio_buffer_done, nullptr);
        // The block list is shared by the whole vector, so this pointer runs on from one kiobuf to
        // the next.
        map_buffer(*head, device_, *next_block_++);
        if (writing_)
            set_buffer_state(*head, buffer_state::uptodate | buffer_state::dirty);
        heads_[count_++] = head;
        return true;
    }

    void release_heads()
    {
        while (count_)
            release_buffer_head(*heads_[--count_]);
    }

    bool writing_;
    dev_t device_;
    const u32* next_block_;
    size_t size_;
    int transferred_ = 0;
    size_t count_ = 0;
    buffer_head* heads_[kiobuf_embedded_bytes / SECTOR_SIZE];
};

} // namespace

void kiobuf_init(kiobuf& transfer)
{
    construct<kiobuf>(&transfer);
}

int alloc_kiovec(int count, kiobuf** vector)
{
    for (int made = 0; made < count; made++) {
        vector[made] = kiobuf_cache.alloc(MEM_KERNEL);
        if (!vector[made]) {
            // Only the entries before the failed one are freed; free_kiovec would dereference the
            // null.
            free_kiovec(made, vector);
            return -ENOMEM;
        }
    }
    return 0;
}

void free_kiovec(int count, kiobuf** vector)
{
    for (kiobuf*& transfer : span(vector, count)) {
        if (transfer->locked)
            unlock_kiovec(1, &transfer);
        free_page_list(*transfer);
        kiobuf_cache.free(*transfer);
    }
}

int expand_kiobuf(kiobuf& transfer, int wanted_pages)
{
    if (transfer.list_capacity >= wanted_pages)
        return 0;
    owned<page*> larger(kmalloc_array<page*>(wanted_pages, MEM_KERNEL));
    if (!larger)
        return -ENOMEM;
    // The allocation may have slept.
    if (transfer.list_capacity >= wanted_pages)
        return 0;
    for (int i = 0; i < transfer.list_capacity; i++)
        larger.get()[i] = transfer.pages[i];
    // The old list may be freed only after its entries have been copied.
    free_page_list(transfer);
    transfer.pages = larger.detach();
    transfer.list_capacity = wanted_pages;
    return 0;
}

int brw_kiovec(io_command command, int count, kiobuf** vector, dev_t device, const u32* blocks, size_t size)
{
    for (kiobuf* transfer : span(vector, count)) {
        // Or-ing the two tests both at once, and the loop finishes before any I/O starts, so a bad
        // entry late in the vector leaves nothing half done.
        if (!is_aligned<size_t>(transfer->offset | transfer->length, size))
            return -EINVAL;
        if (transfer->page_count == 0)
            panic("brw_kiovec: iobuf not initialised");
    }
    kio_batch batch(command, device, blocks, size);
    int error = 0;
    for (int i = 0; i < count && !error; i++)
        error = batch.add(*vector[i]);
    // Sends the last, partly filled batch.
    if (!error)
        error = batch.run();
    // Progress outranks failure: if 1024 bytes moved before an error, the caller gets 1024 and
    // must compare it with what it asked for.
    return batch.transferred() ? batch.transferred() : error;
}

void kio_request_done(kiobuf& transfer, bool uptodate)
{
    irq_guard guard;
    if (!uptodate && transfer.status == 0)
        transfer.status = -EIO;
    if (--transfer.pending != 0)
        return;
    // Runs with interrupts off and before the waiters are woken, so the callback must not sleep.
    if (transfer.on_done)
        transfer.on_done(transfer);
    wake_queue(transfer.wait);
}

void wait_for_kio(kiobuf& transfer)
{
    if (transfer.pending == 0)
        return;
    // Starts queued disk requests, which might otherwise sit there while this task sleeps waiting
    // for them.
    task_queue_run(tq_disk);
    wait_until(transfer.wait, [&] { return transfer.pending == 0; });
}

BOOT_CODE void kiobuf_cache_init()
{
    if (!kiobuf_cache.create("kiobuf"))
        panic("Cannot create kernel iobuf cache\n");
}
