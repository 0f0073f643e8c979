// The frame-buffer devices: the table of registered frame buffers, their character devices (major 29,
// a minor a slot) and the mapping of video memory into programs. Everything the picture needs goes
// through the driver's operations.

#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <kavro/video/fb.h>

fb_device* registered_fb[fb_max];
int num_registered_fb;
extern const char* fb_mode_option;

namespace {

constexpr unsigned fb_major = 29;
// A slot's consoles opened its device at its first registration; a device that comes back to the slot
// later is not opened for them again.
bool opened_once[fb_max];
// Only the first registration binds the frame-buffer console.
bool console_unbound = true;

// The drivers built in, by the names that the video option gives them.
struct fb_builtin {
    const char* name;
    int (*init)();            // none once switched off or queued first
    int (*setup)(char* text); // the driver's own options
};
fb_builtin fb_builtin_drivers[] = {{"vrc4171fb", vrc4171fb_attach, vrc4171fb_setup}};

constexpr unsigned max_preferred = 32;
int (*preferred_drivers[max_preferred])();
unsigned preferred_count;

// The consoles that the first frame buffer takes over, and whether it becomes the default driver.
unsigned first_console = 0, last_console_bound = max_consoles - 1;
bool takes_default = true;

// A console number of the option: 1-based, limited to the consoles there are.
unsigned option_console(const char*& text)
{
    int number = read_decimal(text);
    return unsigned(clamp(number - 1, 0, int(max_consoles) - 1));
}

BOOT_CODE bool fb_video_setup(char* text)
{
    if (!text || !*text)
        return true;
    if (char* rest = after_prefix(text, "scrollback:")) {
        if (!*rest)
            return true;
        u32 size = u32(simple_strtoul(rest, &rest, 0));
        if (*rest == 'k' || *rest == 'K') {
            size *= 1024;
            rest++;
        }
        fbcon_softback_size = size;
        if (*rest != ',')
            return true;
        text = rest + 1;
    }
    if (char* digits = after_prefix(text, "map:")) {
        if (*digits) {
            size_t length = strlen(digits);
            for (unsigned n = 0; n < max_consoles; n++)
                con2fb_map[n] = (digits[n % length] - '0') & 31;
        }
        return true;
    }
    if (char* rest = after_prefix(text, "vc:")) {
        const char* cursor = rest;
        first_console = option_console(cursor);
        if (*cursor == '-') {
            cursor++;
            last_console_bound = option_console(cursor);
        }
        takes_default = false;
        text = const_cast<char*>(cursor);
    }
    if (preferred_count == max_preferred)
        return true;
    for (fb_builtin& driver : fb_builtin_drivers) {
        char* rest = after_prefix(text, driver.name);
        if (!rest || *rest != ':')
            continue;
        rest++;
        if (!strcmp(rest, "off")) {
            driver.init = nullptr;
        } else {
            if (driver.init)
                preferred_drivers[preferred_count++] = driver.init;
            driver.init = nullptr;
            if (driver.setup)
                driver.setup(rest);
        }
        return true;
    }
    fb_mode_option = text;
    return true;
}
BOOT_OPTION("video=", fb_video_setup);

// Slots warned about once for being reached through an old-style minor.
u8 warned_obsolete;

// Minors below 32 are the slot itself; the old numbering gave each device 32 minors.
unsigned GET_FB_IDX(dev_t device)
{
    unsigned minor = minor_of(device);
    if (minor < 32)
        return minor;
    unsigned slot = minor / 32;
    if (slot < 8 && !(warned_obsolete & (1u << slot))) {
        warned_obsolete = u8(warned_obsolete | (1u << slot));
        printk("Warning: Remapping obsolete /dev/fb* minor %d to %d\n", int(minor), int(slot));
    }
    return slot;
}

fb_device* device_at(dev_t device)
{
    unsigned slot = GET_FB_IDX(device);
    return slot < fb_max ? registered_fb[slot] : nullptr;
}

fb_device* operated_at(dev_t device)
{
    fb_device* found = device_at(device);
    return found && found->ops ? found : nullptr;
}

int fb_dev_open(inode& node, file&)
{
    fb_device* device = operated_at(node.i_rdev);
    if (!device)
        return -ENODEV;
    return device->ops->open(*device, 1);
}

int fb_dev_release(inode& node, file&)
{
    if (fb_device* device = operated_at(node.i_rdev))
        device->ops->release(*device, 1);
    return 0;
}

// Whole pages from the page holding `start` to the end of `length` bytes.
u64 pages_spanned(u32 start, u32 length)
{
    return (u64(offset_in_page(start)) + length + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
}

constexpr u32 largest_page_offset = 0x100000; // 4 GB in pages

// Programs map the video memory, and past its end the registers, unless the driver maps for itself.
// Sums are taken in 64 bits, so that no offset or length can wrap.
int fb_dev_mmap(file& file, vm_area_struct& area)
{
    if (area.file_pgoff >= largest_page_offset)
        return -EINVAL;
    fb_device* device = operated_at(inode_of(file).i_rdev);
    if (!device)
        return -ENODEV;
    const fb_device_operations& ops = *device->ops;
    if (ops.mmap)
        return ops.mmap(*device, file, area);
    int console = fb_proc_console(*device);
    fb_screen_fix fix;
    if (int error = ops.get_fix(fix, console, *device))
        return error;
    u32 start = fix.video_memory_start;
    u64 length = pages_spanned(start, fix.video_memory_length);
    u64 offset = u64(area.file_pgoff) * PAGE_SIZE;
    if (offset >= length) {
        offset -= length;
        fb_screen_var var;
        if (int error = ops.get_var(var, console, *device))
            return error;
        // An acceleration engine owns the registers.
        if (var.accel_flags)
            return -EINVAL;
        start = fix.register_start;
        length = pages_spanned(start, fix.register_length);
    }
    start &= ~u32(PAGE_SIZE - 1);
    u64 size = area.end - area.start;
    if (size + offset > length)
        return -EINVAL;
    // A driver may give the address as one of the processor's unmapped segments sees it.
    uintptr_t physical = (start >= cached_segment ? virt_to_phys(start) : start) + uintptr_t(offset);
    area.file_pgoff = u32(physical / PAGE_SIZE);
    area.page_prot = without_caching(area.page_prot);
    area.flags.set(area_flag::io);
    if (remap_page_range(area.start, physical, size_t(size), area.page_prot))
        return -EAGAIN;
    return 0;
}

} // namespace

// The console that a request acts on: the caller's own console terminal, or the one shown.
int fb_proc_console(fb_device& device)
{
    if (!device.display_fg)
        return -1;
    tty* own = current->tty;
    if (own && own->driver->type == tty_type::console && minor_of(own->device) >= 1)
        return int(minor_of(own->device)) - 1;
    return device.display_fg->num;
}

namespace {

int fb_set_all_consoles(fb_screen_var& var, fb_device& device)
{
    // A trial first; the caller's own activate comes back afterwards, whatever it asked for.
    u32 asked = var.activate;
    var.activate = asked | FB_ACTIVATE_TEST;
    int error = device.ops->set_var(var, fb_proc_console(device), device);
    var.activate = asked;
    if (error)
        return error;
    // A console that cannot take the settings (no memory for its palette) keeps its own, and the caller
    // hears of it; the others take them.
    int refused = 0;
    for (unsigned n = 0; n < max_consoles; n++)
        if (fb_display[n].conp && registered_fb[con2fb_map[n]] == &device) {
            fb_screen_var each = var;
            if (int error = device.ops->set_var(each, int(n), device); error && !refused)
                refused = error;
        }
    return refused;
}

template <typename T>
int copy_in(T& record, unsigned long argument)
{
    return copy_from_user(&record, user_ptr<const void>(argument), sizeof record) ? -EFAULT : 0;
}

template <typename T>
int copy_out(unsigned long argument, const T& record)
{
    return copy_to_user(user_ptr<void>(argument), &record, sizeof record) ? -EFAULT : 0;
}

enum class passed_in : bool { no, yes };

// Requests that answer with a record: the operation fills it, or changes the one the program passed in,
// and it goes back out when the operation succeeds.
template <typename Record, typename Operation>
int answer_with(unsigned long argument, passed_in passed, Operation operation)
{
    Record record;
    if (passed == passed_in::yes)
        if (int error = copy_in(record, argument))
            return error;
    if (int error = operation(record))
        return error;
    return copy_out(argument, record);
}

int fb_dev_ioctl(inode& node, file& file, unsigned request, unsigned long argument)
{
    fb_device* device = operated_at(node.i_rdev);
    if (!device)
        return -ENODEV;
    const fb_device_operations& ops = *device->ops;
    int console = fb_proc_console(*device);
    switch (request) {
    case FBIO_GET_VAR:
        return answer_with<fb_screen_var>(
            argument, passed_in::no, [&](fb_screen_var& var) { return ops.get_var(var, console, *device); });
    case FBIO_PUT_VAR:
        return answer_with<fb_screen_var>(argument, passed_in::yes, [&](fb_screen_var& var) {
            return var.activate & FB_ACTIVATE_ALL ? fb_set_all_consoles(var, *device)
                                                  : ops.set_var(var, console, *device);
        });
    case FBIO_GET_FIX:
        return answer_with<fb_screen_fix>(
            argument, passed_in::no, [&](fb_screen_fix& fix) { return ops.get_fix(fix, console, *device); });
    case FBIO_GET_CMAP:
    case FBIO_PUT_CMAP: {
        fb_cmap_record map;
        if (int error = copy_in(map, argument))
            return error;
        fb_cmap_arg in_user_memory = {.user = &map};
        return request == FBIO_GET_CMAP ? ops.get_cmap(in_user_memory, 0, console, *device)
                                        : ops.set_cmap(in_user_memory, 0, console, *device);
    }
    case FBIO_PAN:
        return answer_with<fb_screen_var>(argument, passed_in::yes, [&](fb_screen_var& var) {
            return ops.pan_display(var, console, *device);
        });
    case FBIO_GET_CON2FB:
        return answer_with<fb_con2fb>(argument, passed_in::yes, [](fb_con2fb& map) {
            if (map.console < 1 || map.console > max_consoles)
                return -EINVAL;
            map.framebuffer = u32(con2fb_map[map.console - 1]);
            return 0;
        });
    case FBIO_PUT_CON2FB: {
        fb_con2fb map;
        if (int error = copy_in(map, argument))
            return error;
        if (map.console > max_consoles || map.framebuffer >= fb_max || !registered_fb[map.framebuffer])
            return -EINVAL;
        if (map.console == 0)
            for (unsigned n = 0; n < max_consoles; n++)
                fb_set_con2fb_map(n, int(map.framebuffer));
        else
            fb_set_con2fb_map(map.console - 1, int(map.framebuffer));
        return 0;
    }
    case FBIO_BLANK:
        if (!device->blank)
            return -EINVAL;
        device->blank(int(argument), *device);
        return 0;
    default:
        return ops.ioctl(node, file, request, argument, console, *device);
    }
}

// Reads and writes reach the video memory itself, and stop at its end. `copy` gives the bytes it missed.
template <typename Copy>
ssize_t transfer_video_memory(file& file, size_t count, loff_t& position, Copy copy)
{
    fb_device* device = operated_at(inode_of(file).i_rdev);
    if (!device || !device->disp.screen_base)
        return -ENODEV;
    fb_screen_fix fix;
    if (int error = device->ops->get_fix(fix, fb_proc_console(*device), *device))
        return error;
    u64 p = u64(position);
    if (p >= fix.video_memory_length)
        return 0;
    size_t n = size_t(min(u64(count), fix.video_memory_length - p));
    if (copy(device->disp.screen_base + p, n))
        return -EFAULT;
    position += n;
    return ssize_t(n);
}

ssize_t fb_dev_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    return transfer_video_memory(file, count, position, [buffer](const u8* memory, size_t n) {
        return copy_to_user(buffer, memory, n);
    });
}

ssize_t fb_dev_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    return transfer_video_memory(
        file, count, position, [buffer](u8* memory, size_t n) { return copy_from_user(memory, buffer, n); });
}

void fb_proc_text(proc_text& text, void*)
{
    for (unsigned slot = 0; slot < fb_max && !text.full(); slot++)
        if (registered_fb[slot])
            text.print("%u %s\n", slot, registered_fb[slot]->id);
}

constinit const file_operations fb_char_fops = {
    .read = fb_dev_read,
    .write = fb_dev_write,
    .ioctl = fb_dev_ioctl,
    .mmap = fb_dev_mmap,
    .open = fb_dev_open,
    .release = fb_dev_release,
};

} // namespace

int register_framebuffer(fb_device& device)
{
    if (num_registered_fb == int(fb_max))
        return -ENXIO;
    num_registered_fb++;
    unsigned slot = 0;
    while (registered_fb[slot])
        slot++;
    device.node = int(slot);
    registered_fb[slot] = &device;
    if (!opened_once[slot]) {
        for (unsigned n = 0; n < max_consoles; n++)
            if (con2fb_map[n] == int(slot))
                device.ops->open(device, 0);
        opened_once[slot] = true;
    }
    if (console_unbound) {
        console_unbound = false;
        take_over_console(fb_con, first_console, last_console_bound, takes_default);
    }
    return 0;
}

// Moves a console to another frame buffer, which must take it first; the console keeps its font.
void fb_set_con2fb_map(unsigned console, int slot)
{
    if (con2fb_map[console] == slot)
        return;
    fb_device& device = *registered_fb[slot];
    if (device.ops->open(device, 0))
        return;
    fb_device* old = registered_fb[con2fb_map[console]];
    if (old)
        old->ops->release(*old, 0);
    display& shown = fb_display[console];
    display kept = shown;
    con2fb_map[console] = slot;
    // The console's colours were kept for the old device.
    fb_free_cmap(kept.cmap);
    shown = device.disp;
    // Colours of its own for the new device's depth, made here where allocation may sleep.
    shown.cmap = {};
    if (fb_alloc_cmap(shown.cmap, 1u << shown.var.bits_per_pixel, false))
        fb_free_cmap(shown.cmap);
    shown.conp = kept.conp;
    shown.fontdata = kept.fontdata;
    shown.userfont = kept.userfont;
    shown.fontwidth = kept.fontwidth;
    shown.fontheight = kept.fontheight;
    shown.fb_info = &device;
    if (shown.conp) {
        shown.conp->display_fg = &device.display_fg;
        if (!device.display_fg)
            device.display_fg = shown.conp;
    }
    if (!device.changevar && old)
        device.changevar = old->changevar;
    if (device.changevar)
        device.changevar(int(console));
}

// A slot is given up only when no console is drawn on it.
int unregister_framebuffer(fb_device& device)
{
    int slot = device.node;
    if (slot < 0 || slot >= int(fb_max) || registered_fb[slot] != &device)
        return -EINVAL;
    for (unsigned n = 0; n < max_consoles; n++)
        if (con2fb_map[n] == slot)
            return -EBUSY;
    registered_fb[slot] = nullptr;
    num_registered_fb--;
    return 0;
}

void fb_dev_init()
{
    fb_display.make();
    create_proc_read_entry("fb", 0, nullptr, proc_read<fb_proc_text>);
    if (register_chrdev(fb_major, "fb", fb_char_fops))
        printk("unable to get major %d for fb devs\n", fb_major);
    for (unsigned i = 0; i < preferred_count; i++)
        preferred_drivers[i]();
    for (fb_builtin& driver : fb_builtin_drivers)
        if (driver.init)
            driver.init();
}
