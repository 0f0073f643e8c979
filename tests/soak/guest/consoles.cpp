// Console requests, hostile and many at once: a worker on each of the first three consoles writes
// escape-heavy text with huge and odd parameters, marks and pastes at random cells, resizes the consoles,
// loads, reads, resets and copies fonts of odd sizes, loads colour maps, changes display modes, switches
// consoles and reads and writes the screen-memory devices, while the consoles' answers to status requests
// are echoed into them by the timer.
//
// The kernel must neither break nor hang; the scenario reads its log. Each worker ends with its console
// in text mode, and the parent puts back the panel's size and font, so that a run ends as it began.
#include "campaign.h"

#include <kavro/abi/console.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/termios.h>

namespace {

constexpr int consoles = 3;

// A paste into input that nobody reads waits; the alarm ends it.
void on_alarm(int) {}

long long any_number(soak::generator& random)
{
    constexpr long long odd[] = {0,     1,     2,     7,     8,          15,         16,         17,   24,
                                 25,    29,    30,    31,    32,         39,         40,         41,   63,
                                 64,    79,    80,    99,    127,        128,        199,        200,  255,
                                 256,   299,   300,   511,   512,        1000,       4095,       4096, 32767,
                                 32768, 65535, 65536, 99999, 2147483647, 4294967295, 99999999999};
    return random.one_in(3) ? (long long)random.below(100) : random.pick(odd);
}

// Text that is mostly control: sequences with many, huge or missing parameters, and noise between them.
size_t hostile_text(soak::generator& random, char* to, size_t room)
{
    static const char* const plain[] = {
        "\033c",   "\0337", "\0338", "\033#8",   "\033(0",       "\033)B",   "\033(U",
        "\033(K",  "\016",  "\017",  "\033%G",   "\033%@",       "\033D",    "\033E",
        "\033M",   "\033H", "\033Z", "\033]R",   "\033[c",       "\033[5n",  "\033[6n",
        "\033[>c", "\r\n",  "\t",    "\b\b\b",   "\a",           "\177",     "\033]P",
        "\033[?",  "\033[", "\033",  "\xc3\xa9", "\xe2\x96\x88", "\xf0\x9f", "\xff\xfe",
    };
    const char finals[] = "@ABCDEFGHIJKLMPXacdefghlmnqrsu`]";
    size_t at = 0;
    unsigned pieces = 1 + random.below(24);
    for (unsigned piece = 0; piece < pieces && at + 96 < room; piece++) {
        switch (random.below(5)) {
        case 0:
        case 1: {
            at += size_t(snprintf(to + at, room - at, "\033[%s", random.one_in(4) ? "?" : ""));
            unsigned parameters = random.one_in(8) ? 17 + random.below(8) : random.below(4);
            for (unsigned i = 0; i < parameters && at + 40 < room; i++)
                at += size_t(snprintf(to + at, room - at, "%s%lld", i ? ";" : "", any_number(random)));
            to[at++] = finals[random.below(sizeof finals - 1)];
            break;
        }
        case 2: {
            const char* chosen = random.pick(plain);
            size_t length = strlen(chosen);
            memcpy(to + at, chosen, length);
            at += length;
            // The palette sequence takes seven hexadecimal digits.
            if (!strcmp(chosen, "\033]P"))
                at += size_t(snprintf(to + at, room - at, "%07x", random.next() & 0xfffffff));
            break;
        }
        case 3: {
            unsigned length = random.below(40);
            for (unsigned i = 0; i < length; i++)
                to[at++] = char(random.one_in(4) ? random.next() : 'a' + random.below(26));
            break;
        }
        default:
            // Requests of the console itself: colours, blanking, bell, switching, and some unknown.
            at += size_t(
                snprintf(to + at, room - at, "\033[%u;%lld]", random.below(20), any_number(random) % 70));
            break;
        }
    }
    return at;
}

struct worker {
    int console; // 1-based
    int terminal;
    int others[consoles];
    int screen;
    int attributes;
};

int request(int fd, unsigned what, long argument)
{
    return ioctl(fd, what, argument);
}

void write_text(worker& me, soak::generator& random)
{
    static char text[2048];
    size_t length = hostile_text(random, text, sizeof text);
    int fd = random.one_in(4) ? me.others[random.below(consoles)] : me.terminal;
    write(fd, text, length);
}

void select_and_paste(worker& me, soak::generator& random)
{
    u16 values[5];
    for (int i = 0; i < 4; i++)
        values[i] = u16(random.one_in(4) ? any_number(random) : random.below(50));
    values[4] = u16(random.one_in(8) ? random.below(40) : random.below(5));
    u8 marking[11] = {TIOCKAVRO_SET_SELECTION};
    memcpy(marking + 1, values, sizeof values);
    request(me.terminal, TIOCKAVRO, long(marking));
    if (random.one_in(3)) {
        request(me.terminal, TCFLSH, TCIFLUSH);
        alarm(1);
        char code = TIOCKAVRO_PASTE_SELECTION;
        request(me.terminal, TIOCKAVRO, long(&code));
        alarm(0);
    }
}

void resize(worker& me, soak::generator& random)
{
    if (random.one_in(2)) {
        vt_size_record size = {u16(any_number(random)), u16(any_number(random)), u16(random.next())};
        request(me.terminal, VT_SET_SIZE, long(&size));
        return;
    }
    vt_size_ext_record size;
    u16* fields = &size.rows;
    for (int i = 0; i < 6; i++)
        fields[i] = u16(random.one_in(3) ? 0 : any_number(random));
    request(me.terminal, VT_SET_SIZE_EXT, long(&size));
}

void font_request(worker& me, soak::generator& random)
{
    static u8 glyphs[512 * 32];
    console_font_op_record op = {random.below(5),
                                 random.one_in(4) ? KD_FONT_FLAG_DONT_RECALC : 0u,
                                 random.one_in(4) ? u32(any_number(random)) : 8u,
                                 u32(random.one_in(3) ? any_number(random) : 1 + random.below(32)),
                                 random.one_in(3)   ? u32(any_number(random))
                                 : random.one_in(2) ? 256u
                                                    : 512u,
                                 u32(long(glyphs))};
    if (op.op == 0)
        random.fill(glyphs, sizeof glyphs);
    if (op.op == 2)
        op.data = random.one_in(2) ? 0 : u32(long(random.one_in(2) ? "VGA8x8" : "no such font"));
    if (op.op == 3)
        op.height = u32(long(random.below(70)) - 3);
    static const u32 hostile_addresses[] = {0, 16, 0x7ffff000, 0x80000000};
    if (random.one_in(16))
        op.data = random.pick(hostile_addresses);
    request(me.terminal, KD_FONT_OP, long(&op));
}

void colour_map(worker& me, soak::generator& random)
{
    u8 colours[48];
    random.fill(colours, sizeof colours);
    request(me.terminal, KD_PUT_CMAP, long(colours));
}

void display_mode(worker& me, soak::generator& random)
{
    request(me.terminal, KD_SET_MODE, random.one_in(3) ? KD_GRAPHICS : random.one_in(8) ? 7 : KD_TEXT);
}

void switch_console(worker& me, soak::generator& random)
{
    request(me.terminal, VT_SWITCH_TO, 1 + random.below(consoles));
}

void screen_memory(worker& me, soak::generator& random)
{
    static u8 bytes[8192];
    int fd = random.one_in(2) ? me.screen : me.attributes;
    long offset = random.one_in(4) ? long(any_number(random)) : long(random.below(5000));
    size_t length = random.below(sizeof bytes);
    if (random.one_in(2)) {
        pread(fd, bytes, length, offset);
    } else {
        random.fill(bytes, length);
        pwrite(fd, bytes, length, offset);
    }
}

void (*const requests[])(worker&, soak::generator&) = {
    write_text, write_text,   write_text,     select_and_paste, resize,        font_request,
    colour_map, display_mode, switch_console, screen_memory,    screen_memory,
};

// Answers to status requests wait in the input; they are read now and then.
void drain(worker& me)
{
    static char input[512];
    while (read(me.terminal, input, sizeof input) > 0) {
    }
}

int open_console(const char* kind, int number, int flags)
{
    char path[24];
    snprintf(path, sizeof path, "/dev/%s%d", kind, number);
    int fd = open(path, flags);
    CHECK_GE(fd, 0);
    return fd;
}

[[noreturn]] void work(int console, u64 seed, long count)
{
    setsid();
    signal(SIGALRM, uintptr_t(on_alarm), 0);
    worker me = {.console = console,
                 .terminal = open_console("tty", console, O_RDWR),
                 .others = {},
                 .screen = -1,
                 .attributes = -1};
    for (int i = 0; i < consoles; i++)
        me.others[i] = open_console("tty", i + 1, O_RDWR | O_NOCTTY | O_NONBLOCK);
    me.screen = open_console("vcs", console, O_RDWR);
    me.attributes = open_console("vcsa", console, O_RDWR);
    termios settings = {};
    request(me.terminal, TCGETS, long(&settings));
    // Pasted and answered bytes may hold any control character: none of them signals or stops the worker.
    settings.c_lflag = (settings.c_lflag | ECHO | ECHOCTL) & ~(ICANON | ISIG);
    settings.c_iflag &= ~(IXON | IXOFF);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    request(me.terminal, TCSETS, long(&settings));

    soak::generator random(seed);
    for (long done = 0; done < count; done++) {
        random.pick(requests)(me, random);
        if (done % 16 == 0)
            drain(me);
    }
    request(me.terminal, KD_SET_MODE, KD_TEXT);
    _exit(0);
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    pid_t workers[consoles];
    for (int i = 0; i < consoles; i++) {
        workers[i] = fork();
        if (workers[i] == 0)
            work(i + 1, wanted.seed * 1000003 + u64(i), wanted.count / consoles);
        CHECK_GT(workers[i], 0);
    }
    for (pid_t each : workers) {
        int status = -1;
        CHECK_EQ(waitpid(each, &status, 0), each);
        CHECK_EQ(status, 0);
    }
    NOTE("requests made", wanted.count / consoles * consoles);

    // The panel's font and size again, and its first console in front.
    int first = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK_GE(first, 0);
    console_font_op_record font = {2, 0, 0, 0, 0, u32(long("VGA8x8"))};
    CHECK_EQ(request(first, KD_FONT_OP, long(&font)), 0);
    vt_size_record panel = {30, 40, 0};
    CHECK_EQ(request(first, VT_SET_SIZE, long(&panel)), 0);
    CHECK_EQ(request(first, VT_SWITCH_TO, 1), 0);
    checks_done();
    return 0;
}
