// The kernel log, the consoles that show it, and panic.
#pragma once

#include <kavro/core/wait_queue.h>

// A line's level goes in front of its format: printk(KERN_ERR "no disk\n").
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

// For any context; never sleeps. Text without a final newline is continued by the next call.
[[gnu::format(printf, 1, 2)]] int printk(const char* format, ...);

[[noreturn, gnu::cold, gnu::noinline, gnu::format(printf, 1, 2)]] void panic(const char* format, ...);

// Seconds from a panic to the restart; 0 for never.
extern int panic_timeout;

// Lines of a lower level than this reach the consoles.
extern int console_loglevel;

// For /proc/kmsg: `type` is one of the SYSLOG_ numbers, and no privilege is asked for.
int syslog_action(int type, user_ptr<char> buffer, int length);
extern wait_queue log_readers;
extern u32 log_ring_length; // unread characters

enum class console_flag : u16 {
    replay_log = 1,     // show it the log so far when it registers
    console_device = 2, // it is /dev/console
    enabled = 4,
};
FLAG_ENUM(console_flag);

// `write` runs with interrupts off and must not sleep.
struct console {
    char name[8] = {};
    void (*write)(console& self, const char* text, size_t length) = nullptr;
    int (*read)(console& self, char* text, size_t length) = nullptr;
    dev_t (*device)(console& self) = nullptr;
    int (*wait_key)(console& self) = nullptr;
    void (*unblank)() = nullptr;
    int (*setup)(console& self, char* options) = nullptr; // not 0: failed
    ::flags<console_flag> flags = {};
    s16 index = -1; // the unit; -1 for any
    int cflag = 0;  // line settings, for a serial driver
    console* next = nullptr;
};

extern slist<console, &console::next> console_list;

// What the "console=" options asked for. The first entry without a name ends the list.
struct console_choice {
    char name[8];
    int index;
    char* options;
};

inline constexpr size_t max_preferred_consoles = 8;
extern console_choice preferred_consoles[max_preferred_consoles];
extern int selected_console; // the entry that becomes /dev/console; -1 for none yet

void register_console(console& device);

// 0, or 1 when it was not registered.
int unregister_console(console& device);

// To every enabled console, past the log.
void console_print(const char* text);
void console_unblank_all();

struct tty;
void write_message_to_tty(tty* terminal, const char* text);
