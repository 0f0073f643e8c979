// Runs as init: the character-set table and Unicode map requests of a console, seen in the screen's
// memory, then the same requests from a user without privilege.
#include <kavro/abi/console_maps.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

int request(int fd, unsigned what, long argument = 0)
{
    int result = ioctl(fd, what, argument);
    return result < 0 ? -errno : result;
}

struct pair {
    u16 unicode, fontpos;
};

pair entries[600];

// Writes the text at the top left of a cleared screen and gives back the first glyph shown.
unsigned char shown(int tty, int screen, const char* text)
{
    const char clear[] = "\033[H\033[2J";
    CHECK_EQ(write(tty, clear, sizeof clear - 1), ssize_t(sizeof clear - 1));
    ssize_t length = ssize_t(strlen(text));
    CHECK_EQ(write(tty, text, size_t(length)), length);
    unsigned char glyph = 0;
    CHECK_EQ(pread(screen, &glyph, 1, 0), 1);
    return glyph;
}

void unicode_maps(int tty, int screen)
{
    unimap_desc desc = {0, 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), -ENOMEM);
    unsigned total = desc.entry_count;
    CHECK_GT(total, 256u);
    desc = {600, 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), 0);
    CHECK_EQ(desc.entry_count, total);

    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 0xfe); // the euro sign: the font lacks it
    static pair euro = {0x20ac, 'E'};
    desc = {1, 0, u32(uintptr_t(&euro))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 'E');
    CHECK_EQ(shown(tty, screen, "\033%G\303\251\033%@"), 0x82);

    desc = {4, 0, 16};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), -EFAULT);
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), -EFAULT);
    CHECK_EQ(request(tty, KD_CLEAR_UNIMAP, 16), -EFAULT);

    unimap_init advice = {};
    CHECK_EQ(request(tty, KD_CLEAR_UNIMAP, long(&advice)), 0);
    desc = {600, 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), 0);
    CHECK_EQ(desc.entry_count, 0);
    // Without glyphs for it, a byte shows the font position of its own number.
    CHECK_EQ(shown(tty, screen, "\033%G\303\251\033%@"), 0xe9);

    desc = {u16(total), 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\303\251\033%@"), 0x82);
}

void user_table(int tty, int screen)
{
    unsigned char bytes[256];
    for (unsigned i = 0; i < 256; i++)
        bytes[i] = static_cast<unsigned char>(255 - i);
    CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, long(bytes)), 0);
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0xbe);
    unsigned char back[256] = {};
    CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, long(back)), 0);
    CHECK_EQ(memcmp(back, bytes, sizeof bytes), 0);
    u16 codes[256];
    CHECK_EQ(request(tty, KD_GET_UNI_SCREEN_MAP, long(codes)), 0);
    CHECK_EQ(codes['A'], 0xf0be);
    codes['A'] = 0x00e9;
    CHECK_EQ(request(tty, KD_PUT_UNI_SCREEN_MAP, long(codes)), 0);
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0x82);
    // A table that cannot be read changes nothing.
    CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, 16), -EFAULT);
    CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, 16), -EFAULT);
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0x82);
}

void unprivileged(int tty)
{
    int child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(1000), 0);
        unimap_desc desc = {600, 0, u32(uintptr_t(entries))};
        CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), 0);
        CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), -EPERM);
        unimap_init advice = {};
        CHECK_EQ(request(tty, KD_CLEAR_UNIMAP, long(&advice)), -EPERM);
        unsigned char bytes[256] = {};
        CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, long(bytes)), -EPERM);
        CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, long(bytes)), 0);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, 0);
}

} // namespace

int main(int, char**, char**)
{
    int tty = open("/dev/tty1", O_RDWR);
    int screen = open("/dev/vcs1", O_RDONLY);
    CHECK_GE(tty, 0);
    CHECK_GE(screen, 0);
    unicode_maps(tty, screen);
    user_table(tty, screen);
    unprivileged(tty);
    checks_done();
    return 0;
}
