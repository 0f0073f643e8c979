// swapon, swapoff and free: switching swap areas on and off, and showing memory and swap in use. The
// program is chosen by the name that it was started with.
#include <runtime/runtime.h>

namespace {

// swapon [-p priority] path...
int swapon_main(int argc, char** argv)
{
    unsigned flags = 0;
    int first = 1;
    // Requiring more than two words makes sure that argv[2] exists before it is parsed; a lone -p
    // falls through to the usage message below.
    if (argc > 2 && !strcmp(argv[1], "-p")) {
        long priority;
        // The upper bound keeps the number within the mask, so that joining it to the flags below
        // cannot set any other flag bit.
        if (!parse_number(argv[2], priority) || priority < 0 || priority > long(SWAP_FLAG_PRIO_MASK)) {
            eprintf("swapon: bad priority: %s\n", argv[2]);
            return 2;
        }
        flags = SWAP_FLAG_PREFER | unsigned(priority);
        // In swapon -p 5 /a, the words up to index 2 are used up and the first path is argv[3].
        first = 3;
    }
    bool options_only = first < argc && argv[first][0] == '-';
    if (first >= argc || options_only) {
        eprintf("usage: swapon [-p priority] path...\n");
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; i++) {
        // A path that fails sets the status but does not stop the loop, so the remaining areas are
        // still switched on.
        if (swapon(argv[i], flags) < 0)
            status = fail("swapon", argv[i]);
    }
    return status;
}

int swapoff_main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '-') {
        eprintf("usage: swapoff path...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (swapoff(argv[i]) < 0)
            status = fail("swapoff", argv[i]);
    }
    return status;
}

// The record counts memory and swap in pages.
unsigned long kilobytes(u32 pages)
{
    // A page is taken as 4 KiB, so 256 pages give 1024. The ul suffix does the multiplication in
    // unsigned long.
    return pages * 4ul;
}

int free_main(int argc, char**)
{
    if (argc > 1) {
        eprintf("usage: free\n");
        return 2;
    }
    system_info info{};
    if (sysinfo(&info) < 0)
        return fail("free", "sysinfo");
    // Used memory is not read from the record but worked out as total less free, so buffers count
    // as used; swap is treated the same way.
    unsigned long total = kilobytes(info.totalram), free = kilobytes(info.freeram);
    unsigned long swap_total = kilobytes(info.totalswap), swap_free = kilobytes(info.freeswap);
    printf("%17s %10s %10s %10s %10s\n", "total", "used", "free", "shared", "buffers");
    printf("Mem:  %10lu %10lu %10lu %10lu %10lu\n", total, total - free, free, kilobytes(info.sharedram),
           kilobytes(info.bufferram));
    printf("Swap: %10lu %10lu %10lu\n", swap_total, swap_total - swap_free, swap_free);
    return 0;
}

} // namespace

int main(int argc, char** argv, char**)
{
    // Only the last part of argv[0] counts, so a full path works too. Any name other than swapoff
    // or free runs swapon.
    const char* name = base_name(argv[0]);
    if (!strcmp(name, "swapoff"))
        return swapoff_main(argc, argv);
    if (!strcmp(name, "free"))
        return finish_output("free", free_main(argc, argv));
    return swapon_main(argc, argv);
}
