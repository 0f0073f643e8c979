// What the PPP guest programs share: raw lines, the frame check sequence, a unit's counters, and a link
// brought up by pppd.
#pragma once

#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/termios.h>
#include <net/guest/inet.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace ppp_guest {

// No translation, echo or signals: the line carries the very bytes, each as it comes.
inline void make_raw(int fd)
{
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, long(&settings)), 0);
    settings.c_iflag &= ~(ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ICANON | ECHO | ISIG);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    CHECK_EQ(ioctl(fd, TCSETS, long(&settings)), 0);
}

// The check sequence, bit by bit: independent of the kernel's table.
inline u16 fcs_of(const u8* data, int length)
{
    u16 fcs = 0xFFFF;
    for (int i = 0; i < length; i++) {
        fcs ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            fcs = fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    return fcs;
}

// The counters of the unit whose interface is `name`.
inline ppp_link_stats stats_of(int sock, const char* name)
{
    ppp_link_stats stats = {};
    ifreq request = net::interface_request(name);
    request.ifr_data = uintptr_t(&stats);
    CHECK_EQ(ioctl(sock, SIOCGPPPSTATS, long(&request)), 0);
    return stats;
}

// Reads a small file whole into `into`, as a string.
inline char* read_text(const char* path, char* into, int room)
{
    int file = open(path, O_RDONLY);
    CHECK_GE(file, 0);
    int n = read(file, into, room - 1);
    CHECK_GT(n, 0);
    into[n > 0 ? n : 0] = 0;
    close(file);
    return into;
}

// Starts pppd on the serial line with the options of the first line of /etc/pppd.options, and waits until
// it reports the link up; the report must hold the file's second line.
inline void bring_the_link_up()
{
    char options[256];
    read_text("/etc/pppd.options", options, sizeof options);
    char* expected = strchr(options, '\n');
    CHECK(expected != nullptr);
    *expected++ = 0;
    if (char* end = strchr(expected, '\n'))
        *end = 0;

    int output[2];
    CHECK_EQ(pipe(output), 0);
    if (fork() == 0) {
        dup2(output[1], 1);
        dup2(output[1], 2);
        char* words[8] = {const_cast<char*>("pppd")};
        int count = 1;
        for (char* at = options; *at && count < 6;) {
            words[count++] = at;
            at += strcspn(at, " ");
            while (*at == ' ')
                *at++ = 0;
        }
        words[count] = const_cast<char*>("/dev/ttyS0");
        execv("/bin/pppd", words);
        _exit(127);
    }
    close(output[1]);
    static char said[2048];
    int length = 0;
    while (length < int(sizeof said) - 1 && !strstr(said, " up, ")) {
        int n = read(output[0], said + length, sizeof said - 1 - length);
        if (n <= 0)
            break;
        length += n;
    }
    CHECK(strstr(said, expected) != nullptr);
    NOTE(said);
}

} // namespace ppp_guest
