// Terminal settings, and the requests that every terminal understands.
#pragma once

#include <kavro/abi/ioctl.h>

// Fixes the record layouts and numbers through which programs read and change a terminal by ioctl.
// The full settings travel in `termios`; the System V and BSD records carry parts of them, so a
// setter given one of those has no value for the rest. Control characters are reached through the
// index constants, and flag bits have meaning only within their own word: 0x100 is ICRNL in
// c_iflag, PARENB in c_cflag and IEXTEN in c_lflag. All these values are binary interface, so
// changing one breaks programs already built with it.
inline constexpr size_t NCCS = 23;

// The flag words mix single bits with wider fields such as CSIZE and CBAUD. To change a field,
// clear its whole mask first, or bits of the old value stay behind.
struct termios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_line;
    u8 c_cc[NCCS]; // 0 disables a character
};

// Four words, the line byte and 23 characters make 16 + 1 + 23 = 40, with no padding. Another NCCS
// would change the size that programs pass.
static_assert(sizeof(termios) == 40);

// The System V form: the low halves of the flag words, and the first control characters.
struct termio {
    u16 c_iflag;
    u16 c_oflag;
    // CMSPAR and CRTSCTS lie above bit 15 and have no place here. CBAUDEX, 0x1000, still fits, so
    // the extended speeds do too.
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    // Has room for indices 0 to 7, VINTR to VSWTC. VEOF and VEOL, 16 and 17, would index past the
    // end.
    u8 c_cc[8];
};

// The characters follow four halfwords and one byte, 8 + 1. The record's 17 bytes are rounded up
// to 18 by its halfword alignment, so a copy of the whole record includes one padding byte.
static_assert(offsetof(termio, c_cc) == 9);

// The two BSD forms.
struct sgttyb {
    u8 sg_ispeed;
    u8 sg_ospeed;
    u8 sg_erase;
    u8 sg_kill;
    u32 sg_flags;
};

// Bits of sg_flags, which do not match c_lflag: SG_ECHO happens to equal ECHO, but SG_CRMOD has
// the value of ECHOE. They need translating one by one.
inline constexpr u32 SG_CBREAK = 0x02;
inline constexpr u32 SG_ECHO = 0x08;
inline constexpr u32 SG_CRMOD = 0x10;
inline constexpr u32 SG_RAW = 0x20;

// The six characters stand in the order of c_cc indices 10 to 15, VSUSP to VLNEXT.
struct ltchars {
    u8 t_suspc;
    u8 t_dsuspc;
    u8 t_rprntc;
    u8 t_flushc;
    u8 t_werasc;
    u8 t_lnextc;
};

struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;

    // Compares the pixel sizes too, so two windows with equal rows and columns can still differ.
    bool operator==(const winsize&) const = default;
};

// Indices of c_cc
inline constexpr size_t VINTR = 0;
inline constexpr size_t VQUIT = 1;
inline constexpr size_t VERASE = 2;
inline constexpr size_t VKILL = 3;
// This and VTIME are a byte count and a time in tenths of a second for non-canonical reads, so 0
// is an ordinary value for them. They have slots apart from VEOF and VEOL, so neither pair
// overwrites the other.
inline constexpr size_t VMIN = 4;
inline constexpr size_t VTIME = 5;
inline constexpr size_t VEOL2 = 6;
inline constexpr size_t VSWTC = 7;
inline constexpr size_t VSTART = 8;
inline constexpr size_t VSTOP = 9;
inline constexpr size_t VSUSP = 10;
inline constexpr size_t VDSUSP = 11;
inline constexpr size_t VREPRINT = 12;
inline constexpr size_t VDISCARD = 13;
inline constexpr size_t VWERASE = 14;
inline constexpr size_t VLNEXT = 15;
inline constexpr size_t VEOF = 16;
inline constexpr size_t VEOL = 17;

// c_iflag
inline constexpr u32 IGNBRK = 0x1;
inline constexpr u32 BRKINT = 0x2;
inline constexpr u32 IGNPAR = 0x4;
inline constexpr u32 PARMRK = 0x8;
inline constexpr u32 INPCK = 0x10;
inline constexpr u32 ISTRIP = 0x20;
inline constexpr u32 INLCR = 0x40;
inline constexpr u32 IGNCR = 0x80;
inline constexpr u32 ICRNL = 0x100;
inline constexpr u32 IUCLC = 0x200;
inline constexpr u32 IXON = 0x400;
inline constexpr u32 IXANY = 0x800;
inline constexpr u32 IXOFF = 0x1000;

// c_oflag
inline constexpr u32 OPOST = 0x1;
inline constexpr u32 OLCUC = 0x2;
inline constexpr u32 ONLCR = 0x4;
inline constexpr u32 OCRNL = 0x8;
inline constexpr u32 ONOCR = 0x10;
inline constexpr u32 ONLRET = 0x20;
inline constexpr u32 TABDLY = 0x1800;
// Equal to the whole TABDLY mask, so test it as (c_oflag & TABDLY) == XTABS; one of the two bits
// alone is another value.
inline constexpr u32 XTABS = 0x1800;

// c_cflag
inline constexpr u32 CBAUD = 0x100f;
// Part of the CBAUD mask: it marks the second bank of speeds, whose low four bits start again at
// 1.
inline constexpr u32 CBAUDEX = 0x1000;
inline constexpr u32 CSIZE = 0x30;
// Being 0, it cannot be tested as a bit. Compare the value under CSIZE instead, since CS8 also
// contains the bits of CS6 and CS7.
inline constexpr u32 CS5 = 0x00;
inline constexpr u32 CS6 = 0x10;
inline constexpr u32 CS7 = 0x20;
inline constexpr u32 CS8 = 0x30;
inline constexpr u32 CSTOPB = 0x40;
inline constexpr u32 CREAD = 0x80;
inline constexpr u32 PARENB = 0x100;
inline constexpr u32 PARODD = 0x200;
inline constexpr u32 HUPCL = 0x400;
inline constexpr u32 CLOCAL = 0x800;
inline constexpr u32 CMSPAR = 0x40000000;
inline constexpr u32 CRTSCTS = 0x80000000;

// The values of CBAUD
inline constexpr u32 B0 = 0x0;
inline constexpr u32 B50 = 0x1;
inline constexpr u32 B75 = 0x2;
inline constexpr u32 B110 = 0x3;
inline constexpr u32 B134 = 0x4;
inline constexpr u32 B150 = 0x5;
inline constexpr u32 B200 = 0x6;
inline constexpr u32 B300 = 0x7;
inline constexpr u32 B600 = 0x8;
inline constexpr u32 B1200 = 0x9;
inline constexpr u32 B1800 = 0xa;
inline constexpr u32 B2400 = 0xb;
inline constexpr u32 B4800 = 0xc;
inline constexpr u32 B9600 = 0xd;
inline constexpr u32 B19200 = 0xe;
inline constexpr u32 B38400 = 0xf;
// From here on the speeds include CBAUDEX. Masking with 0xf alone would turn 0x1001 into 1, which
// is B50. The codes are not rates, and need a table to become bits per second.
inline constexpr u32 B57600 = 0x1001;
inline constexpr u32 B115200 = 0x1002;
inline constexpr u32 B230400 = 0x1003;
inline constexpr u32 B460800 = 0x1004;
inline constexpr u32 B500000 = 0x1005;
inline constexpr u32 B576000 = 0x1006;
inline constexpr u32 B921600 = 0x1007;
inline constexpr u32 B1000000 = 0x1008;
inline constexpr u32 B1152000 = 0x1009;
inline constexpr u32 B1500000 = 0x100a;
inline constexpr u32 B2000000 = 0x100b;
inline constexpr u32 B2500000 = 0x100c;
inline constexpr u32 B3000000 = 0x100d;
inline constexpr u32 B3500000 = 0x100e;
inline constexpr u32 B4000000 = 0x100f;

// c_lflag
inline constexpr u32 ISIG = 0x1;
inline constexpr u32 ICANON = 0x2;
inline constexpr u32 ECHO = 0x8;
inline constexpr u32 ECHOE = 0x10;
inline constexpr u32 ECHOK = 0x20;
inline constexpr u32 ECHONL = 0x40;
inline constexpr u32 NOFLSH = 0x80;
inline constexpr u32 IEXTEN = 0x100;
inline constexpr u32 ECHOCTL = 0x200;
inline constexpr u32 ECHOPRT = 0x400;
inline constexpr u32 ECHOKE = 0x800;
inline constexpr u32 TOSTOP = 0x8000;

// Line disciplines
inline constexpr int N_TTY = 0;
inline constexpr int N_PPP = 3;

// Arguments of TCXONC
inline constexpr unsigned TCOOFF = 0;
// The four actions are plain numbers to compare, not bits to combine.
inline constexpr unsigned TCOON = 1;
inline constexpr unsigned TCIOFF = 2;
inline constexpr unsigned TCION = 3;

// Arguments of TCFLSH
inline constexpr unsigned TCIFLUSH = 0;
inline constexpr unsigned TCOFLUSH = 1;
// A choice of its own, not the union of the other two, whose values 0 and 1 would combine to 1.
inline constexpr unsigned TCIOFLUSH = 2;

// The first byte of a read in packet mode
inline constexpr u8 TIOCPKT_DATA = 0;
// The nonzero values are separate bits, so one status byte can report several events, such as 0x03
// for both flushes. Test the bits rather than comparing the byte.
inline constexpr u8 TIOCPKT_FLUSHREAD = 0x01;
inline constexpr u8 TIOCPKT_FLUSHWRITE = 0x02;
inline constexpr u8 TIOCPKT_STOP = 0x04;
inline constexpr u8 TIOCPKT_START = 0x08;
inline constexpr u8 TIOCPKT_NOSTOP = 0x10;
inline constexpr u8 TIOCPKT_DOSTOP = 0x20;

// Requests about the settings
inline constexpr unsigned TCGETA = 0x5401;
inline constexpr unsigned TCSETA = 0x5402;
inline constexpr unsigned TCSETAW = 0x5403;
inline constexpr unsigned TCSETAF = 0x5404;
inline constexpr unsigned TCGETS = 0x540d;
inline constexpr unsigned TCSETS = 0x540e;
// Of the three setters, the W form first lets pending output drain, and the F form also discards
// unread input. The System V setters follow the same pattern.
inline constexpr unsigned TCSETSW = 0x540f;
inline constexpr unsigned TCSETSF = 0x5410;
inline constexpr unsigned TIOCGSOFTCAR = 0x5481;
inline constexpr unsigned TIOCSSOFTCAR = 0x5482;
inline constexpr unsigned TIOCGLCKTRMIOS = 0x548b;
inline constexpr unsigned TIOCSLCKTRMIOS = 0x548c;
inline constexpr unsigned TIOCGETD = 0x7400;
inline constexpr unsigned TIOCSETD = 0x7401;
inline constexpr unsigned TIOCGETP = 0x7408;
inline constexpr unsigned TIOCSETP = 0x7409;
inline constexpr unsigned TIOCSETN = 0x740a;
inline constexpr unsigned TIOCGLTC = 0x7474;
inline constexpr unsigned TIOCSLTC = 0x7475;
// Built from the record type as well as a letter and a number, unlike the literal requests above.
inline constexpr unsigned TIOCSWINSZ = ioctl_write<winsize>('t', 0x67);
inline constexpr unsigned TIOCGWINSZ = ioctl_read<winsize>('t', 0x68);

// Requests about the queues and the line
inline constexpr unsigned TCSBRK = 0x5405;
inline constexpr unsigned TCXONC = 0x5406;
inline constexpr unsigned TCFLSH = 0x5407;
inline constexpr unsigned TIOCSBRK = 0x5427;
inline constexpr unsigned TIOCCBRK = 0x5428;
inline constexpr unsigned TIOCSTI = 0x5472;
inline constexpr unsigned TCSBRKP = 0x5486;
inline constexpr unsigned TIOCOUTQ = 0x7472;
// The same number as FIONREAD, so one switch cannot have a case for both.
inline constexpr unsigned TIOCINQ = FIONREAD;

// Requests about who uses the terminal
inline constexpr unsigned TIOCNOTTY = 0x5471;
inline constexpr unsigned TIOCSCTTY = 0x5480;
inline constexpr unsigned TIOCEXCL = 0x740d;
inline constexpr unsigned TIOCNXCL = 0x740e;
inline constexpr unsigned TIOCGSID = 0x7416;
inline constexpr unsigned TIOCSPGRP = ioctl_write<pid_t>('t', 0x76);
inline constexpr unsigned TIOCGPGRP = ioctl_read<pid_t>('t', 0x77);
inline constexpr unsigned TIOCCONS = ioctl_write<int>('t', 0x78);

// Requests for pseudo-terminal masters, for virtual consoles, and for debugging
inline constexpr unsigned TIOCPKT = 0x5470;
// The letter is a capital T here, so it is a different group from the 't' requests above.
inline constexpr unsigned TIOCSPTLCK = ioctl_write<int>('T', 0x31);
inline constexpr unsigned TIOCKAVRO = 0x5483;
inline constexpr unsigned TIOCTTYGSTRUCT = 0x5487;
