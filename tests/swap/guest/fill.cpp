// Forked processes fill and verify more memory than the machine has, with the partition and the file
// areas switched on; then both are switched off again under the load of the last pass.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr size_t page = 4096;
constexpr int workers = 4;
constexpr size_t worker_pages = 6 * 1024 * 1024 / page; // four of them hold three times the RAM
int passes = 3;                                         // or as many as /passes says

u32 word_for(int worker, size_t index, int pass)
{
    return (u32(worker) << 24) ^ u32(index * 2654435761u) ^ u32(pass * 0x9e3779b9u);
}

int ready[2]; // each worker writes a byte when it has given back half of its memory
int go[2];    // and waits for one here before it looks at the rest again

// Writes every page and then reads all back, several times over; then, while the file area is switched
// off, keeps half and looks at it once more. Gives the number of wrong words.
int work(int worker)
{
    void* mapped =
        mmap(nullptr, worker_pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reinterpret_cast<long>(mapped) == -1)
        return 100;
    u32* words = static_cast<u32*>(mapped);
    constexpr size_t stride = page / sizeof(u32) / 4; // four words a page are enough to tell pages apart
    int wrong = 0;
    for (int pass = 0; pass < passes; pass++) {
        for (size_t i = 0; i < worker_pages * page / sizeof(u32); i += stride)
            words[i] = word_for(worker, i, pass);
        for (size_t i = 0; i < worker_pages * page / sizeof(u32); i += stride)
            wrong += words[i] != word_for(worker, i, pass);
    }

    size_t half = worker_pages * page / 2;
    munmap(static_cast<char*>(mapped) + half, half);
    char token = 0;
    write(ready[1], &token, 1);
    read(go[0], &token, 1);
    for (size_t i = 0; i < half / sizeof(u32); i += stride)
        wrong += words[i] != word_for(worker, i, passes - 1);
    return wrong > 99 ? 99 : wrong;
}

long read_all(int fd, char* into, long wanted)
{
    long got = 0;
    while (got < wanted) {
        long more = read(fd, into + got, wanted - got);
        if (more <= 0)
            break;
        got += more;
    }
    return got;
}

} // namespace

int main(int, char**, char**)
{
    char wanted[4] = {};
    int config = open("/passes", O_RDONLY);
    if (config >= 0 && read(config, wanted, 1) == 1)
        passes = wanted[0] - '0';
    close(config);
    system_info before{};
    CHECK_EQ(swapon("/dev/hda", 0), 0);
    CHECK_EQ(swapon("/swapfile", 0), 0);
    CHECK_EQ(swapon("/dev/hda", 0), -1);
    CHECK_EQ(errno, EBUSY);
    CHECK_EQ(sysinfo(&before), 0);
    CHECK_GT(before.totalswap, 0u);
    CHECK_EQ(before.freeswap, before.totalswap);

    CHECK_EQ(pipe(ready), 0);
    CHECK_EQ(pipe(go), 0);
    pid_t children[workers];
    for (int worker = 0; worker < workers; worker++) {
        children[worker] = fork();
        if (children[worker] == 0)
            _exit(work(worker));
        CHECK_GT(children[worker], 0);
    }
    char tokens[workers];
    CHECK_EQ(read_all(ready[0], tokens, workers), workers);
    CHECK_EQ(swapoff("/swapfile"), 0);
    CHECK_EQ(write(go[1], tokens, workers), workers);
    for (int worker = 0; worker < workers; worker++) {
        int status = -1;
        CHECK_EQ(waitpid(children[worker], &status, 0), children[worker]);
        NOTE("worker", worker);
        CHECK_EQ(status, 0);
    }

    CHECK_EQ(swapoff("/dev/hda"), 0);
    system_info after{};
    CHECK_EQ(sysinfo(&after), 0);
    CHECK_EQ(after.totalswap, 0u);
    CHECK_EQ(swapoff("/dev/hda"), -1);
    CHECK_EQ(errno, EINVAL);
    checks_done();
    return 0;
}
