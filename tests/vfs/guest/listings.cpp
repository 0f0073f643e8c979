// Directory listings into buffers that fault, a link whose stored size is shorter than its block's text,
// and processes that share a FIFO on the disk.

#include <kavro/abi/mman.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

// One descriptor serves the whole check, so its position carries over: after the fault it still
// stands at ".", then the call at the edge takes ".", and the large buffer takes the rest.
void check_listing_faults()
{
    int fd = open("/list", O_RDONLY | O_DIRECTORY);
    CHECK_GE(fd, 0);
    CHECK_EQ(outcome(getdents(fd, reinterpret_cast<dirent_record*>(0x10), 64)), -EFAULT);

    // The first record fits below a hole, the second would reach into it: only the first is taken.
    char* area =
        static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_LT(reinterpret_cast<uintptr_t>(area), 0x80000000u);
    CHECK_EQ(munmap(area + 4096, 4096), 0);
    // The record of "." is 12 bytes long and so ends on the last mapped byte. The count of 64
    // would admit more, so it is the hole that ends the listing.
    auto* edge = reinterpret_cast<dirent_record*>(area + 4096 - 12);
    CHECK_EQ(getdents(fd, edge, 64), 12);
    CHECK_EQ(strcmp(edge->d_name, "."), 0);

    // The refused entry comes next; none is skipped.
    alignas(4) static char buffer[1024];
    int total = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer);
    CHECK_GT(total, 0);
    auto* first = reinterpret_cast<dirent_record*>(buffer);
    CHECK_EQ(strcmp(first->d_name, ".."), 0);
    int names = 0;
    for (int at = 0; at < total; at += reinterpret_cast<dirent_record*>(buffer + at)->d_reclen)
        names++;
    // ".." and the three entries of /list; "." was taken at the edge.
    CHECK_EQ(names, 1 + 3);
    CHECK_EQ(getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer), 0);

    // The old one-entry call reports a fault, and loses nothing either.
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
    CHECK_EQ(kernel_call(call_number::readdir, fd, 0x10, 1), -EFAULT);
    old_dirent_record* old = reinterpret_cast<old_dirent_record*>(buffer);
    // The same position again: had the faulting call moved it, ".." would come here.
    CHECK_EQ(kernel_call(call_number::readdir, fd, reinterpret_cast<long>(old), 1), 1);
    CHECK_EQ(strcmp(old->d_name, "."), 0);
    close(fd);
}

void check_short_link()
{
    // readlink adds no terminator; the zeroed array ends the 13 bytes for strcmp.
    char text[128] = {};
    CHECK_EQ(readlink("/list/long", text, sizeof text), 13);
    CHECK_EQ(strcmp(text, "/list/target1"), 0);
    stat_record record;
    CHECK_EQ(stat("/list/long", &record), 0);
    // stat follows the link, so this is the size of the target.
    CHECK_EQ(record.st_size, 2);
}

constexpr int writers = 3;
constexpr int records = 200;

// 4 + 4 + 120 = 128 bytes without padding, so whole records can be compared with memcmp. A pipe
// takes a write this small in one piece, even among several writers.
struct record {
    int writer;
    int sequence;
    char payload[120];
};

// The payload follows from the two numbers alone, so the reader can rebuild any record it gets.
void fill(record& made, int writer, int sequence)
{
    made.writer = writer;
    made.sequence = sequence;
    for (size_t i = 0; i < sizeof made.payload; i++)
        made.payload[i] = char(writer * 31 + sequence + i);
}

void check_fifo_writers()
{
    CHECK_EQ(mknod("/fifo", S_IFIFO | 0666, 0), 0);
    for (int writer = 0; writer < writers; writer++) {
        // Each side's open waits for the other, so the writers must be forked before the parent
        // opens its end.
        if (fork() == 0) {
            int fd = open("/fifo", O_WRONLY);
            record made;
            for (int sequence = 0; sequence < records; sequence++) {
                fill(made, writer, sequence);
                if (write(fd, &made, sizeof made) != sizeof made)
                    _exit(1);
            }
            _exit(0);
        }
    }
    int fd = open("/fifo", O_RDONLY);
    CHECK_GE(fd, 0);
    int next[writers] = {};
    int torn = 0, disordered = 0, got = 0;
    static char pending[2 * sizeof(record)];
    size_t held = 0;
    for (int step = 0;; step++) {
        // Uneven read sizes cut across record borders. Fewer than 128 bytes are held here, so the
        // modulus stays above 128 and the read fits: step 0 asks for 1 byte, step 1 with 1 held
        // for 1 + 53 % 255 = 54.
        long n = read(fd, pending + held, 1 + (step * 53) % (sizeof pending - held));
        if (n <= 0)
            break;
        held += n;
        while (held >= sizeof(record)) {
            record seen, expected;
            memcpy(&seen, pending, sizeof seen);
            memmove(pending, pending + sizeof seen, held - sizeof seen);
            held -= sizeof seen;
            // The number indexes `next` below, so a torn one must be stopped first.
            if (seen.writer < 0 || seen.writer >= writers) {
                torn++;
                continue;
            }
            fill(expected, seen.writer, seen.sequence);
            torn += memcmp(&seen, &expected, sizeof seen) != 0;
            disordered += seen.sequence != next[seen.writer];
            // Continues from what was seen, so one gap counts once: 4 after 2 adds one, and 5 is
            // then in order.
            next[seen.writer] = seen.sequence + 1;
            got++;
        }
    }
    CHECK_EQ(torn, 0);
    CHECK_EQ(disordered, 0);
    CHECK_EQ(got, writers * records);
    CHECK_EQ(held, 0u);
    close(fd);
    for (int writer = 0; writer < writers; writer++) {
        int status = -1;
        CHECK_GT(wait(&status), 0);
        CHECK_EQ(status, 0);
    }

    // Bytes left in a FIFO go with its last close, and so does their count.
    fd = open("/fifo", O_RDWR);
    // Open both ways, the FIFO has its reader in this descriptor, so the write succeeds and the
    // bytes stay.
    CHECK_EQ(write(fd, "left over", 9), 9);
    stat_record state;
    CHECK_EQ(fstat(fd, &state), 0);
    CHECK_EQ(state.st_size, 9);
    close(fd);
    CHECK_EQ(stat("/fifo", &state), 0);
    CHECK_EQ(state.st_size, 0);
}

// A write with no reader left raises SIGPIPE, and fails where that is ignored.
void check_broken_pipe()
{
    int fds[2];
    CHECK_EQ(pipe(fds), 0);
    // Closed before the fork, or the child would inherit a read end and its write would succeed.
    close(fds[0]);
    pid_t child = fork();
    if (child == 0) {
        write(fds[1], "x", 1);
        _exit(0);
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status & 0x7f, SIGPIPE);
    // Set only after the fork, since a child inherits ignored signals and would then exit
    // normally.
    signal(SIGPIPE, SIG_IGN);
    CHECK_EQ(outcome(write(fds[1], "x", 1)), -EPIPE);
    close(fds[1]);
}

} // namespace

int main(int, char**, char**)
{
    check_listing_faults();
    check_short_link();
    check_fifo_writers();
    check_broken_pipe();
    sync();
    checks_done();
    for (;;)
        pause();
}
