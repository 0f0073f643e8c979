// Pressure: on a small machine, processes that need more memory than it has, files written and read back,
// a TCP stream over "lo" and a steady stream of short-lived children, all at once and for as long as the
// scenario asks. Every byte that goes out comes back checked.
//
// Each byte is a function of where it is and of a generation, so that no copy of it needs keeping.
#include "campaign.h"

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/socket.h>

namespace {

constexpr u32 page_size = 4096;
constexpr u32 memory_per_worker = 3 * 1024 * 1024;
constexpr int memory_workers = 2;
constexpr u16 stream_port = 9000;
constexpr u32 file_size = 96 * 1024;

u8 byte_at(u32 salt, u32 at, u32 generation)
{
    u32 mixed = (at + salt * 0x9e37) * 2654435761u + generation * 0x85ebca6bu;
    return static_cast<u8>(mixed >> 24);
}

long seconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

long call(call_number number, long a0 = 0, long a1 = 0, long a2 = 0)
{
    return kernel_call(number, a0, a1, a2);
}

sockaddr_in loopback(u16 port)
{
    sockaddr_in in;
    in.sin_addr = INADDR_LOOPBACK;
    in.sin_port = be16(port);
    return in;
}

void bring_loopback_up()
{
    int fd = static_cast<int>(call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
    ifreq r = {};
    strlcpy(r.ifr_name, "lo", sizeof r.ifr_name);
    reinterpret_cast<sockaddr_in&>(r.ifr_addr) = loopback(0);
    CHECK_EQ(ioctl(fd, SIOCSIFADDR, reinterpret_cast<long>(&r)), 0);
    CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, reinterpret_cast<long>(&r)), 0);
    r.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(fd, SIOCSIFFLAGS, reinterpret_cast<long>(&r)), 0);
    close(fd);
}

// Pages of memory rewritten generation by generation, each checked before it is written again.
int press_memory(u32 salt, long until, soak::generator& random)
{
    u32 pages = memory_per_worker / page_size;
    auto* memory = static_cast<u8*>(
        mmap(nullptr, memory_per_worker, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reinterpret_cast<long>(memory) == -1)
        return 1;
    static u32 generations[memory_per_worker / page_size];
    for (u32 page = 0; page < pages; page++)
        for (u32 i = 0; i < page_size; i++)
            memory[page * page_size + i] = byte_at(salt, page * page_size + i, 0);
    u32 wrong = 0;
    while (seconds_now() < until && wrong == 0) {
        u32 page = random.below(pages);
        u8* bytes = memory + page * page_size;
        for (u32 i = 0; i < page_size; i++)
            wrong += bytes[i] != byte_at(salt, page * page_size + i, generations[page]);
        generations[page]++;
        for (u32 i = 0; i < page_size; i++)
            bytes[i] = byte_at(salt, page * page_size + i, generations[page]);
    }
    for (u32 at = 0; at < memory_per_worker; at++)
        wrong += memory[at] != byte_at(salt, at, generations[at / page_size]);
    CHECK_EQ(wrong, 0u);
    return wrong ? 1 : 0;
}

// Files written whole, read back, and removed; a child now and then, which writes one of its own.
int press_files(u32 salt, long until, soak::generator& random)
{
    static u8 block[file_size];
    u32 wrong = 0;
    for (u32 generation = 0; seconds_now() < until && wrong == 0; generation++) {
        char name[48];
        snprintf(name, sizeof name, "/tmp/pressure/%u-%u", salt, generation % 8);
        for (u32 i = 0; i < file_size; i++)
            block[i] = byte_at(salt, i, generation);
        int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
        if (!CHECK_GE(fd, 0))
            return 1;
        CHECK_EQ(write(fd, block, file_size), static_cast<long>(file_size));
        memset(block, 0, file_size);
        lseek(fd, 0, SEEK_SET);
        CHECK_EQ(read(fd, block, file_size), static_cast<long>(file_size));
        close(fd);
        for (u32 i = 0; i < file_size; i++)
            wrong += block[i] != byte_at(salt, i, generation);
        if (random.one_in(4)) {
            pid_t child = fork();
            if (child == 0)
                _exit(0);
            waitpid(child, nullptr, 0);
        }
    }
    CHECK_EQ(wrong, 0u);
    return wrong ? 1 : 0;
}

// One end streams bytes until the time is up; the other checks each in order.
int press_stream_sender(long until)
{
    int fd = static_cast<int>(call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    sockaddr_in there = loopback(stream_port);
    if (!CHECK_EQ(call(call_number::connect, fd, reinterpret_cast<long>(&there), sizeof there), 0))
        return 1;
    static u8 chunk[4096];
    u32 sent = 0;
    while (seconds_now() < until) {
        for (u32 i = 0; i < sizeof chunk; i++)
            chunk[i] = byte_at(7, sent + i, 0);
        long put = write(fd, chunk, sizeof chunk);
        if (!CHECK_GT(put, 0))
            return 1;
        // A short write leaves the rest to the next chunk, which starts where this one stopped.
        sent += static_cast<u32>(put);
    }
    close(fd);
    return 0;
}

int press_stream_receiver(int listener)
{
    long fd = call(call_number::accept, listener, 0, 0);
    if (!CHECK_GE(fd, 0))
        return 1;
    static u8 chunk[4096];
    u32 received = 0, wrong = 0;
    for (long got; (got = read(static_cast<int>(fd), chunk, sizeof chunk)) > 0;) {
        for (long i = 0; i < got; i++)
            wrong += chunk[i] != byte_at(7, received + static_cast<u32>(i), 0);
        received += static_cast<u32>(got);
    }
    close(static_cast<int>(fd));
    CHECK_EQ(wrong, 0u);
    NOTE("stream bytes", received);
    return wrong ? 1 : 0;
}

template <typename Body>
pid_t in_child(Body body)
{
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    CHECK_GT(child, 0);
    return child;
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    CHECK_EQ(swapon("/dev/hda", 0), 0);
    bring_loopback_up();
    mkdir("/tmp/pressure", 0755);
    int listener = static_cast<int>(call(call_number::socket, AF_INET, SOCK_STREAM, 0));
    sockaddr_in here = loopback(stream_port);
    CHECK_EQ(call(call_number::bind, listener, reinterpret_cast<long>(&here), sizeof here), 0);
    CHECK_EQ(call(call_number::listen, listener, 2), 0);

    long until = seconds_now() + wanted.count;
    pid_t children[8];
    int count = 0;
    for (int worker = 0; worker < memory_workers; worker++) {
        soak::generator random(wanted.seed + worker);
        children[count++] = in_child([&] { return press_memory(static_cast<u32>(worker), until, random); });
    }
    soak::generator file_random(wanted.seed + 100);
    children[count++] = in_child([&] { return press_files(100, until, file_random); });
    children[count++] = in_child([&] { return press_stream_receiver(listener); });
    children[count++] = in_child([&] { return press_stream_sender(until); });
    close(listener);
    for (int i = 0; i < count; i++) {
        int status = -1;
        CHECK_EQ(waitpid(children[i], &status, 0), children[i]);
        NOTE("worker", i);
        CHECK_EQ(status, 0);
    }
    NOTE("seconds pressed", wanted.count);
    checks_done();
    return 0;
}
