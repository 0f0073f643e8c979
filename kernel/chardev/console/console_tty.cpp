// The terminal driver of the virtual consoles, the kernel-log console, start-up, driver binding,
// blanking, palettes, and the deferred work that links them.
//
// The kernel-log writer may run in any context; its only guard is the printing flag. The tasklet does
// replies, switch requests and scroll-back outside the output path.

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/console.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/termios.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <kavro/lib/math.h>
#include <kavro/memory/bootmem.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>

// Connects the virtual consoles to the terminal layer and the kernel log, and looks after
// blanking, colours, fonts and changes of display driver. Terminal output goes through con_write,
// while log text is put straight into the screen buffer by vt_console_write. Both blanking stages
// and the unblanking share one timer slot, whose function is changed as the state moves on;
// console_blanked holds the blanked console's number plus one, or zero. Work that must wait is
// left in vt_task_queue, requested_console, poke_pending and scroll_delta, which the tasklet
// empties. vt_console_init keeps the tasklet disabled until the first console is complete.
int console_blanked;
// Counted from 0, with -1 for no request; the tasklet puts it back to -1 whether or not the switch
// could be asked for.
int requested_console = -1;
// In ticks, as it is added to jiffies. Zero means that the console does not blank by itself.
int blank_interval = 60000;
int powerdown_interval;
// Runs from 0 to 3. A nonzero mode reaches the driver as mode plus one, so mode 3 already asks for
// level 4 and vt_powerdown has no further step for it.
int blank_mode;
int (*console_blank_hook)(int);
// Counted from 1, so that 0 can mean the foreground console: 3 sends the log to console 2.
int log_redirect_console;
int poke_pending;
tty* vc_tty_table[max_consoles];
task_queue vt_task_queue;

int vt_dev_ioctl(tty& terminal, file& file, unsigned request, unsigned long argument);

namespace {

bool console_ready;
bool printing;
tasklet vt_tasklet;

int vt_refcount;
tty_slot vc_tty_slots[max_consoles];
tty_driver vc_tty_driver;

unsigned console_of(tty& terminal)
{
    return terminal.index();
}

int vt_tty_open(tty& terminal, file&)
{
    unsigned n = console_of(terminal);
    // The record table is read only after this has succeeded, as an unallocated console may have
    // no record.
    if (int error = vc_alloc_console(n))
        return error;
    vt_record& record = *vt_record_table[n];
    record.vc_num = n;
    terminal.driver_data = &record;
    vc_tty_table[n] = &terminal;
    // A size that is already set is kept; only a terminal with neither rows nor columns takes the
    // console's own.
    if (!terminal.winsize.ws_row && !terminal.winsize.ws_col) {
        terminal.winsize.ws_row = u16(vc_of(n).rows);
        terminal.winsize.ws_col = u16(vc_of(n).cols);
    }
    return 0;
}

void vt_tty_close(tty& terminal, file&)
{
    // The count still includes the caller, so 1 marks the last close. Earlier closes must leave
    // driver_data alone for those who still have the terminal open.
    if (terminal.count != 1)
        return;
    unsigned n = console_of(terminal);
    if (n < max_consoles && vc_tty_table[n] == &terminal)
        vc_tty_table[n] = nullptr;
    terminal.driver_data = nullptr;
}

void vt_tty_flush_chars(tty& terminal)
{
    // Null after the last close, so a late flush does nothing.
    if (auto* record = static_cast<vt_record*>(terminal.driver_data)) {
        irq_guard quiet;
        if (vc_is_allocated(int(record->vc_num)))
            vc_set_cursor(record->vc_num);
    }
}

ssize_t vt_tty_write(tty& terminal, tty_output bytes)
{
    long result = con_write(terminal, bytes);
    vt_tty_flush_chars(terminal);
    return result;
}

void vt_tty_put_char(tty& terminal, u8 c)
{
    (void)con_write(terminal, tty_output(span<const u8>(&c, 1)));
}

size_t vt_tty_write_room(tty& terminal)
{
    // Nothing is queued here, so the room is a fixed figure and not a measure of free space; a
    // stopped terminal offers none.
    return terminal.stopped ? 0 : 4096;
}

size_t vt_tty_chars_in_buffer(tty&)
{
    return 0;
}

void vt_tty_throttle(tty&) {}

void vt_tty_unthrottle(tty& terminal)
{
    // Wakes those sleeping on paste_wait, now that the terminal can take input again.
    if (auto* record = static_cast<vt_record*>(terminal.driver_data))
        __wake_up(record->paste_wait, task_state::interruptible | task_state::exclusive);
}

void set_scroll_lock_light(tty& terminal, bool on)
{
    unsigned n = console_of(terminal);
    if (!vc_is_allocated(int(n)))
        return;
    u8& leds = vt_record_table[n]->keyboard.leds;
    // Bit 0 is the scroll-lock light; the other lights keep their state.
    leds = on ? u8(leds | 1) : u8(leds & ~1);
}

void vt_tty_stop(tty& terminal)
{
    set_scroll_lock_light(terminal, true);
}

void vt_tty_start(tty& terminal)
{
    set_scroll_lock_light(terminal, false);
}

// Characters go into the screen buffer at once, but are drawn in runs. During a run vc.pos and the
// local column move on while vc.x stays at the run's start, until draw() paints it and catches up.
// Code that uses vc.x, such as a line feed or a backspace, therefore has to come after draw().
void vt_console_write(console&, const char* text, size_t count)
{
    if (!console_ready)
        return;
    {
        // Test and set must not be split: an interrupt between them could log a message and enter
        // as well. A nested call finds the flag set and returns without drawing its text.
        irq_guard quiet;
        if (printing)
            return;
        printing = true;
    }
    int target = log_redirect_console && vc_is_allocated(log_redirect_console - 1) ? log_redirect_console - 1
                                                                                   : fg_console;
    if (!vc_is_allocated(target) || vc_in_graphics(unsigned(target))) {
        printing = false;
        return;
    }
    unsigned n = unsigned(target);
    vc_state& vc = vc_of(n);
    irq_guard quiet;
    if (target == fg_console)
        vc_hide_cursor(n);
    u16* start = vc.pos;
    unsigned column = vc.x;
    auto draw = [&] {
        // With a wrap pending, vc.pos still points at the last cell and not past it, so one is
        // added. Two characters from column 78 of 80 move the position by 1 and give length 2;
        // vc.x goes to 80 and is then brought back to 79.
        unsigned length = unsigned(vc.pos - start) + (vc.wrap_pending ? 1 : 0);
        if (!length)
            return;
        if (vc_is_visible(vc))
            vc.driver->putcs(vc, start, int(length), vc.y, vc.x);
        vc.x += length;
        if (vc.wrap_pending)
            vc.x--;
    };
    for (size_t i = 0; i < count; i++) {
        u8 c = u8(text[i]);
        // A pending wrap is carried out only when another character arrives, so a line that
        // exactly fills the row does not scroll early. A carriage return goes back to the start of
        // the same row, without a line feed.
        if (c == 10 || c == 13 || c == 8 || vc.wrap_pending) {
            draw();
            if (c == 8) {
                // At column 0 a backspace does nothing; it does not climb to the row above.
                if (vc.x) {
                    vc.x--;
                    vc.pos--;
                    vc.wrap_pending = 0;
                }
                start = vc.pos;
                column = vc.x;
                continue;
            }
            if (c != 13)
                vc_line_feed(n);
            vc_carriage_return(n);
            start = vc.pos;
            column = vc.x;
            if (c == 10 || c == 13)
                continue;
        }
        *vc.pos = u16((vc.attr << 8) + c);
        if (column == vc.cols - 1) {
            vc.wrap_pending = 1;
        } else {
            vc.pos++;
            column++;
        }
    }
    draw();
    if (vc.x >= vc.cols) {
        vc.x = vc.cols - 1;
        vc.wrap_pending = 1;
    }
    vc_set_cursor(n);
    vt_poke_blank_timer();
    printing = false;
}

dev_t vt_console_device(console& self)
{
    // Minor numbers count from 1. The registered index of -1 therefore picks the foreground
    // console: with console 0 in front the minor is 1.
    return make_dev(tty_major, self.index > 0 ? unsigned(self.index) : unsigned(fg_console + 1));
}

console vt_console = {
    .name = "tty",
    .write = vt_console_write,
    .device = vt_console_device,
    .unblank = unblank_screen,
    .flags = console_flag::replay_log,
    .index = -1,
};

void vt_blank_timer()
{
    vt_blank_screen(false);
}

void vt_powerdown()
{
    if (!vc_is_allocated(fg_console))
        return;
    vc_state& vc = vc_of(fg_console);
    if (blank_mode == 0)
        vc.driver->blank(vc, 2);
    else if (blank_mode == 1 || blank_mode == 2)
        vc.driver->blank(vc, 4);
}

void vt_powerdown_timer()
{
    disarm_timer_slot(timer_slot::console_blank);
    // The slot is disarmed but its function now unblanks, so it is ready for the next arming.
    timer_table[to_underlying(timer_slot::console_blank)].function = unblank_screen;
    vt_powerdown();
}

void vt_tasklet_run(void*)
{
    task_queue work;
    {
        irq_guard quiet;
        // The whole list is taken with interrupts off, then run with them on. Work added by a
        // running routine lands in the emptied queue and waits for another run.
        work = vt_task_queue;
        vt_task_queue = {};
    }
    while (tq_entry* entry = work.first()) {
        work.pop_front();
        // The mark is cleared before the call so that the routine can queue the same entry again;
        // the entry is not touched after the call.
        entry->sync = false;
        entry->routine(entry->data);
    }
    // Held to the end, so that no interrupt can set one of these requests between its handling and
    // its clearing.
    irq_guard quiet;
    if (requested_console >= 0) {
        if (requested_console != fg_console && vc_is_allocated(requested_console)) {
            vc_hide_cursor(fg_console);
            vt_request_switch(unsigned(requested_console));
        }
        requested_console = -1;
    }
    if (poke_pending) {
        poke_pending = 0;
        vt_poke_blank_timer();
    }
    if (scroll_delta) {
        // The highlight is drawn where the view showed it.
        clear_selection();
        if (vc_is_allocated(fg_console) && !vc_in_graphics(fg_console)) {
            vc_state& vc = vc_of(fg_console);
            vc.driver->scrolldelta(vc, scroll_delta);
        }
        scroll_delta = 0;
    }
}

} // namespace

void vt_schedule_tasklet()
{
    tasklet_queue(vt_tasklet);
}

void vt_set_blank_interval(int ticks, bool restart)
{
    blank_interval = ticks;
    if (restart)
        vt_poke_blank_timer();
}

namespace {

int vt_foreground()
{
    return fg_console;
}

constinit const vt_operations vt_core_operations = {.foreground = vt_foreground,
                                                    .subcommand = vt_console_subcommand};

} // namespace

void vt_console_init()
{
    tty_register_vt(vt_core_operations);
    tasklet_init(vt_tasklet, vt_tasklet_run, nullptr);
    // Work may be scheduled from here on, but the tasklet must not touch a console that is still
    // being built. It is enabled at the end and queued once to pick up whatever came early.
    tasklet_disable(vt_tasklet);
    if (!default_console_switch || !default_console_switch->startup()) {
        fg_console = 0;
        return;
    }
    const char* description = default_console_switch->startup();
    vc_tty_driver = {
        .name = "vc/%d",
        .name_base = 1,
        .major = tty_major,
        .minor_start = 1,
        .num = max_consoles,
        .type = tty_type::console,
        .init_termios = tty_std_termios,
        .flags = tty_driver_flag::reset_termios | tty_driver_flag::real_raw | tty_driver_flag::no_devfs,
        .refcount = &vt_refcount,
        .table = vc_tty_slots,
        .ops =
            {
                .open = vt_tty_open,
                .close = vt_tty_close,
                .write = vt_tty_write,
                .put_char = vt_tty_put_char,
                .flush_chars = vt_tty_flush_chars,
                .write_room = vt_tty_write_room,
                .chars_in_buffer = vt_tty_chars_in_buffer,
                .ioctl = vt_dev_ioctl,
                .throttle = vt_tty_throttle,
                .unthrottle = vt_tty_unthrottle,
                .stop = vt_tty_stop,
                .start = vt_tty_start,
            },
    };
    if (tty_register_driver(vc_tty_driver) < 0)
        panic("Couldn't register console driver\n");

    // With no interval the slot still gets its function, though it is not armed.
    if (blank_interval)
        arm_timer_slot(timer_slot::console_blank, jiffies + u32(blank_interval), vt_blank_timer);
    else
        timer_table[to_underlying(timer_slot::console_blank)] = {0, vt_blank_timer};

    struct boot_block {
        vc_state vc;
        vt_record vt;
    };
    auto* block = new (bootmem_alloc(sizeof(boot_block), 32)) boot_block{};
    vc_state_table[0] = &block->vc;
    vt_record_table[0] = &block->vt;
    vc_visual_init(0, 1);
    vc_state& vc = block->vc;
    vc.screen_buffer = static_cast<u16*>(bootmem_alloc(vc.screen_buffer_size));
    // The buffer came from boot memory, so it must not be marked as one that kfree can take.
    vc.buffer_kmalloced = 0;
    vc_init(0, vc.rows, vc.cols, !vc.driver->save_screen);

    fg_console = 0;
    display_foreground = &vc;
    vc_set_origin(0);
    if (vc.driver->save_screen)
        vc.driver->save_screen(vc);
    vc_goto_xy(0, int(vc.x), int(vc.y));
    vc_erase_display(0, 0);
    vc_redraw_screen(0, false);

    printk("Console: %s %s %ux%u", vc.can_do_color ? "colour" : "mono", description, vc.cols, vc.rows);
    // Until this is set vt_console_write returns at once, so it waits for the buffer, the origin
    // and the first redraw.
    console_ready = true;
    printk("\n");

    register_console(vt_console);
    tasklet_enable(vt_tasklet);
    tasklet_queue(vt_tasklet);
}

void vt_console_init_names()
{
    for (unsigned i = 0; i < max_consoles; i++)
        tty_register_devfs(vc_tty_driver, 0, vc_tty_driver.minor_start + i);
}

void take_over_console(const console_switch& driver, unsigned first, unsigned last, bool make_default)
{
    const char* description = driver.startup();
    // A driver that does not find its hardware gives no description, and the present consoles stay
    // as they are.
    if (!description)
        return;
    if (make_default)
        default_console_switch = &driver;
    first = min(first, max_consoles - 1);
    last = min(last, max_consoles - 1);
    int converted = -1;
    for (unsigned i = first; i <= last; i++) {
        console_driver_map[i] = &driver;
        // The map is changed even for consoles that do not exist yet; those have nothing to
        // convert.
        if (!vc_is_allocated(int(i)) || !vc_of(i).driver)
            continue;
        vc_state& vc = vc_of(i);
        converted = int(i);
        // The old driver has to save the picture before it is shut down, as the new one redraws
        // from the saved cells.
        if (vc_is_visible(vc) && vc.driver->save_screen)
            vc.driver->save_screen(vc);
        // Read before vc_visual_init, which may change it. If colour support differs, the
        // attributes stored in the cells no longer suit the display and are cleared.
        bool had_color = vc.can_do_color;
        vc.driver->deinit(vc);
        vc_visual_init(i, 0);
        vc_update_attr(i);
        if (had_color != bool(vc.can_do_color))
            vc_clear_attributes(i);
        if (vc_is_visible(vc))
            vc_redraw_screen(i, false);
    }
    printk("Console: switching ");
    if (!make_default)
        printk("consoles %u-%u ", first + 1, last + 1);
    if (converted >= 0) {
        vc_state& vc = vc_of(unsigned(converted));
        printk("to %s %s %ux%u\n", vc.can_do_color ? "colour" : "mono", description, vc.cols, vc.rows);
    } else {
        printk("to %s\n", description);
    }
}

void give_up_console(const console_switch& driver)
{
    // Only the map is cleared; a console that already uses the driver keeps its own pointer to it.
    for (const console_switch*& entry : console_driver_map)
        if (entry == &driver)
            entry = nullptr;
}

// Takes one of three ways: a switch into graphics gives the screen up at once, a console already
// in graphics is only marked as blanked, and a text console is blanked with the timer set for the
// next stage.
void vt_blank_screen(bool entering_graphics)
{
    if (console_blanked || !vc_is_allocated(fg_console))
        return;
    vc_state& vc = vc_of(fg_console);
    if (entering_graphics) {
        vc_hide_cursor(fg_console);
        if (vc.driver->save_screen)
            vc.driver->save_screen(vc);
        vc.driver->blank(vc, -1);
        // One is added so that console 0 still gives a nonzero value, which is what marks the
        // screen as blanked.
        console_blanked = fg_console + 1;
        vc_set_origin(fg_console);
        return;
    }
    if (vc_in_graphics(fg_console)) {
        console_blanked = fg_console + 1;
        return;
    }
    vc_hide_cursor(fg_console);
    // The same slot now times the power-down. Without that stage it is disarmed and left with
    // unblank_screen as its function.
    if (powerdown_interval) {
        arm_timer_slot(timer_slot::console_blank, jiffies + u32(powerdown_interval), vt_powerdown_timer);
    } else {
        disarm_timer_slot(timer_slot::console_blank);
        timer_table[to_underlying(timer_slot::console_blank)].function = unblank_screen;
    }
    // Saved before the driver blanks, which may wipe the picture.
    if (vc.driver->save_screen)
        vc.driver->save_screen(vc);
    int redo_origin = vc.driver->blank(vc, 1);
    console_blanked = fg_console + 1;
    // A nonzero answer from the driver means that the screen origin has to be set again.
    if (redo_origin)
        vc_set_origin(fg_console);
    // A hook that returns nonzero has dealt with the display itself, so the driver's power-saving
    // level is skipped.
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (blank_mode)
        vc.driver->blank(vc, blank_mode + 1);
}

void unblank_screen()
{
    if (!console_blanked)
        return;
    if (!vc_is_allocated(fg_console)) {
        printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    // The slot may still hold a power-down or unblanking function, so vt_blank_timer is put back
    // in both cases.
    if (blank_interval)
        arm_timer_slot(timer_slot::console_blank, jiffies + u32(blank_interval), vt_blank_timer);
    else
        timer_table[to_underlying(timer_slot::console_blank)].function = vt_blank_timer;
    console_blanked = 0;
    if (console_blank_hook)
        console_blank_hook(0);
    vc_state& vc = vc_of(fg_console);
    // Nonzero means that the driver could not bring the picture back by itself, and it is redrawn
    // from the buffer.
    if (vc.driver->blank(vc, 0))
        vc_redraw_screen(fg_console, false);
    vc_set_cursor(fg_console);
}

void vt_poke_blank_timer()
{
    disarm_timer_slot(timer_slot::console_blank);
    // The old timer is already disarmed here, so a console in graphics is left with no blanking
    // pending.
    if (vc_in_graphics(fg_console))
        return;
    // A blanked screen is not restored in the caller's context: the timer is set for the present
    // tick and does it soon after.
    if (console_blanked)
        arm_timer_slot(timer_slot::console_blank, jiffies, unblank_screen);
    else if (blank_interval)
        arm_timer_slot(timer_slot::console_blank, jiffies + u32(blank_interval), vt_blank_timer);
}

void vc_set_palette(unsigned n)
{
    // In graphics mode the display's colours are left alone; vc_reset_palette has still stored the
    // new ones in the console.
    if (!vc_in_graphics(n))
        vc_of(n).driver->set_palette(vc_of(n), color_table);
}

void vc_reset_palette(unsigned n)
{
    vc_state& vc = vc_of(n);
    for (unsigned i = 0; i < 16; i++) {
        vc.palette[3 * i] = u8(default_red[i]);
        vc.palette[3 * i + 1] = u8(default_grn[i]);
        vc.palette[3 * i + 2] = u8(default_blu[i]);
    }
    vc_set_palette(n);
}

// Unwritable bytes end the transfer with -EFAULT, and nothing is changed.
int vt_get_cmap(user_ptr<u8> to)
{
    u8 colours[48];
    for (unsigned i = 0; i < 16; i++) {
        colours[3 * i] = u8(default_red[i]);
        colours[3 * i + 1] = u8(default_grn[i]);
        colours[3 * i + 2] = u8(default_blu[i]);
    }
    return copy_to_user(to, colours, sizeof colours) ? -EFAULT : 0;
}

int vt_set_cmap(user_ptr<const u8> from)
{
    u8 colours[48];
    // All 48 bytes are fetched before the defaults change, so a bad address leaves the colours as
    // they were. It also comes before interrupts go off, since the copy may sleep.
    if (copy_from_user(colours, from, sizeof colours))
        return -EFAULT;
    irq_guard quiet;
    for (unsigned i = 0; i < 16; i++) {
        default_red[i] = colours[3 * i];
        default_grn[i] = colours[3 * i + 1];
        default_blu[i] = colours[3 * i + 2];
    }
    for (unsigned n = 0; n < max_consoles; n++)
        if (vc_is_allocated(int(n)))
            vc_reset_palette(n);
    return 0;
}

// Set and get work on a kernel copy: request.data points to it during the driver's call and is put
// back afterwards. Other operations go straight to the driver with the request as it came.
int vc_font_op(unsigned n, console_font_op& request)
{
    if (vc_in_graphics(n))
        return -EINVAL;
    auto user_data = user_ptr<u8>(reinterpret_cast<uintptr_t>(request.data));
    size_t size = 0;
    if (request.op == font_op_set) {
        if (!request.data || request.charcount > 512)
            return -EINVAL;
        if (!request.height) {
            if (!(request.flags & KD_FONT_FLAG_OLD))
                return -EINVAL;
            // Guessed from the lowest line that any glyph uses.
            for (unsigned h = font_op_glyph_rows; h >= 1 && !request.height; h--)
                for (unsigned i = 0; i < request.charcount; i++) {
                    u8 line;
                    // Each glyph takes font_op_glyph_rows bytes, whatever its real height. For h =
                    // 16, glyph 0 is tested at byte 15; the first nonzero byte, searching upwards
                    // from the bottom line, settles the height.
                    if (get_user(line, user_data + (font_op_glyph_rows * i + h - 1)))
                        return -EFAULT;
                    if (line) {
                        request.height = h;
                        break;
                    }
                }
            if (!request.height)
                return -EINVAL;
        }
        if (request.width > font_op_glyph_rows || request.height > font_op_glyph_rows)
            return -EINVAL;
        // Rows are whole bytes, so a width of 9 takes 2 bytes a row. The limits checked above keep
        // the product small.
        size = ((request.width + 7) / 8) * font_op_glyph_rows * request.charcount;
        if (size > font_op_max_bytes)
            return -ENOSPC;
    } else if (request.op == font_op_get) {
        // The font's size is not known until the driver answers, so room is made for the largest.
        size = font_op_max_bytes;
    } else {
        return vc_of(n).driver->font_op(vc_of(n), request);
    }
    u8* copy = nullptr;
    // A get may come without a buffer, to learn only the dimensions; the driver then receives a
    // null pointer.
    if (request.data) {
        copy = static_cast<u8*>(kmalloc(size, MEM_KERNEL));
        if (!copy)
            return -ENOMEM;
        if (request.op == font_op_set && copy_from_user(copy, user_data, size)) {
            kfree(copy);
            return -EFAULT;
        }
    }
    // The driver overwrites the dimensions in the request on a get, so what the caller had room
    // for is kept here for the comparison below.
    console_font_op asked = request;
    request.data = copy;
    int result;
    if (request.op == font_op_get) {
        irq_guard quiet; // the font is read in one piece
        result = vc_of(n).driver->font_op(vc_of(n), request);
    } else {
        // A new font may change the console's size, whose cells the driver makes where it may sleep and
        // takes together with the font, with interrupts off.
        result = vc_of(n).driver->font_op(vc_of(n), request);
    }
    request.data = asked.data;
    if (!result && request.op == font_op_get) {
        size_t bytes = ((request.width + 7) / 8) * font_op_glyph_rows * request.charcount;
        bool too_many = asked.data && request.charcount > asked.charcount;
        // The old interface has no width to compare with, so it is checked apart: a font that is
        // not 8 wide gives -EIO, and one that is too tall gives -ENOSPC.
        bool too_big = !(asked.flags & KD_FONT_FLAG_OLD) &&
                       (request.width > asked.width || request.height > asked.height);
        if (too_many || too_big)
            result = -ENOSPC;
        else if ((asked.flags & KD_FONT_FLAG_OLD) &&
                 (request.width != 8 || (asked.height && request.height > asked.height) ||
                  request.height > 32))
            result = request.width != 8 ? -EIO : -ENOSPC;
        // Runs with interrupts on again, since writing to user memory may sleep.
        if (!result && asked.data && copy_to_user(user_data, copy, bytes))
            result = -EFAULT;
    }
    kfree(copy);
    return result;
}

int vt_console_subcommand(tty& terminal, unsigned long argument)
{
    if (terminal.driver->type != tty_type::console)
        return -EINVAL;
    // A process may use these on its own terminal; any other terminal takes the super-user.
    if (current->tty != &terminal && !is_super_user())
        return -EPERM;
    user_ptr<u8> user(argument);
    u8 code;
    if (get_user(code, user))
        return -EFAULT;
    switch (code) {
    case TIOCKAVRO_SET_SELECTION:
        return set_selection(user_ptr<const void>(argument), terminal, true);
    case TIOCKAVRO_PASTE_SELECTION:
        return paste_selection(terminal);
    case TIOCKAVRO_UNBLANK:
        unblank_screen();
        return 0;
    case TIOCKAVRO_WORD_CHARS:
        return sel_load_word_table(user_ptr<const void>(argument));
    case TIOCKAVRO_SHIFT_STATE:
        return put_user(kbd_shift_state(), user);
    case TIOCKAVRO_MOUSE_REPORTING:
        return put_user(u8(vt_mouse_reporting()), user);
    case TIOCKAVRO_BLANK_MODE: {
        u8 mode = 0;
        // An unreadable mode leaves the blanking as it was.
        if (get_user(mode, user + 1))
            return -EFAULT;
        // Anything above 3 becomes 0, which keeps the mode in the range that blanking turns into a
        // driver level.
        blank_mode = mode <= 3 ? mode : 0;
        return 0;
    }
    case TIOCKAVRO_LOG_CONSOLE: {
        // Asked again because the check above lets the terminal's own user through, and moving the
        // log affects the whole system.
        if (!is_super_user())
            return -EPERM;
        s8 target;
        if (get_user(target, user_ptr<s8>(argument + 1)))
            return -EFAULT;
        // A negative console is never allocated, so such a value sends the log to the front.
        log_redirect_console = target; // NOLINT(bugprone-signed-char-misuse): the number is signed
        return 0;
    }
    case TIOCKAVRO_FOREGROUND:
        return fg_console;
    default:
        return -EINVAL;
    }
}
