// The cost of bulk transfer over loopback: one process sends a few megabytes in large writes, another
// reads them in large reads. The stretch between the two notes is what the scenario counts.
#include "loopback.h"

#include <support/child.h>

using namespace tcp;

namespace {

constexpr size_t chunk = 32768;
constexpr int warm_up_chunks = 32;
constexpr int counted_chunks = 128;

u8 buffer[chunk];

void send_chunks(int fd, int count)
{
    for (int i = 0; i < count; i++)
        if (write_all(fd, buffer, chunk) < 0)
            _exit(2);
}

bool receive_chunks(int fd, int count)
{
    size_t wanted = size_t(count) * chunk;
    while (wanted) {
        long n = read(fd, buffer, min(wanted, chunk));
        if (n <= 0)
            return false;
        wanted -= size_t(n);
    }
    return true;
}

} // namespace

int main(int, char**, char**)
{
    bring_loopback_up();
    pair ends = connection(8000);
    pid_t sender = fork();
    if (sender == 0) {
        close(ends.passive);
        send_chunks(ends.active, warm_up_chunks + counted_chunks);
        close(ends.active);
        _exit(0);
    }
    close(ends.active);
    CHECK(receive_chunks(ends.passive, warm_up_chunks));
    NOTE("bulk");
    CHECK(receive_chunks(ends.passive, counted_chunks));
    NOTE("bulk done");
    CHECK_EQ(read(ends.passive, buffer, 1), 0);
    wait_for_clean_exit(sender);
    close(ends.passive);
    checks_done();
    return 0;
}
