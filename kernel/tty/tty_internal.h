// What the files of the terminal core share and nobody else needs.
#pragma once

#include <kavro/tty/tty.h>
#include <kavro/vfs/file.h>

struct inode;

extern const file_operations tty_file_ops;
extern const file_operations tty_hungup_fops;
extern const tty_ldisc n_tty_ldisc;

// Writes to /dev/console and to the foreground console go here while it is set.
extern tty* console_redirect;

// Serialises making and reusing terminals.
extern semaphore tty_table_sem;

// 1 after logging when the record is missing or damaged.
bool tty_check_record(const tty* terminal, dev_t device, const char* routine);
void tty_count_check(const tty& terminal, const char* routine);
void tty_init_record(tty& terminal);

int tty_open(inode& node, file& file);
int tty_file_release(inode& node, file& file);
int tty_ioctl(inode& node, file& file, unsigned request, unsigned long argument);
int tty_fasync(int fd, file& file, bool on);
void release_dev(file& file);
void do_tty_hangup(tty* terminal);

int tty_switch_ldisc(tty& terminal, int number);
void tty_change_termios(tty& terminal, const termios& wanted);

// The far side for a pseudo-terminal master, else the terminal itself.
inline tty& tty_real(tty& terminal)
{
    return terminal.is_master() && terminal.link ? *terminal.link : terminal;
}

inline bool is_console_device(dev_t device)
{
    return device == make_dev(tty_auxiliary_major, 1) || device == make_dev(tty_major, 0);
}

// Whether the caller ignores or blocks the signal.
bool signal_refused(int signal);

// Every task that has one of them as its controlling terminal loses it.
void tty_forget_ctty(const tty* first, const tty* second = nullptr);

// The discipline's own, for the ones that call into it.
int n_tty_output_char(u8 c, tty& terminal);
void n_tty_check_unthrottle(tty& terminal);
size_t n_tty_chars_in_buffer(tty& terminal);
size_t n_tty_receive_room(tty& terminal);
void n_tty_flush_buffer(tty& terminal);
void n_tty_set_termios(tty& terminal, const termios* old);
int n_tty_open(tty& terminal);
void n_tty_close(tty& terminal);
void n_tty_receive_chars(tty& terminal, span<const u8> chars, const tty_char_status* statuses);
ssize_t read_chan(tty& terminal, file& file, user_ptr<char> buffer, size_t count);
ssize_t n_tty_write_chan(tty& terminal, file& file, user_ptr<const char> buffer, size_t count);
unsigned n_tty_poll(tty& terminal, file& file, poll_table* table);

// Calls each present discipline operation.
inline void ldisc_flush(tty& terminal)
{
    if (terminal.ldisc.flush_buffer)
        terminal.ldisc.flush_buffer(terminal);
}

inline void driver_flush(tty& terminal)
{
    if (terminal.ops().flush_buffer)
        terminal.ops().flush_buffer(terminal);
}

void pty_dev_init();

// Null until the virtual consoles register.
extern const vt_operations* tty_vt;

inline int foreground_console()
{
    return tty_vt ? tty_vt->foreground() : 0;
}

void tty_free_pair(tty& terminal, unsigned index);
