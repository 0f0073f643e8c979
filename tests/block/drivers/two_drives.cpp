// Both drives of one interface at once: a reader on each, so that the hardware group has to share its
// one command in flight between them. Each block holds its own number and its drive's letter.

#include <asm/thread_state.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/vfs/buffer.h>
#include <support/check.h>

namespace {

constexpr unsigned blocks = 3000;
constexpr unsigned batch = 24;

semaphore readers_done{.count = 0};

int reader(void* argument)
{
    unsigned unit = reinterpret_cast<uintptr_t>(argument);
    dev_t device = make_dev(3, unit << 6);
    unsigned wrong = 0;
    for (unsigned first = 0; first < blocks; first += batch) {
        ref<buffer_head> held[batch];
        buffer_head* heads[batch];
        for (unsigned i = 0; i < batch; i++) {
            // Every other batch from the far end, so that the two readers' requests interleave.
            unsigned block = (first / batch) % 2 ? blocks - 1 - first - i : first + i;
            held[i] = getblk(device, block, BLOCK_SIZE);
            heads[i] = held[i].get();
        }
        ll_rw_block(io_command::read, span<buffer_head* const>(heads, batch));
        for (unsigned i = 0; i < batch; i++) {
            wait_on_buffer(*heads[i]);
            u32 mark = heads[i]->data_as<u32>()[0];
            wrong += !buffer_uptodate(*heads[i]) || mark != (heads[i]->b_blocknr | ('a' + unit) << 24);
            bforget(move(held[i]));
        }
    }
    CHECK_EQ(wrong, 0u);
    sem_up(readers_done);
    for (;;)
        sleep_ticks(MAX_SCHEDULE_TIMEOUT);
}

void two_drives_test()
{
    for (uintptr_t unit = 0; unit < 2; unit++)
        CHECK_GT(kernel_thread(reader, reinterpret_cast<void*>(unit), CLONE_FS | CLONE_FILES | CLONE_SIGHAND),
                 0);
    sem_down(readers_done);
    sem_down(readers_done);
    checks_done(0);
}
INITCALL(two_drives_test);

} // namespace
