// The lower side of a terminal: a driver that moves bytes for a range of minor numbers.
//
// The list of drivers changes only in process context and has no lock.
#pragma once

#include <asm/uaccess.h>
#include <kavro/abi/termios.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/span.h>
#include <kavro/lib/string.h>
#include <kavro/proc/proc_entry.h>

struct file;
struct tty;

inline constexpr unsigned pty_master_major = 2;
inline constexpr unsigned pty_slave_major = 3;
inline constexpr unsigned tty_major = 4;
inline constexpr unsigned tty_auxiliary_major = 5;

// Bytes for a driver to send, which lie either in the kernel or in a program.
class tty_output {
public:
    tty_output(span<const u8> bytes) : address_(address_of(bytes.data())), size_(bytes.size()) {}

    tty_output(user_ptr<const char> bytes, size_t size)
        : address_(bytes.address()), size_(size), from_user_(true)
    {}

    bool from_user() const { return from_user_; }
    size_t size() const { return size_; }

    span<const u8> kernel_bytes() const
    {
        bug_on(from_user_);
        return {reinterpret_cast<const u8*>(address_), size_};
    }

    // Copies a program's bytes, from `offset` on, and tells how many were readable. May sleep.
    size_t fetch(size_t offset, span<u8> to) const
    {
        size_t count = min(to.size(), size_ - offset);
        return count - copy_from_user(to.data(), user_ptr<const void>(address_ + offset), count);
    }

private:
    uintptr_t address_;
    size_t size_;
    bool from_user_ = false;
};

enum class tty_type : s16 { system = 1, console = 2, serial = 3, pty = 4 };

// Each type numbers its own.
enum class tty_subtype : s16 {
    none = 0,
    controlling = 1,
    foreground_console = 2,
    system_console = 3,
    normal = 1,
    callout = 2,
    master = 1,
    slave = 2,
};

enum class tty_driver_flag : u32 {
    installed = 0x1,     // registering it does nothing
    reset_termios = 0x2, // settings outlive neither the last close nor a hang-up
    real_raw = 0x4,      // drops the line errors that the settings do not ask for
    no_devfs = 0x8,
};
FLAG_ENUM(tty_driver_flag);

// Any may be null, but the standard discipline needs `write`, `write_room` and `chars_in_buffer`.
// Echo and flow control call them from interrupts; only a program's bytes make `write` sleep.
struct tty_operations {
    int (*open)(tty& terminal, file& file) = nullptr;
    void (*close)(tty& terminal, file& file) = nullptr; // also after an `open` that failed
    ssize_t (*write)(tty& terminal, tty_output bytes) = nullptr;
    void (*put_char)(tty& terminal, u8 c) = nullptr; // may hold it back until `flush_chars`
    void (*flush_chars)(tty& terminal) = nullptr;
    size_t (*write_room)(tty& terminal) = nullptr;
    size_t (*chars_in_buffer)(tty& terminal) = nullptr;
    int (*ioctl)(tty& terminal, file& file, unsigned request, unsigned long argument) = nullptr;
    void (*set_termios)(tty& terminal, const termios& old) = nullptr;
    void (*throttle)(tty& terminal) = nullptr;
    void (*unthrottle)(tty& terminal) = nullptr;
    void (*stop)(tty& terminal) = nullptr;
    void (*start)(tty& terminal) = nullptr;
    void (*hangup)(tty& terminal) = nullptr;
    void (*break_ctl)(tty& terminal, bool on) = nullptr;
    void (*flush_buffer)(tty& terminal) = nullptr;
    void (*set_ldisc)(tty& terminal) = nullptr;
    void (*wait_until_sent)(tty& terminal, long ticks) = nullptr;
    void (*send_xchar)(tty& terminal, u8 c) = nullptr; // ahead of everything that is queued
    proc_read_routine read_proc = nullptr;
    proc_write_routine write_proc = nullptr;
};

// What the core keeps for one minor number. The two records are made at its first open.
struct tty_slot {
    tty* terminal = nullptr;
    termios* settings = nullptr;
    termios* locked = nullptr;
};

inline constexpr u32 tty_driver_magic = 0x5402;

struct tty_driver {
    u32 magic = tty_driver_magic;
    const char* driver_name = nullptr; // for /proc/tty
    const char* name = nullptr;        // of its devices, with a conversion for their number
    int name_base = 0;
    unsigned major = 0; // 0 asks for any
    unsigned minor_start = 0;
    unsigned num = 1;
    tty_type type = tty_type::system;
    tty_subtype subtype = tty_subtype::none;
    termios init_termios = {};
    ::flags<tty_driver_flag> flags = {};
    int* refcount = nullptr; // its terminals in use
    struct proc_entry* proc_entry = nullptr;
    tty_driver* other = nullptr; // of a pseudo terminal's far side
    tty_slot* table = nullptr;   // `num` of them
    tty_operations ops = {};
    list_link link = {};
};

// The newest first.
extern list<tty_driver, &tty_driver::link> tty_driver_list;

// 0, or the major that was assigned, or an error.
int tty_register_driver(tty_driver& driver);
int tty_unregister_driver(tty_driver& driver);
tty_driver* tty_find_driver(dev_t device);

// For drivers that announce their device nodes. Nodes are made by hand here, so both do nothing.
void tty_register_devfs(tty_driver& driver, unsigned node_flags, unsigned minor);
void tty_unregister_devfs(tty_driver& driver, unsigned minor);

// The byte that the key typed with Control gives.
constexpr u8 control_char(char letter)
{
    return u8(letter ^ 0x40);
}

// The settings from which drivers derive their `init_termios`.
inline constexpr termios tty_std_termios = [] {
    termios settings = {};
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    settings.c_cc[VINTR] = control_char('C');
    settings.c_cc[VQUIT] = control_char('\\');
    settings.c_cc[VERASE] = control_char('?');
    settings.c_cc[VKILL] = control_char('U');
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VSTART] = control_char('Q');
    settings.c_cc[VSTOP] = control_char('S');
    settings.c_cc[VSUSP] = control_char('Z');
    settings.c_cc[VREPRINT] = control_char('R');
    settings.c_cc[VDISCARD] = control_char('O');
    settings.c_cc[VWERASE] = control_char('W');
    settings.c_cc[VLNEXT] = control_char('V');
    settings.c_cc[VEOF] = control_char('D');
    return settings;
}();
