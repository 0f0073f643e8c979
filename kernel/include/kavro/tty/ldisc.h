// The upper side of a terminal: a line discipline, which gives meaning to the bytes.
#pragma once

#include <kavro/abi/termios.h>
#include <kavro/lib/span.h>

class poll_table;
struct file;
struct tty;

// How a character arrived.
enum class tty_char_status : u8 { normal, line_break, framing_error, parity_error, overrun };

inline constexpr u32 tty_ldisc_magic = 0x5403;

// Any operation may be null but `receive_buf` and `receive_room`. Those two and `write_wakeup` come from
// interrupts too, and may come before `open` has finished or after `close` has begun.
struct tty_ldisc {
    u32 magic = tty_ldisc_magic;
    const char* name = nullptr;
    int num = 0;
    bool defined = false;
    int (*open)(tty& terminal) = nullptr;
    void (*close)(tty& terminal) = nullptr; // tasks may still sleep in `read` and `write`
    void (*flush_buffer)(tty& terminal) = nullptr;
    size_t (*chars_in_buffer)(tty& terminal) = nullptr;
    ssize_t (*read)(tty& terminal, file& file, user_ptr<char> buffer, size_t count) = nullptr;
    ssize_t (*write)(tty& terminal, file& file, user_ptr<const char> buffer, size_t count) = nullptr;
    int (*ioctl)(tty& terminal, file& file, unsigned request, unsigned long argument) = nullptr;
    void (*set_termios)(tty& terminal, const termios& old) = nullptr;
    unsigned (*poll)(tty& terminal, file& file, poll_table* table) = nullptr;
    // Without `statuses` all arrived well.
    void (*receive_buf)(tty& terminal, span<const u8> chars, const tty_char_status* statuses) = nullptr;
    size_t (*receive_room)(tty& terminal) = nullptr;
    void (*write_wakeup)(tty& terminal) = nullptr;
};

inline constexpr size_t ldisc_count = 16;
extern tty_ldisc ldisc_table[ldisc_count];

// Null empties the slot; terminals that run the discipline keep their copy of it.
int tty_register_ldisc(int number, const tty_ldisc* discipline);

// The standard discipline's requests: settings, flushing, flow control. Others may pass those on to it.
int n_tty_ioctl(tty& terminal, file& file, unsigned request, unsigned long argument);
