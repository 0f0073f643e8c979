// Meets one damaged or unusual case that the scenario set up, named by the first argument, and checks that
// the operation gives what a sound kernel gives: an error where the data cannot be had, never a silent
// success or a made-up answer.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

bool named(const char* asked, const char* name)
{
    return strcmp(asked, name) == 0;
}

// Gives the count written or a negative errno. The file is created if absent but never truncated,
// so repeated calls build on one file; length may not exceed the 512 bytes of the buffer.
long write_at(const char* path, off_t position, size_t length)
{
    static char bytes[512];
    memset(bytes, 'w', sizeof(bytes));
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return -errno;
    // The result is taken before close, which could otherwise change errno.
    long result = lseek(fd, position, SEEK_SET) < 0 ? -errno : outcome(write(fd, bytes, length));
    close(fd);
    return result;
}

long read_at(const char* path, off_t position)
{
    char bytes[64];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    long result = lseek(fd, position, SEEK_SET) < 0 ? -errno : outcome(read(fd, bytes, sizeof(bytes)));
    close(fd);
    return result;
}

// Picks the case by name and gives its result in one form, a negative errno on failure and
// otherwise 0 or a count, so that main can compare any case with one number.
long act(const char* name)
{
    stat_record status;
    if (named(name, "unreadable_directory_block"))
        return outcome(stat("/d2/x", &status));
    // With blocks of 1 KB, this offset is the first byte past the 12 direct blocks, so the read
    // has to go through the pointer block.
    if (named(name, "unreadable_pointer_block"))
        return read_at("/d/big", 12 * 1024);
    if (named(name, "rmdir_of_unreadable_directory"))
        return outcome(rmdir("/d3"));
    if (named(name, "create_in_directory_without_first_block"))
        return outcome(open("/d4/new", O_WRONLY | O_CREAT, 0644));
    if (named(name, "rename_of_directory_with_bad_dot"))
        return outcome(rename("/d5", "/d/moved"));
    if (named(name, "new_file_in_indexed_directory"))
        return write_at("/indexed/child", 0, 10);
    if (named(name, "write_below_an_unaligned_size_limit")) {
        // The default action of SIGXFSZ would end the program at the write past the limit;
        // ignored, it lets that write return EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {1500, 1500};
        CHECK_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        CHECK_EQ(write_at("/limited", 0, 100), 100);
        // Bytes 1400 to 1499 end exactly at the limit and still fit, while the next write starts
        // at 1500 and has no room. This result is kept for main to judge.
        long below = write_at("/limited", 1400, 100);
        CHECK_EQ(write_at("/limited", 1500, 1), -EFBIG);
        return below;
    }
    if (named(name, "truncate_through_a_pointer_to_the_inode_table"))
        return outcome(truncate("/d/big", 0));
    if (named(name, "rmdir_with_an_extra_link"))
        return outcome(rmdir("/d3"));
    if (named(name, "unlink_of_a_file_without_links"))
        return outcome(unlink("/d2/x"));
    if (named(name, "rmdir_of_a_malformed_directory"))
        return outcome(rmdir("/d5"));
    if (named(name, "write_through_a_pointer_to_the_inode_table"))
        return write_at("/d/f", 0, 10);
    if (named(name, "unlink_of_a_file_that_names_a_super_block_copy"))
        return outcome(unlink("/d/f"));
    if (named(name, "allocation_over_free_metadata_bits"))
        return write_at("/meta", 2048, 10);
    // An unknown name is noted, and the 1 matches neither success as 0 nor any negative errno.
    NOTE(name);
    return 1;
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (CHECK_EQ(argc, 3)) {
        long expected = 0;
        const char* text = argv[2];
        bool negative = *text == '-';
        // Adding the bool skips the minus sign if there is one: "-28" goes through 2 to 28 and is
        // negated in the comparison. Only digits may follow.
        for (text += negative; *text; text++)
            expected = expected * 10 + (*text - '0');
        CHECK_EQ(act(argv[1]), negative ? -expected : expected);
    }
    // Written back before the end is announced, so that the scenario can judge the disk after it.
    sync();
    checks_done();
    for (;;)
        pause();
}
