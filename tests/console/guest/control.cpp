// Runs as init: the console requests. Display modes, the state of the consoles, switching with the
// release handshake of a console under process control, and requests from a user without privilege
// with hostile sizes and colour maps.
#include <kavro/abi/console.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

// The result, or the negative error number.
int request(int fd, unsigned what, long argument = 0)
{
    return outcome(ioctl(fd, what, argument));
}

volatile int released, acquired;

void on_release(int)
{
    released = released + 1;
}

void on_acquire(int)
{
    acquired = acquired + 1;
}

void pause_a_little()
{
    sleep_ms(30);
}

unsigned active(int fd)
{
    vt_state_record state = {};
    CHECK_EQ(request(fd, VT_GET_STATE, long(&state)), 0);
    return state.active;
}

// The screen size as the screen-memory device reports it.
void expect_size(int screen, unsigned rows, unsigned cols)
{
    unsigned char header[4] = {};
    CHECK_EQ(pread(screen, header, 4, 0), 4);
    CHECK_EQ(header[0], rows);
    CHECK_EQ(header[1], cols);
}

void modes_and_state(int first, int second)
{
    int mode = -1;
    CHECK_EQ(request(first, KD_GET_MODE, long(&mode)), 0);
    CHECK_EQ(mode, KD_TEXT);
    CHECK_EQ(request(first, KD_SET_MODE, 3), 0);
    CHECK_EQ(request(first, KD_SET_MODE, 4), -EINVAL);
    CHECK_EQ(request(first, KD_GET_MODE, long(&mode)), 0);
    CHECK_EQ(mode, KD_TEXT);
    unsigned char type = 0;
    CHECK_EQ(request(first, KD_GET_KB_TYPE, long(&type)), 0);
    CHECK_EQ(type, 2);

    int free = 0;
    CHECK_EQ(request(first, VT_OPEN_QUERY, long(&free)), 0);
    CHECK_EQ(free, 3);
    vt_state_record state = {};
    CHECK_EQ(request(second, VT_GET_STATE, long(&state)), 0);
    CHECK_EQ(state.active, 1);
    CHECK_EQ(state.state, 7); // bit 0 always, and consoles 1 and 2 open
    CHECK_EQ(request(first, VT_GET_STATE, 16), -EFAULT);
    CHECK_EQ(request(first, VT_SWITCH_TO, 0), -ENXIO);
    CHECK_EQ(request(first, VT_SWITCH_TO, 64), -ENXIO);
    CHECK_EQ(request(first, VT_DEALLOCATE, 2), -EBUSY);
    CHECK_EQ(request(first, VT_DEALLOCATE, 64), -ENXIO);
    constexpr unsigned unknown_request = 0x4b3c; // in the consoles' group
    CHECK_EQ(request(first, unknown_request), -EINVAL);
}

void release_handshake(int first, int second)
{
    signal(SIGUSR1, uintptr_t(on_release));
    signal(SIGUSR2, uintptr_t(on_acquire));
    vt_mode_record mode = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 99};
    CHECK_EQ(request(first, VT_SET_MODE, long(&mode)), 0);
    vt_mode_record read_back = {};
    CHECK_EQ(request(first, VT_GET_MODE, long(&read_back)), 0);
    CHECK_EQ(read_back.mode, VT_PROCESS);
    CHECK_EQ(read_back.relsig, SIGUSR1);
    CHECK_EQ(read_back.frsig, 0);
    mode.mode = 2;
    CHECK_EQ(request(first, VT_SET_MODE, long(&mode)), -EINVAL);

    // Asked to let go, and refusing: the console stays in front.
    CHECK_EQ(request(first, VT_SWITCH_TO, 2), 0);
    pause_a_little();
    CHECK_EQ(released, 1);
    CHECK_EQ(active(first), 1u);
    CHECK_EQ(request(first, VT_RELEASE_DISPLAY, 0), 0);
    CHECK_EQ(active(first), 1u);
    // Without a pending switch only the acknowledgement is accepted.
    CHECK_EQ(request(first, VT_RELEASE_DISPLAY, 1), -EINVAL);
    CHECK_EQ(request(first, VT_RELEASE_DISPLAY, VT_ACKACQ), 0);

    // Asked again, and agreeing.
    CHECK_EQ(request(first, VT_SWITCH_TO, 2), 0);
    pause_a_little();
    CHECK_EQ(released, 2);
    CHECK_EQ(request(first, VT_RELEASE_DISPLAY, 1), 0);
    CHECK_EQ(active(first), 2u);
    CHECK_EQ(request(first, VT_WAIT_ACTIVE, 2), 0);

    // Coming back to it tells the process, which acknowledges.
    CHECK_EQ(request(second, VT_SWITCH_TO, 1), 0);
    pause_a_little();
    CHECK_EQ(active(first), 1u);
    CHECK_EQ(acquired, 1);
    CHECK_EQ(request(first, VT_RELEASE_DISPLAY, VT_ACKACQ), 0);
    mode = {VT_AUTO, 0, 0, 0, 0};
    CHECK_EQ(request(first, VT_SET_MODE, long(&mode)), 0);
}

// A user without privilege, on a console that is not its terminal and then on one that is.
void unprivileged(int first)
{
    run_in_child([&] {
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(request(first, VT_SWITCH_TO, 2), -EPERM);
        unsigned char colours[48] = {};
        CHECK_EQ(request(first, KD_PUT_CMAP, long(colours)), -EPERM);
        vt_size_record size = {10, 10, 0};
        CHECK_EQ(request(first, VT_SET_SIZE, long(&size)), -EPERM);
        char subcode[2] = {TIOCKAVRO_LOG_CONSOLE, 2};
        CHECK_EQ(request(first, TIOCKAVRO, long(subcode)), -EPERM);
        CHECK_EQ(request(first, KD_GET_CMAP, long(colours)), 0);
        CHECK_EQ(colours[3 * 7], 0xaa);
        CHECK_EQ(request(first, KD_GET_CMAP, 16), -EFAULT);
    });

    run_in_child([&] {
        CHECK_GT(setsid(), 0);
        int own = open("/dev/tty3", O_RDWR);
        CHECK_GE(own, 0);
        int screen = open("/dev/vcsa3", O_RDONLY);
        CHECK_GE(screen, 0);
        CHECK_EQ(setuid(1000), 0);
        // The console is this user's terminal, so it may ask; what it asks is checked.
        vt_size_record huge = {65535, 65535, 0};
        CHECK_EQ(request(own, VT_SET_SIZE, long(&huge)), -ENOMEM);
        expect_size(screen, 30, 40);
        vt_size_ext_record deep = {30, 40, 240, 33, 320, 8};
        CHECK_EQ(request(own, VT_SET_SIZE_EXT, long(&deep)), -EINVAL);
        vt_size_ext_record wrong = {29, 40, 240, 8, 320, 8};
        CHECK_EQ(request(own, VT_SET_SIZE_EXT, long(&wrong)), -EINVAL);
        // No scan-line count was ever set: 0 lines hold no rows of 8.
        vt_size_ext_record no_lines = {30, 40, 0, 8, 0, 0};
        CHECK_EQ(request(own, VT_SET_SIZE_EXT, long(&no_lines)), -EINVAL);
        CHECK_EQ(request(own, KD_PUT_CMAP, 16), -EFAULT);
        CHECK_EQ(request(own, VT_SET_SIZE, 16), -EFAULT);

        // Larger than the panel: the console takes it, and drawing stays inside the picture.
        CHECK_EQ(request(own, VT_SWITCH_TO, 3), 0);
        pause_a_little();
        vt_size_record large = {200, 300, 0};
        CHECK_EQ(request(own, VT_SET_SIZE, long(&large)), 0);
        expect_size(screen, 200, 44); // the header holds the low eight bits
        const char far[] = "\033[200;300HX\033[100;100HY\033[1;1Hnear";
        CHECK_EQ(write(own, far, sizeof far - 1), ssize_t(sizeof far - 1));
        vt_size_record back = {30, 40, 0};
        CHECK_EQ(request(own, VT_SET_SIZE, long(&back)), 0);
        expect_size(screen, 30, 40);
        char subcode[2] = {TIOCKAVRO_FOREGROUND, 0};
        CHECK_EQ(request(own, TIOCKAVRO, long(subcode)), 2);
        CHECK_EQ(request(own, VT_SWITCH_TO, 1), 0);
        pause_a_little();
    });
    CHECK_EQ(active(first), 1u);
}

// Marks the first cell of the console in front.
int select_a_cell(int fd)
{
    const unsigned short numbers[5] = {1, 1, 1, 1, SELECT_CHARS};
    unsigned char marking[11] = {TIOCKAVRO_SET_SELECTION};
    memcpy(marking + 1, numbers, sizeof numbers);
    return request(fd, TIOCKAVRO, long(marking));
}

// The console that holds the selection stays until the selection moves elsewhere.
void deallocating_the_selection(int first)
{
    int fourth = open("/dev/tty4", O_RDWR);
    CHECK_GE(fourth, 0);
    CHECK_EQ(request(first, VT_SWITCH_TO, 4), 0);
    pause_a_little();
    CHECK_EQ(select_a_cell(fourth), 0);
    CHECK_EQ(request(first, VT_SWITCH_TO, 1), 0);
    pause_a_little();
    close(fourth);
    CHECK_EQ(request(first, VT_DEALLOCATE, 4), -EBUSY);
    CHECK_EQ(select_a_cell(first), 0);
    CHECK_EQ(request(first, VT_DEALLOCATE, 4), 0);
}

// A write from memory that is not there fails and draws nothing.
void faulting_write(int first)
{
    termios settings = {};
    CHECK_EQ(request(first, TCGETS, long(&settings)), 0);
    settings.c_oflag &= ~OPOST;
    CHECK_EQ(request(first, TCSETS, long(&settings)), 0);
    auto* pages =
        static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(long(pages) > 0);
    CHECK_EQ(munmap(pages + 4096, 4096), 0);
    CHECK_EQ(write(first, pages + 4096, 10), -1);
    CHECK_EQ(errno, EFAULT);
    settings.c_oflag |= OPOST;
    CHECK_EQ(request(first, TCSETS, long(&settings)), 0);
}

// A console one column wide and as tall as memory allows wraps at every character, and each wrap scrolls
// the whole screen: a long write there still lets the clock and the other interrupts in.
void long_write_to_a_tall_screen(int first)
{
    vt_size_record tall = {65535, 1, 0};
    CHECK_EQ(request(first, VT_SET_SIZE, long(&tall)), 0);
    static char text[130] = "\033[65535;1H";
    memset(text + strlen(text), 'w', sizeof text - strlen(text));
    CHECK_EQ(write(first, text, sizeof text), ssize_t(sizeof text));
    vt_size_record back = {30, 40, 0};
    CHECK_EQ(request(first, VT_SET_SIZE, long(&back)), 0);
}

} // namespace

int main(int, char**, char**)
{
    int first = open("/dev/tty1", O_RDWR);
    int second = open("/dev/tty2", O_RDWR);
    CHECK_GE(first, 0);
    CHECK_GE(second, 0);
    modes_and_state(first, second);
    release_handshake(first, second);
    unprivileged(first);
    deallocating_the_selection(first);
    faulting_write(first);
    long_write_to_a_tall_screen(first);
    checks_done();
    return 0;
}
