// Runs as init beside the second_fb test driver: the driver's operations reached through /dev/fb1 and
// through a console drawn on it, consoles moved between devices, and the mapping of /dev/fb2's
// video memory and registers by the core.
#include <kavro/abi/console.h>
#include <kavro/abi/fb.h>
#include <kavro/abi/mman.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

#include "../second_fb.h"

namespace {

using namespace second_fb;

int request(int fd, unsigned what, long argument = 0)
{
    return outcome(ioctl(fd, what, argument));
}

tally tally_of(int spare)
{
    tally calls = {};
    CHECK_EQ(request(spare, tally_request, long(&calls)), 0);
    return calls;
}

bool failed(void* result)
{
    return long(result) < 0 && long(result) > -1000;
}

int open_device(unsigned slot)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/fb%u", slot);
    mknod(path, S_IFCHR | 0600, make_dev(29, slot));
    return open(path, O_RDWR);
}

void through_the_device_file(int spare)
{
    tally calls = tally_of(spare);
    CHECK_EQ(calls.opens[1], 1u);
    CHECK_EQ(calls.opens[0], 31u);
    // A request that the core does not serve is the driver's, with its argument and its answer.
    CHECK_EQ(request(spare, own_request, 1234), own_answer);
    calls = tally_of(spare);
    CHECK_EQ(calls.requests, 1u);
    CHECK_EQ(calls.last_request, own_request);
    CHECK_EQ(calls.last_argument, 1234u);
    // The driver maps for itself.
    CHECK(failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, spare, 0x3000)));
    CHECK_EQ(errno, EACCES);
    calls = tally_of(spare);
    CHECK_EQ(calls.maps, 1u);
    CHECK_EQ(calls.last_map_offset, 3u);
    // The requests that the core serves reach its other operations.
    fb_screen_fix fix = {};
    CHECK_EQ(request(spare, FBIO_GET_FIX, long(&fix)), 0);
    CHECK_EQ(strcmp(fix.id, "spare"), 0);
    static unsigned short grey[1] = {0x8000};
    fb_cmap_record map = {3, 1, unsigned(long(grey)), unsigned(long(grey)), unsigned(long(grey)), 0};
    CHECK_EQ(request(spare, FBIO_PUT_CMAP, long(&map)), 0);
    CHECK_EQ(tally_of(spare).colour_maps[0], 1u);
    CHECK_EQ(request(spare, FBIO_BLANK, 1), -EINVAL); // it has no blank routine
    char bytes[8];
    CHECK_EQ(pread(spare, bytes, sizeof bytes, 320 * 240 / 2), 0);
    // Each close is a release of the device file.
    close(spare);
    int again = open_device(1);
    calls = tally_of(again);
    CHECK_EQ(calls.opens[1], 2u);
    CHECK_EQ(calls.releases[1], 1u);
    close(again);
}

unsigned slot_of(int fb, unsigned console)
{
    fb_con2fb map = {console, 99};
    CHECK_EQ(request(fb, FBIO_GET_CON2FB, long(&map)), 0);
    return map.framebuffer;
}

void moving_consoles(int panel, int spare)
{
    // The device a console moves to opens it; the one it leaves releases it.
    tally before = tally_of(spare);
    fb_con2fb to_spare = {5, 1}, to_panel = {6, 0};
    CHECK_EQ(request(panel, FBIO_PUT_CON2FB, long(&to_spare)), 0);
    CHECK_EQ(request(panel, FBIO_PUT_CON2FB, long(&to_panel)), 0);
    tally after = tally_of(spare);
    CHECK_EQ(after.opens[0], before.opens[0] + 1);
    CHECK_EQ(after.releases[0], before.releases[0] + 1);
    CHECK_EQ(slot_of(panel, 5), 1u);
    CHECK_EQ(slot_of(panel, 6), 0u);
    // A device that refuses the console leaves it where it was.
    CHECK_EQ(request(spare, refuse_opens, 1), 0);
    fb_con2fb refused = {7, 1};
    CHECK_EQ(request(panel, FBIO_PUT_CON2FB, long(&refused)), 0);
    CHECK_EQ(slot_of(panel, 7), 0u);
    CHECK_EQ(request(spare, refuse_opens, 0), 0);
}

// Console 2 is drawn on the spare device: its text is in the spare's picture, and its colours go to the
// driver from kernel memory.
void through_the_console(int spare)
{
    int second = open("/dev/tty2", O_RDWR);
    CHECK_GE(second, 0);
    CHECK_EQ(write(second, "\033[H\033[2J##", 9), 9);
    static unsigned char row[160 * 8];
    CHECK_EQ(pread(spare, row, sizeof row, 0), ssize_t(sizeof row));
    unsigned lit = 0;
    for (unsigned char byte : row)
        lit += byte != 0;
    CHECK_GT(lit, 8u);
    unsigned before = tally_of(spare).colour_maps[1];
    CHECK_EQ(request(second, VT_SWITCH_TO, 2), 0);
    CHECK_EQ(request(second, VT_WAIT_ACTIVE, 2), 0);
    CHECK_EQ(write(second, "\033]P1ffffff", 10), 10);
    CHECK_GE(tally_of(spare).colour_maps[1], before + 2);
    CHECK_EQ(request(second, VT_SWITCH_TO, 1), 0);
    CHECK_EQ(request(second, VT_WAIT_ACTIVE, 1), 0);
    close(second);
}

// The core maps /dev/fb2 itself: its video memory, and past its end its registers, unless an
// acceleration engine owns them.
void mapping_registers(int panel)
{
    int plain = open_device(2);
    CHECK_GE(plain, 0);
    char bytes[4];
    CHECK_EQ(outcome(pread(plain, bytes, sizeof bytes, 0)), -ENODEV); // it has no picture to read
    CHECK_EQ(pwrite(panel, "\x5a\xa5\x3c\xc3", 4, plain_video_length), 4);
    CHECK_EQ(pwrite(panel, "\x11\x22\x33\x44", 4, 0x1000), 4);
    void* registers = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, plain, plain_video_length);
    CHECK(!failed(registers));
    if (!failed(registers))
        CHECK_EQ(memcmp(registers, "\x5a\xa5\x3c\xc3", 4), 0);
    void* picture = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, plain, 0x1000);
    CHECK(!failed(picture));
    if (!failed(picture))
        CHECK_EQ(memcmp(picture, "\x11\x22\x33\x44", 4), 0);
    // Past the registers, or longer than they are, nothing is mapped.
    CHECK(failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, plain, plain_video_length + 0x1000)));
    CHECK_EQ(errno, EINVAL);
    CHECK(failed(mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, plain, plain_video_length)));
    CHECK_EQ(errno, EINVAL);
    fb_screen_var var = {};
    CHECK_EQ(request(plain, FBIO_GET_VAR, long(&var)), 0);
    var.accel_flags = 1;
    CHECK_EQ(request(plain, FBIO_PUT_VAR, long(&var)), 0);
    CHECK(failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, plain, plain_video_length)));
    CHECK_EQ(errno, EINVAL);
    CHECK(!failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, plain, 0)));
    close(plain);
}

} // namespace

int main(int, char**, char**)
{
    int panel = open("/dev/fb0", O_RDWR);
    CHECK_GE(panel, 0);
    int spare = open_device(1);
    CHECK_GE(spare, 0);
    through_the_device_file(spare);
    spare = open_device(1);
    moving_consoles(panel, spare);
    through_the_console(spare);
    mapping_registers(panel);
    checks_done();
    return 0;
}
