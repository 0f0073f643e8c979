// Prints every touch record and button code that reaches the program while the window is used, one a
// line, until the pen has gone up, a button has been pressed and released and the power switch pressed.
// The lines go to the serial line, which the command shows as they come, not at the end of the run as it
// shows the program's own output when that is no terminal. The line does not become the program's
// controlling terminal, whose hang-up at the program's end would drop what is still queued.
#include <kavro/abi/vr41xx_input.h>
#include <runtime/runtime.h>

int main(int, char**, char**)
{
    int panel = open("/dev/tpanel", O_RDONLY, 0);
    int buttons = open("/dev/buttons", O_RDONLY, 0);
    int line = open("/dev/ttyS0", O_WRONLY | O_NOCTTY, 0);
    if (panel < 0 || buttons < 0 || line < 0) {
        perror("open");
        return 1;
    }
    dup2(line, 1);
    printf("ready\n");
    bool pen_up = false;
    int codes = 0;
    while (!pen_up || codes < 3) {
        pollfd ready[] = {{panel, POLLIN, 0}, {buttons, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0)
            continue;
        if (ready[0].revents & POLLIN) {
            touch_record got[8];
            ssize_t bytes = read(panel, got, sizeof got);
            for (ssize_t i = 0; i < bytes / ssize_t(sizeof *got); i++) {
                const touch_record& r = got[i];
                printf("touch %x %u %u %u %u %u\n", r.what, r.buffer0, r.buffer1, r.buffer2, r.buffer3,
                       r.analog);
                pen_up |= (r.what & (touch_sample | touch_down_or_sample)) == 0;
            }
        }
        if (ready[1].revents & POLLIN) {
            u16 got[8];
            ssize_t bytes = read(buttons, got, sizeof got);
            for (ssize_t i = 0; i < bytes / 2; i++)
                printf("button %x\n", got[i]);
            codes += int(bytes / 2);
        }
    }
    printf("done\n");
    return 0;
}
