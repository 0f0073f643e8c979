// Runs as init: the PPP device file. Units are numbered and configured, a unit's frames loop back or go
// down a line, a file follows a channel whose line goes away, and a user without privilege is refused.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "ppp_guest.h"

namespace {

using ppp_guest::make_raw;

int open_ppp()
{
    int fd = open("/dev/ppp", O_RDWR);
    CHECK_GE(fd, 0);
    return fd;
}

int new_unit(int fd, int wanted)
{
    int number = wanted;
    if (ioctl(fd, PPP_IOC_NEW_UNIT, long(&number)) < 0)
        return -errno;
    return number;
}

void nonblocking(int fd)
{
    CHECK_EQ(fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK), 0);
}

void files_attached_to_nothing()
{
    int fd = open_ppp();
    pollfd one = {fd, POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(&one, 1, 0), 0);
    u8 buffer[8];
    CHECK_EQ(read(fd, buffer, sizeof buffer), -1);
    CHECK_EQ(errno, ENXIO);
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_UNIT, long(buffer)), -1);
    CHECK_EQ(errno, ENOTTY);
    int missing = 42;
    CHECK_EQ(ioctl(fd, PPP_IOC_ATTACH_UNIT, long(&missing)), -1);
    CHECK_EQ(errno, ENXIO);
    close(fd);

    // Without the network-administration capability the file does not open, whatever its mode.
    CHECK_EQ(chmod("/dev/ppp", 0666), 0);
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(open("/dev/ppp", O_RDWR), -1);
        CHECK_EQ(errno, EPERM);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(chmod("/dev/ppp", 0600), 0);
}

void units_are_numbered()
{
    int files[6];
    for (int& fd : files)
        fd = open_ppp();
    CHECK_EQ(new_unit(files[0], -1), 0);
    CHECK_EQ(new_unit(files[1], 1), 1);
    CHECK_EQ(new_unit(files[2], 3), 3);
    CHECK_EQ(new_unit(files[3], -1), 2);
    CHECK_EQ(new_unit(files[4], 1), -EEXIST);
    CHECK_EQ(new_unit(files[4], 7), 7);
    int number = -1;
    CHECK_EQ(ioctl(files[4], PPP_IOC_GET_UNIT, long(&number)), 0);
    CHECK_EQ(number, 7);

    // A second file attached to unit 3 keeps it when the first goes.
    CHECK_EQ(ioctl(files[5], PPP_IOC_ATTACH_UNIT, long(&(number = 3))), 0);
    close(files[2]);
    int again = open_ppp();
    CHECK_EQ(new_unit(again, 3), -EEXIST);
    close(files[5]);
    CHECK_EQ(new_unit(again, 3), 3);
    close(again);
    close(files[0]);
    close(files[1]);
    close(files[3]);
    close(files[4]);
}

void unit_settings()
{
    int fd = open_ppp();
    CHECK_EQ(new_unit(fd, -1), 0);
    int value = -1;
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_FLAGS, long(&value)), 0);
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_FLAGS, long(&value)), 0);
    CHECK_EQ(value, int(SC_UNIT_FLAGS));
    value = 0;
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_FLAGS, long(&value)), 0);

    struct {
        int slots;
        int result;
    } const vj_cases[] = {
        {0x00070003, 0}, {15, 0}, {0x00FE00FE, 0}, {0x00FF0000, -EINVAL}, {0x0000FFFF, -EINVAL}};
    for (auto c : vj_cases) {
        int slots = c.slots;
        CHECK_EQ(ioctl(fd, PPP_IOC_SET_VJ_SLOTS, long(&slots)) < 0 ? -errno : 0, c.result);
    }

    npioctl mode = {PPP_IP, NPMODE_ERROR};
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_NPMODE, long(&mode)), 0);
    mode.mode = -1;
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_NPMODE, long(&mode)), 0);
    CHECK_EQ(mode.mode, int(NPMODE_ERROR));
    mode.protocol = 0x99;
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_NPMODE, long(&mode)), -1);
    CHECK_EQ(errno, EINVAL);

    CHECK_EQ(ioctl(fd, PPP_IOC_SET_DEBUG, long(&(value = 5))), 0);
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_DEBUG, long(&value)), 0);
    CHECK_EQ(value, 5);
    ppp_idle idle;
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_IDLE, long(&idle)), 0);

    // No compression method exists.
    u8 option[] = {21, 3, 0x2F};
    ppp_option_data data = {uintptr_t(option), sizeof option, 1};
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_COMPRESS, long(&data)), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(ioctl(fd, PPP_IOC_CONNECT, long(&value)), -1);
    CHECK_EQ(errno, ENOTTY);
    close(fd);
}

// In loop-traffic mode what the unit sends comes back to its own reader, at most 33 frames of it.
void loop_traffic()
{
    int fd = open_ppp();
    CHECK_EQ(new_unit(fd, -1), 0);
    int flags = SC_LOOP_TRAFFIC;
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_FLAGS, long(&flags)), 0);
    u8 frame[] = {0x80, 0x21, 0x01, 0x00, 0x00, 0x04};
    for (int i = 0; i < 40; i++) {
        frame[3] = u8(i);
        CHECK_EQ(write(fd, frame, sizeof frame), int(sizeof frame));
    }
    CHECK_EQ(write(fd, frame, 1), -1);
    CHECK_EQ(errno, EINVAL);
    nonblocking(fd);
    u8 got[16];
    CHECK_EQ(read(fd, got, sizeof frame - 1), -1);
    CHECK_EQ(errno, EOVERFLOW);
    int count = 1;
    while (read(fd, got, sizeof got) == int(sizeof frame)) {
        CHECK_EQ(got[3], u8(count));
        count++;
    }
    CHECK_EQ(count, 33);
    CHECK_EQ(errno, EAGAIN);
    close(fd);
}

// A unit joined to a line: its frames go out framed, control frames come back by protocol to the unit or
// to the line, and a file attached to the channel sees the line go.
void unit_on_a_line()
{
    int raw = open("/dev/ptyp7", O_RDWR);
    int slave = open("/dev/ttyp7", O_RDWR | O_NOCTTY);
    CHECK_GE(raw, 0);
    CHECK_GE(slave, 0);
    make_raw(raw);
    make_raw(slave);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(slave, TIOCSETD, long(&discipline)), 0);

    int channel_file = open_ppp();
    int channel = 1; // the first line of this boot
    CHECK_EQ(ioctl(channel_file, PPP_IOC_ATTACH_CHANNEL, long(&channel)), 0);
    int unit_file = open_ppp();
    int unit = new_unit(unit_file, -1);
    CHECK_EQ(unit, 0);
    int number = -1;
    CHECK_EQ(ioctl(slave, PPP_IOC_GET_UNIT, long(&number)), 0);
    CHECK_EQ(number, -ENXIO);
    CHECK_EQ(ioctl(slave, PPP_IOC_ATTACH_UNIT, long(&unit)), 0);
    CHECK_EQ(ioctl(slave, PPP_IOC_GET_UNIT, long(&number)), 0);
    CHECK_EQ(number, 0);
    CHECK_EQ(ioctl(channel_file, PPP_IOC_CONNECT, long(&unit)), -1);
    CHECK_EQ(errno, EINVAL);

    const u8 ipcp[] = {0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
    CHECK_EQ(write(unit_file, ipcp, sizeof ipcp), int(sizeof ipcp));
    u8 wire[64];
    nonblocking(raw);
    int sent = read(raw, wire, sizeof wire);
    CHECK_GT(sent, int(sizeof ipcp));
    CHECK_EQ(wire[0], 0x7E);
    CHECK_EQ(wire[sent - 1], 0x7E);

    // What came out goes back in: IPCP reaches the unit's reader, LCP the line's.
    CHECK_EQ(write(raw, wire, sent), sent);
    nonblocking(unit_file);
    u8 got[64];
    CHECK_EQ(read(unit_file, got, sizeof got), int(sizeof ipcp));
    CHECK_EQ(memcmp(got, ipcp, sizeof ipcp), 0);

    // The line's discipline goes: the channel file hangs up and can no longer connect.
    close(unit_file);
    int standard = N_TTY;
    CHECK_EQ(ioctl(slave, TIOCSETD, long(&standard)), 0);
    pollfd one = {channel_file, POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(&one, 1, 0), 1);
    CHECK_EQ(one.revents, POLLOUT | POLLHUP);
    unit = 0;
    CHECK_EQ(ioctl(channel_file, PPP_IOC_CONNECT, long(&unit)), -1);
    CHECK(errno == EINVAL || errno == ENXIO);
    CHECK_EQ(ioctl(channel_file, PPP_IOC_DETACH, 0), 0);
    close(channel_file);
    close(slave);
    close(raw);
}

} // namespace

int main(int, char**, char**)
{
    files_attached_to_nothing();
    units_are_numbered();
    unit_settings();
    loop_traffic();
    unit_on_a_line();
    checks_done(0);
    for (;;)
        pause();
}
