// Runs as init under a "video=" option, named by its argument, and looks at what the option did: which
// consoles the frame buffer draws, on which slot, and whether there is a frame buffer at all.
#include <kavro/abi/fb.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// The size of a console, opening it if need be; 0 when it cannot be opened.
unsigned columns_of(unsigned number)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/tty%u", number);
    int fd = open(path, O_RDWR);
    if (!CHECK_GE(fd, 0))
        return 0;
    winsize size = {};
    CHECK_EQ(ioctl(fd, TIOCGWINSZ, long(&size)), 0);
    close(fd);
    return size.ws_col;
}

int slot_of(int fb, unsigned console)
{
    fb_con2fb map = {console, 99};
    CHECK_EQ(ioctl(fb, FBIO_GET_CON2FB, long(&map)), 0);
    return int(map.framebuffer);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* option = argc > 1 ? argv[1] : "";
    int fb = open("/dev/fb0", O_RDWR);
    if (strcmp(option, "off") == 0) {
        CHECK_LT(fb, 0);
        CHECK_EQ(errno, ENODEV);
        CHECK_EQ(columns_of(1), 80u);
    } else if (strcmp(option, "map") == 0) {
        // Slot 1 is empty: consoles mapped to it are drawn on slot 0.
        CHECK_EQ(slot_of(fb, 1), 0);
        CHECK_EQ(slot_of(fb, 2), 1);
        CHECK_EQ(columns_of(2), 40u);
    } else if (strcmp(option, "range") == 0) {
        // The frame buffer has consoles 2 to 4; the others stay on the dummy console.
        CHECK_EQ(columns_of(1), 80u);
        CHECK_EQ(columns_of(2), 40u);
        CHECK_EQ(columns_of(4), 40u);
        CHECK_EQ(columns_of(5), 80u);
    } else {
        CHECK_GE(fb, 0);
        CHECK_EQ(columns_of(1), 40u);
        CHECK_EQ(columns_of(7), 40u);
    }
    checks_done();
    return 0;
}
