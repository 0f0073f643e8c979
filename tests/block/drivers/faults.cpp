// Two adjacent blocks, the first of which the drive may fail, then one block elsewhere:
// "faults=WRITE,FIRST_FAILS" says whether they are written or read, and whether the first should fail.

#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/buffer.h>
#include <support/check.h>

namespace {

constexpr dev_t card = make_dev(22, 0);
constexpr u32 bad_block = 10000;
constexpr u32 other_block = 12000;

int writes;
int first_fails;

BOOT_CODE bool faults_option(char* value)
{
    get_option(&value, &writes);
    get_option(&value, &first_fails);
    return true;
}
BOOT_OPTION("faults=", faults_option);

void faults_test()
{
    io_command command = writes ? io_command::write : io_command::read;
    ref<buffer_head> pair[2] = {getblk(card, bad_block, BLOCK_SIZE), getblk(card, bad_block + 1, BLOCK_SIZE)};
    buffer_head* heads[] = {pair[0].get(), pair[1].get()};
    for (buffer_head* head : heads) {
        if (writes) {
            memset(head->b_data, 0x5a, BLOCK_SIZE);
            mark_buffer_uptodate(*head);
            __mark_buffer_dirty(*head);
        }
    }
    ll_rw_block(command, span<buffer_head* const>(heads, 2));
    for (buffer_head* head : heads)
        wait_on_buffer(*head);
    CHECK_EQ(buffer_uptodate(*heads[0]), !first_fails);
    CHECK(buffer_uptodate(*heads[1]));

    ref<buffer_head> other = bread(card, other_block, BLOCK_SIZE);
    CHECK(other);
    checks_done(0);
}
INITCALL(faults_test);

} // namespace
