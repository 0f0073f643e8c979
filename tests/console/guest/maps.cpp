// Runs as init: the character-set table and Unicode map requests of a console, seen in the screen's
// memory, then the same requests from a user without privilege.
#include <kavro/abi/console.h>
#include <kavro/abi/console_maps.h>
#include <kavro/abi/signal.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

// Loads character tables, Unicode maps and fonts into a console and judges them by their effect:
// shown writes text to the terminal and reads the glyph in the first cell back from the screen's
// memory. The functions share one console, so each relies on the state left before it.
// unicode_maps ends by restoring the map it first read, because user_table and font_requests
// expect its glyphs. The last part repeats the requests in a child without root, where reading
// works and changing is refused.
int request(int fd, unsigned what, long argument = 0)
{
    return outcome(ioctl(fd, what, argument));
}

// The kernel reads and writes arrays of this layout, two 16-bit numbers with no gap between them.
struct pair {
    u16 unicode, fontpos;
};

pair entries[600];

// Writes the text at the top left of a cleared screen and gives back the first glyph shown.
unsigned char shown(int tty, int screen, const char* text)
{
    // Homing and clearing first puts the text's first glyph in cell 0, where the read below looks.
    const char clear[] = "\033[H\033[2J";
    CHECK_EQ(write(tty, clear, sizeof clear - 1), ssize_t(sizeof clear - 1));
    ssize_t length = ssize_t(strlen(text));
    CHECK_EQ(write(tty, text, size_t(length)), length);
    unsigned char glyph = 0;
    // This device holds one byte a cell with no header, and pread takes its own offset, so the
    // same descriptor serves every call.
    CHECK_EQ(pread(screen, &glyph, 1, 0), 1);
    return glyph;
}

void unicode_maps(int tty, int screen)
{
    unimap_desc desc = {0, 0, u32(uintptr_t(entries))};
    // With room for no entries the request fails but still stores the number needed, which the
    // next line takes.
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), -ENOMEM);
    unsigned total = desc.entry_count;
    CHECK_GT(total, 256u);
    desc = {600, 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), 0);
    CHECK_EQ(desc.entry_count, total);

    // The escapes turn UTF-8 on and off around the character. Its bytes e2 82 ac decode to 0x20ac,
    // the code that the entry below maps.
    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 0xfe); // the euro sign: the font lacks it
    static pair euro = {0x20ac, 'E'};
    desc = {1, 0, u32(uintptr_t(&euro))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 'E');
    // U+00E9 still has its glyph 0x82, so loading one entry added to the map and did not replace
    // it.
    CHECK_EQ(shown(tty, screen, "\033%G\303\251\033%@"), 0x82);

    // Address 16 lies in the unmapped first page, so the entries can be neither read nor written.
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

    // entries still holds the map as read before the euro was added, since the empty map gave
    // nothing to store over it.
    desc = {u16(total), 0, u32(uintptr_t(entries))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\303\251\033%@"), 0x82);
}

void user_table(int tty, int screen)
{
    unsigned char bytes[256];
    // A reversed table makes the effect plain: 'A' is 65 and becomes 190, the 0xbe expected below.
    for (unsigned i = 0; i < 256; i++)
        bytes[i] = static_cast<unsigned char>(255 - i);
    CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, long(bytes)), 0);
    // The first escape selects the user's table for the letter, and the second goes back to the
    // usual set.
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0xbe);
    unsigned char back[256] = {};
    CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, long(back)), 0);
    CHECK_EQ(memcmp(back, bytes, sizeof bytes), 0);
    u16 codes[256];
    CHECK_EQ(request(tty, KD_GET_UNI_SCREEN_MAP, long(codes)), 0);
    // A table given as bytes is kept as 16-bit codes, 0xf000 plus the font position: 0xbe became
    // 0xf0be.
    CHECK_EQ(codes['A'], 0xf0be);
    codes['A'] = 0x00e9;
    CHECK_EQ(request(tty, KD_PUT_UNI_SCREEN_MAP, long(codes)), 0);
    // The code is now a real Unicode value, so it goes through the Unicode map and ends at glyph
    // 0x82.
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0x82);
    // A table that cannot be read changes nothing.
    CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, 16), -EFAULT);
    CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, 16), -EFAULT);
    CHECK_EQ(shown(tty, screen, "\033(KA\033(B"), 0x82);
}

unsigned char font[256 * 32], changed[256 * 32];

// The font requests of the old interface; resetting the font brings the default Unicode map back.
void font_requests(int tty, int screen)
{
    CHECK_EQ(request(tty, KD_GET_FONT, long(font)), 0);
    CHECK_NE(font['A' * 32 + 2], 0);
    unsigned padding = 0;
    for (unsigned i = 0; i < 256; i++)
        for (unsigned line = 8; line < 32; line++)
            padding += font[i * 32 + line];
    CHECK_EQ(padding, 0u);
    // The height goes in as 32, the room for each glyph, and comes back as 8, the font's own.
    console_font_desc desc = {256, 32, u32(uintptr_t(changed))};
    CHECK_EQ(request(tty, KD_GET_FONT_DESC, long(&desc)), 0);
    CHECK_EQ(desc.charheight, 8);
    CHECK_EQ(desc.charcount, 256);
    CHECK_EQ(memcmp(changed, font, sizeof font), 0);

    // Inverting the line makes it differ from the old one for certain; the cast drops the high
    // bits that ~ adds as an int.
    changed['A' * 32 + 2] = u8(~font['A' * 32 + 2]);
    desc = {256, 8, u32(uintptr_t(changed))};
    CHECK_EQ(request(tty, KD_PUT_FONT_DESC, long(&desc)), 0);
    static unsigned char back[256 * 32];
    CHECK_EQ(request(tty, KD_GET_FONT, long(back)), 0);
    CHECK_EQ(back['A' * 32 + 2], changed['A' * 32 + 2]);
    desc = {256, 8, 16};
    CHECK_EQ(request(tty, KD_PUT_FONT_DESC, long(&desc)), -EFAULT);
    CHECK_EQ(request(tty, KD_PUT_FONT_DESC, 16), -EFAULT);

    // Mapped again so that the reset has something to undo: the sign shows 'E' before it and 0xfe
    // after.
    static pair euro = {0x20ac, 'E'};
    unimap_desc map = {1, 0, u32(uintptr_t(&euro))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&map)), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 'E');
    CHECK_EQ(request(tty, KD_RESET_FONT), 0);
    CHECK_EQ(request(tty, KD_GET_FONT, long(back)), 0);
    CHECK_EQ(memcmp(back, font, sizeof font), 0);
    CHECK_EQ(shown(tty, screen, "\033%G\342\202\254\033%@"), 0xfe);

    // The old request guesses the height from the lowest line in use.
    CHECK_EQ(request(tty, KD_PUT_FONT, long(font)), 0);
    CHECK_EQ(request(tty, KD_GET_FONT_DESC, long(&(desc = {256, 32, 0}))), 0);
    CHECK_EQ(desc.charheight, 8);

    // A console made later takes the font of one on the same display, and its Unicode map with it.
    static unsigned char wide[512 * 32];
    // The same 256 glyphs twice over: a count of 512 sets this font apart from the default while
    // the text looks the same.
    memcpy(wide, font, sizeof font);
    memcpy(wide + sizeof font, font, sizeof font);
    console_font_op_record op = {0, 0, 8, 8, 512, u32(uintptr_t(wide))};
    CHECK_EQ(request(tty, KD_FONT_OP, long(&op)), 0);
    map = {1, 0, u32(uintptr_t(&euro))};
    CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&map)), 0);
    // Nothing before this may open the third console, or it would exist already and not take the
    // font just loaded.
    int later = open("/dev/tty3", O_RDWR);
    int later_screen = open("/dev/vcs3", O_RDONLY);
    CHECK_GE(later, 0);
    CHECK_GE(later_screen, 0);
    // Operation 1 reads the font, here only its sizes; 512 shows that the new console took the
    // loaded font, and 'E' below that the map came too.
    op = {1, 0, 8, 32, 512, 0};
    CHECK_EQ(request(later, KD_FONT_OP, long(&op)), 0);
    CHECK_EQ(op.charcount, 512u);
    CHECK_EQ(shown(later, later_screen, "\033%G\342\202\254\033%@"), 'E');
    CHECK_EQ(request(tty, KD_RESET_FONT), 0);
    op = {1, 0, 8, 32, 512, 0};
    CHECK_EQ(request(tty, KD_FONT_OP, long(&op)), 0);
    CHECK_EQ(op.charcount, 256u);
    close(later_screen);
    close(later);

    // 0 and 129 are outside the accepted numbers, and SIGKILL, which no process can catch, is
    // refused as well.
    static const struct {
        unsigned long signal;
        int result;
    } signals[] = {{0, -EINVAL}, {SIGKILL, -EINVAL}, {129, -EINVAL}, {SIGUSR1, 0}};
    for (const auto& row : signals)
        CHECK_EQ(request(tty, KD_SIGNAL_ACCEPT, long(row.signal)), row.result);
}

void unprivileged(int tty)
{
    int child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(1000), 0);
        unimap_desc desc = {600, 0, u32(uintptr_t(entries))};
        CHECK_EQ(request(tty, KD_GET_UNIMAP, long(&desc)), 0);
        // Offers back the very map just read, so the refusal can only be for the missing
        // privilege.
        CHECK_EQ(request(tty, KD_PUT_UNIMAP, long(&desc)), -EPERM);
        unimap_init advice = {};
        CHECK_EQ(request(tty, KD_CLEAR_UNIMAP, long(&advice)), -EPERM);
        unsigned char bytes[256] = {};
        CHECK_EQ(request(tty, KD_PUT_SCREEN_MAP, long(bytes)), -EPERM);
        CHECK_EQ(request(tty, KD_GET_SCREEN_MAP, long(bytes)), 0);
        CHECK_EQ(request(tty, KD_GET_FONT, long(font)), 0);
        CHECK_EQ(request(tty, KD_PUT_FONT, long(font)), -EPERM);
        CHECK_EQ(request(tty, KD_RESET_FONT), -EPERM);
        CHECK_EQ(request(tty, KD_SIGNAL_ACCEPT, SIGUSR1), -EPERM);
        // Leaves at once, so that the child never goes on into main's checks_done.
        _exit(0);
    }
    wait_for_clean_exit(child);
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
    font_requests(tty, screen);
    unprivileged(tty);
    checks_done();
    return 0;
}
