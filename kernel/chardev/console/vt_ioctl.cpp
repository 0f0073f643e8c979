// The requests of the console terminals: display modes, colour maps and sizes, and switching between
// consoles, with the release handshake of a console that a process controls.
//
// Requests run in process context; a switch that a release completes runs with interrupts off, all others
// start from the console tasklet.

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/console.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/signal.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/unimap.h>
#include <kavro/console/vc.h>
#include <kavro/core/capability.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/core/wait_queue.h>
#include <kavro/tty/tty.h>

// Carries out console requests for the terminal they arrive on and moves the foreground between
// consoles. vt_dev_ioctl finds the console through driver_data, works out one permission answer
// and passes requests it does not know to the font-map code and then to the keyboard. A switch
// begins with requested_console and a scheduled tasklet; vt_request_switch either completes it
// through vt_finish_switch or, when a process controls the foreground console, signals that
// process and parks the target in switch_target. The VT_RELEASE_DISPLAY request then drops or
// completes the parked switch. Callers of vt_wait_active sleep on activation_wait until
// vt_finish_switch wakes them.
int video_scan_lines;
int video_font_height;
u8 vt_switch_locked;
int last_console;
int vt_spawn_pid;
int vt_spawn_signal;

namespace {

constexpr unsigned pit_clock = 1193180;
constinit wait_queue activation_wait;

// Busy means that a tty exists for the console and is held open. A console that is allocated but
// not open is not busy, so VT_OPEN_QUERY may offer it.
bool console_busy(unsigned n)
{
    tty* terminal = vc_tty_table[n];
    return terminal && terminal->count;
}

// Arguments 0, 2 and 3 all become KD_TEXT and 1 becomes KD_GRAPHICS. The mode of a background
// console is only recorded; the screen follows when vt_finish_switch finds that it differs from
// the mode of the console being left.
int set_display_mode(unsigned n, unsigned long argument)
{
    u8 mode;
    switch (argument) {
    case 0:
    case 2:
    case 3:
        mode = KD_TEXT;
        break;
    case 1:
        mode = KD_GRAPHICS;
        break;
    default:
        return -EINVAL;
    }
    vt_record& record = *vt_record_table[n];
    // Repeating the current mode stops here, so it neither blanks nor unblanks the screen.
    if (record.vc_mode == mode)
        return 0;
    record.vc_mode = mode;
    if (int(n) == fg_console) {
        if (mode == KD_TEXT)
            unblank_screen();
        else
            vt_blank_screen(true);
    }
    return 0;
}

// The answer of a controlling process. With a switch pending, 0 refuses it and any other value
// lets it go ahead; with none pending, only VT_ACKACQ is accepted and changes nothing.
int release_display(unsigned n, unsigned long argument)
{
    vt_record& record = *vt_record_table[n];
    if (record.switch_mode.mode != VT_PROCESS)
        return -EINVAL;
    if (record.switch_target >= 0) {
        int target = record.switch_target;
        // Cleared before anything can fail, so neither a refusal nor a failed allocation leaves a
        // stale pending switch.
        record.switch_target = -1;
        if (argument == 0)
            return 0;
        // The target may have been freed since the switch was requested, so it is allocated again,
        // while interrupts are still on.
        if (int error = vc_alloc_console(unsigned(target)))
            return error;
        irq_guard quiet;
        vt_finish_switch(unsigned(target));
        return 0;
    }
    return argument == VT_ACKACQ ? 0 : -EINVAL;
}

// Rows and columns may be given directly, derived from pixel sizes, or both, and then they must
// agree: 480 scan lines with a font height of 16 give 30 rows, and 640 pixel columns with a
// character width of 8 give 80 columns. A zero field counts as not given.
int resize_extended(user_ptr<const vt_size_ext_record> from)
{
    vt_size_ext_record size;
    if (copy_from_user(&size, from, sizeof size))
        return -EFAULT;
    unsigned rows = size.rows, cols = size.columns;
    // Without a scan line count in the request, the last one recorded serves for the division.
    unsigned lines = size.scan_lines ? size.scan_lines : unsigned(video_scan_lines);
    if (size.font_height) {
        if (rows && rows != lines / size.font_height)
            return -EINVAL;
        rows = lines / size.font_height;
    }
    if (size.pixel_columns && size.char_width) {
        unsigned quotient = size.pixel_columns / size.char_width;
        if (cols && cols != quotient)
            return -EINVAL;
        cols = quotient;
    }
    if (size.font_height > 32)
        return -EINVAL;
    // The globals change only after the checks above, so a rejected request leaves them as they
    // were.
    if (size.scan_lines)
        video_scan_lines = size.scan_lines;
    if (size.font_height)
        video_font_height = size.font_height;
    return vc_resize(rows, cols, 0, max_consoles - 1);
}

// Argument 0 frees the idle consoles and silently passes over those in use; a number from 1 up
// frees that one console or gives -EBUSY. Console 0 is never freed: the loop starts at 1, and the
// single case returns 0 for it without freeing when it is idle.
int deallocate(unsigned long argument)
{
    if (argument > max_consoles)
        return -ENXIO;
    if (argument == 0) {
        for (unsigned n = 1; n < max_consoles; n++)
            if (vc_is_allocated(int(n)) && !console_busy(n) && int(n) != fg_console && !vc_holds_selection(n))
                vc_free_console(n);
        return 0;
    }
    unsigned n = unsigned(argument) - 1;
    if (console_busy(n) || int(n) == fg_console || vc_holds_selection(n))
        return -EBUSY;
    if (n)
        vc_free_console(n);
    return 0;
}

} // namespace

void vt_sound_hook(unsigned, unsigned) {}

// Puts a console back into text mode with no controlling process. Both switching functions call it
// when a signal cannot be delivered, so a process that has gone does not keep hold of its console.
void vt_reset_console(unsigned n)
{
    vt_record& record = *vt_record_table[n];
    record.vc_mode = KD_TEXT;
    record.switch_mode = {};
    record.switch_pid = -1;
    record.switch_target = -1;
    kbd_reset_console(n);
    if (vc_state_table[n] && vc_of(n).driver)
        vc_reset_palette(n);
}

// Performs the switch itself. The console must be allocated already, as its record is used without
// a test.
void vt_finish_switch(unsigned n)
{
    // The old mode and last_console are taken before the redraw, while fg_console still names the
    // console being left.
    u8 old_mode = vc_is_allocated(fg_console) ? vt_record_table[fg_console]->vc_mode : KD_TEXT;
    last_console = fg_console;
    vc_redraw_screen(n, true);
    vt_record& record = *vt_record_table[n];
    // Tells the process that controls the arriving console. If the signal fails, the reset sets
    // vc_mode to KD_TEXT, which has to happen before the comparison below so that the screen is
    // set for the mode now in force.
    if (record.switch_mode.mode == VT_PROCESS &&
        kill_proc(record.switch_pid, record.switch_mode.acqsig, true) != 0)
        vt_reset_console(n);
    // Blanking changes only when the two consoles differ in mode: graphics to text unblanks, text
    // to text leaves the screen alone.
    if (record.vc_mode != old_mode) {
        if (record.vc_mode == KD_GRAPHICS)
            vt_blank_screen(true);
        else
            unblank_screen();
    }
    wake_queue_interruptible_all(activation_wait);
}

// Ignores a request for the console already in front, for one that is not allocated, or while
// switching is locked.
void vt_request_switch(unsigned n)
{
    if (int(n) == fg_console || vt_switch_locked || !vc_is_allocated(int(n)))
        return;
    vt_record& current_record = *vt_record_table[fg_console];
    if (current_record.switch_mode.mode == VT_PROCESS) {
        // A delivered signal ends the work here; release_display finishes it later. Another
        // request before the answer signals again and overwrites the target, so the latest one
        // wins.
        if (kill_proc(current_record.switch_pid, current_record.switch_mode.relsig, true) == 0) {
            current_record.switch_target = int(n);
            return;
        }
        // This also sets vc_mode to KD_TEXT, so the graphics test below does not hold back a
        // console whose process could not be signalled.
        vt_reset_console(unsigned(fg_console));
    }
    // A console in graphics mode is left only by its own request.
    if (current_record.vc_mode == KD_GRAPHICS)
        return;
    vt_finish_switch(n);
}

// Returns at once if the console is already in front. The condition is tested again after each
// wake-up, because vt_finish_switch wakes the waiters whichever console came up. A signal ends the
// wait with -EINTR.
int vt_wait_active(unsigned n)
{
    int error = wait_until_interruptible(activation_wait, [n] { return fg_console == int(n); });
    return error ? -EINTR : 0;
}

int vt_dev_ioctl(tty& terminal, file&, unsigned request, unsigned long argument)
{
    auto* record = static_cast<vt_record*>(terminal.driver_data);
    if (!record || !vc_is_allocated(int(record->vc_num)))
        return -ENOIOCTLCMD;
    unsigned n = record->vc_num;
    // The caller qualifies if this is its controlling terminal or if it is the super user. The
    // same answer goes on to vt_map_ioctl and kbd_ioctl.
    bool perm = current->tty == &terminal || is_super_user();

    switch (request) {
    case KD_SET_SOUND:
        if (!perm)
            return -EPERM;
        // The argument is a clock divisor: 1193 gives 1193180 / 1193 = 1000. Zero is passed on as
        // frequency 0, which also avoids a division by zero.
        vt_sound_hook(argument ? pit_clock / unsigned(argument) : 0, 0);
        return 0;
    case KD_MAKE_TONE: {
        if (!perm)
            return -EPERM;
        // The upper half of the argument is the duration and the lower half the divisor:
        // 0x006404a9 gives 100 / 10 = 10 ticks and a frequency of 1000. A duration below 10 gives
        // 0 ticks, which forces the frequency to 0 too.
        unsigned ticks = unsigned(argument >> 16) / 10;
        unsigned count = ticks ? unsigned(argument & 0xffff) : 0;
        vt_sound_hook(count ? pit_clock / count : 0, ticks);
        return 0;
    }
    case KD_GET_KB_TYPE:
        return put_user(u8(2), user_ptr<u8>(argument));
    case KD_SET_MODE:
        if (!perm)
            return -EPERM;
        return set_display_mode(n, argument);
    case KD_GET_MODE:
        return put_user(int(record->vc_mode), user_ptr<int>(argument));
    case KD_MAP_DISPLAY:
    case KD_UNMAP_DISPLAY:
        return -EINVAL;
    case KD_GET_CMAP:
        return vt_get_cmap(user_ptr<u8>(argument));
    case KD_PUT_CMAP:
        if (!perm)
            return -EPERM;
        return vt_set_cmap(user_ptr<const u8>(argument));
    case KD_FONT_OP: {
        console_font_op_record asked;
        if (copy_from_user(&asked, user_ptr<const void>(argument), sizeof asked))
            return -EFAULT;
        // The operation is known only once the record is copied in, so the permission test comes
        // after the copy. Reading a font needs no permission.
        if (asked.op != font_op_get && !perm)
            return -EPERM;
        console_font_op op = {asked.op,     asked.flags,     asked.width,
                              asked.height, asked.charcount, reinterpret_cast<u8*>(uintptr_t(asked.data))};
        int result = vc_font_op(n, op);
        if (result)
            return result;
        asked = {op.op, op.flags, op.width, op.height, op.charcount, asked.data};
        return copy_to_user(user_ptr<void>(argument), &asked, sizeof asked) ? -EFAULT : 0;
    }
    case KD_SIGNAL_ACCEPT:
        if (!perm || !capable(capability::kill))
            return -EPERM;
        if (argument < 1 || argument > 128 || argument == SIGKILL)
            return -EINVAL;
        vt_spawn_pid = current->pid;
        vt_spawn_signal = int(argument);
        return 0;
    case KD_GET_FONT:
    case KD_PUT_FONT: {
        bool put = request == KD_PUT_FONT;
        if (put && !perm)
            return -EPERM;
        // This request carries no sizes, so they are filled in here, and the argument itself is
        // the data pointer. It acts on the foreground console, not on the one the request came
        // through.
        console_font_op op = {put ? font_op_set : font_op_get,
                              KD_FONT_FLAG_OLD | (put ? KD_FONT_FLAG_DONT_RECALC : 0),
                              8,
                              put ? 0u : 32u,
                              256,
                              reinterpret_cast<u8*>(argument)};
        return vc_font_op(unsigned(fg_console), op);
    }
    case KD_GET_FONT_DESC:
    case KD_PUT_FONT_DESC: {
        bool put = request == KD_PUT_FONT_DESC;
        if (put && !perm)
            return -EPERM;
        console_font_desc desc;
        if (copy_from_user(&desc, user_ptr<const void>(argument), sizeof desc))
            return -EFAULT;
        console_font_op op = {put ? font_op_set : font_op_get,
                              KD_FONT_FLAG_OLD,
                              8,
                              desc.charheight,
                              desc.charcount,
                              reinterpret_cast<u8*>(uintptr_t(desc.data))};
        int result = vc_font_op(unsigned(fg_console), op);
        if (put || result)
            return result;
        desc.charheight = u16(op.height);
        desc.charcount = u16(op.charcount);
        return copy_to_user(user_ptr<void>(argument), &desc, sizeof desc) ? -EFAULT : 0;
    }
    case KD_RESET_FONT: {
        if (!perm)
            return -EPERM;
        console_font_op op = {font_op_set_default, 0, 0, 0, 0, nullptr};
        if (vc_font_op(unsigned(fg_console), op) == 0)
            con_set_default_unimap(unsigned(fg_console));
        return 0;
    }
    case VT_OPEN_QUERY: {
        // Console numbers start at 1 for the caller; 255 is the answer when every console is busy.
        int free = 255;
        for (unsigned i = 0; i < max_consoles; i++)
            if (!console_busy(i)) {
                free = int(i) + 1;
                break;
            }
        return put_user(free, user_ptr<int>(argument));
    }
    case VT_GET_MODE: {
        vt_mode_record mode = {record->switch_mode.mode, record->switch_mode.waitv,
                               record->switch_mode.relsig, record->switch_mode.acqsig,
                               record->switch_mode.frsig};
        return copy_to_user(user_ptr<void>(argument), &mode, sizeof mode) ? -EFAULT : 0;
    }
    case VT_SET_MODE: {
        if (!perm)
            return -EPERM;
        vt_mode_record mode;
        if (copy_from_user(&mode, user_ptr<const void>(argument), sizeof mode))
            return -EFAULT;
        if (mode.mode > VT_PROCESS)
            return -EINVAL;
        // Mode, process and pending target change as one step, so an interrupt cannot find the new
        // mode beside the old pid. Clearing the target drops a switch still waiting for an answer.
        irq_guard quiet;
        record->switch_mode = {mode.mode, mode.waitv, mode.relsig, mode.acqsig, 0};
        record->switch_pid = current->pid;
        record->switch_target = -1;
        return 0;
    }
    case VT_GET_STATE: {
        vt_state_record state = {.active = u16(fg_console + 1), .signal = 0, .state = 1};
        // Bit 0 is always set and console i has bit i + 1, so consoles 0 to 14 fill the 16 bits.
        // With consoles 0 and 2 open the value is 1 + 2 + 8 = 11.
        for (unsigned i = 0; i <= 14; i++)
            if (console_busy(i))
                state.state = u16(state.state | 1u << (i + 1));
        auto to = user_ptr<vt_state_record>(argument);
        if (put_user(state.active, to.field(&vt_state_record::active)))
            return -EFAULT;
        return put_user(state.state, to.field(&vt_state_record::state));
    }
    case VT_RELEASE_DISPLAY:
        if (!perm)
            return -EPERM;
        return release_display(n, argument);
    case VT_SWITCH_TO: {
        if (!perm)
            return -EPERM;
        if (argument == 0 || argument > max_consoles)
            return -ENXIO;
        // Allocation has to come first, since vt_request_switch drops a target that is not
        // allocated.
        if (int error = vc_alloc_console(unsigned(argument) - 1))
            return error;
        requested_console = int(argument) - 1;
        vt_schedule_tasklet();
        return 0;
    }
    case VT_WAIT_ACTIVE:
        if (!perm)
            return -EPERM;
        if (argument == 0 || argument > max_consoles)
            return -ENXIO;
        return vt_wait_active(unsigned(argument) - 1);
    case VT_DEALLOCATE:
        return deallocate(argument);
    case VT_SET_SIZE: {
        if (!perm)
            return -EPERM;
        vt_size_record size;
        if (copy_from_user(&size, user_ptr<const void>(argument), sizeof size))
            return -EFAULT;
        return vc_resize(size.rows, size.columns, 0, max_consoles - 1);
    }
    case VT_SET_SIZE_EXT:
        if (!perm)
            return -EPERM;
        return resize_extended(user_ptr<const vt_size_ext_record>(argument));
    case VT_LOCK_SWITCH:
    case VT_UNLOCK_SWITCH:
        // Holding the terminal is not enough here, because the lock stops switching for all
        // consoles.
        if (!is_super_user())
            return -EPERM;
        vt_switch_locked = request == VT_LOCK_SWITCH;
        return 0;
    default:
        // The character-set and font-map requests, then the keyboard's.
        if (int result = vt_map_ioctl(request, argument, perm); result != -ENOIOCTLCMD)
            return result;
        return kbd_ioctl(terminal, n, perm, request, argument);
    }
}
