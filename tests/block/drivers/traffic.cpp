// Heavy traffic on the CompactFlash card, from several kernel threads at once, in the transfer mode that
// "traffic=MULTCOUNT,IO32BIT" asks for: scattered writes from four writers, a run of adjacent blocks,
// writes queued behind reads, and then every block read back from the card.
#include "../traffic_model.h"

#include <block/ide/ide_internal.h>
#include <kavro/abi/sched.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <support/check.h>

namespace {

using namespace traffic;

constexpr dev_t card = make_dev(22, 0);
constexpr unsigned most_batch = 200;

int wanted_multcount;
int wanted_io_32bit;

// Last generation written to each block; 0 for none.
unsigned generations[20000];

BOOT_CODE bool traffic_option(char* value)
{
    get_option(&value, &wanted_multcount);
    get_option(&value, &wanted_io_32bit);
    return true;
}
BOOT_OPTION("traffic=", traffic_option);

void fill(buffer_head& buffer, unsigned generation)
{
    u32* words = buffer.data_as<u32>();
    for (unsigned i = 0; i < block_bytes / 4; i++)
        words[i] = word_of(buffer.b_blocknr, generation, i);
}

bool holds(const buffer_head& buffer, unsigned generation)
{
    const u32* words = buffer.data_as<u32>();
    for (unsigned i = 0; i < block_bytes / 4; i++)
        if (words[i] != (generation ? word_of(buffer.b_blocknr, generation, i) : 0))
            return false;
    return true;
}

// Submits the blocks in one call, so that they are all in flight together, and waits for them.
struct batch {
    ref<buffer_head> held[most_batch];
    buffer_head* heads[most_batch];
    unsigned count = 0;

    buffer_head& add(unsigned block)
    {
        held[count] = getblk(card, block, block_bytes);
        heads[count] = held[count].get();
        return *heads[count++];
    }

    void write(unsigned generation)
    {
        for (unsigned i = 0; i < count; i++) {
            fill(*heads[i], generation);
            mark_buffer_uptodate(*heads[i]);
            __mark_buffer_dirty(*heads[i]);
            generations[heads[i]->b_blocknr] = generation;
        }
        submit(io_command::write);
    }

    void submit(io_command command) { ll_rw_block(command, span<buffer_head* const>(heads, count)); }

    void wait()
    {
        for (unsigned i = 0; i < count; i++) {
            wait_on_buffer(*heads[i]);
            CHECK(buffer_uptodate(*heads[i]));
        }
    }
};

// Batches are too large for a kernel stack.
class batch_memory : pinned {
public:
    batch_memory() : batch_(kmalloc_object<batch>(MEM_KERNEL)) {}
    ~batch_memory()
    {
        batch_->~batch();
        kfree(batch_);
    }
    batch& operator*() const { return *batch_; }

private:
    batch* batch_;
};

semaphore writers_done{.count = 0};

int scattered_writer(void* argument)
{
    unsigned writer = reinterpret_cast<uintptr_t>(argument);
    for (unsigned round = 0; round < rounds; round++) {
        batch_memory held;
        batch& blocks = *held;
        for (unsigned index = 0; index < blocks_per_round; index++) {
            unsigned block = scattered_block(writer, round, index);
            bool again = false;
            for (unsigned i = 0; i < blocks.count; i++)
                again |= blocks.heads[i]->b_blocknr == block;
            if (!again)
                blocks.add(block);
        }
        blocks.write(round + 1);
        blocks.wait();
    }
    sem_up(writers_done);
    // Stays, so that its exit does not add to what the run depends on.
    for (;;)
        sleep_ticks(MAX_SCHEDULE_TIMEOUT);
}

void write_run()
{
    batch_memory held;
    batch& blocks = *held;
    for (unsigned i = 0; i < run_blocks; i++)
        blocks.add(run_start + i);
    blocks.write(run_generation);
    blocks.wait();
}

// The writes are queued first, while the queue is held back; the reads come after and still go first.
void reads_overtake_writes()
{
    batch_memory held_writes;
    batch_memory held_reads;
    batch& writes = *held_writes;
    batch& reads = *held_reads;
    for (unsigned i = 0; i < overtake_writes; i++)
        writes.add(overtake_block(i));
    writes.write(overtake_generation);
    for (unsigned i = 0; i < overtake_reads; i++)
        reads.add(overtake_block(i) + 32);
    reads.submit(io_command::read);
    reads.wait();
    writes.wait();
}

void verify_range(unsigned first, unsigned end)
{
    for (unsigned block = first; block < end;) {
        batch_memory held;
        batch& blocks = *held;
        while (blocks.count < most_batch && block < end)
            blocks.add(block++);
        blocks.submit(io_command::read);
        blocks.wait();
        for (unsigned i = 0; i < blocks.count; i++) {
            CHECK(holds(*blocks.heads[i], generations[blocks.heads[i]->b_blocknr]));
            // Read once, so that the cache does not fill up with them.
            bforget(move(blocks.held[i]));
        }
    }
}

int set(ide_drive& drive, const char* name, int value)
{
    ide_setting* setting = ide_find_setting_by_name(drive, name);
    return setting ? ide_write_setting(drive, *setting, value) : -ENOENT;
}

void traffic_test()
{
    ide_drive* drive = get_info_ptr(card);
    if (!CHECK(drive))
        return checks_done(1);
    CHECK_EQ(set(*drive, "multcount", wanted_multcount), 0);
    CHECK_EQ(drive->multcount, wanted_multcount);
    CHECK_EQ(set(*drive, "io_32bit", wanted_io_32bit), 0);

    for (unsigned writer = 0; writer < writers; writer++)
        CHECK_GT(kernel_thread(scattered_writer, reinterpret_cast<void*>(writer),
                               CLONE_FS | CLONE_FILES | CLONE_SIGHAND),
                 0);
    write_run();
    for (unsigned writer = 0; writer < writers; writer++)
        sem_down(writers_done);
    reads_overtake_writes();

    (void)fsync_dev(card);
    invalidate_buffers(card);
    verify_range(0, scattered_blocks);
    verify_range(run_start, run_start + run_blocks);
    verify_range(overtake_start, overtake_block(overtake_writes));
    checks_done(0);
}
INITCALL(traffic_test);

} // namespace
