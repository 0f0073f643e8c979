// Many TCP connections over the loopback at once on a small machine, each carrying a file of ext2 to a
// receiver that writes it to another file, while a ticker keeps printing. Every file must arrive whole, and
// the ticker must not stall: senders that find memory short wait for it instead of holding the processor.
#include <support/child.h>
#include <support/guest_calls.h>

#include <tcp/guest/loopback.h>

using namespace tcp;

namespace {

constexpr int connections = 8;
constexpr size_t stream_size = 2 * 1024 * 1024;
constexpr size_t chunk_size = 64 * 1024;
constexpr u16 transfer_port = 7400;
constexpr long tick_ms = 2000;

// The word at each offset names its stream and its place, so a lost, doubled or foreign chunk shows. The
// scenario writes the source files with the same words.
u32 pattern_word(int stream, size_t offset)
{
    return (static_cast<u32>(offset / 4) * 2654435761u) ^ (static_cast<u32>(stream) << 28);
}

void fill_chunk(u32* words, int stream, size_t offset)
{
    for (size_t i = 0; i < chunk_size / 4; i++)
        words[i] = pattern_word(stream, offset + 4 * i);
}

u32 chunk[chunk_size / 4];

void received_name(char* name, size_t size, int stream)
{
    snprintf(name, size, "/received-%d", stream);
}

long write_all_of(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    size_t left = size;
    while (left) {
        long n = write(fd, at, left);
        if (n <= 0)
            return n;
        at += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<long>(size);
}

// Sends its number, then its file, then closes.
int send_stream(int stream)
{
    char name[32];
    snprintf(name, sizeof name, "/source-%d", stream);
    int file = open(name, O_RDONLY);
    if (!CHECK_GE(file, 0))
        return 1;
    int fd = connected_to(transfer_port);
    u32 number = static_cast<u32>(stream);
    if (!CHECK_EQ(write_all_of(fd, &number, sizeof number), long(sizeof number)))
        return 1;
    for (;;) {
        long n = read(file, chunk, chunk_size);
        if (!CHECK_GE(n, 0))
            return 1;
        if (n == 0)
            break;
        if (!CHECK_EQ(write_all_of(fd, chunk, static_cast<size_t>(n)), n))
            return 1;
    }
    return close(fd) == 0 && close(file) == 0 ? 0 : 1;
}

// Takes one connection and writes what it carries, after the stream's number, to that stream's file.
int receive_stream(int server)
{
    int fd = accept_(server);
    if (!CHECK_GE(fd, 0))
        return 1;
    u32 stream = 0;
    if (!CHECK_EQ(recv_(fd, &stream, sizeof stream, MSG_WAITALL), long(sizeof stream)))
        return 1;
    char name[32];
    received_name(name, sizeof name, static_cast<int>(stream));
    int file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!CHECK_GE(file, 0))
        return 1;
    static char buffer[chunk_size];
    for (;;) {
        long n = recv_(fd, buffer, sizeof buffer);
        if (!CHECK_GE(n, 0))
            return 1;
        if (n == 0)
            break;
        if (!CHECK_EQ(write_all_of(file, buffer, static_cast<size_t>(n)), n))
            return 1;
    }
    return close(file) == 0 && close(fd) == 0 ? 0 : 1;
}

// What the other programs of a small machine hold: memory that no page-out can take, as no swap is on.
constexpr size_t held_size = 3 * 1024 * 1024;
char held[held_size];

void tell_the_time(int to_parent)
{
    timeval now;
    gettimeofday(&now, nullptr);
    write(to_parent, &now.tv_sec, sizeof now.tv_sec);
}

// Takes the others' memory while the transfers start, then prints a line every tick. It tells the parent
// through the pipe when it starts and at each tick.
[[noreturn]] void tick(int to_parent)
{
    memset(held, 1, sizeof held);
    tell_the_time(to_parent);
    for (int count = 1;; count++) {
        sleep_ms_whole(tick_ms);
        printf("tick %d\n", count);
        tell_the_time(to_parent);
    }
}

// Reads a stream's file back against its pattern.
void check_stream(int stream)
{
    char name[32];
    received_name(name, sizeof name, stream);
    NOTE(name);
    int file = open(name, O_RDONLY);
    if (!CHECK_GE(file, 0))
        return;
    static u32 read_back[chunk_size / 4];
    size_t offset = 0;
    for (;; offset += chunk_size) {
        long n = read(file, read_back, chunk_size);
        if (n == 0)
            break;
        if (!CHECK_EQ(n, long(chunk_size)))
            break;
        fill_chunk(chunk, stream, offset);
        if (!CHECK_EQ(memcmp(read_back, chunk, chunk_size), 0)) {
            NOTE("first bad chunk at", long(offset));
            break;
        }
    }
    CHECK_EQ(offset, stream_size);
    close(file);
}

} // namespace

int main(int, char**, char**)
{
    CHECK_GT(bring_loopback_up(), 0);
    int ticks[2];
    CHECK_EQ(pipe(ticks), 0);
    pid_t ticker = fork();
    if (ticker == 0)
        tick(ticks[1]);
    close(ticks[1]);

    int server = listener(transfer_port, connections);
    pid_t children[2 * connections];
    for (int i = 0; i < connections; i++) {
        children[i] = fork();
        if (children[i] == 0)
            _exit(receive_stream(server));
    }
    for (int i = 0; i < connections; i++) {
        children[connections + i] = fork();
        if (children[connections + i] == 0)
            _exit(send_stream(i));
    }
    for (pid_t child : children)
        wait_for_clean_exit(child);
    timeval end;
    gettimeofday(&end, nullptr);
    CHECK_EQ(kill(ticker, SIGKILL), 0);
    waitpid(ticker, nullptr, 0);

    // From its start to the transfers' end, no tick came late by more than a second.
    time_t last = 0;
    long longest_gap = 0;
    for (time_t at; read(ticks[0], &at, sizeof at) == sizeof at; last = at) {
        if (last)
            longest_gap = max(longest_gap, long(at - last));
    }
    CHECK_NE(last, 0);
    longest_gap = max(longest_gap, long(end.tv_sec - last));
    NOTE("longest gap between ticks, in seconds", longest_gap);
    CHECK_LE(longest_gap, (tick_ms + 1000) / 1000);

    for (int i = 0; i < connections; i++)
        check_stream(i);
    sync();
    checks_done();
    return 0;
}
